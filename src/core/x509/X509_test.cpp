/*
 * Tests certificates, chains and signatures against a small PKI that is generated once for the
 * suite. Make issues each certificate with a fresh key, and SetUp writes the root to a temporary
 * PEM file and points QV_TRUSTED_ROOTS at it before each test of the fixture. The tests then vary
 * the leaf, the extra certificates or the setting and check the status that comes back. Since the
 * setting is a variable of the whole process, TearDown removes it again.
 */
#include "core/x509/X509Chain.h"

#include "core/base/String.h"
#include "testsupport/TestSupport.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace QVCore::Security::Cryptography;
using QVCore::CDateTime;

namespace {

struct Issued {
    CPrivateKey key;
    CX509Certificate cert;
};

// Issues a certificate for a new 2048-bit key. With no issuer the request leaves issuer and
// issuerKey empty, which makes the certificate self-signed. The days count from now, so -1 to 365
// is valid today and -30 to -1 ended yesterday.
Issued Make(std::vector<std::pair<std::string, std::string>> subject, const Issued* issuer, bool ca, int fromDays,
            int toDays)
{
    Issued out;
    out.key = CPrivateKey::GenerateRsa(2048);
    CertificateRequest request;
    request.subject = std::move(subject);
    request.subjectKey = out.key;
    if (issuer) {
        request.issuer = issuer->cert;
        request.issuerKey = issuer->key;
    }
    request.notBefore = CDateTime::UtcNow().AddDays(fromDays);
    request.notAfter = CDateTime::UtcNow().AddDays(toDays);
    request.isCertificateAuthority = ca;
    out.cert = IssueCertificate(request);
    return out;
}

// A small PKI: root -> intermediate -> signer, a signer of another root, an expired signer.
class X509Pki : public ::testing::Test {
protected:
    // Runs once for the whole suite because generating six RSA keys is slow. Order matters: an
    // issuer has to exist before Make can sign with its key.
    static void SetUpTestSuite()
    {
        root = new Issued(Make({{"C", "US"}, {"O", "Norvane, Inc."}, {"CN", "Test Root"}}, nullptr, true, -1, 3650));
        intermediate = new Issued(Make({{"O", "Norvane, Inc."}, {"CN", "Test Intermediate"}}, root, true, -1, 3650));
        signer = new Issued(Make({{"C", "US"}, {"O", "Norvane, Inc."}, {"CN", "Signer"}}, intermediate, false, -1, 365));
        otherRoot = new Issued(Make({{"CN", "Other Root"}}, nullptr, true, -1, 3650));
        untrusted = new Issued(Make({{"CN", "Untrusted Signer"}}, otherRoot, false, -1, 365));
        expired = new Issued(Make({{"CN", "Expired Signer"}}, intermediate, false, -30, -1));
    }
    static void TearDownTestSuite()
    {
        for (Issued* p : {root, intermediate, signer, otherRoot, untrusted, expired})
            delete p;
    }
    // Only the root becomes an anchor. The intermediate stays out, so a test has to pass it as an
    // extra certificate for the signer's chain to build.
    void SetUp() override
    {
        QVTest::WriteFile(dir / "roots.pem", root->cert.ToPem());
        setenv("QV_TRUSTED_ROOTS", (dir / "roots.pem").c_str(), 1);
    }
    void TearDown() override { unsetenv("QV_TRUSTED_ROOTS"); }

    // Shared by all tests of the suite and read by them without change; TearDownTestSuite deletes
    // them.
    static inline Issued* root;
    static inline Issued* intermediate;
    static inline Issued* signer;
    static inline Issued* otherRoot;
    static inline Issued* untrusted;
    static inline Issued* expired;
    QVTest::TempDir dir;
};

} // namespace

// The same certificate has to come back from plain Base64, from indented Base64 in lines of 64
// characters, and from PEM. It also pins the name text: most specific part first, with the comma
// inside a value escaped.
TEST_F(X509Pki, CertificateTextFormsAndNames)
{
    const auto der = signer->cert.GetRawData();
    const std::u16string base64 = signer->cert.GetBase64();
    std::u16string wrapped;
    for (size_t i = 0; i < base64.size(); i += 64)
        wrapped += u"  " + base64.substr(i, 64) + u"\r\n";
    for (const std::u16string& text : {base64, wrapped, QVTest::U16(signer->cert.ToPem())}) {
        CX509Certificate cert(text);
        EXPECT_FALSE(cert.IsEmpty());
        EXPECT_EQ(cert.GetRawData(), der);
        EXPECT_TRUE(cert.Equals(signer->cert));
    }
    EXPECT_EQ(signer->cert.GetSubject(), u"CN=Signer,O=Norvane\\, Inc.,C=US");
    EXPECT_EQ(signer->cert.GetIssuer(), u"CN=Test Intermediate,O=Norvane\\, Inc.");
    EXPECT_TRUE(CX509Certificate().IsEmpty());
    EXPECT_EQ(CX509Certificate().GetSubject(), u"");

    // Each input fails at a different stage: nothing at all, characters outside Base64, and valid
    // Base64 whose three zero bytes are no certificate, both bare and inside a PEM frame.
    for (const char16_t* bad : {u"", u"not base64 !!", u"AAAA", u"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"}) {
        EXPECT_THROW(CX509Certificate{std::u16string_view(bad)}, QVCore::CFormatException) << QVTest::U8(bad);
    }
    // One byte after the certificate is enough to refuse it: the DER form has to fill the input
    // exactly.
    auto trailing = der;
    trailing.push_back(0);
    EXPECT_THROW(CX509Certificate::FromDer(trailing), QVCore::CFormatException);
}

