/*
 * Runs VerifyManifestSignature on manifests that are built and signed on the spot with a test PKI,
 * and checks status, message, signer and times. The fixture creates the PKI once for the suite and
 * writes its anchor files into a temporary directory for each test. The variables
 * QV_MANIFEST_ROOTS and QV_TRUSTED_ROOTS, set for one test or one table row, choose the file that
 * serves. The time is an argument of the call, so expiry is tested without waiting.
 */
#include <qvmanifestsync/ManifestSignature.h>

#include "core/x509/DetachedSignature.h"
#include "producer/TestPki.h"
#include "testsupport/TestSupport.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using fileSynchronization::ManifestSignatureInfo;
using fileSynchronization::ManifestSignatureStatus;
using fileSynchronization::VerifyManifestSignature;
using QVCore::CDateTime;
using QVCore::DateTimeKind;
using QVTest::U8;

namespace {

// Whole seconds, so that times print as they are written. The test PKI is valid around now.
const CDateTime kNow(CDateTime::UtcNow().Ticks() / CDateTime::TicksPerSecond * CDateTime::TicksPerSecond,
                     DateTimeKind::Utc);
// One expiry on each side of kNow: a manifest with kLater is still good when checked at kNow, one
// with kEarlier expired an hour before.
const CDateTime kLater = kNow.AddDays(30);
const CDateTime kEarlier = kNow.AddHours(-1);

// Builds a manifest with no files, dated one day before kNow. Without a value the expires
// attribute is left out altogether, which is a different case from one that has passed.
std::vector<uint8_t> Manifest(std::optional<CDateTime> expires)
{
    std::string text = R"(<?xml version="1.0" encoding="utf-8"?>
<manifest schemaVersion="1.0" timestamp=")" + U8(kNow.AddDays(-1).ToString()) + "\"";
    if (expires)
        text += " expires=\"" + U8(expires->ToString()) + "\"";
    text += "><files/></manifest>\n";
    return QVTest::Bytes(text);
}

std::vector<uint8_t> Sign(const Producer::SigningIdentity& who, const std::vector<uint8_t>& bytes)
{
    return QVCore::Security::Cryptography::SignDetached(bytes.data(), bytes.size(), who.key, who.certificate, who.chain);
}

// The PKI is shared by the whole suite because its keys and certificates do not change between
// tests; the directory is a plain member, so each test gets a new one.
class ManifestSignature : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new Producer::TestPki(Producer::TestPki::Create()); }
    static void TearDownTestSuite() { delete pki; }
    void SetUp() override
    {
        // The first file holds the PKI's own anchors, the second only the unrelated root, under
        // which untrustedSigner is the good signer and signer is the stranger.
        QVTest::WriteFile(dir / "roots.pem", pki->AnchorsPem());
        QVTest::WriteFile(dir / "other.pem", pki->otherRoot.certificate.ToPem());
    }
    std::string Path(const char* name) const { return (dir / name).string(); }

    static inline Producer::TestPki* pki;
    QVTest::TempDir dir;
};

// Keeps the optional through the change from vector to span: an empty vector becomes a present
// span of length 0, not nullopt. The span looks into the caller's vector, which outlives the call.
ManifestSignatureInfo Verify(const std::vector<uint8_t>& manifest, const std::optional<std::vector<uint8_t>>& signature,
                             const CDateTime& now)
{
    std::optional<std::span<const uint8_t>> view;
    if (signature)
        view = std::span<const uint8_t>(*signature);
    return VerifyManifestSignature(manifest, view, now);
}

} // namespace

