/*
 * Checks a detached signature over a manifest's raw bytes and turns the outcome into one status,
 * with a message for each failure. VerifyManifestSignature goes step by step: is there a
 * signature, is it small enough, does it verify, does its signer reach a configured anchor, has
 * the manifest expired. A step that fails returns at once, so the manifest is parsed only after
 * its signature and signer have passed.
 */
#include <qvmanifestsync/ManifestSignature.h>

#include "core/base/Format.h"
#include "core/x509/DetachedSignature.h"
#include "core/x509/TrustAnchors.h"
#include "core/x509/X509Chain.h"

#include <qvmanifestsync/DownloadManifest.h>

namespace fileSynchronization {

namespace {

using QVCore::Security::Cryptography::CTrustAnchors;
using QVCore::Security::Cryptography::DetachedSignatureStatus;

constexpr QVCore::Security::Cryptography::TrustSetting kManifestRoots{kManifestRootsSetting, false};
// The container signers' anchors, with the meaning they have there.
constexpr QVCore::Security::Cryptography::TrustSetting kTrustedRoots{QVCore::Security::Cryptography::kTrustedRootsSetting,
                                                                    true};

} // namespace

std::u16string_view ToString(ManifestSignatureStatus status) noexcept
{
    switch (status) {
    case ManifestSignatureStatus::Valid:
        return u"valid";
    case ManifestSignatureStatus::NotSigned:
        return u"not signed";
    case ManifestSignatureStatus::BadSignature:
        return u"bad signature";
    case ManifestSignatureStatus::UntrustedSigner:
        return u"untrusted signer";
    case ManifestSignatureStatus::Expired:
        return u"expired";
    }
    return u"unknown";
}

// An absent signature and an empty one differ: nullopt gives NotSigned, while an empty span goes
// on to verification and comes back as BadSignature.
ManifestSignatureInfo VerifyManifestSignature(std::span<const uint8_t> manifest,
                                              std::optional<std::span<const uint8_t>> signature,
                                              const QVCore::CDateTime& now)
{
    ManifestSignatureInfo info;
    if (!signature) {
        info.status = ManifestSignatureStatus::NotSigned;
        info.message = u"The manifest has no signature";
        return info;
    }
    // Set ahead of the checks, so that the size and verification failures only fill in a message;
    // the later verdicts overwrite it.
    info.status = ManifestSignatureStatus::BadSignature;
    if (signature->size() > kMaxManifestSignatureSize) {
        info.message = QVCore::Format(u"The manifest signature holds %Iu bytes, more than the limit of %Iu",
                                      signature->size(), kMaxManifestSignatureSize);
        return info;
    }
    const auto check = QVCore::Security::Cryptography::VerifyDetached(
        manifest.data(), manifest.size(), signature->data(), signature->size(),
        CTrustAnchors::FromSettings({kManifestRoots, kTrustedRoots}), now);
    if (check.status == DetachedSignatureStatus::BadSignature) {
        info.message = u"Bad manifest signature: " + check.message;
        return info;
    }
    // The signature itself holds from here on, so an untrusted or expired result still names its
    // signer and signing time.
    info.signer = check.signer.GetSubject();
    info.signingTime = check.signingTime;
    if (check.status == DetachedSignatureStatus::UntrustedSigner) {
        info.status = ManifestSignatureStatus::UntrustedSigner;
        info.message = u"Untrusted manifest signer: " + check.message;
        return info;
    }
    // Signed bytes that do not load as a manifest raise here instead of giving a status. A
    // manifest without an expiry leaves expires empty and skips the next test.
    info.expires = CDownloadManifest::FromBytes(manifest.data(), manifest.size()).GetExpires();
    if (info.expires && *info.expires <= now) {
        info.status = ManifestSignatureStatus::Expired;
        info.message = QVCore::Format(u"The manifest expired at %s; it is now %s", info.expires->ToString(),
                                      now.ToString());
        return info;
    }
    info.status = ManifestSignatureStatus::Valid;
    return info;
}

} // namespace fileSynchronization
