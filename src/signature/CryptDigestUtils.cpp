/*
 * Turns the signature data of a file into certificates for building chains, checks such chains at
 * a given time, and hashes the signed part of an image. The bytes of a WIN_CERTIFICATE entry go
 * through StoreOfMessage into a shared, read-only store; a CCertStoreCollection orders the stores,
 * and VerifyCertificateChain hands their merged list to the chain check. ComputeImageDigest stands
 * apart from that path and works on a parser's stream, layout verdict and excluded ranges.
 * Failures come back as null, false or an empty digest, so callers must test the result.
 */
#include "signature/CryptDigestUtils.h"

#include "core/crypto/Hash.h"
#include "core/diag/LibraryTrace.h"

#include <qvmanifestsync/core/Exception.h>

#include <algorithm>

using QVCore::Diagnostics::TraceEventType;
using QVCore::Security::Cryptography::CCmsSignedMessage;
using QVCore::Security::Cryptography::ChainError::PartialChain;

namespace authenticode {

namespace {

constexpr uint32_t CryptENoMatch = 0x80092009u;
constexpr size_t ChunkSize = 64 * 1024;

struct ChainStatusText {
    uint32_t status;
    const char16_t* text;
};

constexpr ChainStatusText ChainStatusTexts[] = {
    {0x1, u"This certificate or one of the certificates in the certificate chain is not time-valid."},
    {0x2, u"Certificates in the chain are not properly time-nested."},
    {0x4, u"Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
    {0x8, u"The certificate or one of the certificates in the certificate chain does not have a valid signature."},
    {0x10, u"The certificate or certificate chain is not valid in its proposed usage."},
    {0x20, u"The certificate or certificate chain is based on an untrusted root."},
    {0x40, u"The revocation status of the certificate or one of the certificates in the certificate chain is unknown."},
    {0x80, u"One of the certificates in the chain was issued by a certification authority that the original certificate had certified."},
    {0x10000, u"The certificate chain is not complete."},
    {0x20000, u"A CTL used to create this chain was not time-valid."},
    {0x40000, u"A CTL used to create this chain did not have a valid signature."},
    {0x80000, u"A CTL used to create this chain is not valid for this usage."},
};

// Null means that the bytes are not a signed message; a message that decodes gives a non-null
// store even if its certificate list is empty.
CertStore StoreOfMessage(const uint8_t* data, size_t size)
{
    const auto message = CCmsSignedMessage::Decode(data, size);
    if (!message || !message->IsSignedData())
        return nullptr;
    return std::make_shared<const CCmsCertificateList>(message->GetCertificates());
}

} // namespace

void CCertStoreCollection::AddStore(const CertStore& store, int priority)
{
    // Null stores stay out, which is what lets Certificates dereference each element without a
    // test.
    if (!store)
        return;
    m_stores.emplace_back(priority, store);
    // Highest priority first; the stable sort keeps stores of equal priority in the order they
    // were added. With priorities 5 and 1 present, a new 5 lands between them.
    std::stable_sort(m_stores.begin(), m_stores.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
}

void CCertStoreCollection::RemoveStore(const CertStore& store)
{
    // Only the most recent addition goes: the same store may be in the collection twice.
    for (auto it = m_stores.begin(); it != m_stores.end(); ++it) {
        if (it->second == store) {
            m_stores.erase(it);
            return;
        }
    }
}

bool CCertStoreCollection::Contains(const CertStore& store) const
{
    // Shared pointers compare by address: a second store decoded from the same message holds the
    // same certificates but does not match.
    return std::any_of(m_stores.begin(), m_stores.end(), [&](const auto& s) { return s.second == store; });
}

CCmsCertificateList CCertStoreCollection::Certificates() const
{
    CCmsCertificateList all;
    for (const auto& [priority, store] : m_stores)
        all.insert(all.end(), store->begin(), store->end());
    return all;
}

CertStore SelectBlobCertStore(const std::vector<uint8_t>& entry)
{
    // The first 8 bytes are the WIN_CERTIFICATE header: length, revision and type. The size test
    // comes before the subtraction because an unsigned size below 8 would wrap to a huge count.
    CertStore store = entry.size() > 8 ? StoreOfMessage(entry.data() + 8, entry.size() - 8) : nullptr;
    if (!store)
        QV_TRACE(QVTrace::Security(), TraceEventType::Warning,
                 u"Failed to open the certificate store out of the WIN_CERTIFICATE Blob: 0x%p, error: %lu.",
                 entry.data(), CryptENoMatch);
    return store;
}

CertStore SelectFileCertStore(const std::u16string& path)
{
    uint32_t error = CryptENoMatch;
    CertStore store;
    try {
        bool supported = false;
        auto parser = SigFileParserClassFactory::CreateSigFileParser(path, supported);
        if (parser && !parser->m_signatureEntries.empty()) {
            const auto& entry = parser->m_signatureEntries.front();
            // The subtraction relies on entries being longer than their header;
            // CPESecurityEntryParser keeps those of 12 bytes or more, so at least 4 remain here.
            store = StoreOfMessage(entry.data() + 8, entry.size() - 8);
        }
    } catch (const QVCore::CException& e) {
        // The exception ends here, so a file that cannot be opened or parsed gives a null store
        // like an unsigned one.
        error = static_cast<uint32_t>(e.GetErrorCode());
    }
    if (!store)
        QV_TRACE(QVTrace::Security(), TraceEventType::Warning, u"Failed to open the certificate store for file: %s Error: %lu.",
                 path, error);
    return store;
}

bool VerifyCertificateChain(const CCertStoreCollection& additionalStore, const CX509Certificate& certificate,
                            const QVCore::CDateTime& time, CmsChainPolicy policy)
{
    const auto chain = QVCore::Security::Cryptography::VerifyChainAt(certificate, additionalStore.Certificates(), time, policy);
    if (!chain.built) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Verbose,
                 u"A certificate chain could not be built for the cryptographic message: %lu ", chain.lastError);
        return false;
    }
    // The policy result counts only once the chain status is clear; a nonzero status refuses the
    // chain whatever the policy said.
    if (chain.errorStatus == 0) {
        if (chain.policyError == 0)
            return true;
        QV_TRACE(QVTrace::Security(), TraceEventType::Verbose, u"The certificate chain failed base policy validation: %lu ",
                 chain.policyError);
        return false;
    }
    for (const auto& t : ChainStatusTexts) {
        if (t.status == chain.errorStatus) {
            QV_TRACE(QVTrace::Security(), TraceEventType::Verbose, t.text);
            return false;
        }
    }
    return false;
}

bool IsTimestampSigner(const CX509Certificate& stamper, const CX509Certificate& contentSigner)
{
    constexpr const char* TimeStampingUsage = "1.3.6.1.5.5.7.3.8";
    if (stamper.IsEmpty())
        return false;
    // Tested ahead of the usage, so a content signer whose certificate also carries the
    // time-stamping usage is still refused as a stamper.
    if (stamper.Equals(contentSigner)) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Information,
                 u"The timestamp is signed by the file's own signer '%s', not by a time-stamping authority.",
                 stamper.GetSubject());
        return false;
    }
    if (!stamper.HasExtendedKeyUsage(TimeStampingUsage)) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Information,
                 u"The timestamp's signer '%s' does not carry the time-stamping extended key usage.", stamper.GetSubject());
        return false;
    }
    return true;
}

