// Arbitrary bytes as a signed PE image through the parser and the CMS verifier: the answer is
// always one of the verifier's result codes, a file without entries is "not signed by an allowed
// publisher", and with no trust anchors configured nothing is ever accepted.
// Seeds in corpus/AuthenticodeVerifier_fuzz: a minimal PE32 image without a table, and a PE32+
// image whose table holds a signed-data message of SpcIndirectDataContent without signers, and
// that image with its table moved inside the image or followed by bytes (refused).
#include "signature/AuthenticodeVerifier.h"

#include <qvmanifestsync/core/Exception.h>

#include <cstdlib>
#include <stdlib.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {
bool AcceptAny(void*, const std::u16string&, const std::u16string&) { return true; }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ::unsetenv("QV_TRUSTED_ROOTS");
    const int fd = memfd_create("image", MFD_CLOEXEC);
    if (fd < 0 || (size && write(fd, data, size) != static_cast<ssize_t>(size)))
        std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const std::u16string name(path.begin(), path.end());
    try {
        authenticode::CAuthenticodeVerifier verifier(name);
        const int32_t result = verifier.VerifySignatureIsOneOf(AcceptAny, nullptr);
        bool supported = false;
        const auto parser = SigFileParserClassFactory::CreateSigFileParser(name, supported);
        const bool noEntries = !parser || parser->m_signatureEntries.empty();
        if (result < 0 || result > 2 || result == 1 || (noEntries && result != 2))
            std::abort();
    } catch (const QVCore::CInvalidOperationException&) {
        // a malformed image: the caller falls back to the other verifier
    }
    close(fd);
    return 0;
}
