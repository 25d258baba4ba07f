// Attacks on the signature checks, each made with real tools (mingw-w64, osslsigncode, the
// tests' timestamp server, faketime, zip, byte surgery), and the verdict that each verifier and
// the synchronizer's signature check give.
#include "signature/Authenticode.h"
#include "signature/SigFileParser.h"

#include "opc/OpcNames.h"
#include "producer/ContainerWriter.h"
#include "producer/PackageWriter.h"
#include "producer/TestPki.h"
#include "testsupport/CodeSigning.h"
#include "testsupport/PeImages.h"
#include "testsupport/TestSupport.h"

#include "core/zip/ZipArchive.h"

#include <qvmanifestsync/ManifestSynchronizer.h>
#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using manifestSynchronization::CQVManifestSynchronizer;
using QVTest::ScopedEnv;
using QVTest::U16;

namespace {

namespace fs = std::filesystem;

// The keys are made on the first call and shared from then on. MakeContainers signs with them and
// MakeAttackFiles writes their root into the anchors file, so both must get the same object.
const Producer::TestPki& Pki()
{
    static const Producer::TestPki pki = Producer::TestPki::Create();
    return pki;
}

// Copies the bytes instead of casting a pointer, so the offset need not be aligned. The value
// comes out in host byte order, which matches PE fields on a little-endian machine, and the caller
// must keep at + 4 within the buffer.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, &b[at], 4);
    return v;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// File offset of the entry point of a PE image.
size_t EntryPointOffset(const std::vector<uint8_t>& image)
{
    // The DOS header holds the offset of the PE signature at byte 60. The fields that follow are
    // relative to it.
    const size_t pe = Get32(image, 60);
    const size_t sections = image[pe + 6] | (image[pe + 7] << 8);
    // The signature takes 4 bytes and the file header 20, so the optional header starts 24 bytes
    // on. Its size is itself a field, at pe + 20, and the section table begins right after it.
    const size_t optional = pe + 24;
    const size_t table = optional + (image[pe + 20] | (image[pe + 21] << 8));
    const uint32_t entry = Get32(image, optional + 16);
    for (size_t i = 0; i < sections; ++i) {
        // A section header is 40 bytes long, with the virtual address at 12, the size of the raw
        // data at 16 and its file offset at 20.
        const size_t at = table + i * 40;
        const uint32_t va = Get32(image, at + 12);
        // The raw size bounds the range, so a hit has bytes in the file. For example, entry 0x1400
        // in a section at address 0x1000 with raw size 0x600 and raw offset 0x400 gives 0x400 +
        // 0x400 = 0x800.
        if (entry >= va && entry < va + Get32(image, at + 16))
            return entry - va + Get32(image, at + 20);
    }
    // ADD_FAILURE records the failure but does not leave the function, so a value must still be
    // returned.
    ADD_FAILURE() << "no section holds the entry point";
    return 0;
}

// The C shim that a swap row runs under: the first open of one path opens another file.
constexpr const char* kShim = R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static int used;
static const char* Swap(const char* path)
{
    const char* target = getenv("QV_SHIM_FIRST_OPEN_OF");
    const char* with = getenv("QV_SHIM_GIVES");
    if (!used && target && with && path && strcmp(path, target) == 0) {
        used = 1;
        return with;
    }
    return path;
}
#define OPEN(name) int name(const char* p, int f, ...) { \
    va_list a; va_start(a, f); int m = (f & O_CREAT) ? va_arg(a, int) : 0; va_end(a); \
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    return real(Swap(p), f, m); }
OPEN(open)
OPEN(open64)
#define OPENAT(name) int name(int d, const char* p, int f, ...) { \
    va_list a; va_start(a, f); int m = (f & O_CREAT) ? va_arg(a, int) : 0; va_end(a); \
    int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    return real(d, Swap(p), f, m); }
OPENAT(openat)
OPENAT(openat64)
#define FOPEN(name) FILE* name(const char* p, const char* m) { \
    FILE* (*real)(const char*, const char*) = (FILE* (*)(const char*, const char*))dlsym(RTLD_NEXT, #name); \
    return real(Swap(p), m); }
