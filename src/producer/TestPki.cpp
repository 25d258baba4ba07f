/*
 * Builds a small certificate hierarchy in which every identity gets its own new RSA key. Create
 * calls Issue from the top down, because Issue copies the issuer's certificate, key and chain into
 * what it makes; an issuer must therefore be complete before anything is issued under it.
 */
#include "producer/TestPki.h"

namespace Producer {

using namespace QVCore::Security::Cryptography;

namespace {

// A null issuer leaves the request's issuer fields unset, which is how the roots are made. The day
// counts are offsets from the current time and may be negative.
SigningIdentity Issue(std::vector<std::pair<std::string, std::string>> subject, const SigningIdentity* issuer, bool ca,
                      double fromDays, double toDays)
{
    SigningIdentity identity;
    identity.key = CPrivateKey::GenerateRsa(2048);
    CertificateRequest request;
    request.subject = std::move(subject);
    request.subjectKey = identity.key;
    if (issuer) {
        request.issuer = issuer->certificate;
        request.issuerKey = issuer->key;
        // A certificate carries the intermediates above it, not the root.
        if (issuer->certificate.GetSubject() != issuer->certificate.GetIssuer()) {
            // Equal subject and issuer names mark a root, which is skipped. Otherwise the direct
            // issuer goes first and its own chain after it, which keeps the nearest-first order: a
            // signer under the intermediate gets {intermediate}, since the intermediate's chain is
            // empty.
            identity.chain.push_back(issuer->certificate);
            identity.chain.insert(identity.chain.end(), issuer->chain.begin(), issuer->chain.end());
        }
    }
    // Read once, so that both ends of the validity period count from the same instant.
    const auto now = QVCore::CDateTime::UtcNow();
    request.notBefore = now.AddDays(fromDays);
    request.notAfter = now.AddDays(toDays);
    request.isCertificateAuthority = ca;
    // An identity is either an authority or a code signer, never both.
    request.codeSigning = !ca;
    identity.certificate = IssueCertificate(request);
    return identity;
}

} // namespace

TestPki TestPki::Create()
{
    TestPki pki;
    pki.root = Issue({{"C", "US"}, {"O", "Norvane Test"}, {"CN", "Norvane Test Root"}}, nullptr, true, -1, 3650);
    pki.intermediate =
        Issue({{"C", "US"}, {"O", "Norvane Test"}, {"CN", "Norvane Test Intermediate"}}, &pki.root, true, -1, 3650);
    pki.signer = Issue({{"C", "US"}, {"O", "Norvane, Inc."}, {"CN", "Norvane Signer"}}, &pki.intermediate, false, -1, 365);
    pki.rootSigner = Issue({{"C", "US"}, {"O", "Norvane, Inc."}, {"CN", "Norvane Root Signer"}}, &pki.root, false, -1, 365);
    pki.otherRoot = Issue({{"CN", "Elsewhere Root"}}, nullptr, true, -1, 3650);
    pki.untrustedSigner = Issue({{"CN", "Elsewhere Signer"}}, &pki.otherRoot, false, -1, 365);
    // Both offsets lie in the past: the period opened 30 days ago and closed one day ago.
    pki.expiredSigner = Issue({{"CN", "Norvane Expired Signer"}}, &pki.root, false, -30, -1);
    // Repeats the subject of the real intermediate with another key and another issuer, so names
    // alone cannot tell the two apart. It is a local: only its certificate lives on, in the chain
    // of foreignSigner.
    const auto foreignIntermediate =
        Issue({{"C", "US"}, {"O", "Norvane Test"}, {"CN", "Norvane Test Intermediate"}}, &pki.otherRoot, true, -1, 3650);
    pki.foreignSigner =
        Issue({{"C", "US"}, {"O", "Norvane, Inc."}, {"CN", "Norvane Signer"}}, &foreignIntermediate, false, -1, 365);
    return pki;
}

std::string TestPki::AnchorsPem() const
{
    // otherRoot is left out, so the identities issued beneath it do not lead to this anchor.
    return root.certificate.ToPem();
}

} // namespace Producer