TEST_F(ManifestSignature, DistinctResultsForEachWayToFail)
{
    const auto fresh = Manifest(kLater);
    auto changed = fresh;
    // The text ends with the closing tag and a newline, so the third byte from the end is the last
    // letter of the tag's name. The length stays the same and only the content differs from what
    // was signed.
    changed[changed.size() - 3] = 'X';
    const auto stale = Manifest(kEarlier);
    const auto undated = Manifest(std::nullopt);
    const auto signedFresh = Sign(pki->signer, fresh);

    using S = ManifestSignatureStatus;
    // One row for each outcome. An empty message matches every text, since find then gives
    // position 0; expires is what the result must report, not what the manifest holds.
    struct Case {
        const char* what;
        std::vector<uint8_t> manifest;
        std::optional<std::vector<uint8_t>> signature;
        S status;
        std::string message; // a part of the message
        std::optional<CDateTime> expires;
    };
    const Case cases[] = {
        {"signed, fresh, under an intermediate", fresh, signedFresh, S::Valid, "", kLater},
        {"signed by a signer under the root", fresh, Sign(pki->rootSigner, fresh), S::Valid, "",
         kLater},
        {"signed without an expiry", undated, Sign(pki->signer, undated), S::Valid, "", std::nullopt},
        {"one byte of the manifest changed", changed, signedFresh, S::BadSignature,
         "Bad manifest signature: The signature was made over other bytes than these", std::nullopt},
        {"the signature of another manifest", stale, signedFresh, S::BadSignature, "over other bytes", std::nullopt},
        {"signed by a signer of another root", fresh, Sign(pki->untrustedSigner, fresh), S::UntrustedSigner,
         "Untrusted manifest signer: The signer 'CN=Elsewhere Signer' does not chain to a trust anchor of "
         "QV_TRUSTED_ROOTS",
         std::nullopt},
        {"expired", stale, Sign(pki->signer, stale), S::Expired,
         "The manifest expired at " + U8(kEarlier.ToString()) + "; it is now " + U8(kNow.ToString()), kEarlier},
        {"no signature", fresh, std::nullopt, S::NotSigned, "no signature", std::nullopt},
        {"an empty signature file is no absent one", fresh, std::vector<uint8_t>{}, S::BadSignature, "empty",
         std::nullopt},
        {"not CMS", fresh, QVTest::Bytes("MIIB this is base64 text, not DER"), S::BadSignature, "not DER CMS data",
         std::nullopt},
        {"a signature file over the size limit", fresh,
         std::vector<uint8_t>(fileSynchronization::kMaxManifestSignatureSize + 1, 0x30), S::BadSignature,
         "holds 4194305 bytes, more than the limit of 4194304", std::nullopt},
    };
    // With the manifest setting cleared, the container roots decide, which is why the untrusted
    // row expects QV_TRUSTED_ROOTS in its message.
    QVTest::ScopedEnv manifestRoots("QV_MANIFEST_ROOTS", nullptr);
    QVTest::ScopedEnv trustedRoots("QV_TRUSTED_ROOTS", Path("roots.pem").c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto info = Verify(c.manifest, c.signature, kNow);
        EXPECT_EQ(info.status, c.status) << U8(info.message);
        EXPECT_NE(U8(info.message).find(c.message), std::string::npos) << U8(info.message);
        // The untrusted and changed rows expect no expiry although their manifests carry one:
        // those verdicts return before the manifest is parsed.
        EXPECT_EQ(info.expires, c.expires);
        // An untrusted or expired result still rests on a signature that verified, so the signer
        // and the signing time must be there.
        const bool verified = c.status == S::Valid || c.status == S::UntrustedSigner || c.status == S::Expired;
        EXPECT_EQ(info.signer.empty(), !verified) << U8(info.signer);
        EXPECT_EQ(info.signingTime.has_value(), verified);
        if (c.status == S::Valid) {
            EXPECT_TRUE(info.message.empty());
        }
    }
    EXPECT_EQ(Verify(fresh, signedFresh, kNow).signer, pki->signer.certificate.GetSubject());
    // The expiry is exclusive: at the very tick it has passed.
    EXPECT_EQ(Verify(stale, Sign(pki->signer, stale), kEarlier).status, S::Expired);
    // One tick before its expiry the same manifest is still valid; together with the line above
    // this pins the limit to a single tick.
    EXPECT_EQ(Verify(stale, Sign(pki->signer, stale), kEarlier.AddTicks(-1)).status, S::Valid);
}

