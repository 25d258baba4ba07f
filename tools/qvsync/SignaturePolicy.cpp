/*
 * Maps a manifest signature's status to a verdict and the line to show for it. The result depends
 * on the arguments alone, so the caller must remember whether it has warned.
 */
#include "qvsync/SignaturePolicy.h"

#include "qvsync/Cli.h"

namespace qvsync {

ManifestDecision DecideManifestSignature(const fileSynchronization::ManifestSignatureInfo& signature,
                                         const std::string& manifest, bool requireSigned, bool warnedBefore)
{
    using fileSynchronization::ManifestSignatureStatus;
    switch (signature.status) {
    case ManifestSignatureStatus::Valid:
        return {ManifestVerdict::Accept, ""};
    case ManifestSignatureStatus::NotSigned:
        // Tested before warnedBefore, so an earlier warning cannot turn a required signature into
        // an acceptance.
        if (requireSigned)
            return {ManifestVerdict::Refuse, "the manifest " + manifest +
                                                 " is not signed (no " + manifest + ".p7s), and signed manifests are required"};
        if (warnedBefore)
            return {ManifestVerdict::Accept, ""};
        return {ManifestVerdict::AcceptWithWarning,
                "warning: the manifest " + manifest +
                    " is not signed, so nothing proves where it comes from or that it is current "
                    "(--require-signed-manifest refuses it)"};
    case ManifestSignatureStatus::BadSignature:
    case ManifestSignatureStatus::UntrustedSigner:
    case ManifestSignatureStatus::Expired:
        // Leaves the switch for the shared refusal below, which quotes the library's reason. A
        // status without a case of its own ends there too, so the fallback is to refuse.
        break;
    }
    return {ManifestVerdict::Refuse, "the manifest " + manifest + " is refused: " + qvtool::Narrow(signature.message)};
}

} // namespace qvsync
