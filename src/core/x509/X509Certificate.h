// Certificates, public and private keys, and signatures over data (RSASSA-PKCS1-v1_5).
#pragma once

#include <qvmanifestsync/core/DateTime.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QVCore::Security::Cryptography {

// Numbered as the signature code numbers them.
enum class SignatureHashAlgorithm : uint32_t { Sha1 = 0, Sha256 = 1 };

class CPublicKey {
public:
    CPublicKey() = default;
    bool IsEmpty() const noexcept { return !m_key; }
    struct Native;
    explicit CPublicKey(std::shared_ptr<Native> key) : m_key(std::move(key)) {}
    const std::shared_ptr<Native>& GetNative() const noexcept { return m_key; }

private:
    std::shared_ptr<Native> m_key;
};

// A private key: made fresh, or read from PEM text. Its bytes never reach a trace.
class CPrivateKey {
public:
    CPrivateKey() = default;
    static CPrivateKey GenerateRsa(unsigned bits = 2048);
    // PEM "PRIVATE KEY" or "RSA PRIVATE KEY" text; anything else raises CFormatException.
    static CPrivateKey FromPem(std::string_view pem);
    // PKCS#8 PEM text, unencrypted; for key files that tools write with owner-only access.
    std::string ToPem() const;
    CPublicKey GetPublicKey() const;
    bool IsEmpty() const noexcept { return !m_key; }

    struct Native;
    const std::shared_ptr<Native>& GetNative() const noexcept { return m_key; }

private:
    std::shared_ptr<Native> m_key;
};

// One certificate; copies share the same immutable certificate.
class CX509Certificate {
public:
    // The empty certificate.
    CX509Certificate() = default;
    // Base64 of the DER form (blanks ignored) or PEM text; anything else raises CFormatException.
    explicit CX509Certificate(std::u16string_view text);
    static CX509Certificate FromDer(const uint8_t* der, size_t size);
    static CX509Certificate FromDer(const std::vector<uint8_t>& der) { return FromDer(der.data(), der.size()); }

    bool IsEmpty() const noexcept { return !m_cert; }
    // RFC 2253 text, most specific first: "CN=Norvane\, Inc.,O=...,C=US". Empty certificate: "".
    std::u16string GetSubject() const;
    std::u16string GetIssuer() const;
    CPublicKey GetPublicKey() const;
    std::vector<uint8_t> GetRawData() const;
    std::u16string GetBase64() const;
    std::string ToPem() const;
    CDateTime GetNotBefore() const;
    CDateTime GetNotAfter() const;
    // Same DER bytes.
    bool Equals(const CX509Certificate& other) const;
    // The certificate's extended key usage extension lists the usage (dotted OID text, such as
    // "1.3.6.1.5.5.7.3.8" for time stamping). A certificate without the extension lists none.
    bool HasExtendedKeyUsage(std::string_view oid) const;

    struct Native;
    explicit CX509Certificate(std::shared_ptr<Native> cert) : m_cert(std::move(cert)) {}
    const std::shared_ptr<Native>& GetNative() const noexcept { return m_cert; }

private:
    void RequireCertificate() const;
    std::shared_ptr<Native> m_cert;
};

// True when signature is a valid RSASSA-PKCS1-v1_5 signature (big-endian, as `openssl dgst -sign`
// writes it) of data under key with the given digest. bigEndian false takes the signature in
// little-endian order instead. A malformed signature is false; an empty key raises.
bool VerifyData(const CPublicKey& key, SignatureHashAlgorithm algorithm, const uint8_t* data, size_t dataSize,
                const uint8_t* signature, size_t signatureSize, bool bigEndian = true);
std::vector<uint8_t> SignData(const CPrivateKey& key, SignatureHashAlgorithm algorithm, const uint8_t* data,
                              size_t dataSize);

// A certificate made by this library: for test PKIs and producer tools.
struct CertificateRequest {
    // RDNs most general first as they are added: {{"C","US"},{"O","Norvane"},{"CN","Signer"}}.
    std::vector<std::pair<std::string, std::string>> subject;
    CPrivateKey subjectKey;
    // Empty issuer: self-signed with subjectKey.
    CX509Certificate issuer;
    CPrivateKey issuerKey;
    CDateTime notBefore;
    CDateTime notAfter;
    bool isCertificateAuthority = false;
    // Code signing extended key usage.
    bool codeSigning = false;
};
CX509Certificate IssueCertificate(const CertificateRequest& request);

} // namespace QVCore::Security::Cryptography
