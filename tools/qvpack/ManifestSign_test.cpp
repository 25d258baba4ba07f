/*
 * Exercises manifest signing mostly through the tool's command line, with Pack turning output and
 * exceptions into strings that can be compared, and calls ParseExpiry and WithExpiry directly for
 * their tables of cases. The fixture gives each test a fresh directory with a manifest, key and
 * certificate files and a file of trust anchors. Verification depends on environment variables,
 * which start out unset, so a test that expects a trusted signer must point QV_MANIFEST_ROOTS at
 * roots.pem first.
 */
#include "qvpack/ManifestSign.h"
#include "qvpack/Qvpack.h"

#include "core/x509/DetachedSignature.h"
#include "producer/TestPki.h"
#include "testsupport/TestSupport.h"

#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/ManifestSignature.h>
#include <qvmanifestsync/core/Exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

using QVCore::CDateTime;
using QVCore::DateTimeKind;
using ::testing::HasSubstr;
using ::testing::Not;

// The comment before the root and the line break between attributes are there to be preserved:
// tests compare the whole text after signing. It has no expires attribute, and its empty files
// section leaves 'manifest check' nothing but the signature to find fault with.
constexpr const char* kManifest = R"(<?xml version="1.0" encoding="utf-8"?>
<!-- written by hand -->
<manifest schemaVersion="1.0"
          timestamp="2024-05-01T10:20:30Z"><files/></manifest>
)";

// What the command printed, and what it failed with ("" when it did not).
struct Outcome {
    std::string out;
    std::string failure;
};

// Output goes straight into o.out, so what was printed before an exception is kept along with the
// failure. The 'usage: ' prefix lets a test tell a wrong command line from a failed operation.
Outcome Pack(const std::vector<std::string>& args)
{
    Outcome o;
    try {
        qvpack::Run(args, o.out);
    } catch (const qvtool::UsageError& e) {
        o.failure = std::string("usage: ") + e.what();
    } catch (const qvtool::ToolError& e) {
        o.failure = e.what();
    } catch (const QVCore::CException& e) {
        o.failure = QVTest::U8(e.GetErrorMessage());
    }
    return o;
}

std::string Text(const std::filesystem::path& path)
{
    const auto bytes = QVTest::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// One PKI serves the whole suite, while SetUp writes its files anew into each test's own temporary
// directory. A test can therefore alter or delete files without affecting the next.
class ManifestSigning : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new Producer::TestPki(Producer::TestPki::Create()); }
    static void TearDownTestSuite() { delete pki; }
    void SetUp() override
    {
        Write("signer", pki->signer);
        Write("stranger", pki->untrustedSigner);
        QVTest::WriteFile(dir / "roots.pem", pki->AnchorsPem());
        QVTest::WriteFile(dir / "m.xml", std::string(kManifest));
    }
    // Writes NAME.key and NAME.pem. The identity's own certificate comes first in the PEM and its
    // chain follows, giving --cert everything that is to be embedded in the signature.
    void Write(const std::string& name, const Producer::SigningIdentity& who)
    {
        QVTest::WriteFile(dir / (name + ".key"), who.key.ToPem());
        std::string pem = who.certificate.ToPem();
        for (const auto& c : who.chain)
            pem += c.ToPem();
        QVTest::WriteFile(dir / (name + ".pem"), pem);
    }
    // The manifest path sits at index 2, and RefusesWhatWouldNotServeHosts overwrites that element
    // to sign other files; keep the position when changing the list.
    std::vector<std::string> Sign(const std::string& who, std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args = {"manifest", "sign", Path("m.xml"), "--key", Path(who + ".key"), "--cert",
                                         Path(who + ".pem")};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    std::string Path(const std::string& name) const { return (dir / name).string(); }
    // Reads both files back from disk and calls the library directly, so these tests judge the
    // signature without relying on the tool's own 'manifest check'.
    fileSynchronization::ManifestSignatureInfo Verify() const
    {
        const auto manifest = QVTest::ReadFile(dir / "m.xml");
        const auto signature = QVTest::ReadFile(dir / "m.xml.p7s");
        return fileSynchronization::VerifyManifestSignature(manifest, std::span<const uint8_t>(signature));
    }

    static inline Producer::TestPki* pki;
    QVTest::TempDir dir;
    // Both variables are cleared for the length of a test, so anchors set on the machine that runs
    // it cannot change the outcome.
    QVTest::ScopedEnv roots{"QV_MANIFEST_ROOTS", nullptr};
    QVTest::ScopedEnv trusted{"QV_TRUSTED_ROOTS", nullptr};
};

} // namespace