FOPEN(fopen)
FOPEN(fopen64)
)";

// Raises is kept apart from Invalid: the check ended in an exception, or qvsync said that it
// cannot check, instead of giving an answer.
enum class Verdict { Valid, Invalid, Raises };

// The tests compare these words and not the enum values, so that a failed row prints readable
// verdicts.
const char* Name(Verdict v)
{
    return v == Verdict::Valid ? "valid" : v == Verdict::Invalid ? "invalid" : "raises";
}

// What the suite builds once and its tests then share. The test that changes something, the copy
// under local, overwrites it itself before use.
struct AttackFiles {
    QVTest::TempDir dir;
    // Keyed by the name that a test row gives in its file field. The test looks names up with
    // at(), so a row whose file was not registered throws instead of checking an empty path.
    std::map<std::string, fs::path> files;
    // Collects the messages of failed steps. SetUp requires it to be empty, so one failed step
    // fails each test of the fixture.
    std::string error;
    fs::path manifest;
    fs::path anchors;
    fs::path shim;
    // Set as the last step of MakeImages, so true means that the whole set of images was written.
    bool havePe = false;
};

AttackFiles* g = nullptr;

// Signs one base image in several ways, then derives the byte-edited files from the copy with the
// genuine stamp. An early return leaves havePe false and the reason in error.
void MakeImages(AttackFiles& f)
{
    // This PKI is separate from Pki(), which signs the containers. Its root is saved below as
    // pe-root.pem, because the object is gone by the time the anchors file is written.
    QVTest::TestPki pki(f.dir / "pki");
    const auto tarvex = pki.Issue("tarvex", "/C=US/O=Tarvex/CN=Tarvex");
    const auto norvane = pki.Issue("norvane", "/C=US/O=Norvane/CN=Norvane, Inc.");
    // Valid from 2020-01-01 to 2021-01-01. A signature by this key therefore depends on a
    // timestamp from inside that year.
    const auto past = pki.Issue("past", "/CN=Tarvex", "20200101000000Z", "20210101000000Z");
    // The same, with the time-stamping usage that osslsigncode asks of a stamping key.
    const auto pastStamping = pki.Issue("past-tsa", "/CN=Tarvex", "20200101000000Z", "20210101000000Z", false, true);
    QVTest::WriteFile(f.dir / "pe-root.pem", QVTest::ReadFile(pki.RootCertificate()));
    const auto image = QVTest::BuildPeImage(f.dir.Path(), "x64", {QVTest::PeArch::X64, QVTest::PeKind::Exe, {}});
    QVTest::TimestampServer genuine(f.dir.Path(), pki.Tsa(), 10, 120);
    // Norvane's certificate is issued without the time-stamping usage, so this server's stamps
    // come from a key not meant for stamping.
    QVTest::TimestampServer noUsage(f.dir / "pki", norvane, 5, 120);
    // The server stamps with the signer's own expired key, at a pretended time of 1 June 2020,
    // which falls inside that certificate's validity.
    QVTest::TimestampServer self(f.dir / "pki" / "newcerts", past, 5, 120, "2020-06-01 00:00:00");
    if (image.empty() || genuine.Url().empty() || noUsage.Url().empty() || self.Url().empty()) {
        f.error = "the images or the timestamp servers could not be made";
        return;
    }
    // Adds a failure to the error text and carries on, so one run reports each signing that went
    // wrong. The path is registered even then, which is why error is checked before a signed file
    // is read.
    auto sign = [&](const std::string& name, const QVTest::SigningIdentity& id, QVTest::SignOptions o) {
        const auto out = f.dir / (name + ".exe");
        const auto failure = QVTest::SignImage(image, out, id, pki.Tsa(), o);
        if (!failure.empty())
            f.error += name + ": " + failure + "\n";
        f.files[name] = out;
    };
    sign("genuine-stamp", tarvex, {"sha256", QVTest::Timestamp::Pkcs9, genuine.Url()});
    sign("stamp-without-usage", tarvex, {"sha256", QVTest::Timestamp::Pkcs9, noUsage.Url()});
    sign("self-stamped-expired", past, {"sha256", QVTest::Timestamp::Pkcs9, self.Url()});
    // RFC 3161: osslsigncode stamps with the signer's own key, dated inside its validity.
    {
        const auto out = f.dir / "self-stamped-rfc3161.exe";
        // 1590969600 is 2020-06-01 00:00:00 UTC in Unix seconds, the same moment that the faked
        // server clock uses.
        const auto failure = QVTest::SignImage(image, out, pastStamping, pastStamping,
                                               {"sha256", QVTest::Timestamp::Rfc3161, "", 1590969600});
        if (!failure.empty())
            f.error += "rfc3161: " + failure;
        f.files["self-stamped-rfc3161"] = out;
    }
    if (!f.error.empty())
        return;

    const auto good = QVTest::ReadFile(f.files["genuine-stamp"]);
    CPESecurityEntryParser parser(U16(f.files["genuine-stamp"].string()));
    const size_t tableAt = parser.GetCertificateTableOffset();
    // Takes everything from the table's offset to the end of the file, which relies on the table
    // being the last thing in a freshly signed image.
    const std::vector<uint8_t> table(good.begin() + static_cast<ptrdiff_t>(tableAt), good.end());
    // The table moved to the entry point, after a first entry of a skipped revision whose length
    // (EB 06 00 00) is a short jump over its header into its body, which is code (int3, ret).
    // Every byte that the digest covers stays as it was, in the same order.
    {
        const size_t entry = EntryPointOffset(good);
        // The first four header bytes read as the little-endian length 0x000006EB, or 1771. Table
        // entries are aligned to 8 bytes, so the next one starts at 1776, which is 0x6F0, the size
        // of this buffer. Run as code, EB 06 jumps from offset 2 to offset 8, where CC C3 stands.
        std::vector<uint8_t> skipped(0x6F0, 0x90);
        const uint8_t header[] = {0xEB, 0x06, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0xCC, 0xC3};
        std::copy(std::begin(header), std::end(header), skipped.begin());
        // The new layout is the bytes before the entry point, the skipped entry, the genuine
        // table, then the rest of the image up to the old table. The file grows by 0x6F0 bytes,
        // and what used to be at the entry point moves behind the table.
        std::vector<uint8_t> moved(good.begin(), good.begin() + static_cast<ptrdiff_t>(entry));
        moved.insert(moved.end(), skipped.begin(), skipped.end());
        moved.insert(moved.end(), table.begin(), table.end());
        moved.insert(moved.end(), good.begin() + static_cast<ptrdiff_t>(entry), good.begin() + static_cast<ptrdiff_t>(tableAt));
        // The security directory entry holds a file offset and then a size. It lies in the
        // headers, ahead of the insertion, so the offset that the parser found in the signed file
        // still holds here. Both fields must change, as the size now includes the skipped entry.
        Put32(moved, parser.GetSecurityEntryOffset(), static_cast<uint32_t>(entry));
        Put32(moved, parser.GetSecurityEntryOffset() + 4, static_cast<uint32_t>(skipped.size() + table.size()));
        QVTest::WriteFile(f.files["table-at-entry-point"] = f.dir / "table-at-entry-point.exe", moved);
    }
    auto appended = good;
    // The directory entry stays as it was, so these 16 bytes lie past the end of the table that it
    // declares.
    appended.insert(appended.end(), 16, 0xC3);
    QVTest::WriteFile(f.files["bytes-after-table"] = f.dir / "bytes-after-table.exe", appended);
    // The file the first open meets: the genuine signature over changed code.
    auto changed = good;
    // Flips one bit halfway through the bytes before the table, leaving the signature itself
    // untouched.
    changed[tableAt / 2] ^= 0x01;
    QVTest::WriteFile(f.dir / "changed.exe", changed);
    // The file on disk is the genuine image. The Invalid that its row expects comes from the first
    // open being given changed.exe.
    QVTest::WriteFile(f.files["swapped-image"] = f.dir / "swapped-image.exe", good);
    f.havePe = true;
}

