// The trust-provider path: the file's signer certificate, and a trust decision on the file's
// primary signature (message signature, timestamp, chain at the timestamp's time, image digest).
#pragma once

#include "signature/CryptDigestUtils.h"

#include <memory>
#include <string>

namespace authenticode {

class CWinTrustVerifier {
public:
    explicit CWinTrustVerifier(const std::u16string& path);
    ~CWinTrustVerifier();
    CWinTrustVerifier(const CWinTrustVerifier&) = delete;
    CWinTrustVerifier& operator=(const CWinTrustVerifier&) = delete;

    // False when the file cannot be queried (missing, bad name, generic failure); true with the
    // empty certificate when it holds no signature; true with the signer's certificate (empty
    // when the message does not carry it) otherwise. Other system failures raise
    // QVWin32::CWin32Exception.
    bool TryGetSignerCertContext(CX509Certificate& certificate);
    // True when the trust policy accepts the file's primary signature.
    bool Verify();

private:
    // 0, or the HRESULT that says why the signature is not trusted.
    int32_t Evaluate();

    CX509Certificate m_signerCertificate;
    CertStore m_certStore;
    std::u16string m_path;
    // The one parse of the file: the signer that is reported and the verdict both come from it.
    std::unique_ptr<CSigFileParserInterface> m_parser;
};

} // namespace authenticode
