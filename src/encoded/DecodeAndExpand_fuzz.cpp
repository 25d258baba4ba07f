// Any bytes either decode to at most the limit or raise one of the library's exceptions.
#include "encoded/Encoding.h"

#include <qvmanifestsync/core/Exception.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setenv(crypto::LegacyPassphraseVariable, "Fuzz-pass-phrase-of-38-characters-0123", 0); // reach the legacy cipher
    constexpr uint64_t limit = 1 << 20;
    uint64_t total = 0;
    try {
        auto decoded = crypto::DecodeAndExpand(std::make_shared<QVCore::IO::CReadOnlyRefMemoryStream>(data, size), limit);
        uint8_t chunk[4096];
        while (size_t n = decoded->Read(chunk, sizeof chunk))
            total += n;
    } catch (const QVCore::CException&) {
    }
    if (total > limit)
        __builtin_trap();
    return 0;
}