// The version and creation time repeat those of the manifest's app entry, since the last test
// expects a genuine container to count as current. The payload size sets how large the one content
// part is.
void WriteContainer(const fs::path& path, const Producer::SigningIdentity& signer, size_t payload = 64)
{
    Producer::VersionedContainerSpec recipe;
    recipe.version = QVCore::CVersion(1, 0);
    recipe.created = QVCore::CDateTime(2026, 1, 1, 0, 0, 0, QVCore::DateTimeKind::Utc);
    recipe.signer = signer;
    recipe.parts.push_back({u"content/data.txt", std::vector<uint8_t>(payload, 'd'), u"", true, false, {}});
    Producer::WriteVersionedContainer(U16(path.string()), recipe);
}

// Rewrites a container with one entry replaced.
void ReplaceEntry(const fs::path& from, const fs::path& to, const std::u16string& name, const std::vector<uint8_t>& bytes)
{
    QVCore::IO::Compression::CZipArchive in(U16(from.string()), 0);
    QVCore::IO::Compression::CZipArchive out(U16(to.string()), QVCore::IO::Compression::ZipArchiveMode::Create);
    // Entries are copied in the order of the source archive and read out in full. The name must
    // match exactly: with no match, the output simply carries the old contents.
    for (const auto& entry : in.GetEntryNames())
        out.AddEntry(entry, entry == name ? bytes : in.GetEntry(entry)->Open()->ReadToEnd(), true);
    out.Close();
}