std::vector<uint8_t> ComputeImageDigest(CSigFileParserInterface& parser, uint32_t algorithmId)
{
    if (const auto problem = parser.GetLayoutProblem(); !problem.empty()) {
        QV_TRACE(QVTrace::Security(), TraceEventType::Information,
                 u"The image digest does not cover the whole image: %s.", problem);
        return {};
    }
    QVCore::Security::Cryptography::CHashAlgorithm hash(algorithmId);
    // The digest moves the position of the parser's own stream, so two digests of one parser must
    // not run at the same time.
    QVCore::IO::CFileStream& file = *parser.m_file;
    const uint64_t fileSize = static_cast<uint64_t>(file.Seek(0, QVCore::IO::SeekOrigin::End));
    file.Seek(0, QVCore::IO::SeekOrigin::Begin);
    const auto ranges = parser.GetExcludedRanges();

    std::vector<uint8_t> buffer(ChunkSize);
    uint64_t position = 0;
    bool seekNeeded = false;
    while (position < fileSize) {
        // Skip every range that covers the position (ranges may overlap or touch).
        bool skipped = true;
        // One pass is not enough, because a range may come before another that leads into it. With
        // {15, 5} listed before {10, 5} and position 10, the first pass moves to 15 and the second
        // to 20. The position only grows, so the loop ends with a pass that skips nothing.
        while (skipped) {
            skipped = false;
            for (const auto& r : ranges) {
                const uint64_t end = uint64_t{r.offset} + r.length;
                if (r.length != 0 && r.offset <= position && position < end) {
                    position = end;
                    skipped = true;
                    seekNeeded = true;
                }
            }
        }
        if (position >= fileSize)
            break;
        // A read ends at the chunk size, the end of the file or the start of the next excluded
        // range, whichever is nearest. At position 0 of a large file with a 4-byte range at 216,
        // it covers 216 bytes; the next round skips to 220 and seeks there.
        uint64_t next = std::min<uint64_t>(fileSize, position + ChunkSize);
        for (const auto& r : ranges) {
            if (r.length != 0 && r.offset > position && r.offset < next)
                next = r.offset;
        }
        if (seekNeeded) {
            file.Seek(static_cast<int64_t>(position), QVCore::IO::SeekOrigin::Begin);
            seekNeeded = false;
        }
        // At most ChunkSize, so the buffer holds it, and at least 1, so each round makes progress.
        const size_t count = static_cast<size_t>(next - position);
        if (file.GreedyRead(buffer.data(), count) != count)
            return {};
        hash.TransformBlock(buffer.data(), count);
        position = next;
    }
    return hash.TransformFinalBlock();
}

} // namespace authenticode