// Runs leaf and helper combinations against the single anchor. Passing a foreign root as an extra
// certificate must not make it trusted, and a failure has to bring both the expected flag and some
// explanation.
TEST_F(X509Pki, ChainBuildsOnlyToAnAnchor)
{
    struct Case {
        const char* what;
        const Issued* leaf;
        std::vector<const Issued*> extra;
        // An empty value stands for success, so the expected result of Build is simply the
        // negation of this field.
        std::optional<X509ChainStatusFlags> failure; // none: builds
    };
    const std::vector<Case> cases = {
        {"signer with its intermediate", signer, {intermediate}, std::nullopt},
        {"signer with its whole chain", signer, {signer, intermediate, root}, std::nullopt},
        {"the anchor itself", root, {}, std::nullopt},
        {"signer without its intermediate", signer, {}, X509ChainStatusFlags::PartialChain},
        {"signer of another root", untrusted, {otherRoot}, X509ChainStatusFlags::UntrustedRoot},
        {"another root that is no anchor", otherRoot, {}, X509ChainStatusFlags::UntrustedRoot},
        {"expired signer", expired, {intermediate}, X509ChainStatusFlags::NotTimeValid},
    };
    for (const Case& c : cases) {
        std::vector<CX509Certificate> extra;
        for (const Issued* e : c.extra)
            extra.push_back(e->cert);
        CX509Chain chain(extra);
        const bool built = chain.Build(c.leaf->cert, 0);
        EXPECT_EQ(built, !c.failure) << c.what << ": " << QVTest::U8(X509ChainStatusFlagsExt::ToString(chain.GetStatus()));
        if (c.failure) {
            EXPECT_EQ(chain.GetStatus().flags, *c.failure) << c.what;
            EXPECT_FALSE(chain.GetStatus().information.empty()) << c.what;
        } else {
            EXPECT_EQ(chain.GetStatus().flags, X509ChainStatusFlags::NoError) << c.what;
            ASSERT_FALSE(chain.GetChainElements().empty());
            // The anchor comes last in the elements, so each chain that builds has to end in the
            // test root.
            EXPECT_TRUE(chain.GetChainElements().back().Equals(root->cert)) << c.what;
        }
    }
    // Mode 1 has to raise instead of quietly building without a revocation check.
    EXPECT_THROW(CX509Chain().Build(signer->cert, 1), QVCore::CNotSupportedException);
}

// Walks the setting through its forms: a folder, the system store, unset, and a path that does not
// exist. Each Build sees the new value because the anchors are loaded per call.
TEST_F(X509Pki, AnchorsComeFromTheSetting)
{
    // A folder of PEM files.
    std::filesystem::create_directory(dir / "anchors");
    // Two files in the folder give two anchors, so signers under either root must now build.
    QVTest::WriteFile(dir / "anchors" / "a.pem", otherRoot->cert.ToPem());
    QVTest::WriteFile(dir / "anchors" / "b.pem", root->cert.ToPem());
    setenv("QV_TRUSTED_ROOTS", (dir / "anchors").c_str(), 1);
    EXPECT_TRUE(CX509Chain({intermediate->cert}).Build(signer->cert, 0));
    EXPECT_TRUE(CX509Chain({otherRoot->cert}).Build(untrusted->cert, 0));

    // The system store holds none of the test roots.
    setenv("QV_TRUSTED_ROOTS", "system", 1);
    CX509Chain system({intermediate->cert});
    EXPECT_FALSE(system.Build(signer->cert, 0));

    unsetenv("QV_TRUSTED_ROOTS");
    CX509Chain unset({intermediate->cert});
    EXPECT_FALSE(unset.Build(signer->cert, 0));
    EXPECT_EQ(unset.GetStatus().flags, X509ChainStatusFlags::UntrustedRoot);
    // The text has to name the setting, so that whoever reads the message knows what to configure.
    EXPECT_NE(X509ChainStatusFlagsExt::ToString(unset.GetStatus()).find(u"QV_TRUSTED_ROOTS is not set"),
              std::u16string::npos);

    setenv("QV_TRUSTED_ROOTS", (dir / "nothing-here.pem").c_str(), 1);
    CX509Chain missing({intermediate->cert});
    EXPECT_FALSE(missing.Build(signer->cert, 0));
    EXPECT_NE(missing.GetStatus().information.find(u"QV_TRUSTED_ROOTS"), std::u16string::npos);
}