// Writes genuine containers and packages under different signers and derives the altered ones from
// them. It needs no PE tools, so these rows run on machines where the image rows cannot.
void MakeContainers(AttackFiles& f)
{
    const auto& pki = Pki();
    // Registers the path under the row's name and returns it, so a file is listed in the same
    // expression that creates it.
    auto path = [&](const std::string& name) { return f.files[name] = f.dir / (name + ".qvc"); };
    WriteContainer(path("genuine-container"), pki.rootSigner);
    WriteContainer(path("signer-under-intermediate"), pki.signer);
    WriteContainer(path("intermediate-of-another-root"), pki.foreignSigner);

    fs::copy_file(f.files["genuine-container"], path("unsigned-part"));
    QVTest::WriteFile(f.dir / "extra.txt", std::string("nobody signed this\n"));
    // Running zip inside the directory makes the entry name plain extra.txt. The existing archive
    // is updated, and the signature in it knows nothing of the new entry.
    if (QVTest::Run("cd " + QVTest::Quote(f.dir.Path()) + " && zip -q unsigned-part.qvc extra.txt").exitCode != 0)
        f.error += "zip failed\n";

    // The first local header ([Content_Types].xml, written first) names another entry.
    auto bytes = QVTest::ReadFile(f.files["genuine-container"]);
    // A local file header has 30 fixed bytes before its name, so this turns the opening bracket
    // into a parenthesis. The central directory keeps the old name, and the two now disagree.
    bytes[30] = '(';
    QVTest::WriteFile(path("local-name-differs"), bytes);

    // The XML signature part grown by a comment that deflates to almost nothing.
    std::u16string signaturePart;
    {
        QVCore::IO::Compression::CZipArchive zip(U16(f.files["genuine-container"].string()), 0);
        // The signature part is found by its extension, so the code does not depend on its full
        // name.
        for (const auto& name : zip.GetEntryNames())
            if (name.find(u".psdsxs") != std::u16string::npos)
                signaturePart = name;
        auto xml = zip.GetEntry(signaturePart)->Open()->ReadToEnd();
        // The comment holds 9 MiB of spaces. XML allows comments after the root element, so the
        // part stays well-formed while its unpacked size grows far beyond its packed size.
        const std::string comment = "<!--" + std::string(9u << 20, ' ') + "-->";
        xml.insert(xml.end(), comment.begin(), comment.end());
        ReplaceEntry(f.files["genuine-container"], path("oversized-signature-part"), signaturePart, xml);
    }
    // The file that the first open meets: a signed part changed.
    WriteContainer(f.dir / "big.qvc", pki.rootSigner, 6u << 20);
    // The replacement is as long as the original, 6 MiB, so the unpacked size of the part does not
    // give the change away.
    ReplaceEntry(f.dir / "big.qvc", f.dir / "changed.qvc", u"content/data.txt", std::vector<uint8_t>(6u << 20, 'e'));
    fs::copy_file(f.dir / "big.qvc", path("swapped-container"));

    auto package = [&](const std::string& name, const Producer::SigningIdentity& signer) {
        Producer::SignedPackageSpec recipe;
        recipe.entries.push_back({u"payload/app.bin", std::vector<uint8_t>(100, 'p')});
        recipe.version = QVCore::CVersion(2, 0);
        recipe.createdOn = QVCore::CDateTime(2026, 1, 1, 0, 0, 0, QVCore::DateTimeKind::Utc);
        recipe.signer = signer;
        Producer::WriteSignedPackage(U16((f.files[name] = f.dir / (name + ".qvp")).string()), recipe);
    };
    package("package-under-intermediate", pki.signer);
    package("package-of-another-root", pki.foreignSigner);
    package("package-unlisted-entry", pki.rootSigner);
    // The same addition as for the container, but the table in the test expects Invalid for a
    // package and Raises for a container.
    if (QVTest::Run("cd " + QVTest::Quote(f.dir.Path()) + " && zip -q package-unlisted-entry.qvp extra.txt").exitCode != 0)
        f.error += "zip failed\n";
}

