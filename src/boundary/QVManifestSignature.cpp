// The flat manifest-signature function: the verdict on a manifest's bytes and their detached
// signature, as one result block.
#include "boundary/GuardBoundary.h"
#include "boundary/ResultBlocks.h"

#include <qvmanifestsync/ManifestSignature.h>
#include <qvmanifestsync/qvmanifestsync.h>

#include <cerrno>
#include <optional>
#include <span>

// WriteManifestSignatureBlock casts the internal status straight to the C enum, so each pair must
// share one number. Renumbering either side stops the build here.
static_assert(QVManifestSignature_Valid == static_cast<uint32_t>(fileSynchronization::ManifestSignatureStatus::Valid));
static_assert(QVManifestSignature_NotSigned == static_cast<uint32_t>(fileSynchronization::ManifestSignatureStatus::NotSigned));
static_assert(QVManifestSignature_BadSignature ==
              static_cast<uint32_t>(fileSynchronization::ManifestSignatureStatus::BadSignature));
static_assert(QVManifestSignature_UntrustedSigner ==
              static_cast<uint32_t>(fileSynchronization::ManifestSignatureStatus::UntrustedSigner));
static_assert(QVManifestSignature_Expired == static_cast<uint32_t>(fileSynchronization::ManifestSignatureStatus::Expired));
static_assert(QVMS_MAX_MANIFEST_SIGNATURE_SIZE == fileSynchronization::kMaxManifestSignatureSize);

extern "C" QVMS_API uint32_t QVVerifyManifestSignature(const uint8_t* manifest, uint64_t manifestSize,
                                                       const uint8_t* signature, uint64_t signatureSize,
                                                       QVManifestSignatureBlock** result)
{
    using QVBoundary::Refusal::FlatFunction;
    // A null pointer is accepted with size zero, which makes an empty span; null with any other
    // size is refused.
    if (!manifest && manifestSize != 0)
        return static_cast<uint32_t>(QV_REFUSE_ARGUMENT(u"'manifest' is null.", FlatFunction));
    if (!signature && signatureSize != 0)
        return static_cast<uint32_t>(QV_REFUSE_ARGUMENT(u"'signature' is null.", FlatFunction));
    if (!result)
        return static_cast<uint32_t>(QV_REFUSE_ARGUMENT(u"'result' is null.", FlatFunction));

    const QVCore::HRESULT status = QVBoundary::RunGuarded(u"QVVerifyManifestSignature", [&]() -> QVCore::HRESULT {
        // Presence is decided by the pointer, not the size: null with size zero passes no
        // signature, while a non-null pointer with size zero passes one that is present but empty.
        std::optional<std::span<const uint8_t>> detached;
        if (signature)
            detached = std::span<const uint8_t>(signature, signatureSize);
        // The verdict travels in the block's Status. An unsigned manifest still returns Ok, so a
        // host must read the block and not stop at the return value.
        const auto info = fileSynchronization::VerifyManifestSignature(
            std::span<const uint8_t>(manifest, manifestSize), detached);
        // Stored before the check, so a failed allocation leaves null in 'result' along with
        // ENOMEM.
        QVManifestSignatureBlock* block = QVBoundary::WriteManifestSignatureBlock(info);
        *result = block;
        return block ? QVCore::Status::Ok : ENOMEM;
    });
    return static_cast<uint32_t>(status);
}
