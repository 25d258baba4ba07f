/*
 * Walks the signature entries of a parsed PE file and accepts the file once an entry holds from
 * end to end. VerifySignatureIsOneOf drives the steps: message signature, publisher test,
 * countersignature and its time, certificate chain at that time, and last the image digest.
 * DecodeSignatureMessage delivers the signed digest, its OID and the time, leaving the timestamp
 * to VerifyCounterSignature. The steps share m_signatureStore, the current entry's certificates,
 * and m_collectionStore, which both chain checks use. A failure before the digest step moves on to
 * the next entry, while the digest comparison settles the answer.
 */
#include "signature/AuthenticodeVerifier.h"

#include "core/crypto/Hash.h"
#include "core/diag/LibraryTrace.h"

#include <qvmanifestsync/core/Exception.h>

using QVCore::CDateTime;
using QVCore::Diagnostics::TraceEventType;
using QVCore::Security::Cryptography::CCmsMessage;
namespace Alg = QVCore::Security::Cryptography;

namespace authenticode {

namespace {
constexpr const char* SpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* CounterSignatureOid = "1.2.840.113549.1.9.6";
constexpr uint32_t CryptEAsn1BadTag = 0x8009310Bu;
constexpr uint32_t NteBadSignature = 0x80090006u;
} // namespace

CAuthenticodeVerifier::CAuthenticodeVerifier(const std::u16string& path) : m_path(path)
{
    try {
        m_parser = SigFileParserClassFactory::CreateSigFileParser(path, m_supportedFormat);
    } catch (const QVCore::CException& e) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Error, u"Invalid Authenticode file type or signature: %s.",
                 e.GetFullMessage());
        throw;
    }
}

CAuthenticodeVerifier::~CAuthenticodeVerifier() = default;

int32_t CAuthenticodeVerifier::VerifySignatureIsOneOf(SignerMatcher matcher, void* context)
{
    // Has to come first: the loop and the chain and digest helpers behind it dereference m_parser
    // without a test of their own.
    if (!m_supportedFormat || !m_parser) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Information, u"Unsupported Authenticode(r) file format. Filepath='%s'.",
                 m_path);
        return 2;
    }
    const auto& entries = m_parser->m_signatureEntries;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        const uint32_t index = static_cast<uint32_t>(i);
        CX509Certificate certificate;
        uint32_t lastError = 0;
        // An entry starts with the 8-byte WIN_CERTIFICATE header (length, revision, type), and the
        // PKCS#7 message follows it. An entry must hold at least these 8 bytes, since the unsigned
        // subtraction would wrap below that.
        if (!CCmsMessage::TryVerifySigningCertificateFromMessage(entry.data() + 8, entry.size() - 8, index, certificate,
                                                                 &lastError)) {
            QV_TRACE(QVTrace::Security(), TraceEventType::Information,
                     u"Could not verify signing cert at index '%lu'. Filepath='%s', Last error='%lu'.", index, m_path,
                     lastError);
            continue;
        }
        QV_TRACE(QVTrace::Security(), TraceEventType::Information, u"Verified signing cert at index '%lu'. Filepath='%s'.",
                 index, m_path);
        const auto subject = certificate.GetSubject();
        const auto issuer = certificate.GetIssuer();
        // Tested before the timestamp, chain and digest work, which is thus spent on accepted
        // signers only. A foreign signature does not end the search, so a later entry can still
        // carry the file.
        if (!matcher(context, subject, issuer)) {
            QV_TRACE(QVTrace::Security(), TraceEventType::Information,
                     u"Unable to use signing cert at index '%lu'. Invalid signature id(s). Filepath='%s', Subject='%s', "
                     u"issuer='%s'.",
                     index, m_path, subject, issuer);
            continue;
        }
        // Each entry is judged with its own certificates: a store kept from an earlier entry
        // would hide the certificates that this one carries.
        m_signatureStore = nullptr;
        std::vector<uint8_t> signedDigest;
        std::string digestOid;
        CDateTime verificationTime;
        // Also fails for an entry without a PKCS#9 countersignature, so a signature with no
        // timestamp, or only one of another kind, is passed over here.
        if (!DecodeSignatureMessage(entry, certificate, signedDigest, digestOid, verificationTime)) {
            QV_TRACE(QVTrace::Security(), TraceEventType::Information,
                     u"Invalid Authenticode(r) digital signature message. Filepath='%s'.", m_path);
            continue;
        }
        if (!m_signatureStore)
            m_signatureStore = SelectBlobCertStore(entry);
        const CertContext signer{certificate, m_signatureStore};
        InitializeCertStoreCollection(signer);
        // Judged at the time taken from the countersignature: a certificate that has expired since
        // still passes if it was valid when the file was stamped.
        const bool chainOk = VerifyCertificateChain(*m_collectionStore, certificate, verificationTime,
                                                    CmsChainPolicy::Authenticode);
        // Takes back the store that InitializeCertStoreCollection added last. This happens before
        // chainOk is looked at, so a refused entry is cleaned up as well.
        m_collectionStore->RemoveStore(signer.store);
        if (!chainOk) {
            QV_TRACE(QVTrace::Security(), TraceEventType::Information,
                     u"The Authenticode(r) digital signature could not be verified. Cert chain verification failed. "
                     u"Filepath='%s'.",
                     m_path);
            continue;
        }
        const uint32_t algorithm = SelectDigestAlgorithim(digestOid);
        const auto computed = ComputeAuthenticodeDigest(algorithm);
        // The sizes are compared first because std::equal reads signedDigest for the length of
        // computed. The test for an empty result keeps a short read from matching an empty signed
        // digest.
        if (computed.size() == signedDigest.size() && !computed.empty() &&
            std::equal(computed.begin(), computed.end(), signedDigest.begin())) {
            QV_TRACE(QVTrace::Security(), TraceEventType::Verbose, u"File '%s' passed signature verification.", m_path);
            return 1;
        }
        QV_TRACE(QVTrace::Security(), TraceEventType::Information,
                 u"Signature verification failed: the computed digest does not match the digest contained in the digital "
                 u"signature. Filepath='%s'.",
                 m_path);
        // Final, unlike the failures above: an accepted signer with a good chain is bound to
        // another digest, so later entries are not tried.
        return 0;
    }
    QV_TRACE(QVTrace::Security(), TraceEventType::Information, u"File '%s' not signed by any expected issuer or subject.",
             m_path);
    return 2;
}

