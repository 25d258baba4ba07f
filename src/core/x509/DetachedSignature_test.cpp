/*
 * Exercises signing, verifying and anchor loading against certificates that the tests issue
 * themselves. One Pki is built for the fixture's tests and holds the identities; Sign turns one of
 * them and a list of issuers into a signature, Anchors loads the test root through an environment
 * variable, and VerifyDetached gives its verdict at a stated time. Fixture tests share the Pki and
 * must leave it unchanged, while each has its own temporary directory. The last test drives
 * CTrustAnchors alone, without the fixture.
 */
#include "core/x509/DetachedSignature.h"

#include "core/x509/TrustAnchors.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

using namespace QVCore::Security::Cryptography;
using QVCore::CDateTime;
using QVTest::U8;

namespace {

// Both names also appear literally in the expected messages below, so a rename must change those
// strings too.
constexpr const char* kRoots = "QV_TEST_ROOTS";
constexpr const char* kFallbackRoots = "QV_TEST_FALLBACK_ROOTS";

// A certificate with the private key that belongs to it, so that one value can both sign data and
// issue further certificates.
struct Identity {
    CPrivateKey key;
    CX509Certificate cert;
};

// root -> intermediate -> signer; a stranger's root and its signer; the signer's key under an
// expired certificate. Keys are shared where the test does not care, to keep it quick.
struct Pki {
    Identity root, intermediate, signer, strangerRoot, stranger, expired;

    // A null issuer leaves the request's issuer empty, which makes IssueCertificate return a
    // self-signed certificate. The days are offsets from now: -30 and -1 describe a certificate
    // that ended yesterday.
    static Identity Issue(const char* cn, const CPrivateKey& key, const Identity* issuer, bool ca, int fromDays, int toDays)
    {
        CertificateRequest request;
        request.subject = {{"O", "Norvane"}, {"CN", cn}};
        request.subjectKey = key;
        if (issuer) {
            request.issuer = issuer->cert;
            request.issuerKey = issuer->key;
        }
        request.notBefore = CDateTime::UtcNow().AddDays(fromDays);
        request.notAfter = CDateTime::UtcNow().AddDays(toDays);
        request.isCertificateAuthority = ca;
        return {key, IssueCertificate(request)};
    }

    // Issuers come before the certificates they issue, because Issue reads the issuer's
    // certificate and key at once. Every signer here, the stranger's included, is certified for
    // signerKey.
    Pki()
    {
        const auto caKey = CPrivateKey::GenerateRsa(2048);
        const auto signerKey = CPrivateKey::GenerateRsa(2048);
        root = Issue("Root", caKey, nullptr, true, -60, 3650);
        intermediate = Issue("Intermediate", CPrivateKey::GenerateRsa(2048), &root, true, -60, 3650);
        signer = Issue("Manifest Signer", signerKey, &intermediate, false, -1, 365);
        // Has the same common name and organization as root but another key, so a verifier that
        // matched anchors by name alone would accept it.
        strangerRoot = Issue("Root", CPrivateKey::GenerateRsa(2048), nullptr, true, -1, 3650);
        stranger = Issue("Stranger", signerKey, &strangerRoot, false, -1, 365);
        // Valid from 30 days ago until yesterday. The intermediate and the root began 60 days ago,
        // so the whole chain holds at a time such as ten days ago.
        expired = Issue("Expired Signer", signerKey, &intermediate, false, -30, -1);
    }
};

class DetachedSignature : public ::testing::Test {
protected:
    // Generating four RSA keys is slow, so the suite does it once rather than for each test.
    static void SetUpTestSuite() { pki = new Pki(); }
    static void TearDownTestSuite() { delete pki; }
    // The directory belongs to the single test, so the root has to be written again each time
    // although the Pki is shared.
    void SetUp() override { QVTest::WriteFile(dir / "roots.pem", pki->root.cert.ToPem()); }

    // FromSettings reads the variable and loads the file during the call, so the returned anchors
    // no longer depend on the variable or on the file.
    CTrustAnchors Anchors() const
    {
        QVTest::ScopedEnv roots(kRoots, (dir / "roots.pem").c_str());
        return CTrustAnchors::FromSettings({{kRoots, false}});
    }

