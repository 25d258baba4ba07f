// Certificate stores of signed files, chain checks at a given time, and the image digest.
#pragma once

#include "core/x509/CmsMessage.h"
#include "signature/SigFileParser.h"

#include <qvmanifestsync/core/DateTime.h>

#include <memory>
#include <string>
#include <vector>

namespace authenticode {

using QVCore::Security::Cryptography::CX509Certificate;
using QVCore::Security::Cryptography::CCmsCertificateList;
using QVCore::Security::Cryptography::CmsChainPolicy;

// A set of certificates: those of one signed message. Null is "no store".
using CertStore = std::shared_ptr<const CCmsCertificateList>;

// A certificate together with the store that it was found in.
struct CertContext {
    CX509Certificate certificate;
    CertStore store;
};

// Stores searched for intermediates, by priority. The trust anchors (the platform's ROOT store)
// always take part in chain checks and are not listed here.
class CCertStoreCollection {
public:
    void AddStore(const CertStore& store, int priority);
    void RemoveStore(const CertStore& store);
    bool Contains(const CertStore& store) const;
    // Every certificate of every store, highest priority first.
    CCmsCertificateList Certificates() const;

private:
    std::vector<std::pair<int, CertStore>> m_stores;
};

// The certificates of the message in one WIN_CERTIFICATE entry (header included); none, after a
// warning trace, when it holds no signed message.
CertStore SelectBlobCertStore(const std::vector<uint8_t>& entry);
// The certificates of the first signed message embedded in the file; none, after a warning
// trace, when there is none.
CertStore SelectFileCertStore(const std::u16string& path);

// True when the chain of certificate builds and is sound at time, with the collection's
// certificates as intermediates; each refusal traces as the platform's chain engine words it.
bool VerifyCertificateChain(const CCertStoreCollection& additionalStore, const CX509Certificate& certificate,
                            const QVCore::CDateTime& time, CmsChainPolicy policy);

// A timestamp counts only from a time-stamping authority: a certificate with the time-stamping
// extended key usage that is not the content signer's own (a signer that stamps itself could
// date its signatures back into its validity for ever). A refusal is traced with its reason.
bool IsTimestampSigner(const CX509Certificate& stamper, const CX509Certificate& contentSigner);

// The flat Authenticode image digest of the parser's file: every byte outside the excluded
// ranges, read in chunks of 64 KiB; empty after a short read, and (after a trace) for a file
// whose layout lets skipped bytes be part of the image.
std::vector<uint8_t> ComputeImageDigest(CSigFileParserInterface& parser, uint32_t algorithmId);

} // namespace authenticode
