// The detached signature of a download manifest (MANIFEST.p7s beside it): a DER CMS signature
// over the manifest's exact bytes, by a signer whose chain reaches an anchor of QV_MANIFEST_ROOTS
// (unset: QV_TRUSTED_ROOTS), and the manifest's expires against the current time.
#pragma once

#include <qvmanifestsync/core/DateTime.h>
#include <qvmanifestsync/core/Platform.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fileSynchronization {

// Numbered as the C header numbers them (QVManifestSignature_*).
enum class ManifestSignatureStatus : uint32_t {
    Valid = 0,
    NotSigned = 1,
    // Not a detached CMS signature of these bytes: not CMS, too large, over other bytes, or a
    // signature value that does not verify.
    BadSignature = 2,
    // The signature verifies, but its signer does not chain to a manifest trust anchor now.
    UntrustedSigner = 3,
    // Validly signed by a trusted signer, but its expires has passed.
    Expired = 4,
};

// "valid", "not signed", "bad signature", "untrusted signer", "expired".
QV_EXPORT std::u16string_view ToString(ManifestSignatureStatus status) noexcept;

// The anchors of manifest signers: a PEM bundle file or a folder of PEM certificates.
inline constexpr const char* kManifestRootsSetting = "QV_MANIFEST_ROOTS";

// Larger signature files are refused before they are read: a signature with a chain of a few
// certificates takes a few KiB.
inline constexpr size_t kMaxManifestSignatureSize = 4u * 1024 * 1024;

struct ManifestSignatureInfo {
    ManifestSignatureStatus status = ManifestSignatureStatus::NotSigned;
    // Why, when not valid: one line for the host to report.
    std::u16string message;
    // Once the signature has verified (valid, untrusted signer, expired): the signer's subject
    // (RFC 2253) and its signed signing time, when it has one.
    std::u16string signer;
    std::optional<QVCore::CDateTime> signingTime;
    // Of a valid or expired manifest: its expires, when it has one.
    std::optional<QVCore::CDateTime> expires;
};

// Verifies manifest (the manifest's bytes) against signature (the bytes of its detached
// signature; nullopt when it has none: NotSigned). In this order: the signature must be a
// detached CMS signature of exactly these bytes (BadSignature), its signer's chain must reach an
// anchor at now, with the certificates inside the signature as untrusted intermediates only
// (UntrustedSigner), then the manifest must not have expired at now (Expired). Hostile signature
// bytes give BadSignature; a validly signed manifest that does not load raises the load's
// exception.
QV_EXPORT ManifestSignatureInfo VerifyManifestSignature(std::span<const uint8_t> manifest,
                                                        std::optional<std::span<const uint8_t>> signature,
                                                        const QVCore::CDateTime& now = QVCore::CDateTime::UtcNow());

} // namespace fileSynchronization
