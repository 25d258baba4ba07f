// Arbitrary bytes as a PE image: parsing never fails loudly, and a version read twice is the same.
#include "core/pe/PEImage.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    const auto image = QVCore::PE::CPEImage::Parse(bytes);
    if (!image)
        return 0;
    if (image->FixedVersion() != QVCore::PE::CPEImage::Parse(bytes)->FixedVersion())
        std::abort();
    return 0;
}