// digest is written only on success, but verificationTime may be set before a later step fails, so
// a caller must not use it after false.
bool CAuthenticodeVerifier::DecodeSignatureMessage(const std::vector<uint8_t>& entry, const CX509Certificate& signer,
                                                   std::vector<uint8_t>& digest, std::string& oid,
                                                   CDateTime& verificationTime)
{
    oid.clear();
    const auto message = CCmsSignedMessage::Decode(entry.data() + 8, entry.size() - 8);
    if (!message)
        return false;
    if (!message->IsSignedData() || message->GetInnerContentType() != SpcIndirectDataOid)
        return false;
    // Only the message's first signer is read, and its countersignature decides the verification
    // time.
    const auto signerInfo = message->GetSignerInfo(0);
    if (signerInfo.IsEmpty() || !VerifyCounterSignature(entry, *message, signerInfo, signer, verificationTime))
        return false;
    std::vector<uint8_t> signedDigest;
    std::string signedOid;
    if (!message->DecodeIndirectDataDigest(signedDigest, signedOid)) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Information,
                 u"Failed to decode the indirect data object message from the provided message: %lu.", CryptEAsn1BadTag);
        return false;
    }
    digest = std::move(signedDigest);
    oid = std::move(signedOid);
    return true;
}

// Returns an empty signer info both when the attribute is absent and when it cannot be decoded;
// only the second case is traced. The search covers the unauthenticated attributes, because a
// countersignature is added after the signature it covers.
CCmsSignerInfo CAuthenticodeVerifier::GetCounterSignature(const CCmsSignerInfo& signerInfo, size_t& index)
{
    const auto found = FindSignerAttribute(signerInfo, CounterSignatureOid, false);
    if (!found)
        return {};
    index = *found;
    auto counterSigner = signerInfo.DecodeAttributeAsSignerInfo(*found);
    if (counterSigner.IsEmpty())
        QV_TRACE(QVTrace::Security(), TraceEventType::Information, u"The message counter-signature could not be decoded.");
    return counterSigner;
}

