// Arbitrary bytes as the detached signature of a fixed manifest, with no trust anchors: whatever
// they hold, the verdict is a bad signature or an untrusted signer, never valid and never an
// exception, and a signer is named exactly when the signature itself verified.
#include <qvmanifestsync/ManifestSignature.h>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool noAnchors = (::unsetenv("QV_MANIFEST_ROOTS"), ::unsetenv("QV_TRUSTED_ROOTS"), true);
    static constexpr std::string_view kManifest =
        "<manifest schemaVersion=\"1.0\" timestamp=\"2024-05-01T10:20:30Z\"><files/></manifest>\n";
    using S = fileSynchronization::ManifestSignatureStatus;
    const auto info = fileSynchronization::VerifyManifestSignature(
        std::span(reinterpret_cast<const uint8_t*>(kManifest.data()), kManifest.size()), std::span(data, size));
    const bool verified = info.status == S::UntrustedSigner;
    if (!noAnchors || (info.status != S::BadSignature && !verified) || info.message.empty() || info.signer.empty() == verified)
        __builtin_trap();
    return 0;
}
