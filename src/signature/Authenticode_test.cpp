/*
 * Runs both verifiers and their helpers against PE images that are built, signed and stamped at
 * run time, and compares results and trace lines with tables of expectations. The fixture makes
 * the files once per suite through MakeSignedFiles and shares them in g_files; the tests only read
 * them and write their own variants to a separate directory. Without the tools g_files stays null
 * and the fixture's tests are skipped. SetUp points QV_TRUSTED_ROOTS at the run-time root, and
 * single tests override it or QV_OS_VERSION for a scope. The allow-list test needs none of this.
 */
#include "signature/Authenticode.h"
#include "signature/AuthenticodeVerifier.h"
#include "signature/CryptDigestUtils.h"
#include "signature/SigFileParser.h"
#include "signature/WinTrustVerifier.h"

#include "core/diag/LibraryTrace.h"
#include "core/diag/TraceListeners.h"
#include "testsupport/CodeSigning.h"
#include "testsupport/PeImages.h"
#include "testsupport/TestSupport.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

using QVCore::Diagnostics::CScopedTraceCapture;
using QVCore::Diagnostics::TraceEventType;
using QVTest::PeArch;
using QVTest::PeKind;
using QVTest::SignOptions;
using QVTest::Timestamp;

namespace {

using QVTest::ScopedEnv;

void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// Every signed file of the suite, made once from real images, a run-time PKI and real signers.
struct SignedFiles {
    // Declared first and so destroyed last: pki keeps its files in this directory.
    QVTest::TempDir dir;
    std::unique_ptr<QVTest::TestPki> pki;
    std::map<std::string, std::filesystem::path> files;
    // Collects what went wrong while the files were made. SetUp asserts that it is empty, so a
    // broken setup fails the fixture's tests at once instead of giving misleading results.
    std::string error;
    // The brief certificate has expired from then on.
    std::chrono::steady_clock::time_point briefExpired;