bool CAuthenticodeVerifier::VerifyCounterSignature(const std::vector<uint8_t>& entry, const CCmsSignedMessage& /*message*/,
                                                   const CCmsSignerInfo& signerInfo, const CX509Certificate& signer,
                                                   CDateTime& verificationTime)
{
    size_t index = 0;
    const auto counterSigner = GetCounterSignature(signerInfo, index);
    if (counterSigner.IsEmpty())
        return false;
    const auto signingTime = counterSigner.GetSigningTime();
    // So far this is only the countersigner's claim; it counts once this method returns true.
    // Without a signing time, the chains are judged as of now.
    verificationTime = signingTime ? *signingTime : CDateTime::UtcNow();

    if (!m_signatureStore)
        m_signatureStore = SelectBlobCertStore(entry);
    const auto certificate = m_signatureStore ? counterSigner.FindCertificate(*m_signatureStore) : CX509Certificate();
    if (certificate.IsEmpty()) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Information,
                 u"The counter-signing certificate could not be located in the message store.");
        return false;
    }
    // The signing certificate may not stamp its own signature, or the signer could choose the time
    // itself.
    if (!IsTimestampSigner(certificate, signer))
        return false;
    if (!VerifyCounterSignerChain({certificate, m_signatureStore}, verificationTime))
        return false;
    // Ties the timestamp to this very signature: without it, a good countersignature made for
    // another signature would lend its time to this one.
    if (counterSigner.VerifyAsCountersignatureOf(signerInfo, certificate))
        return true;
    QV_TRACE(QVTrace::Security(), TraceEventType::Information,
             u"Failed to verify the timestamp countersignature in the cryptographic message: %lu.", NteBadSignature);
    return false;
}

bool CAuthenticodeVerifier::VerifyCounterSignerChain(const CertContext& counterSigner, const CDateTime& time)
{
    InitializeCertStoreCollection(counterSigner);
    const bool ok = VerifyCertificateChain(*m_collectionStore, counterSigner.certificate, time, CmsChainPolicy::Base);
    m_collectionStore->RemoveStore(counterSigner.store);
    return ok;
}

// Readies the collection for one chain check: the file's certificates first, then the store of the
// context. The caller has to remove the context's store again after the check.
void CAuthenticodeVerifier::InitializeCertStoreCollection(const CertContext& context)
{
    if (!m_collectionStore) {
        m_collectionStore = std::make_unique<CCertStoreCollection>();
        // The file's certificates as this verifier's parser read them: opening the path again
        // could read another file.
        if (!m_signatureStore && !m_parser->m_signatureEntries.empty())
            m_signatureStore = SelectBlobCertStore(m_parser->m_signatureEntries.front());
        m_collectionStore->AddStore(m_signatureStore, 1);
    } else if (m_signatureStore && !m_collectionStore->Contains(m_signatureStore)) {
        // A later entry's own certificates replace the earlier entry's.
        m_collectionStore = std::make_unique<CCertStoreCollection>();
        m_collectionStore->AddStore(m_signatureStore, 1);
    }
    m_collectionStore->AddStore(context.store, 2);
}

std::optional<size_t> CAuthenticodeVerifier::FindSignerAttribute(const CCmsSignerInfo& signerInfo, const std::string& oid,
                                                                 bool authenticated)
{
    return signerInfo.FindAttribute(oid, authenticated);
}

uint32_t CAuthenticodeVerifier::SelectDigestAlgorithim(const std::string& oid)
{
    static const struct {
        const char* oid;
        uint32_t algorithm;
    } table[] = {
        {"1.2.840.113549.1.1.5", Alg::CALG_SHA1},
        {"1.3.14.3.2.26", Alg::CALG_SHA1},
        {"2.16.840.1.101.3.4.2.1", Alg::CALG_SHA_256},
        {"1.2.840.113549.1.1.11", Alg::CALG_SHA_256},
        {"1.2.840.113549.2.5", Alg::CALG_MD5},
    };
    // Whole OIDs are compared. A plain hash OID and the RSA signature OID built on it lead to the
    // same id: 1.3.14.3.2.26 and 1.2.840.113549.1.1.5 both give CALG_SHA1.
    for (const auto& row : table) {
        if (oid == row.oid)
            return row.algorithm;
    }
    QV_TRACE(QVTrace::Security(), TraceEventType::Warning, u"Unknown algorithm OID '%S', defaulting to MD5.", oid);
    // MD5 yields 16 bytes, so for a SHA-384 signature with its 48 bytes the size test in
    // VerifySignatureIsOneOf fails and the answer is 0.
    return Alg::CALG_MD5;
}

// Call only when IsSupportedFormat() is true, as the parser is dereferenced untested.
std::vector<uint8_t> CAuthenticodeVerifier::ComputeAuthenticodeDigest(uint32_t algorithmId)
{
    return ComputeImageDigest(*m_parser, algorithmId);
}

} // namespace authenticode
