// PKCS#7 signed messages as Authenticode uses them: the signed message, its signer infos, their
// attributes and countersignatures (PKCS#9 and RFC 3161), the message's certificates, and
// certificate chains judged at a given time against the trust anchors of QV_TRUSTED_ROOTS.
#pragma once

#include "core/x509/X509Certificate.h"

#include <qvmanifestsync/core/DateTime.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QVCore::Security::Cryptography {

using CCmsCertificateList = std::vector<CX509Certificate>;

// CERT_TRUST_* error bits of a chain, as the platform's chain engine reports them.
namespace ChainError {
inline constexpr uint32_t NotTimeValid = 0x1;
inline constexpr uint32_t NotTimeNested = 0x2;
inline constexpr uint32_t Revoked = 0x4;
inline constexpr uint32_t NotSignatureValid = 0x8;
inline constexpr uint32_t NotValidForUsage = 0x10;
inline constexpr uint32_t UntrustedRoot = 0x20;
inline constexpr uint32_t RevocationStatusUnknown = 0x40;
inline constexpr uint32_t Cyclic = 0x80;
inline constexpr uint32_t InvalidExtension = 0x100;
inline constexpr uint32_t InvalidBasicConstraints = 0x400;
inline constexpr uint32_t PartialChain = 0x10000;
} // namespace ChainError

// The chain policies the platform names: base (1) and Authenticode (2).
enum class CmsChainPolicy : uint32_t { Base = 1, Authenticode = 2 };

struct CmsChainResult {
    bool built = false;       // false: no chain could be built at all (lastError says why)
    uint32_t errorStatus = 0; // ChainError bits, 0 for a sound chain
    uint32_t policyError = 0; // the policy's verdict once the chain is sound; 0 accepts
    uint32_t lastError = 0;   // an HRESULT when built is false
};

// Builds and checks the chain of certificate at time, with untrusted as intermediates and the
// trust anchors of QV_TRUSTED_ROOTS (none when unset). Revocation is not checked. Every problem
// that OpenSSL finds is collected into errorStatus; the chain is refused when any is found.
CmsChainResult VerifyChainAt(const CX509Certificate& certificate, const CCmsCertificateList& untrusted,
                             const CDateTime& time, CmsChainPolicy policy);

class CCmsSignedMessage;

// One signer info of a message, or a countersigner decoded from one.
class CCmsSignerInfo {
public:
    CCmsSignerInfo() = default;
    bool IsEmpty() const noexcept { return !m_native; }

    // Index of the first attribute whose OID text equals oid, among the authenticated
    // (signed) or the unauthenticated attributes.
    std::optional<size_t> FindAttribute(std::string_view oid, bool authenticated) const;
    // The first value of an unauthenticated attribute decoded as a signer info (PKCS#9
    // countersignature); empty when it does not decode.
    CCmsSignerInfo DecodeAttributeAsSignerInfo(size_t index) const;
    // The authenticated PKCS#9 signing time (1.2.840.113549.1.9.5), when present and sound.
    std::optional<CDateTime> GetSigningTime() const;
    // The certificate with this signer's issuer and serial number, or the empty one.
    CX509Certificate FindCertificate(const CCmsCertificateList& store) const;
    // The signature value (what a countersignature signs).
    std::vector<uint8_t> GetEncryptedDigest() const;
    // True when this countersigner's message digest is the digest of signer's signature value
    // and its signature over its authenticated attributes verifies with certificate's key.
    bool VerifyAsCountersignatureOf(const CCmsSignerInfo& signer, const CX509Certificate& certificate) const;

    struct Native;
    explicit CCmsSignerInfo(std::shared_ptr<Native> native) : m_native(std::move(native)) {}
    const std::shared_ptr<Native>& GetNative() const noexcept { return m_native; }

private:
    std::shared_ptr<Native> m_native;
};

// An RFC 3161 time-stamp token held in an unauthenticated attribute of a signer.
struct CmsTimestamp {
    CDateTime time;                 // genTime
    CX509Certificate signer;         // the time-stamping authority's certificate
    CCmsCertificateList certificates; // the token's own certificates
};

class CCmsSignedMessage {
public:
    // A DER PKCS#7 ContentInfo; nothing when the bytes are not one.
    static std::optional<CCmsSignedMessage> Decode(const uint8_t* data, size_t size);

    // The outer content type is signed data.
    bool IsSignedData() const;
    // The OID text of the signed content's type ("1.3.6.1.4.1.311.2.1.4"), "" when none.
    std::string GetInnerContentType() const;
    size_t GetSignerCount() const;
    CCmsSignerInfo GetSignerInfo(size_t index) const;
    CCmsCertificateList GetCertificates() const;

    // Verifies the message signature of every signer over the signed content (signed
    // attributes and message digest included); certificates are not chained. Gives the first
    // signer's certificate.
    bool VerifySignature(CX509Certificate& signer) const;
    // The DigestInfo of an SpcIndirectDataContent: digest bytes and digest algorithm OID text.
    bool DecodeIndirectDataDigest(std::vector<uint8_t>& digest, std::string& algorithmOid) const;
    // The RFC 3161 token in signer's unauthenticated attribute at index, checked: the token's
    // signature verifies and its message imprint is the digest of signer's signature value.
    std::optional<CmsTimestamp> VerifyRfc3161Timestamp(const CCmsSignerInfo& signer, size_t index) const;

    struct Native;
    explicit CCmsSignedMessage(std::shared_ptr<Native> native) : m_native(std::move(native)) {}

private:
    std::shared_ptr<Native> m_native;
};

class CCmsMessage {
public:
    // True when the message's signature verifies; gives the signing certificate. index names
    // the message among its file's signatures, for the caller's traces only. lastError, when
    // given, receives why it failed: CRYPT_E_ASN1_BADTAG for bytes that are no signed message,
    // NTE_BAD_SIGNATURE for a signature that does not verify.
    static bool TryVerifySigningCertificateFromMessage(const uint8_t* message, size_t size, uint32_t index,
                                                       CX509Certificate& certificate, uint32_t* lastError = nullptr);
};

} // namespace QVCore::Security::Cryptography