TEST_F(ManifestSigning, SignsTheExactBytesWithTheChainInside)
{
    // Signed before any anchors are set, so the tool's own verification ends in a note instead of
    // a failure.
    const auto signed_ = Pack(Sign("signer"));
    ASSERT_EQ(signed_.failure, "");
    EXPECT_THAT(signed_.out, HasSubstr("m.xml.p7s"));
    EXPECT_THAT(signed_.out, HasSubstr("no expiry"));
    // Without anchors the signature is still made, and the tool says hosts will need them.
    EXPECT_THAT(signed_.out, HasSubstr("note: Untrusted manifest signer: QV_MANIFEST_ROOTS and QV_TRUSTED_ROOTS are not set"));
    // Without --expires the manifest must come through byte for byte the same.
    EXPECT_EQ(Text(dir / "m.xml"), kManifest);

    // Now the anchors are in place, and the signature made without them is accepted as it is:
    // trust is decided when verifying, not when signing.
    QVTest::ScopedEnv anchors("QV_MANIFEST_ROOTS", Path("roots.pem").c_str());
    const auto info = Verify();
    EXPECT_EQ(info.status, fileSynchronization::ManifestSignatureStatus::Valid) << QVTest::U8(info.message);
    // The signer can be named from the signature file and the anchors alone, as no certificate
    // file is passed to Verify.
    EXPECT_EQ(info.signer, pki->signer.certificate.GetSubject());
    EXPECT_FALSE(info.expires);
}

TEST_F(ManifestSigning, ExpiresGoesIntoTheBytesBeforeTheyAreSigned)
{
    // Set before signing this time, so the command can verify the chain itself and prints no note.
    QVTest::ScopedEnv anchors("QV_MANIFEST_ROOTS", Path("roots.pem").c_str());
    const auto before = CDateTime::UtcNow();
    const auto first = Pack(Sign("signer", {"--expires", "7d"}));
    ASSERT_EQ(first.failure, "");
    EXPECT_THAT(first.out, Not(HasSubstr("note:")));
    auto info = Verify();
    ASSERT_EQ(info.status, fileSynchronization::ManifestSignatureStatus::Valid) << QVTest::U8(info.message);
    ASSERT_TRUE(info.expires);
    // The expiry drops fractions of a second, so it can fall just short of seven days after
    // 'before': with a clock at 30.6 seconds it counts from 30.0. Hence the second of slack below,
    // while the upper bound needs none.
    EXPECT_GE(*info.expires, before.AddDays(7).AddSeconds(-1));
    EXPECT_LE(*info.expires, CDateTime::UtcNow().AddDays(7));

    // Signing again replaces the attribute; the rest of the text stays as it was written.
    ASSERT_EQ(Pack(Sign("signer", {"--expires", "2099-01-02T03:04:05Z"})).failure, "");
    const std::string text = Text(dir / "m.xml");
    // The search finds the quote that closes the timestamp value, and that one character is
    // replaced by the quote plus the new attribute. An exact match also proves that the expiry of
    // the first signing is gone and not merely followed by a second one.
    EXPECT_EQ(text, std::string(kManifest).replace(std::string(kManifest).find("\"><files"), 1,
                                                   "\" expires=\"2099-01-02T03:04:05.0000000Z\""));
    // The earlier signature covered the text with the old expiry, so a valid result shows that the
    // signature file was replaced too.
    info = Verify();
    EXPECT_EQ(info.status, fileSynchronization::ManifestSignatureStatus::Valid) << QVTest::U8(info.message);
    EXPECT_EQ(info.expires, CDateTime(2099, 1, 2, 3, 4, 5, DateTimeKind::Utc));
}

TEST_F(ManifestSigning, RefusesWhatWouldNotServeHosts)
{
    QVTest::WriteFile(dir / "expired.xml", std::string(R"(<manifest schemaVersion="1.0" timestamp="2024-05-01T10:20:30Z" expires="2024-06-01T00:00:00Z"/>)"));
    QVTest::WriteFile(dir / "other.xml", std::string("<configuration/>"));
    // Runs the same command on another manifest of the directory and hands back just the failure
    // text.
    auto sign = [&](const std::string& manifest, std::vector<std::string> extra) {
        auto args = Sign("signer", std::move(extra));
        args[2] = Path(manifest);
        return Pack(args).failure;
    };
    // An expired manifest is refused when no new expiry is given; the second case is a fresh
    // manifest with an expiry in the past, which counts as a usage error.
    EXPECT_THAT(sign("expired.xml", {}), HasSubstr("expired at 2024-06-01T00:00:00.0000000Z"));
    EXPECT_THAT(sign("m.xml", {"--expires", "2020-01-01T00:00:00Z"}), HasSubstr("usage: --expires 2020-01-01T00:00:00Z has already passed"));
    // This text comes from loading the manifest, which happens before signing, so a document of
    // another kind gets no signature.
    EXPECT_THAT(sign("other.xml", {}), HasSubstr("Unexpected document element 'configuration' in manifest"));
    // The --cert option is left out.
    EXPECT_THAT(Pack({"manifest", "sign", Path("m.xml"), "--key", Path("signer.key")}).failure, HasSubstr("usage:"));
    // Nothing was written for any of them.
    for (const char* name : {"expired.xml.p7s", "m.xml.p7s", "other.xml.p7s"})
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    // The refused --expires must not have been written into the manifest either.
    EXPECT_EQ(Text(dir / "m.xml"), kManifest);
}