    static inline Pki* pki;
    QVTest::TempDir dir;
};

const std::vector<uint8_t> kData = QVTest::Bytes("<manifest schemaVersion=\"1.0\" timestamp=\"2024-05-01T10:20:30Z\"/>\n");

// The chain lists issuers only, nearest first; the signer's own certificate is passed separately.
// An empty chain gives a signature that carries no intermediate, which the missing intermediate
// case relies on.
std::vector<uint8_t> Sign(const Identity& who, std::vector<const Identity*> chain, const std::vector<uint8_t>& data = kData)
{
    std::vector<CX509Certificate> certs;
    for (const Identity* c : chain)
        certs.push_back(c->cert);
    return SignDetached(data.data(), data.size(), who.key, who.cert, certs);
}

} // namespace

TEST_F(DetachedSignature, VerdictsOnSignaturesAndTheirSigners)
{
    const auto good = Sign(pki->signer, {&pki->intermediate});
    auto otherBytes = kData;
    // Byte 10 is the 's' of schemaVersion, 0x73, which becomes 'r', 0x72. The length stays the
    // same, so only the message digest can tell the two apart.
    otherBytes[10] ^= 1;
    auto flipped = good;
    // Flipping one bit of the value leaves the DER lengths as they were: the signature still
    // parses and has to fail in the cryptographic check.
    flipped[flipped.size() - 5] ^= 0x40; // inside the signature value
    auto trailing = good;
    trailing.push_back(0);
    // The outer DER length still announces the full size, so the parser runs out of bytes.
    const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));

    using S = DetachedSignatureStatus;
    struct Case {
        const char* what;
        std::vector<uint8_t> signature;
        std::vector<uint8_t> data;
        S status;
        const char* message; // a part of the message; null: not checked
    };
    // Bad signatures and untrusted signers are kept apart on purpose: the last three entries hold
    // signatures that verify, and fail on the chain alone.
    const Case cases[] = {
        {"signer under an intermediate that travels with it", good, kData, S::Valid, nullptr},
        {"the signer under the root alone needs nothing else", Sign(pki->intermediate, {}), kData, S::Valid, nullptr},
        {"one byte of the signed data changed", good, otherBytes, S::BadSignature, "other bytes than these"},
        {"one byte of the signature value changed", flipped, kData, S::BadSignature, "does not verify"},
        {"a byte after the signature", trailing, kData, S::BadSignature, "1 bytes after its end"},
        {"half a signature", cut, kData, S::BadSignature, "not DER CMS data"},
        {"not CMS at all", QVTest::Bytes("-----BEGIN PKCS7-----"), kData, S::BadSignature, "not DER CMS data"},
        {"empty", {}, kData, S::BadSignature, "empty"},
        {"intermediate missing", Sign(pki->signer, {}), kData, S::UntrustedSigner, "CN=Manifest Signer"},
        {"a stranger's root of the same name brought along", Sign(pki->stranger, {&pki->strangerRoot}), kData,
         S::UntrustedSigner, "'CN=Stranger,O=Norvane' does not chain to a trust anchor of QV_TEST_ROOTS"},
        {"an expired signer", Sign(pki->expired, {&pki->intermediate}), kData, S::UntrustedSigner, "expired"},
    };
    const CTrustAnchors anchors = Anchors();
    // Taken after the signatures were made, and used both as the time of verification and as the
    // reference for the signing time.
    const CDateTime now = CDateTime::UtcNow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty signature goes in as a null pointer with size 0, so that case also covers a
        // null argument.
        const auto check = VerifyDetached(c.data.data(), c.data.size(), c.signature.empty() ? nullptr : c.signature.data(),
                                          c.signature.size(), anchors, now);
        EXPECT_EQ(check.status, c.status) << U8(check.message);
        if (c.message) {
            // Looks for a part of the message only, because the full text can hold details that
            // are not under test here.
            EXPECT_NE(U8(check.message).find(c.message), std::string::npos) << U8(check.message);
        }
        if (c.status == S::Valid) {
            EXPECT_TRUE(check.message.empty());
            ASSERT_TRUE(check.signingTime);
            // Ticks become whole seconds before the comparison. A signature made three seconds
            // before now gives -3, then 3 after abs, well under the limit of 120; the margin
            // leaves room for slow machines.
            EXPECT_LT(std::chrono::abs(std::chrono::seconds((check.signingTime->Ticks() - now.Ticks()) / CDateTime::TicksPerSecond)),
                      std::chrono::minutes(2));
        }
        // An untrusted signer is still reported, since its signature did verify and a caller can
        // name who signed.
        if (c.status != S::BadSignature) {
            EXPECT_FALSE(check.signer.IsEmpty());
        }
    }

    // The chain is judged at the time given: the expired signer was good a month ago.
    const auto old = Sign(pki->expired, {&pki->intermediate});
    // Ten days ago lies between the start 30 days ago and the end one day ago. The signature
    // itself was made just now, after the end, so this also shows that the time argument decides
    // and not the signing time.
    EXPECT_EQ(VerifyDetached(kData.data(), kData.size(), old.data(), old.size(), anchors, now.AddDays(-10)).status,
              S::Valid);
}

