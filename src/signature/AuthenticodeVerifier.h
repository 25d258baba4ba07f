// Verifies the Authenticode signatures of a PE file at the level of their PKCS#7 messages:
// message signature, publisher, timestamp countersignature, chains at the signing time, digest.
#pragma once

#include "signature/CryptDigestUtils.h"
#include "signature/SigFileParser.h"

#include <qvmanifestsync/core/DateTime.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace authenticode {

using QVCore::Security::Cryptography::CCmsSignedMessage;
using QVCore::Security::Cryptography::CCmsSignerInfo;

// The publisher test: (context, signer subject, signer issuer) -> allowed.
using SignerMatcher = bool (*)(void* context, const std::u16string& subject, const std::u16string& issuer);

class CAuthenticodeVerifier {
public:
    // Raises what the parser factory raises (after an error trace).
    explicit CAuthenticodeVerifier(const std::u16string& path);
    virtual ~CAuthenticodeVerifier();
    CAuthenticodeVerifier(const CAuthenticodeVerifier&) = delete;
    CAuthenticodeVerifier& operator=(const CAuthenticodeVerifier&) = delete;

    bool IsSupportedFormat() const noexcept { return m_supportedFormat && m_parser; }

    // 1: verified and the matcher accepts the signer; 0: the digest does not match; 2: no entry
    // is a usable signature of an accepted signer.
    int32_t VerifySignatureIsOneOf(SignerMatcher matcher, void* context);

    // CryptoAPI hash id for a digest algorithm OID; unknown ones fall back to MD5 after a warning.
    static uint32_t SelectDigestAlgorithim(const std::string& oid);
    // The image digest under the algorithm; empty after a short read.
    std::vector<uint8_t> ComputeAuthenticodeDigest(uint32_t algorithmId);

private:
    // signer: the message's signing certificate, which may not stamp its own signature.
    bool DecodeSignatureMessage(const std::vector<uint8_t>& entry, const CX509Certificate& signer,
                                std::vector<uint8_t>& digest, std::string& oid, QVCore::CDateTime& verificationTime);
    bool VerifyCounterSignature(const std::vector<uint8_t>& entry, const CCmsSignedMessage& message,
                                const CCmsSignerInfo& signerInfo, const CX509Certificate& signer,
                                QVCore::CDateTime& verificationTime);
    CCmsSignerInfo GetCounterSignature(const CCmsSignerInfo& signerInfo, size_t& index);
    bool VerifyCounterSignerChain(const CertContext& counterSigner, const QVCore::CDateTime& time);
    void InitializeCertStoreCollection(const CertContext& context);
    static std::optional<size_t> FindSignerAttribute(const CCmsSignerInfo& signerInfo, const std::string& oid,
                                                     bool authenticated);

    std::u16string m_path;
    bool m_supportedFormat = false;
    std::unique_ptr<CSigFileParserInterface> m_parser;
    std::unique_ptr<CCertStoreCollection> m_collectionStore;
    CertStore m_signatureStore;
};

} // namespace authenticode