TEST_F(ManifestSigning, CheckReportsTheSignatureBesideTheManifest)
{
    QVTest::ScopedEnv anchors("QV_MANIFEST_ROOTS", Path("roots.pem").c_str());
    const std::string expiredText =
        R"(<manifest schemaVersion="1.0" timestamp="2024-05-01T10:20:30Z" expires="2024-06-01T00:00:00Z"/>)";
    // Signs through the library and not the command, because the command refuses to sign a
    // manifest that has already expired and one row needs exactly that.
    auto signedBy = [](const Producer::SigningIdentity& who, const std::string& text) {
        return QVCore::Security::Cryptography::SignDetached(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                                            who.key, who.certificate, who.chain);
    };
    // Each row is a manifest, the signature beside it and what the check must say. The changed
    // manifest differs by one space after the root, harmless as XML but enough to break a
    // signature over bytes.
    const struct {
        const char* what;
        std::string manifest;
        std::optional<std::vector<uint8_t>> signature; // none: no .p7s file
        const char* line;                               // what check says about it
        bool problem;
    } cases[] = {
        {"no signature", kManifest, std::nullopt, "signature: none (no ", false},
        {"valid", kManifest, signedBy(pki->signer, kManifest), "m.xml.p7s: valid, signed by CN=Norvane Signer", false},
        {"the manifest changed after signing", std::string(kManifest) + " ", signedBy(pki->signer, kManifest),
         "problem: signature ", true},
        {"a signer of another root", kManifest, signedBy(pki->untrustedSigner, kManifest),
         "Untrusted manifest signer: The signer 'CN=Elsewhere Signer' does not chain", true},
        {"expired", expiredText, signedBy(pki->signer, expiredText),
         "The manifest expired at 2024-06-01T00:00:00.0000000Z; it is now ", true},
        {"not CMS", kManifest, QVTest::Bytes("signature"), "The signature is not DER CMS data", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QVTest::WriteFile(dir / "m.xml", c.manifest);
        // Clears what the previous row left, so a row without a signature really has none.
        std::filesystem::remove(dir / "m.xml.p7s");
        if (c.signature)
            QVTest::WriteFile(dir / "m.xml.p7s", *c.signature);
        // The report is examined even for rows that fail, which works because Pack keeps the
        // output.
        const auto check = Pack({"manifest", "check", Path("m.xml")});
        EXPECT_THAT(check.out, HasSubstr(c.line));
        // The count is exactly one because these manifests list no files, which leaves the
        // signature as the sole source of problems.
        EXPECT_EQ(check.failure, c.problem ? "1 problem(s) in manifest '" + Path("m.xml") + "'" : "") << check.out;
    }

    // A signature file over the limit is refused by its size, before it is read.
    QVTest::WriteFile(dir / "m.xml", std::string(kManifest));
    QVTest::WriteFile(dir / "m.xml.p7s", std::string());
    // Extends the empty file to one byte over the limit without writing contents: 4194304 + 1
    // gives the 4194305 in the expected message.
    ASSERT_EQ(::truncate((dir / "m.xml.p7s").c_str(), fileSynchronization::kMaxManifestSignatureSize + 1), 0);
    EXPECT_THAT(Pack({"manifest", "check", Path("m.xml")}).out,
                HasSubstr("holds 4194305 bytes, more than the limit of 4194304"));
}

TEST_F(ManifestSigning, WriteSetsTheExpiryToo)
{
    // The smallest published file: an encoded data file written by the tool itself.
    QVTest::WriteFile(dir / "data.xml", std::string("<data/>"));
    // The version is stored in the encoded file here, and 'manifest write' below gets no
    // --version, so it has to read it back from data.bin.
    ASSERT_EQ(Pack({"encode", Path("data.xml"), Path("data.bin"), "--version", "1.0"}).failure, "");
    ASSERT_EQ(Pack({"manifest", "write", Path("w.xml"), "--key", "data", "--file", Path("data.bin"), "--base-uri",
                    "https://example.org/", "--expires", "2099-01-01T00:00:00Z"})
                  .failure,
              "");
    // Loaded through the library, so the attribute is proved in the form that hosts parse, and not
    // just as text.
    const fileSynchronization::CDownloadManifest written(QVTest::U16(Path("w.xml")));
    EXPECT_EQ(written.GetExpires(), CDateTime(2099, 1, 1, DateTimeKind::Utc));
    EXPECT_THAT(Pack({"inspect", Path("w.xml")}).out, HasSubstr(", expires 2099-01-01T00:00:00.0000000Z"));
    EXPECT_THAT(Pack({"inspect", Path("w.xml"), "--json"}).out, HasSubstr("\"expires\":\"2099-01-01T00:00:00.0000000Z\""));
    // The fixture's manifest has no expiry; JSON output must still carry the member, as null.
    EXPECT_THAT(Pack({"inspect", Path("m.xml"), "--json"}).out, HasSubstr("\"expires\":null"));
}

TEST(ManifestExpiry, DurationsAndDates)
{
    // A whole second, so the expected times can be written as plain sums on it.
    const CDateTime now(2024, 5, 1, 10, 20, 30, DateTimeKind::Utc);
    // The added ticks come to less than a second. ParseExpiry is given this moment, yet the
    // expected values are counted from now, so a fraction that was kept would fail the duration
    // rows.
    const CDateTime later = now.AddTicks(1234567); // fractions of a second are dropped
    const struct {
        const char* text;
        std::optional<CDateTime> expected; // none: a usage error
    } cases[] = {
        {"45s", now.AddSeconds(45)},
        {"30m", now.AddMinutes(30)},
        {"12h", now.AddHours(12)},
        {"7d", now.AddDays(7)},
        {"2w", now.AddDays(14)},
        {"2024-06-01T00:00:00Z", CDateTime(2024, 6, 1, DateTimeKind::Utc)},
        {"2024-06-01T02:00:00+02:00", CDateTime(2024, 6, 1, DateTimeKind::Utc)},
        {"7", std::nullopt},
        {"d", std::nullopt},
        {"07d", std::nullopt},
        {"-1d", std::nullopt},
        {"7y", std::nullopt},
        {"1d2h", std::nullopt},
        {"", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
    };
    // The refused rows cover different ways out: '7' has no unit, 'd' and '-1d' have no leading
    // digits, '07d' starts with zero and '7y' has an unknown unit. '2024-13-01T00:00:00Z' has its
    // four digits and so gets as far as ParseDate, which rejects month 13. The row with +02:00
    // must equal midnight UTC.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected) {
            EXPECT_EQ(qvpack::ParseExpiry(c.text, later), *c.expected);
        } else {
            EXPECT_THROW(qvpack::ParseExpiry(c.text, later), qvtool::UsageError);
        }
    }
}