TEST_F(DetachedSignature, AnchorsArePinned)
{
    // The intermediate as the only anchor: a chain must end at a root that is an anchor, so
    // neither the intermediate nor a certificate that the signature brings trusts itself.
    QVTest::WriteFile(dir / "intermediate.pem", pki->intermediate.cert.ToPem());
    QVTest::ScopedEnv roots(kRoots, (dir / "intermediate.pem").c_str());
    const auto anchors = CTrustAnchors::FromSettings({{kRoots, false}});
    // Without this check an unreadable file would also lead to UntrustedSigner, and the test would
    // pass for the wrong reason.
    ASSERT_FALSE(anchors.IsEmpty());
    // The first signature lacks the root, the second brings it along. Both must fail, since a root
    // found inside the signature completes the chain but is not an anchor.
    for (const auto& signature : {Sign(pki->signer, {&pki->intermediate}), Sign(pki->signer, {&pki->intermediate, &pki->root})}) {
        const auto check = VerifyDetached(kData.data(), kData.size(), signature.data(), signature.size(), anchors,
                                          CDateTime::UtcNow());
        EXPECT_EQ(check.status, DetachedSignatureStatus::UntrustedSigner) << U8(check.message);
    }
    const auto alone = Sign(pki->intermediate, {});
    // This variable must not be set where the tests run. With no anchors the signature is still
    // checked, and the message is the text that CTrustAnchors gives as its information.
    const auto check = VerifyDetached(kData.data(), kData.size(), alone.data(), alone.size(),
                                      CTrustAnchors::FromSettings({{"QV_TEST_UNSET_ROOTS", false}}), CDateTime::UtcNow());
    EXPECT_EQ(check.status, DetachedSignatureStatus::UntrustedSigner);
    EXPECT_EQ(U8(check.message), "QV_TEST_UNSET_ROOTS is not set: there are no trust anchors");
}