// The images come first, because the anchors file can take in their root only once havePe is
// known. Without the tools the suite goes on with containers and packages alone.
void MakeAttackFiles(AttackFiles& f)
{
    f.anchors = f.dir / "anchors.pem";
    if (QVTest::HavePeToolchain() && QVTest::HaveSigningTools() && QVTest::HaveTool("faketime"))
        MakeImages(f);
    // Both PKIs' roots are anchors: the image signers' and the containers'.
    std::string anchors = Pki().AnchorsPem();
    if (f.havePe) {
        const auto pe = QVTest::ReadFile(f.dir / "pe-root.pem");
        anchors.append(pe.begin(), pe.end());
    }
    QVTest::WriteFile(f.anchors, anchors);
    MakeContainers(f);
    f.manifest = f.dir / "manifest.xml";
    // The key given here is what the rows pass to the synchronizer, and the name is the file it
    // looks for in its local directory.
    auto file = [](const std::string& key, const std::string& name, const std::string& type) {
        return "<file key=\"" + key + "\" name=\"" + name + "\" type=\"" + type +
               "\" version=\"1.0\" dateTime=\"2026-01-01T00:00:00Z\" size=\"1\" downloadUri=\"https://h.example/" + name +
               "\"/>";
    };
    fs::create_directories(f.dir / "local");
    QVTest::WriteFile(f.manifest, "<manifest schemaVersion=\"1.0\" timestamp=\"2026-01-01T00:00:00Z\"><files>" + file("image", "image.exe", "Binary") +
                                      file("app", "app.qvc", "VersionedContainer") + file("pkg", "pkg.qvp", "SignedPackage") +
                                      "</files></manifest>");
    // The compiler reads the source from standard input. Quoting EOF keeps the shell from
    // expanding anything in the C text, and the source ends in a newline so that the closing EOF
    // stands on its own line.
    const auto made = QVTest::Run("cc -shared -fPIC -o " + QVTest::Quote(f.dir / "shim.so") + " -x c - -ldl <<'EOF'\n" +
                                  kShim + "EOF\n");
    // On a failed build the path stays empty, which SetUp turns into a failure with a message.
    if (made.exitCode == 0)
        f.shim = f.dir / "shim.so";
}

class VerificationAttacks : public ::testing::Test {
protected:
    // Runs once for the suite, since key generation, signing and the timestamp servers are too
    // slow to repeat for each test.
    static void SetUpTestSuite()
    {
        g = new AttackFiles();
        MakeAttackFiles(*g);
    }
    static void TearDownTestSuite()
    {
        delete g;
        g = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(g->error, "");
        // Every row runs where the tools are: none of them may be skipped quietly.
        if (QVTest::HavePeToolchain() && QVTest::HaveSigningTools() && QVTest::HaveTool("faketime")) {
            // With the tools present, missing images are an error. Without them, the test passes
            // over the image rows.
            ASSERT_TRUE(g->havePe);
        }
        ASSERT_FALSE(g->shim.empty()) << "the open shim could not be built";
        // Points the verifiers at the test roots. A qvsync process started by the test inherits
        // the variable and so trusts the same anchors.
        m_roots.emplace("QV_TRUSTED_ROOTS", g->anchors.c_str());
    }
    // An optional, so that SetUp can fill it after its checks. The setting lasts until the fixture
    // object is destroyed at the end of the test.
    std::optional<ScopedEnv> m_roots;
};

