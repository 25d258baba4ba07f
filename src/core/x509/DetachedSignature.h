// Detached CMS signatures: DER SignedData over bytes kept elsewhere, with the signing time among
// the signed attributes and the signer's chain certificates inside, and their verification
// against a set of trust anchors at a given time.
#pragma once

#include "core/x509/TrustAnchors.h"
#include "core/x509/X509Certificate.h"

#include <qvmanifestsync/core/DateTime.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QVCore::Security::Cryptography {

// DER CMS SignedData of the bytes, detached (the content is not inside), signed with SHA-256 by
// key; signer's certificate and chain (nearest first) travel in its certificate set.
std::vector<uint8_t> SignDetached(const uint8_t* data, size_t size, const CPrivateKey& key,
                                  const CX509Certificate& signer, const std::vector<CX509Certificate>& chain);

enum class DetachedSignatureStatus {
    Valid,
    // Not CMS, not detached SignedData of data with one signer, or its signature or message
    // digest does not verify: whatever the signer, these bytes were not signed with it.
    BadSignature,
    // The signature verifies, but its signer does not chain to an anchor at the time given.
    UntrustedSigner,
};

struct DetachedSignatureCheck {
    DetachedSignatureStatus status = DetachedSignatureStatus::BadSignature;
    // Why, when not valid.
    std::u16string message;
    // Once the signature has verified: its signer and the signed signing time, if any.
    CX509Certificate signer;
    std::optional<CDateTime> signingTime;
};

// Verifies that signature is a detached CMS signature of exactly data by one signer whose chain
// reaches an anchor at time at. The certificates inside the signature serve as untrusted
// intermediates only: a chain ends at an anchor of anchors, never at a certificate the signature
// brings along. Hostile input gives BadSignature, never a failure.
DetachedSignatureCheck VerifyDetached(const uint8_t* data, size_t size, const uint8_t* signature, size_t signatureSize,
                                      const CTrustAnchors& anchors, const CDateTime& at);

} // namespace QVCore::Security::Cryptography