// Inputs are mostly bare start tags and not whole documents, which is enough because WithExpiry
// reads no further than the root's start tag.
TEST(ManifestExpiry, TheRootsAttributeIsSetAndNothingElse)
{
    const CDateTime when(2030, 1, 2, 3, 4, 5, DateTimeKind::Utc);
    // The value in the form the tool writes, with seven decimals, joined into the expected texts
    // below.
    const std::string value = "2030-01-02T03:04:05.0000000Z";
    const struct {
        const char* what;
        std::string in;
        std::string out; // empty: refused
    } cases[] = {
        {"added after the last attribute", R"(<manifest a="1" b='2'><files/></manifest>)",
         R"(<manifest a="1" b='2' expires=")" + value + R"("><files/></manifest>)"},
        {"an empty root", R"(<manifest a="1"/>)", R"(<manifest a="1" expires=")" + value + R"("/>)"},
        {"blanks before the end of the tag are kept", "<manifest a=\"1\"\n>", "<manifest a=\"1\"\nexpires=\"" + value + "\">"},
        {"replaced where it stands", R"(<manifest expires='2020-01-01T00:00:00Z' a="1">)",
         R"(<manifest expires=')" + value + R"(' a="1">)"},
        {"a lookalike inside a value and in the prolog", "<?xml version=\"1.0\"?><!-- <manifest expires=\"x\"> -->"
                                                         "<manifest d=\"expires='y' >\" a = \"1\">",
         "<?xml version=\"1.0\"?><!-- <manifest expires=\"x\"> -->"
         "<manifest d=\"expires='y' >\" a = \"1\" expires=\"" + value + "\">"},
        {"a prefixed attribute is another one", R"(<manifest x:expires="1">)",
         R"(<manifest x:expires="1" expires=")" + value + R"(">)"},
        {"no root", "<!-- nothing -->", ""},
        {"a root that never ends", R"(<manifest a="1)", ""},
        {"an attribute without quotes", R"(<manifest a=1>)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty expected text stands for refusal, which works as a marker because a successful
        // call returns at least the tag it was given.
        if (c.out.empty()) {
            EXPECT_THROW(qvpack::WithExpiry(c.in, when), qvtool::ToolError);
        } else {
            EXPECT_EQ(qvpack::WithExpiry(c.in, when), c.out);
        }
    }
}
