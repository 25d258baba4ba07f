/*
 * Finds the certificate that signed a file and decides whether the file's signature holds. Both
 * steps share one parse, kept in m_parser: looking up the signer opens the file and caches the
 * certificate, and verification reuses that parse and insists on the same signer, or opens the
 * file itself if there was no lookup. Verification then goes through the message, its signature, a
 * timestamp if present, the certificate chain and the file's digest; the first failure gives the
 * result code.
 */
#include "signature/WinTrustVerifier.h"

#include "core/base/Format.h"
#include "core/diag/LibraryTrace.h"
#include "signature/AuthenticodeVerifier.h"

#include <qvmanifestsync/core/Exception.h>

#include <optional>

using QVCore::CDateTime;
using QVCore::Diagnostics::TraceEventType;
using QVCore::Security::Cryptography::CmsTimestamp;
namespace ChainError = QVCore::Security::Cryptography::ChainError;

namespace authenticode {

namespace {

constexpr const char* SpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* CounterSignatureOid = "1.2.840.113549.1.9.6";
constexpr const char* Rfc3161TimestampOid = "1.3.6.1.4.1.311.3.3.1";

// The codes are written as unsigned literals because they lie above the int32_t range; EFail
// becomes -2147467259. Zero is the one result that means success.
constexpr int32_t EFail = static_cast<int32_t>(0x80004005u);
constexpr int32_t FileNotFound = static_cast<int32_t>(0x80070002u);
constexpr int32_t PathNotFound = static_cast<int32_t>(0x80070003u);
constexpr int32_t InvalidName = static_cast<int32_t>(0x8007007Bu);
constexpr int32_t CryptENoMatch = static_cast<int32_t>(0x80092009u);
constexpr int32_t TrustENoSignature = static_cast<int32_t>(0x800B0100u);
constexpr int32_t TrustESubjectFormUnknown = static_cast<int32_t>(0x800B0003u);
constexpr int32_t TrustEBadDigest = static_cast<int32_t>(0x80096010u);
constexpr int32_t TrustETimeStamp = static_cast<int32_t>(0x80096005u);
constexpr int32_t NteBadSignature = static_cast<int32_t>(0x80090006u);
constexpr int32_t NteBadAlgId = static_cast<int32_t>(0x80090008u);
constexpr int32_t CertEExpired = static_cast<int32_t>(0x800B0101u);
constexpr int32_t CertEUntrustedRoot = static_cast<int32_t>(0x800B0109u);
constexpr int32_t CertEChaining = static_cast<int32_t>(0x800B010Au);

// Reduces a chain result to one code, 0 when the chain and the policy both hold. Time is tested
// before the root, so a chain that is both expired and untrusted gives CertEExpired; the remaining
// errors share CertEChaining.
int32_t ChainVerdict(const CX509Certificate& certificate, const CCmsCertificateList& intermediates, const CDateTime& time,
                     CmsChainPolicy policy)
{
    const auto chain = QVCore::Security::Cryptography::VerifyChainAt(certificate, intermediates, time, policy);
    if (!chain.built)
        return static_cast<int32_t>(chain.lastError);
    if (chain.errorStatus == 0)
        return static_cast<int32_t>(chain.policyError);
    if (chain.errorStatus & ChainError::NotTimeValid)
        return CertEExpired;
    if (chain.errorStatus & ChainError::UntrustedRoot)
        return CertEUntrustedRoot;
    return CertEChaining;
}

// Digests that the trust policy accepts; anything else is refused rather than guessed.
std::optional<uint32_t> KnownDigest(const std::string& oid)
{
    // SelectDigestAlgorithim answers MD5 for an OID it does not know, so this list may admit only
    // OIDs it maps explicitly. The SHA-384 OID 2.16.840.1.101.3.4.2.2 gives nothing here, but
    // 0x8003 there.
    if (oid == "1.2.840.113549.1.1.5" || oid == "1.3.14.3.2.26" || oid == "2.16.840.1.101.3.4.2.1" ||
        oid == "1.2.840.113549.1.1.11" || oid == "1.2.840.113549.2.5")
        return CAuthenticodeVerifier::SelectDigestAlgorithim(oid);
    return std::nullopt;
}

} // namespace

CWinTrustVerifier::CWinTrustVerifier(const std::u16string& path) : m_path(path) {}

CWinTrustVerifier::~CWinTrustVerifier()
{
    m_signerCertificate = {};
    m_certStore = nullptr;
}

// True does not promise a signer: an unsigned, unsupported or malformed file gives true with an
// empty certificate, while a missing file or an invalid name gives false. Other system errors,
// such as access denied, throw. Only a found signer is cached, so after a call that found none the
// next one parses the file again.
bool CWinTrustVerifier::TryGetSignerCertContext(CX509Certificate& certificate)
{
    if (!m_signerCertificate.IsEmpty()) {
        certificate = m_signerCertificate;
        return true;
    }
    // What the system's file query reports: an error, or the first signed message of the file.
    int32_t error = 0;
    std::optional<CCmsSignedMessage> message;
    if (m_path.empty() || m_path.find(u'\0') != std::u16string::npos) {
        error = InvalidName;
    } else {
        try {
            bool supported = false;
            m_parser = SigFileParserClassFactory::CreateSigFileParser(m_path, supported);
            if (m_parser && !m_parser->m_signatureEntries.empty()) {
                // The message follows the 8-byte WIN_CERTIFICATE header. The parser drops entries
                // shorter than 12 bytes, so the subtraction cannot wrap.
                const auto& entry = m_parser->m_signatureEntries.front();
                message = CCmsSignedMessage::Decode(entry.data() + 8, entry.size() - 8);
            }
            if (!message || !message->IsSignedData())
                error = CryptENoMatch;
        } catch (const QVWin32::CWin32Exception& e) {
            const int32_t code = QVCore::HResultFromWin32(e.GetErrorCode());
            // A missing directory counts as a missing file, so both end in false rather than in
            // the exception below.
            error = code == PathNotFound ? FileNotFound : code;
        } catch (const QVCore::CInvalidOperationException&) {
            // A malformed image holds no signed object that the query recognizes.
            error = CryptENoMatch;
        }
    }
    if (error == EFail || error == FileNotFound || error == InvalidName) {
        certificate = CX509Certificate();
        return false;
    }
    if (error == CryptENoMatch) {
        certificate = CX509Certificate();
        return true;
    }
    if (error != 0)
        throw QVWin32::CWin32Exception(
            error, QVCore::Format(u"Failed to select the certificate store from the input file: '%s'", m_path), QV_THROW_SITE);

    m_certStore = std::make_shared<const CCmsCertificateList>(message->GetCertificates());
    const auto signerInfo = message->GetSignerInfo(0);
    if (signerInfo.IsEmpty())
        throw QVWin32::CWin32Exception(CryptENoMatch, u"The message holds no signer information.", QV_THROW_SITE);
    m_signerCertificate = signerInfo.FindCertificate(*m_certStore);
    certificate = m_signerCertificate;
    return true;
}

bool CWinTrustVerifier::Verify()
{
    const int32_t result = Evaluate();
    if (result == 0)
        return true;
    // The code is printed as a signed decimal: TrustEBadDigest shows as -2146869232.
    QV_TRACE(QVTrace::Security(), TraceEventType::Error, u"Certificate verification failed with error: %ld.", result);
    return false;
}

int32_t CWinTrustVerifier::Evaluate()
{
    // The parse that gave the signer, when there was one: a second open could read another file.
    if (!m_parser) {
        try {
            bool supported = false;
            m_parser = SigFileParserClassFactory::CreateSigFileParser(m_path, supported);
        } catch (const QVWin32::CWin32Exception& e) {
            return QVCore::HResultFromWin32(e.GetErrorCode());
        } catch (const QVCore::CException&) {
            return TrustESubjectFormUnknown;
        }
    }
    if (!m_parser)
        return TrustESubjectFormUnknown;
    auto& parser = m_parser;
    if (parser->m_signatureEntries.empty())
        return TrustENoSignature;

    // The primary signature decides, as the platform's provider decides.
    const auto& entry = parser->m_signatureEntries.front();
    const auto message = CCmsSignedMessage::Decode(entry.data() + 8, entry.size() - 8);
    if (!message || !message->IsSignedData() || message->GetInnerContentType() != SpcIndirectDataOid)
        return TrustENoSignature;
    CX509Certificate signer;
    if (!message->VerifySignature(signer))
        return NteBadSignature;
    // The verdict is about the signer that was reported.
    if (!m_signerCertificate.IsEmpty() && !signer.Equals(m_signerCertificate))
        return NteBadSignature;
    const auto signerInfo = message->GetSignerInfo(0);
    const auto certificates = message->GetCertificates();

    // The chain is judged at the time a valid timestamp proves, else now.
    CDateTime time = CDateTime::UtcNow();
    // An RFC 3161 stamp takes precedence over a countersignature. One that is present but fails
    // ends in TrustETimeStamp, with no falling back to the other kind or to the current time. With
    // a good one, a signer certificate that has expired since can still pass.
    if (const auto at = signerInfo.FindAttribute(Rfc3161TimestampOid, false)) {
        const auto stamp = message->VerifyRfc3161Timestamp(signerInfo, *at);
        if (!stamp || !IsTimestampSigner(stamp->signer, signer))
            return TrustETimeStamp;
        CCmsCertificateList intermediates = stamp->certificates;
        // If the stamp does not carry its whole chain, issuers from the file's own message can
        // complete it.
        intermediates.insert(intermediates.end(), certificates.begin(), certificates.end());
        if (ChainVerdict(stamp->signer, intermediates, stamp->time, CmsChainPolicy::Base) != 0)
            return TrustETimeStamp;
        time = stamp->time;
    } else if (const auto cs = signerInfo.FindAttribute(CounterSignatureOid, false)) {
        const auto counterSigner = signerInfo.DecodeAttributeAsSignerInfo(*cs);
        const auto signingTime = counterSigner.GetSigningTime();
        const auto tsa = counterSigner.FindCertificate(certificates);
        // The order matters: evaluation stops at the first true term, so signingTime is
        // dereferenced only once it is known to be set.
        if (counterSigner.IsEmpty() || !signingTime || tsa.IsEmpty() || !IsTimestampSigner(tsa, signer) ||
            !counterSigner.VerifyAsCountersignatureOf(signerInfo, tsa) ||
            ChainVerdict(tsa, certificates, *signingTime, CmsChainPolicy::Base) != 0)
            return TrustETimeStamp;
        time = *signingTime;
    }
    // Runs before the digest check, so an altered file whose signer has an untrusted root reports
    // CertEUntrustedRoot, not TrustEBadDigest.
    if (const int32_t chain = ChainVerdict(signer, certificates, time, CmsChainPolicy::Authenticode); chain != 0)
        return chain;

    std::vector<uint8_t> signedDigest;
    std::string oid;
    if (!message->DecodeIndirectDataDigest(signedDigest, oid))
        return TrustENoSignature;
    const auto algorithm = KnownDigest(oid);
    if (!algorithm)
        return NteBadAlgId;
    const auto computed = ComputeImageDigest(*parser, *algorithm);
    // An empty digest is refused by itself, because it would compare equal to an empty
    // signedDigest.
    if (computed.empty() || computed != signedDigest)
        return TrustEBadDigest;
    return 0;
}

} // namespace authenticode