// Covers no flag, single flags, a joined pair and a bit without a name. In the last row 0x20 is
// named and 0x80000000 stays as a number.
TEST(X509ChainStatusText, NamesEveryFlag)
{
    struct Case {
        X509ChainStatusFlags flags;
        const char16_t* text;
    };
    for (const Case& c : std::vector<Case>{
             {X509ChainStatusFlags::NoError, u"NoError"},
             {X509ChainStatusFlags::NotTimeValid, u"NotTimeValid"},
             {X509ChainStatusFlags::NotTimeValid | X509ChainStatusFlags::UntrustedRoot, u"NotTimeValid, UntrustedRoot"},
             {X509ChainStatusFlags::PartialChain, u"PartialChain"},
             {static_cast<X509ChainStatusFlags>(0x80000020), u"UntrustedRoot, 0x80000000"},
         })
        EXPECT_EQ(X509ChainStatusFlagsExt::ToString(c.flags), c.text);
    EXPECT_EQ(X509ChainStatusFlagsExt::ToString(X509ChainStatus{X509ChainStatusFlags::Revoked, u"why"}), u"Revoked (why)");
}

// Checks signatures made here first, then compares with the openssl command line tool. Wrong
// digest, changed data, a foreign key and a shortened signature each have to give false, not an
// exception.
TEST_F(X509Pki, SignaturesVerifyAsTheOpensslToolMakesThem)
{
    const auto data = QVTest::Bytes("the bytes that are signed\n");
    const auto key = signer->cert.GetPublicKey();
    for (auto algorithm : {SignatureHashAlgorithm::Sha1, SignatureHashAlgorithm::Sha256}) {
        auto signature = SignData(signer->key, algorithm, data.data(), data.size());
        EXPECT_TRUE(VerifyData(key, algorithm, data.data(), data.size(), signature.data(), signature.size(), true));
        const auto other = algorithm == SignatureHashAlgorithm::Sha1 ? SignatureHashAlgorithm::Sha256
                                                                     : SignatureHashAlgorithm::Sha1;
        EXPECT_FALSE(VerifyData(key, other, data.data(), data.size(), signature.data(), signature.size(), true));
        auto changed = data;
        // Flips a single bit of the data, which changes the digest completely.
        changed[3] ^= 1;
        EXPECT_FALSE(VerifyData(key, algorithm, changed.data(), changed.size(), signature.data(), signature.size()));
        EXPECT_FALSE(VerifyData(untrusted->cert.GetPublicKey(), algorithm, data.data(), data.size(), signature.data(),
                                signature.size()));
        // Drops the last byte, so the signature is shorter than the key's modulus: 255 bytes
        // instead of 256 for 2048 bits.
        signature.pop_back();
        EXPECT_FALSE(VerifyData(key, algorithm, data.data(), data.size(), signature.data(), signature.size()));
    }
    EXPECT_FALSE(VerifyData(key, SignatureHashAlgorithm::Sha256, data.data(), data.size(), nullptr, 0));

    // The checks above need no tool and have already run by the time the test is skipped.
    if (!QVTest::HaveTool("openssl"))
        GTEST_SKIP() << "openssl not installed";
    QVTest::WriteFile(dir / "key.pem", signer->key.ToPem());
    QVTest::WriteFile(dir / "data", data);
    auto run = QVTest::Run("openssl dgst -sha256 -sign " + QVTest::Quote(dir / "key.pem") + " -out " +
                           QVTest::Quote(dir / "sig") + " " + QVTest::Quote(dir / "data"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto cliSignature = QVTest::ReadFile(dir / "sig");
    EXPECT_TRUE(VerifyData(key, SignatureHashAlgorithm::Sha256, data.data(), data.size(), cliSignature.data(),
                           cliSignature.size(), true));
    // And the key read back from its PEM text signs the same way.
    auto reread = CPrivateKey::FromPem(signer->key.ToPem());
    // PKCS1-v1_5 signing uses no random input, so the same key and data must give the same bytes
    // as the tool; a plain comparison is enough.
    EXPECT_EQ(SignData(reread, SignatureHashAlgorithm::Sha256, data.data(), data.size()), cliSignature);
}