// Makes a new synchronizer for each call, so no state carries over between rows. Only CException
// counts as Raises; another exception type escapes and fails the test.
Verdict FacadeVerdict(const std::string& key, const fs::path& file)
{
    manifestSynchronization::QVManifestSynchronizerConfig config;
    config.LocalFilesPath = U16((g->dir / "local").string());
    config.TraceLogFilePath = U16((g->dir / "sync.log").string());
    CQVManifestSynchronizer sync(config, U16(g->manifest.string()));
    try {
        return sync.IsLocalFileSignatureValid(U16(key), U16(file.string())) ? Verdict::Valid : Verdict::Invalid;
    } catch (const QVCore::CException&) {
        return Verdict::Raises;
    }
}

// The signature check of qvsync's process, whose first open of the file meets another file.
Verdict SwappedVerdict(const std::string& key, const fs::path& file, const fs::path& firstOpen, const char* osVersion)
{
    const char* bin = std::getenv("QV_BINARY_DIR");
    // An AddressSanitizer build refuses to start when another library is loaded ahead of its
    // runtime, as the shim is, unless the link order check is turned off.
    const std::string command =
        "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + QVTest::Quote(g->shim) +
        " QV_SHIM_FIRST_OPEN_OF=" + QVTest::Quote(file) + " QV_SHIM_GIVES=" + QVTest::Quote(firstOpen) +
        (osVersion ? std::string(" QV_OS_VERSION=") + osVersion : std::string()) + " " +
        QVTest::Quote(fs::path(bin ? bin : ".") / "tools/qvsync/qvsync") + " --manifest " + QVTest::Quote(g->manifest) +
        " --dir " + QVTest::Quote(g->dir / "local") + " --log " + QVTest::Quote(g->dir / "qvsync.log") + " --file " +
        QVTest::Quote(file) + " verify " + key;
    const auto r = QVTest::Run(command);
    // The verdict is read from the printed text, not from the exit code, so a change to qvsync's
    // messages must be followed here.
    if (r.output.find(": signature valid") != std::string::npos)
        return Verdict::Valid;
    if (r.output.find(": signature INVALID") != std::string::npos)
        return Verdict::Invalid;
    // Output with none of the three phrases, such as that of a qvsync that did not start, fails
    // the test and is printed instead of passing as Raises.
    EXPECT_NE(r.output.find(": signature cannot check"), std::string::npos) << r.output;
    return Verdict::Raises;
}