// Each row signs nothing anew: the same two signatures, one by a signer of each root, are checked
// under different settings. Swapping the anchor file must swap the verdicts.
TEST_F(ManifestSignature, ManifestRootsComeFirstAndContainerRootsServeWithoutThem)
{
    const auto manifest = Manifest(std::nullopt);
    const auto ours = Sign(pki->signer, manifest);
    const auto theirs = Sign(pki->untrustedSigner, manifest);
    const struct {
        const char* what;
        const char* manifestRoots;
        const char* trustedRoots;
        ManifestSignatureStatus ours;
        ManifestSignatureStatus theirs;
        const char* untrustedMessage;
    } cases[] = {
        {"manifest roots alone", "roots.pem", nullptr, ManifestSignatureStatus::Valid,
         ManifestSignatureStatus::UntrustedSigner, "trust anchor of QV_MANIFEST_ROOTS"},
        {"manifest roots win over the container roots", "other.pem", "roots.pem", ManifestSignatureStatus::UntrustedSigner,
         ManifestSignatureStatus::Valid, "trust anchor of QV_MANIFEST_ROOTS"},
        {"the container roots serve", nullptr, "roots.pem", ManifestSignatureStatus::Valid,
         ManifestSignatureStatus::UntrustedSigner, "trust anchor of QV_TRUSTED_ROOTS"},
        {"neither", nullptr, nullptr, ManifestSignatureStatus::UntrustedSigner, ManifestSignatureStatus::UntrustedSigner,
         "QV_MANIFEST_ROOTS and QV_TRUSTED_ROOTS are not set: there are no trust anchors"},
        {"manifest roots that do not exist do not fall back", "missing.pem", "roots.pem",
         ManifestSignatureStatus::UntrustedSigner, ManifestSignatureStatus::UntrustedSigner,
         "missing.pem', which does not exist: there are no trust anchors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Named strings, so that the pointers handed to ScopedEnv stay good for the whole pass
        // through the loop.
        const std::string manifestRoots = c.manifestRoots ? Path(c.manifestRoots) : "";
        const std::string trustedRoots = c.trustedRoots ? Path(c.trustedRoots) : "";
        QVTest::ScopedEnv m("QV_MANIFEST_ROOTS", c.manifestRoots ? manifestRoots.c_str() : nullptr);
        QVTest::ScopedEnv t("QV_TRUSTED_ROOTS", c.trustedRoots ? trustedRoots.c_str() : nullptr);
        const auto a = Verify(manifest, ours, kNow);
        const auto b = Verify(manifest, theirs, kNow);
        EXPECT_EQ(a.status, c.ours) << U8(a.message);
        EXPECT_EQ(b.status, c.theirs) << U8(b.message);
        // Takes the result that was refused, to check which setting its message blames. Where both
        // were refused, the first one serves.
        const auto& untrusted = a.status == ManifestSignatureStatus::UntrustedSigner ? a : b;
        EXPECT_NE(U8(untrusted.message).find(c.untrustedMessage), std::string::npos) << U8(untrusted.message);
    }
}

TEST_F(ManifestSignature, ASignedManifestThatDoesNotLoadIsTheLoadsError)
{
    QVTest::ScopedEnv trustedRoots("QV_TRUSTED_ROOTS", Path("roots.pem").c_str());
    const auto notAManifest = QVTest::Bytes("<configuration/>");
    // The signature over these bytes is good, so the check gets as far as loading them as a
    // manifest, and that is what raises.
    EXPECT_THROW(Verify(notAManifest, Sign(pki->signer, notAManifest), kNow), QVCore::CInvalidOperationException);
    // Unsigned or badly signed, it is not read at all: the verdict is about the signature.
    EXPECT_EQ(Verify(notAManifest, std::nullopt, kNow).status, ManifestSignatureStatus::NotSigned);
    // One byte that is no CMS data is enough for a verdict before the load is reached.
    EXPECT_EQ(Verify(notAManifest, QVTest::Bytes("x"), kNow).status, ManifestSignatureStatus::BadSignature);
}
