// Arbitrary bytes as a PE image: parsing never fails loudly, and a version read twice is the same.
// Seeds in corpus/PEModule_fuzz: minimal PE32 and PE32+ images (mingw-w64, -nostdlib) with a
// VERSIONINFO resource of 1.2.3.4.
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