TEST_F(DetachedSignature, AgreesWithTheOpensslCommand)
{
    if (!QVTest::HaveTool("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    QVTest::WriteFile(dir / "data", kData);
    QVTest::WriteFile(dir / "signer.key", pki->signer.key.ToPem());
    QVTest::WriteFile(dir / "signer.pem", pki->signer.cert.ToPem());
    QVTest::WriteFile(dir / "chain.pem", pki->intermediate.cert.ToPem());
    QVTest::WriteFile(dir / "ours.p7s", Sign(pki->signer, {&pki->intermediate}));
    // Quoted once here because the path is pasted into every command line below.
    const std::string d = QVTest::Quote(dir.Path());

    // Ours verifies as a standard detached signature, with its chain from inside it.
    const auto verified = QVTest::Run("openssl cms -verify -binary -inform DER -in " + d + "/ours.p7s -content " + d +
                                      "/data -CAfile " + d + "/roots.pem -purpose any -out /dev/null");
    EXPECT_EQ(verified.exitCode, 0) << verified.output;

    // The command's signatures: detached ones verify here; one that holds its content, or has two
    // signers, is refused.
    const std::string sign = "openssl cms -sign -binary -outform DER -in " + d + "/data -md sha256 -certfile " + d +
                             "/chain.pem -signer " + d + "/signer.pem -inkey " + d + "/signer.key";
    // The stranger's certificate was issued for the signer's key, so signer.key serves for the
    // second signer as well and no other key file is needed.
    QVTest::WriteFile(dir / "signer2.pem", pki->stranger.cert.ToPem());
    // Each extra is appended to the same signing command. With none the command leaves the content
    // out, -nodetach puts it inside, and another -signer adds a second signer.
    const struct {
        std::string extra;
        DetachedSignatureStatus status;
    } cases[] = {
        {"", DetachedSignatureStatus::Valid},
        {" -nodetach", DetachedSignatureStatus::BadSignature},
        {" -signer " + d + "/signer2.pem -inkey " + d + "/signer.key", DetachedSignatureStatus::BadSignature},
    };
    const CTrustAnchors anchors = Anchors();
    for (const auto& c : cases) {
        const auto made = QVTest::Run(sign + c.extra + " -out " + d + "/theirs.p7s");
        // Stops here if the command failed, as the next line would otherwise read a missing file
        // or the one left by the previous case.
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const auto theirs = QVTest::ReadFile(dir / "theirs.p7s");
        const auto check = VerifyDetached(kData.data(), kData.size(), theirs.data(), theirs.size(), anchors, CDateTime::UtcNow());
        EXPECT_EQ(check.status, c.status) << c.extra << ": " << U8(check.message);
    }
}

TEST(TrustAnchors, TheFirstSettingThatIsSetWins)
{
    QVTest::TempDir dir;
    const auto key = CPrivateKey::GenerateRsa(2048);
    const Identity root = Pki::Issue("Root", key, nullptr, true, -1, 30);
    std::filesystem::create_directory(dir / "folder");
    QVTest::WriteFile(dir / "folder" / "root.pem", root.cert.ToPem());
    // A folder may hold files that are not certificates: this one fails to load, yet the folder
    // still counts because root.pem does load.
    QVTest::WriteFile(dir / "folder" / "notes.txt", "not a certificate");
    QVTest::WriteFile(dir / "bundle.pem", root.cert.ToPem());
    QVTest::WriteFile(dir / "empty.pem", "no certificate here\n");
    const std::string missing = (dir / "missing.pem").string();
    const std::string folder = (dir / "folder").string();
    const std::string bundle = (dir / "bundle.pem").string();
    const std::string empty = (dir / "empty.pem").string();

    const struct {
        const char* what;
        // No value means that the variable is unset, while "" means that it is set to nothing.
        // FromSettings treats both alike, and separate cases cover them.
        std::optional<std::string> first;
        std::optional<std::string> fallback;
        const char* setting; // where the anchors come from; null: there are none
        std::string information;
    } cases[] = {
        {"neither set", std::nullopt, std::nullopt, nullptr,
         "QV_TEST_ROOTS and QV_TEST_FALLBACK_ROOTS are not set: there are no trust anchors"},
        {"an empty value counts as unset", "", bundle, kFallbackRoots, ""},
        {"the first, a bundle", bundle, missing, kRoots, ""},
        {"the first, a folder", folder, std::nullopt, kRoots, ""},
        {"the fallback", std::nullopt, bundle, kFallbackRoots, ""},
        {"a path that does not exist does not fall back", missing, bundle, nullptr,
         "QV_TEST_ROOTS names '" + missing + "', which does not exist: there are no trust anchors"},
        {"a file without certificates", empty, std::nullopt, nullptr,
         "QV_TEST_ROOTS names '" + empty + "', which holds no readable PEM certificate: there are no trust anchors"},
        {"'system' is a path for a setting that does not allow it", "system", std::nullopt, nullptr,
         "QV_TEST_ROOTS names 'system', which does not exist: there are no trust anchors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QVTest::ScopedEnv first(kRoots, c.first ? c.first->c_str() : nullptr);
        QVTest::ScopedEnv fallback(kFallbackRoots, c.fallback ? c.fallback->c_str() : nullptr);
        // Only the fallback allows "system". In the first setting the word is a relative path, so
        // that case expects no entry of this name in the working directory.
        const auto anchors = CTrustAnchors::FromSettings({{kRoots, false}, {kFallbackRoots, true}});
        EXPECT_EQ(anchors.IsEmpty(), c.setting == nullptr);
        EXPECT_EQ(U8(anchors.GetInformation()), c.information);
        if (c.setting) {
            // Checked only where anchors were loaded, because a setting whose path turns out
            // unusable is recorded by name too.
            EXPECT_EQ(anchors.GetSettingName(), c.setting);
        }
    }
}