TEST_F(VerificationAttacks, EachAttackGetsItsVerdictFromEveryVerifier)
{
    // Lies outside the verifier results 0, 1 and 2 used in the table, so it can mark the rows of
    // containers and packages.
    constexpr int NotAnImage = -1;
    const struct Row {
        const char* file;
        const char* key;
        int cms;   // the CMS verifier's result (operating system 5.1)
        int trust; // the trust-provider verifier's result
        // Decides the expectation for containers and packages only. For images the loop works it
        // out from cms or trust, so changing this field in an image row has no effect.
        Verdict verdict;
        const char* firstOpen = nullptr; // the file that the first open meets instead
    } rows[] = {
        {"table-at-entry-point", "image", 0, 0, Verdict::Invalid},
        {"bytes-after-table", "image", 0, 0, Verdict::Invalid},
        {"self-stamped-expired", "image", 2, 0, Verdict::Invalid},
        {"self-stamped-rfc3161", "image", 2, 0, Verdict::Invalid},
        {"stamp-without-usage", "image", 2, 0, Verdict::Invalid},
        {"genuine-stamp", "image", 1, 1, Verdict::Valid},
        {"swapped-image", "image", 0, 0, Verdict::Invalid, "changed.exe"},
        {"genuine-container", "app", NotAnImage, NotAnImage, Verdict::Valid},
        {"unsigned-part", "app", NotAnImage, NotAnImage, Verdict::Raises},
        {"local-name-differs", "app", NotAnImage, NotAnImage, Verdict::Invalid},
        {"oversized-signature-part", "app", NotAnImage, NotAnImage, Verdict::Raises},
        {"swapped-container", "app", NotAnImage, NotAnImage, Verdict::Raises, "changed.qvc"},
        {"signer-under-intermediate", "app", NotAnImage, NotAnImage, Verdict::Valid},
        {"intermediate-of-another-root", "app", NotAnImage, NotAnImage, Verdict::Invalid},
        {"package-under-intermediate", "pkg", NotAnImage, NotAnImage, Verdict::Valid},
        {"package-of-another-root", "pkg", NotAnImage, NotAnImage, Verdict::Invalid},
        {"package-unlisted-entry", "pkg", NotAnImage, NotAnImage, Verdict::Invalid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const bool image = row.cms != NotAnImage;
        if (image && !g->havePe)
            continue;
        const fs::path file = g->files.at(row.file);
        // Each row runs twice, once with the version set to 5.1 and once with a null. The cast
        // gives both list elements the same type, without which the loop would not compile.
        for (const char* os : {"5.1", static_cast<const char*>(nullptr)}) {
            SCOPED_TRACE(os ? "CMS verifier" : "trust provider");
            ScopedEnv version("QV_OS_VERSION", os);
            // For an image, just the result 1 counts as valid. The row self-stamped-expired has 2
            // under version 5.1 and 0 otherwise, and both become Invalid.
            const Verdict expected = image ? ((os ? row.cms : row.trust) == 1 ? Verdict::Valid : Verdict::Invalid)
                                           : row.verdict;
            if (row.firstOpen) {
                if (g->shim.empty())
                    continue;
                EXPECT_STREQ(Name(SwappedVerdict(row.key, file, g->dir / row.firstOpen, os)), Name(expected));
                // The swap exists only in the child process. Checked in this one, the file would
                // be read as the genuine copy it is, and the expectation would not fit.
                continue;
            }
            if (image) {
                // The number says more than the verdict, which would hide a change from 2 to 0, as
                // both come out as Invalid.
                EXPECT_EQ(authenticode::IsSignedByOneOf(U16(file.string())), os ? row.cms : row.trust);
            }
            EXPECT_STREQ(Name(FacadeVerdict(row.key, file)), Name(expected));
        }
    }
}

// A copy with an unsigned part is a damaged copy: the whole file is downloaded.
TEST_F(VerificationAttacks, ACopyWithAnUnsignedPartIsDownloadedWhole)
{
    // The copy takes the name that the manifest gives the app entry, so the synchronizer finds it
    // as the local file.
    fs::copy_file(g->files.at("unsigned-part"), g->dir / "local" / "app.qvc", fs::copy_options::overwrite_existing);
    manifestSynchronization::QVManifestSynchronizerConfig config;
    config.LocalFilesPath = U16((g->dir / "local").string());
    config.TraceLogFilePath = U16((g->dir / "sync.log").string());
    CQVManifestSynchronizer sync(config, U16(g->manifest.string()));
    const auto info = sync.GetLocalFileSyncInfo(u"app", u"");
    EXPECT_FALSE(info.IsCurrent);
    // An empty list together with the container's own address means that no single parts are
    // fetched.
    EXPECT_TRUE(info.DiffFiles.empty());
    EXPECT_EQ(info.DownloadUri, u"https://h.example/app.qvc");
    // The genuine file replaces the damaged one under the same synchronizer object, so the second
    // answer must come from reading the file again. It also shows that the added entry alone
    // caused the first result.
    fs::copy_file(g->files.at("genuine-container"), g->dir / "local" / "app.qvc", fs::copy_options::overwrite_existing);
    EXPECT_TRUE(sync.GetLocalFileSyncInfo(u"app", u"").IsCurrent);
}

} // namespace