    std::filesystem::path Path(const std::string& name) const { return files.at(name); }
};

SignedFiles* g_files = nullptr;

// Returns a copy of the certificate table and reports its file offset and size. The file must be a
// signed PE image whose table lies within it, as the range is not checked here.
std::vector<uint8_t> TableOf(const std::filesystem::path& path, uint32_t& tableAt, uint32_t& tableSize)
{
    CPESecurityEntryParser parser(QVTest::U16(path.string()));
    tableAt = parser.GetCertificateTableOffset();
    tableSize = parser.GetCertificateTableSize();
    const auto bytes = QVTest::ReadFile(path);
    return std::vector<uint8_t>(bytes.begin() + tableAt, bytes.begin() + tableAt + tableSize);
}

// The file with its certificate table replaced by table (the digest does not cover either).
void WriteWithTable(const std::filesystem::path& signedFile, const std::vector<uint8_t>& table,
                    const std::filesystem::path& out)
{
    uint32_t tableAt = 0;
    uint32_t tableSize = 0;
    TableOf(signedFile, tableAt, tableSize);
    CPESecurityEntryParser parser(QVTest::U16(signedFile.string()));
    auto bytes = QVTest::ReadFile(signedFile);
    // Drops everything from the old table onwards, so the table has to be the last part of the
    // signed file.
    bytes.resize(tableAt);
    bytes.insert(bytes.end(), table.begin(), table.end());
    // The directory entry holds the table's offset in its first four bytes and the size in the
    // next four. The new table starts where the old one did, so only the size changes.
    PutU32(bytes, parser.GetSecurityEntryOffset() + 4, static_cast<uint32_t>(table.size()));
    QVTest::WriteFile(out, bytes);
}

// The order matters: images, certificates and timestamp servers come first, then the signed files,
// then the mutations, which read finished signed files. Failures are noted in f.error; only a
// missing timestamp server ends the work early.
void MakeSignedFiles(SignedFiles& f)
{
    auto& pki = *(f.pki = std::make_unique<QVTest::TestPki>(f.dir / "pki"));
    const auto tarvex = pki.Issue("tarvex", "/C=US/O=Tarvex/CN=Tarvex");
    const auto tech = pki.Issue("tech", "/C=US/O=Tarvex/CN=Tarvex Technologies");
    const auto norvane = pki.Issue("norvane", "/C=US/O=Norvane/CN=Norvane, Inc.");
    // The common name merely begins with an allowed one, and the organization equals it, so a
    // prefix match or a match on O would wrongly accept this signer.
    const auto soft = pki.Issue("soft", "/C=US/O=Tarvex/CN=TarvexSoft");
    const auto noCn = pki.Issue("nocn", "/C=US/O=Tarvex/OU=Tarvex");
    // Carries an allowed common name, but its chain does not end at the root that the tests trust,
    // so the name alone must not be enough.
    const auto untrusted = pki.Issue("untrusted", "/C=US/CN=Tarvex", "20190101000000Z", "20400101000000Z", true);
    const auto past = pki.Issue("past", "/CN=Tarvex", "20200101000000Z", "20210101000000Z");
    // A second stamping identity, so that two entries of one table can carry different timestamp
    // certificates.
    const auto tsa2 = pki.Issue("tsa2", "/CN=Second Time Stamping", "20190101000000Z", "20400101000000Z", false, true);

    const auto x86 = QVTest::BuildPeImage(f.dir.Path(), "x86", {PeArch::X86, PeKind::Exe, std::array{1, 0, 0, 0}});
    const auto x64 = QVTest::BuildPeImage(f.dir.Path(), "x64", {PeArch::X64, PeKind::Exe, std::array{2, 0, 0, 0}});
    const auto dll = QVTest::BuildPeImage(f.dir.Path(), "dll", {PeArch::X64, PeKind::Dll, {}});
    // Unsigned size a multiple of 64 KiB: the certificate table starts at a chunk boundary.
    auto aligned = QVTest::ReadFile(x86);
    // Rounds up to the next multiple of 0x10000: 0x12345 + 0xFFFF = 0x22344, and clearing the low
    // 16 bits gives 0x20000. A size that is already a multiple stays as it is.
    aligned.resize((aligned.size() + 0xFFFF) & ~size_t{0xFFFF}, 0x5A);
    QVTest::WriteFile(f.dir / "aligned.exe", aligned);

    QVTest::TimestampServer server(f.dir.Path(), pki.Tsa(), 30, 120);
    QVTest::TimestampServer server2(f.dir / "pki", tsa2, 5, 120);
    if (server.Url().empty() || server2.Url().empty()) {
        f.error = "the timestamp server did not start";
        return;
    }
    auto sign = [&](const std::string& name, const std::filesystem::path& in, const QVTest::SigningIdentity& id,
                    SignOptions o) {
        // o is a copy, so filling in the default server does not touch the caller's options. An
        // address given by the caller is kept, which is how one file gets its stamp from server2.
        if (o.timestamp == Timestamp::Pkcs9 && o.pkcs9Url.empty())
            o.pkcs9Url = server.Url();
        const auto out = f.dir / (name + ".exe");
        const auto failure = QVTest::SignImage(in, out, id, pki.Tsa(), o);
        if (!failure.empty())
            f.error += name + ": " + failure + "\n";
        f.files[name] = out;
    };
    // Expiring a few seconds from now: signed and stamped while valid, checked once it has expired.
    const auto briefStart = std::chrono::steady_clock::now();
    // Lives 8 seconds from its issue. Both brief files must be done within 7 seconds of
    // briefStart, which is why they are signed before the others, and briefExpired lies 10 seconds
    // after it, leaving room for the time that issuing takes.
    const auto brief = pki.Issue("brief", "/CN=Tarvex", "20190101000000Z", QVTest::TestPki::DateFromNow(8));
    sign("brief-pkcs9", x64, brief, {});
    sign("brief-none", x64, brief, {"sha256", Timestamp::None});
    if (std::chrono::steady_clock::now() - briefStart > std::chrono::seconds(7))
        f.error += "signing took longer than the brief certificate lived\n";

    sign("tarvex-sha256", x64, tarvex, {});
    sign("tech-sha1", x86, tech, {"sha1"});
    sign("norvane-dll", dll, norvane, {});
    sign("soft", x64, soft, {});
    sign("nocn", x64, noCn, {});
    sign("untrusted", x64, untrusted, {});
    sign("no-timestamp", x64, tarvex, {"sha256", Timestamp::None});
    sign("rfc3161", x64, tarvex, {"sha256", Timestamp::Rfc3161});
    sign("past-rfc3161", x64, past, {"sha256", Timestamp::Rfc3161, "", 1590969600}); // 2020-06-01
    sign("sha384", x64, tarvex, {"sha384"});
    sign("aligned-sha1", f.dir / "aligned.exe", norvane, {"sha1"});
    sign("untrusted-tsa2", x64, untrusted, {"sha256", Timestamp::Pkcs9, server2.Url()});
    sign("norvane-x64", x64, norvane, {});

    // Mutations of a good file.
    const auto good = QVTest::ReadFile(f.Path("tarvex-sha256"));
    uint32_t tableAt = 0;
    uint32_t tableSize = 0;
    const auto table = TableOf(f.Path("tarvex-sha256"), tableAt, tableSize);
    CPESecurityEntryParser parser(QVTest::U16(f.Path("tarvex-sha256").string()));
    auto outside = good;
    // Half of the table's offset lies inside the image, before the table, in bytes that the digest
    // covers.
    outside[tableAt / 2] ^= 0x01;
    QVTest::WriteFile(f.files["byte-outside"] = f.dir / "byte-outside.exe", outside);
    auto checksum = good;
    // The digest leaves the checksum field out, so this file must still verify.
    checksum[parser.GetCheckSumOffset()] ^= 0xFF;
    QVTest::WriteFile(f.files["checksum"] = f.dir / "checksum.exe", checksum);
    // A changed image whose signed content is changed to carry the changed image's digest: only
    // the message signature can refuse it.
    {
        std::vector<uint8_t> digest;
        const auto hex = QVTest::OsslsigncodeCalculatedDigest(f.Path("tarvex-sha256"));
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            digest.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        authenticode::CAuthenticodeVerifier changed(QVTest::U16(f.Path("byte-outside").string()));
        const auto changedDigest = changed.ComputeAuthenticodeDigest(0x800C);
        auto forged = outside;
        // The search starts at the table, so equal bytes in the image itself cannot be taken for
        // the signed digest. The size tests that follow matter too: an empty digest would be found
        // at once at the start of the range.
        const auto at = std::search(forged.begin() + tableAt, forged.end(), digest.begin(), digest.end());
        if (digest.size() != 32 || changedDigest.size() != 32 || at == forged.end())
            f.error += "the image digest is not in the signed content\n";
        else
            std::copy(changedDigest.begin(), changedDigest.end(), at);
        QVTest::WriteFile(f.files["forged-digest"] = f.dir / "forged-digest.exe", forged);
    }
    // An extra entry of another revision inside the table, its bytes changed.
    auto longer = table;
    const std::vector<uint8_t> extra = {16, 0, 0, 0, 0x00, 0x01, 2, 0, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
    longer.insert(longer.end(), extra.begin(), extra.end());
    WriteWithTable(f.Path("tarvex-sha256"), longer, f.files["table-bytes"] = f.dir / "table-bytes.exe");

    // Two signatures in one table: a publisher not in the list first, an allowed one second.
    uint32_t a = 0;
    uint32_t b = 0;
    // Both tables come from signatures over the same x64 image, and the digest covers neither the
    // table nor its directory entry. So the second signature still fits the image that was signed
    // with the first. The offsets and sizes written to a and b are not used.
    auto two = TableOf(f.Path("soft"), a, b);
    const auto second = TableOf(f.Path("tarvex-sha256"), a, b);
    two.insert(two.end(), second.begin(), second.end());
    WriteWithTable(f.Path("soft"), two, f.files["two-signatures"] = f.dir / "two-signatures.exe");
    // The first signature fails its chain; the second carries other timestamp certificates.
    auto chained = TableOf(f.Path("untrusted-tsa2"), a, b);
    const auto good2 = TableOf(f.Path("norvane-x64"), a, b);
    chained.insert(chained.end(), good2.begin(), good2.end());
    WriteWithTable(f.Path("untrusted-tsa2"), chained, f.files["second-entry-own-store"] = f.dir / "second-own.exe");

    f.files["unsigned"] = x64;
    QVTest::WriteFile(f.files["short"] = f.dir / "short.exe", QVTest::Bytes("MZ"));
    QVTest::WriteFile(f.dir / "payload.txt", std::string("payload"));
    f.files["cabinet"] = f.dir / "files.cab";
    // Without gcab, a few bytes with the cabinet signature stand in. The explicit length 8 keeps
    // the zero bytes, at which a plain string literal would end.
    if (QVTest::HaveTool("gcab"))
        QVTest::Run("cd " + QVTest::Quote(f.dir.Path()) + " && gcab -c files.cab payload.txt");
    else
        QVTest::WriteFile(f.files["cabinet"], QVTest::Bytes(std::string("MSCF\0\0\0\0", 8) + "cabinet"));
    QVTest::WriteFile(f.files["text"] = f.dir / "text.txt", std::string("This text file names MZ and PE but is neither.\n"));
    f.files["missing"] = f.dir / "missing.exe";
    f.briefExpired = briefStart + std::chrono::seconds(10);
}

class AuthenticodeTest : public ::testing::Test {
protected:
    // Returning early leaves g_files null, and SetUp then skips each test. Nothing is asserted
    // here, so a machine without the tools does not count as a failure.
    static void SetUpTestSuite()
    {
        if (!QVTest::HavePeToolchain() || !QVTest::HaveSigningTools())
            return;
        g_files = new SignedFiles();
        MakeSignedFiles(*g_files);
    }
    static void TearDownTestSuite()
    {
        delete g_files;
        g_files = nullptr;
    }
    void SetUp() override
    {
        if (!g_files)
            GTEST_SKIP() << "mingw-w64, openssl, osslsigncode or python3 is not installed";
        ASSERT_EQ(g_files->error, "");
        // Held in an optional because the path of the root certificate is known only once SetUp
        // runs; it stays set for the length of the test.
        m_roots.emplace("QV_TRUSTED_ROOTS", g_files->pki->RootCertificate().c_str());
    }
    static std::u16string U16Path(const std::string& name) { return QVTest::U16(g_files->Path(name).string()); }
    std::optional<ScopedEnv> m_roots;
};

// Checks each file with both verifiers, whose answers differ by design in places. Without a PKCS#9
// countersignature the CMS verifier answers 2, while the trust provider accepts the file as long
// as the certificate is still valid. With two signatures the CMS verifier goes on to the second
// one and answers 1 where the other answers 2.
TEST_F(AuthenticodeTest, BothVerifiersOverRealSignatures)
{
    const struct {
        const char* file;
        int32_t cms;   // CMS verifier (operating system version 5.1)
        int32_t trust; // trust-provider verifier
        const char16_t* cmsTrace;     // words of a line that the CMS path writes
        // Rows may leave this out, and nullptr means that no line is checked. The error codes are
        // traced as signed decimals: 0x800B0109 appears as -2146762487.
        const char16_t* trustTrace = nullptr;
    } cases[] = {
        {"tarvex-sha256", 1, 1, u"passed signature verification."},
        {"tech-sha1", 1, 1, nullptr},
        {"norvane-dll", 1, 1, nullptr},
        {"aligned-sha1", 1, 1, nullptr},
        {"soft", 2, 2, u"Invalid signature id(s)."},
        {"nocn", 2, 2, u"Invalid signature id(s)."},
        {"untrusted", 2, 0, u"The certificate or certificate chain is based on an untrusted root.",
         u"Certificate verification failed with error: -2146762487."}, // CERT_E_UNTRUSTEDROOT
        {"no-timestamp", 2, 1, u"Invalid Authenticode(r) digital signature message."},
        {"rfc3161", 2, 1, u"Invalid Authenticode(r) digital signature message."},
        {"past-rfc3161", 2, 1, nullptr},
        {"brief-pkcs9", 1, 1, nullptr},
        {"brief-none", 2, 0, nullptr, u"Certificate verification failed with error: -2146762495."}, // CERT_E_EXPIRED
        {"sha384", 0, 0, u"Unknown algorithm OID '2.16.840.1.101.3.4.2.2', defaulting to MD5."},
        {"byte-outside", 0, 0, u"the computed digest does not match",
         u"Certificate verification failed with error: -2146869232."}, // TRUST_E_BAD_DIGEST
        {"forged-digest", 2, 0, u"Could not verify signing cert at index '0'.",
         u"Certificate verification failed with error: -2146893818."}, // NTE_BAD_SIGNATURE
        {"checksum", 1, 1, nullptr},
        {"table-bytes", 1, 1, nullptr},
        {"two-signatures", 1, 2, nullptr},
        {"second-entry-own-store", 1, 0, nullptr},
        {"unsigned", 2, 2, u"not signed by any expected issuer or subject."},
        {"short", 2, 2, u"Unsupported Authenticode(r)file format."},
        {"cabinet", 2, 2, u"CreateAuthenticodVerifierIfNeeded: Unsupported CAuthenticodeVerifier file format."},
        {"text", 2, 2, u"CreateAuthenticodVerifierIfNeeded: Unsupported CAuthenticodeVerifier file format."},
        {"missing", 3, 3, u"Unable to create an Authenticode verifier instance."},
    };
    // Only this test needs the brief certificate expired, so only it waits for that.
    std::this_thread::sleep_until(g_files->briefExpired);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        {
            // The version selects the verifier: 5.1 leads to the CMS one, and the unset variable
            // in the block below leads to the trust provider.
            ScopedEnv os("QV_OS_VERSION", "5.1");
            CScopedTraceCapture trace(QVTrace::Security());
            EXPECT_EQ(authenticode::IsSignedByOneOf(U16Path(c.file)), c.cms);
            if (c.cmsTrace) {
                EXPECT_TRUE(trace.Contains(c.cmsTrace)) << QVTest::U8(c.cmsTrace);
            }
        }
        {
            ScopedEnv os("QV_OS_VERSION", nullptr);
            CScopedTraceCapture trace(QVTrace::Security());
            EXPECT_EQ(authenticode::IsSignedByOneOf(U16Path(c.file)), c.trust);
            EXPECT_TRUE(trace.Contains(u"with CWinTrustVerifier"));
            EXPECT_FALSE(trace.Contains(u"with CAuthenticodeVerifier"));
            if (c.trustTrace) {
                EXPECT_TRUE(trace.Contains(c.trustTrace)) << QVTest::U8(c.trustTrace);
            }
        }
    }
}

TEST_F(AuthenticodeTest, ImageDigestEqualsWhatOsslsigncodeCalculates)
{
    for (const char* name : {"tarvex-sha256", "tech-sha1", "norvane-dll", "aligned-sha1"}) {
        SCOPED_TRACE(name);
        const auto expected = QVTest::OsslsigncodeCalculatedDigest(g_files->Path(name));
        ASSERT_FALSE(expected.empty());
        authenticode::CAuthenticodeVerifier verifier(U16Path(name));
        // Has to hold before the digest is computed, since ComputeAuthenticodeDigest dereferences
        // the parser.
        ASSERT_TRUE(verifier.IsSupportedFormat());
        // The length of the expected text tells the algorithm: 40 hex digits are the 20 bytes of
        // SHA-1, and the other files here use SHA-256 with 64 digits.
        const uint32_t algorithm = expected.size() == 40 ? 0x8004u : 0x800Cu;
        std::string hex;
        for (uint8_t b : verifier.ComputeAuthenticodeDigest(algorithm)) {
            static const char digits[] = "0123456789ABCDEF";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        EXPECT_EQ(hex, expected);
    }
}

// The signer certificate of a signed file, with the certificates of its message.
authenticode::CertContext SignerOf(const std::string& name)
{
    CPESecurityEntryParser parser(QVTest::U16(g_files->Path(name).string()));
    const auto& entry = parser.m_signatureEntries.at(0);
    const auto message = QVCore::Security::Cryptography::CCmsSignedMessage::Decode(entry.data() + 8, entry.size() - 8);
    EXPECT_TRUE(message);
    auto store = std::make_shared<const QVCore::Security::Cryptography::CCmsCertificateList>(message->GetCertificates());
    // The store goes along with the certificate, so that the chain check can find the message's
    // other certificates.
    return {message->GetSignerInfo(0).FindCertificate(*store), store};
}

// The chain check puts a status into words only when it is the sole one. An expired certificate
// under an unknown root has two, so it must fail without a text.
TEST_F(AuthenticodeTest, ChainStatusIsTracedOnlyForASingleFlag)
{
    const QVCore::CDateTime now = QVCore::CDateTime::UtcNow();
    // Lies after the end of the untrusted certificate in 2040, which adds expiry to its unknown
    // root. The date in 2020 below falls within the single year for which the past certificate is
    // valid.
    const QVCore::CDateTime in2045(2045, 1, 1, QVCore::DateTimeKind::Utc);
    const QVCore::CDateTime in2020(2020, 6, 1, QVCore::DateTimeKind::Utc);
    const std::u16string notTimeValid =
        u"This certificate or one of the certificates in the certificate chain is not time-valid.";
    const std::u16string untrustedRoot = u"The certificate or certificate chain is based on an untrusted root.";
    const struct {
        const char* name;
        const char* file;
        QVCore::CDateTime time;
        bool trustRoots;
        bool expected;
        std::vector<std::u16string> traced; // empty: no status text at all
    } cases[] = {
        {"sound chain", "tarvex-sha256", now, true, true, {}},
        {"expired since", "past-rfc3161", now, true, false, {notTimeValid}},
        {"valid at the given time", "past-rfc3161", in2020, true, true, {}},
        {"unknown root", "untrusted", now, true, false, {untrustedRoot}},
        {"no anchors configured", "tarvex-sha256", now, false, false, {untrustedRoot}},
        {"expired and unknown root", "untrusted", in2045, true, false, {}},
    };
    // Each text is looked for in each case, so a line too many fails as well as a missing one. No
    // case expects the incomplete chain, so that text must not appear at all.
    const std::u16string allTexts[] = {notTimeValid, untrustedRoot, u"The certificate chain is not complete."};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the fixture's setting for this one case; nullptr leaves the chain check without
        // trust anchors.
        ScopedEnv roots("QV_TRUSTED_ROOTS", c.trustRoots ? g_files->pki->RootCertificate().c_str() : nullptr);
        const auto signer = SignerOf(c.file);
        ASSERT_FALSE(signer.certificate.IsEmpty());
        authenticode::CCertStoreCollection collection;
        collection.AddStore(signer.store, 2);
        CScopedTraceCapture trace(QVTrace::Security());
        EXPECT_EQ(authenticode::VerifyCertificateChain(collection, signer.certificate, c.time,
                                                       QVCore::Security::Cryptography::CmsChainPolicy::Authenticode),
                  c.expected);
        for (const auto& text : allTexts) {
            const bool wanted = std::find(c.traced.begin(), c.traced.end(), text) != c.traced.end();
            EXPECT_EQ(trace.Saw(TraceEventType::Verbose, text), wanted) << QVTest::U8(text);
        }
    }
}

TEST_F(AuthenticodeTest, TrustProviderSignerQuery)
{
    const struct {
        const char* file;
        // Tells whether the file could be queried, not whether it is signed: an unsigned or
        // unsupported file answers true with an empty certificate, and only the missing one
        // answers false.
        bool answer;
        const char16_t* subject; // nullptr: the empty certificate
    } cases[] = {
        {"tarvex-sha256", true, u"CN=Tarvex,O=Tarvex,C=US"},
        {"norvane-dll", true, u"CN=Norvane\\, Inc.,O=Norvane,C=US"},
        {"unsigned", true, nullptr},
        {"text", true, nullptr},
        {"short", true, nullptr},
        {"missing", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        authenticode::CWinTrustVerifier verifier(U16Path(c.file));
        QVCore::Security::Cryptography::CX509Certificate certificate;
        EXPECT_EQ(verifier.TryGetSignerCertContext(certificate), c.answer);
        EXPECT_EQ(certificate.IsEmpty(), c.subject == nullptr);
        if (c.subject) {
            // Subjects come back in RFC 2253 form, with the parts in reverse of the order in which
            // they were issued: /C=US/O=X/CN=Y is read as CN=Y,O=X,C=US. A comma inside a name is
            // escaped with a backslash.
            EXPECT_EQ(certificate.GetSubject(), c.subject);
            EXPECT_EQ(certificate.GetIssuer(), u"O=QV Test,CN=QV Test Root");
        }
    }
    authenticode::CWinTrustVerifier unnamed(u"");
    QVCore::Security::Cryptography::CX509Certificate certificate;
    EXPECT_FALSE(unnamed.TryGetSignerCertContext(certificate));
}

// Hostile variants of a real signed image: flipped bytes in the signature message and the
// headers, truncations, and a table of 10,000 entries. Every answer is a result code or the
// parser's refusal, never a crash; a changed byte never turns into an accepted signature of
// another publisher.
TEST_F(AuthenticodeTest, DamagedSignedImagesEndInResultCodes)
{
    const auto good = QVTest::ReadFile(g_files->Path("tarvex-sha256"));
    uint32_t tableAt = 0;
    uint32_t tableSize = 0;
    TableOf(g_files->Path("tarvex-sha256"), tableAt, tableSize);
    std::vector<std::vector<uint8_t>> variants;
    // A fixed seed gives the same variants on each run, so a failing index can be reproduced. It
    // must not be zero, because the shifts and XORs below would then yield zero forever.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int i = 0; i < 150; ++i) {
        auto b = good;
        // Each third variant hits the first 1024 bytes, the others the table: of 150 variants, 50
        // damage the headers and 100 the signature. The next line then flips exactly one bit of
        // the chosen byte.
        const size_t at = i % 3 == 0 ? next() % 1024 : tableAt + next() % tableSize;
        b[at] ^= static_cast<uint8_t>(1u << (next() % 8));
        variants.push_back(std::move(b));
    }
    // Cuts at the table's start and then every 97 bytes further on. The directory entry still
    // names the full size, so the parser meets a table that runs past the end of the file.
    for (size_t cut = tableAt; cut < good.size(); cut += 97)
        variants.emplace_back(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
    std::vector<uint8_t> junkTable;
    for (int i = 0; i < 10000; ++i) {
        const uint8_t entry[16] = {16, 0, 0, 0, 0x00, 0x02, 2, 0, 0x30, 0x82, 0xFF, 0xFF, 0x06, 0x09, 0x2A, 0x86};
        junkTable.insert(junkTable.end(), std::begin(entry), std::end(entry));
    }
    QVTest::TempDir dir;
    WriteWithTable(g_files->Path("tarvex-sha256"), junkTable, dir / "junk.exe");
    variants.push_back(QVTest::ReadFile(dir / "junk.exe"));

    // Makes IsSignedByOneOf below start with the CMS verifier too, so both calls of a round
    // exercise it.
    ScopedEnv os("QV_OS_VERSION", "5.1");
    int accepted = 0;
    for (size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE(i);
        QVTest::WriteFile(dir / "v.exe", variants[i]);
        // The parser may refuse a malformed image with this one exception type; another type would
        // leave the test body and fail the test.
        try {
            authenticode::CAuthenticodeVerifier verifier(dir.U16("v.exe"));
            // The lambda captures nothing, as it must convert to the plain function pointer
            // SignerMatcher. It accepts the original signer's exact subject only.
            const int32_t result = verifier.VerifySignatureIsOneOf(
                [](void*, const std::u16string& subject, const std::u16string&) {
                    return subject == u"CN=Tarvex,O=Tarvex,C=US";
                },
                nullptr);
            EXPECT_TRUE(result == 0 || result == 1 || result == 2) << result;
            accepted += result == 1;
        } catch (const QVCore::CInvalidOperationException&) {
        }
        // The file exists in each round, so 3, the code for a file that cannot be queried, is not
        // allowed here.
        const int32_t overall = authenticode::IsSignedByOneOf(dir.U16("v.exe"));
        EXPECT_TRUE(overall >= 0 && overall <= 2) << overall;
    }
    // The table variants that still verify are those whose flipped bit lies outside the message
    // proper (in the table's padding, which the digest skips); the header flips outside the
    // excluded fields all fail. So most variants are refused.
    EXPECT_LT(accepted, static_cast<int>(variants.size()) / 2);
}

// Attribute types are compared without regard to case and also by OID, but the value must match
// exactly, case included. Escapes and quotes are undone first, so a comma written as \, or \2C or
// within quotes is the same name. An unclosed quote or an empty listed name matches nothing.
TEST(AllowList, CommonNamesOfRfc2253Names)
{
    const struct {
        const char16_t* name;
        const char16_t* listed;
        bool matches;
    } cases[] = {
        {u"CN=Tarvex,O=Tarvex,C=US", u"Tarvex", true},
        {u"CN=Tarvex Technologies,O=Tarvex,C=US", u"Tarvex Technologies", true},
        {u"CN=Tarvex Technologies,O=Tarvex,C=US", u"Tarvex", false},
        {u"CN=TarvexSoft,C=US", u"Tarvex", false},
        {u"CN=tarvex", u"Tarvex", false},
        {u"CN=Norvane\\, Inc.,O=Norvane,C=US", u"Norvane, Inc.", true},
        {u"CN=\"Norvane, Inc.\",O=Norvane", u"Norvane, Inc.", true},
        {u"CN=Norvane\\2C Inc.", u"Norvane, Inc.", true},
        {u"O=Norvane\\, Inc.,C=US", u"Norvane, Inc.", false},
        {u"O=Tarvex,OU=Tarvex,C=US", u"Tarvex", false},
        {u"OU=x+CN=Tarvex,C=US", u"Tarvex", true},
        {u"cn=Tarvex", u"Tarvex", true},
        {u"2.5.4.3=Tarvex", u"Tarvex", true},
        {u"CN=Tarvex\\+Co", u"Tarvex+Co", true},
        {u"CN=Tarvex", u"", false},
        {u"", u"Tarvex", false},
        {u"CN=\"Tarvex", u"Tarvex", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QVTest::U8(c.name));
        EXPECT_EQ(authenticode::SignerNameMatches(c.name, c.listed), c.matches);
    }
    const auto& list = authenticode::GetAllowedSigners();
    EXPECT_TRUE(authenticode::MatchesAllowList(list, u"CN=Norvane\\, Inc.,C=US", u"CN=Anyone"));
    EXPECT_TRUE(authenticode::MatchesAllowList(list, u"CN=Tarvex Technologies", u""));
    // The issuer has a listed name but the subject does not: a publisher entry must not be met by
    // the name of the issuer.
    EXPECT_FALSE(authenticode::MatchesAllowList(list, u"CN=TarvexSoft", u"CN=Tarvex"));
    // An entry holds the issuer first, while MatchesAllowList takes the subject first. The empty
    // second member accepts any subject, so the name counts only when it stands in the issuer, as
    // the two checks below show.
    const authenticode::AllowedSigners byIssuer = {{u"QV Root", u""}};
    EXPECT_TRUE(authenticode::MatchesAllowList(byIssuer, u"CN=Whoever", u"CN=QV Root"));
    EXPECT_FALSE(authenticode::MatchesAllowList(byIssuer, u"CN=QV Root", u"CN=Other"));
}

} // namespace
