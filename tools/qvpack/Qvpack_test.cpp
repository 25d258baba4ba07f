/*
 * Runs qvpack command lines in process through qvpack::Run and judges them by the printed text,
 * the files they write and the failures they throw. Pack and Failure are the two ways in: one
 * returns the output, the other turns a thrown failure into text to match. Tests on the Published
 * fixture share one folder of keys, containers and deltas, so each writes its extra files under
 * names of its own and leaves the shared ones as they are. What the tool writes is often read back
 * by the library's manifest and synchronizer classes or by Inspect, which shows that writer and
 * reader agree.
 */
#include "qvpack/Inspect.h"
#include "qvpack/Qvpack.h"
#include "qvsync/Cli.h"

#include "testsupport/TestSupport.h"

#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/core/Exception.h>

#include <qvmanifestsync/FileSynchronizer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <set>

namespace {

using QVTest::TempDir;
using ::testing::HasSubstr;

// Any exception passes through to the caller and takes the text printed so far with it. A test
// that needs the output of a failing command has to call qvpack::Run with a string of its own, as
// the manifest check test does.
std::string Pack(const std::vector<std::string>& args)
{
    std::string out;
    qvpack::Run(args, out);
    return out;
}

// What a failing command line says, whatever the kind of failure.
std::string Failure(const std::vector<std::string>& args)
{
    // The "usage: " prefix marks a UsageError, so a test can tell a wrong command line from a
    // command that failed at its work. An exception that fits none of these clauses leaves the
    // function and fails the test.
    try {
        Pack(args);
    } catch (const qvtool::UsageError& e) {
        return std::string("usage: ") + e.what();
    } catch (const qvtool::ToolError& e) {
        return e.what();
    } catch (const QVCore::CException& e) {
        return QVTest::U8(e.GetErrorMessage());
    }
    // Tests that care only that a command fails compare against this exact text, so changing it
    // would make their EXPECT_NE checks pass even when nothing failed.
    return "no failure";
}

// A PKI, three container versions from a few lines of text, and their deltas: what every test
// of this file starts from, made once.
class Published : public ::testing::Test {
protected:
    // The steps build on each other: the PKI gives the key and certificate that sign the
    // containers, and the chain command reads the finished containers. The root's variable is set
    // for the whole process, since later inspections expect signatures to chain to a trust anchor.
    static void SetUpTestSuite()
    {
        s_dir = new TempDir();
        const auto& d = *s_dir;
        Pack({"pki", (d / "pki").string()});
        ::setenv("QV_TRUSTED_ROOTS", (d / "pki" / "root.pem").c_str(), 1);
        std::string text;
        for (int i = 0; i < 400; ++i)
            text += "line " + std::to_string(i) + " of a file that changes a little between versions\n";
        for (int v = 1; v <= 3; ++v) {
            const auto src = d / ("v" + std::to_string(v));
            std::filesystem::create_directories(src / "sub");
            QVTest::WriteFile(src / "a.txt", text + std::string(static_cast<size_t>(v), '!'));
            QVTest::WriteFile(src / "sub" / "b.dat", "opaque " + std::to_string(v * 7));
            Pack({"container", src.string(), Container(v), "--version", std::to_string(v) + ".0", "--key",
                 (d / "pki" / "signer.key").string(), "--cert", (d / "pki" / "signer.pem").string(), "--opaque", "sub/*"});
        }
        // Three containers in a row give two deltas, 1.0 to 2.0 and 2.0 to 3.0, under the names
        // that Delta(1) and Delta(2) spell out.
        Pack({"chain", Container(1), Container(2), Container(3), "--out-dir", (d / "deltas").string(), "--key",
             (d / "pki" / "signer.key").string(), "--cert", (d / "pki" / "signer.pem").string()});
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    // Container(3) is app-3.qvc. The manifest tests expect that file name at the end of the
    // download address, so a change here must be made there too.
    static std::string Container(int v) { return (*s_dir / ("app-" + std::to_string(v) + ".qvc")).string(); }
    // Takes the version the delta starts from: Delta(1) is deltas/delta-1.0-to-2.0.qvd. Only 1 and
    // 2 name files that the setup makes. The name has to follow the one the chain command gives
    // its output.
    static std::string Delta(int from) { return (*s_dir / "deltas" / ("delta-" + std::to_string(from) + ".0-to-" + std::to_string(from + 1) + ".0.qvd")).string(); }
    static std::string Path(const std::string& name) { return (*s_dir / name).string(); }

    // Held by pointer so that the folder object is made in the suite's setup and destroyed in its
    // teardown, not with each test's fixture object. The three helpers above dereference it, so
    // they work only between those two calls.
    static TempDir* s_dir;
};

TempDir* Published::s_dir = nullptr;

TEST_F(Published, ManifestEntryHoldsTheChainSortedAndLoads)
{
    // The deltas are given newest first, yet the entry must list them from 1.0 upwards. Delta(1)
    // brings its own address after the equals sign, which wins over the base address; Delta(2) and
    // the whole file get the base address plus their file names.
    const auto out = Pack({"manifest", "entry", "--key", "app", "--file", Container(3), "--base-uri", "http://h/x/",
                          "--delta", Delta(2), "--delta", Delta(1) + "=https://elsewhere/one.qvd"});
    // The command prints a bare file element, so it is wrapped in a minimal manifest before the
    // library can load it. The constructor is given the XML text itself here, while other tests
    // give it a path.
    const std::string doc = "<manifest schemaVersion=\"1.0\" timestamp=\"2024-01-01T00:00:00Z\"><files>" + out + "</files></manifest>";
    const fileSynchronization::CDownloadManifest manifest(QVTest::U16(doc));
    const auto& file = manifest.GetCoreFileDescriptor(u"app");
    EXPECT_EQ(file.GetVersion().ToString(), u"3.0");
    EXPECT_EQ(file.GetSize(), static_cast<int64_t>(std::filesystem::file_size(Container(3))));
    EXPECT_EQ(file.GetDownloadUri().ToString(), u"http://h/x/app-3.qvc");
    EXPECT_EQ(file.GetType(), fileSynchronization::FileType::VersionedContainer);
    ASSERT_EQ(file.GetDeltas().size(), 2u);
    EXPECT_EQ(file.GetDeltas()[0].FromVersion.ToString(), u"1.0");
    EXPECT_EQ(file.GetDeltas()[0].DownloadUri.ToString(), u"https://elsewhere/one.qvd");
    EXPECT_EQ(file.GetDeltas()[0].Size, static_cast<int64_t>(std::filesystem::file_size(Delta(1))));
    EXPECT_EQ(file.GetDeltas()[1].DownloadUri.ToString(), u"http://h/x/delta-2.0-to-3.0.qvd");
    ASSERT_EQ(file.GetDigests().size(), 1u);
    // A SHA-256 digest is 32 bytes long, so this holds for the raw value and would fail for its 64
    // hexadecimal digits.
    EXPECT_EQ(file.GetDigests()[0].value.size(), 32u);
}

TEST_F(Published, ManifestEntryRefusesWhatHostsCouldNotUse)
{
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        const char* expected;
    };
    // The file is at 3.0 in each row. With Delta(1) alone, for example, the chain stops at 2.0 and
    // a host could not reach 3.0. The PEM file stands for a file that carries no version, where
    // the caller has to give one.
    const std::vector<Case> cases = {
        {"chain ends below the file", {"--file", Container(3), "--delta", Delta(1)}, "not at the file's version 3.0"},
        {"chain with a gap", {"--file", Container(3), "--delta", Delta(2), "--delta", Delta(2)}, "the deltas leave a gap"},
        {"delta without address", {"--file", Container(3), "--uri", "http://h/app.qvc", "--delta", Delta(2)}, "needs an address"},
        {"no address at all", {"--file", Container(3)}, "usage: give the whole file's address"},
        {"unknown type", {"--file", Container(3), "--uri", "http://h/a", "--type", "Zip"}, "is not a file type"},
        {"no version to read", {"--file", Path("pki/root.pem"), "--uri", "http://h/a"}, "give --version"},
        {"not a delta", {"--file", Container(3), "--delta", Container(2) + "=http://h/d"}, "patchDeltaManifest.obf"},
    };
    for (const auto& c : cases) {
        // A base address is added unless the row has --uri or is the one about having no address,
        // because it would supply the very thing those rows leave out. That row is picked by its
        // name, so renaming it in the table changes the arguments it runs with.
        std::vector<std::string> args = {"manifest", "entry", "--key", "app"};
        if (std::find(c.extra.begin(), c.extra.end(), "--uri") == c.extra.end() &&
            std::string(c.name) != "no address at all")
            args.insert(args.end(), {"--base-uri", "http://h/"});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_THAT(Failure(args), HasSubstr(c.expected)) << c.name;
    }
}

TEST_F(Published, ManifestWriteGathersEntriesAndRefusesBrokenOnes)
{
    // The output of one command becomes the input of the next: the printed entry is saved and then
    // included, next to an entry made from the options on the same command line. Both must be
    // found in the manifest that results.
    const auto entry = Pack({"manifest", "entry", "--key", "two", "--file", Container(2), "--uri", "http://h/two.qvc"});
    QVTest::WriteFile(Path("two.xml"), entry);
    Pack({"manifest", "write", Path("both.xml"), "--include", Path("two.xml"), "--key", "three", "--file", Container(3),
          "--uri", "http://h/three.qvc", "--delta", Delta(2) + "=http://h/d23.qvd"});
    const fileSynchronization::CDownloadManifest both(QVTest::U16(Path("both.xml")));
    EXPECT_EQ(both.GetCoreFileDescriptor(u"two").GetVersion().ToString(), u"2.0");
    EXPECT_EQ(both.GetCoreFileDescriptor(u"three").GetDeltas().size(), 1u);

    // An included file that is no entry never reaches the output.
    QVTest::WriteFile(Path("broken.xml"), std::string("<file key=\"x\""));
    // The element is cut off before its closing bracket, so it is not well-formed XML. Checking
    // that the output is absent matters as much as the failure, since a half-written manifest
    // would otherwise go unnoticed.
    EXPECT_NE(Failure({"manifest", "write", Path("never.xml"), "--include", Path("broken.xml")}), "no failure");
    EXPECT_FALSE(std::filesystem::exists(Path("never.xml")));
}

TEST_F(Published, ManifestCheckNamesEveryMismatch)
{
    const auto manifest = Path("m.xml");
    // The site folder holds copies under their published file names, which is how the check finds
    // them through --dir. The cases below spoil these copies and not the fixture's own files,
    // which other tests need.
    const auto site = Path("site");
    std::filesystem::create_directories(site);
    for (const auto& f : {Container(3), Delta(1), Delta(2)})
        std::filesystem::copy_file(f, site + "/" + std::filesystem::path(f).filename().string(),
                                   std::filesystem::copy_options::overwrite_existing);
    Pack({"manifest", "write", manifest, "--key", "app", "--file", Container(3), "--base-uri", "http://h/", "--delta",
         Delta(1), "--delta", Delta(2)});
    // The untouched site has to pass first; otherwise the failures below could come from something
    // other than the file each case swaps.
    EXPECT_THAT(Pack({"manifest", "check", manifest, "--dir", site}), HasSubstr("No problems found."));

    struct Case {
        const char* name;
        std::string file;
        std::string replacement;
        const char* expected;
    };
    // Each row puts another real file in the place of a published one. Putting Delta(1) under the
    // name of the second delta, for example, gives a readable delta that leads from 1.0 to 2.0
    // where the manifest expects 2.0 to 3.0.
    const std::vector<Case> cases = {
        {"whole file of another version", "app-3.qvc", Container(2), "is at version 2.0, the manifest says 3.0"},
        {"delta of another step", "delta-2.0-to-3.0.qvd", Delta(1), "leads from 1.0 to 2.0"},
        {"whole file changed", "app-3.qvc", Delta(2), "does not match its SHA-256 digest"},
    };
    for (const auto& c : cases) {
        const auto target = site + "/" + c.file;
        const auto saved = QVTest::ReadFile(target);
        std::filesystem::copy_file(c.replacement, target, std::filesystem::copy_options::overwrite_existing);
        std::string report;
        try {
            // Run is called directly because the findings are printed to the report and the
            // failure is thrown afterwards with only a summary. Through Pack the report would be
            // lost with the exception.
            qvpack::Run({"manifest", "check", manifest, "--dir", site}, report);
            ADD_FAILURE() << c.name << ": the check passed";
        } catch (const qvtool::ToolError& e) {
            EXPECT_THAT(e.what(), HasSubstr("problem(s) in manifest")) << c.name;
        }
        EXPECT_THAT(report, HasSubstr(c.expected)) << c.name;
        // Puts the published file back so that the next row starts from a site with no other
        // fault. The checks above record a failure without leaving the loop, so this line is
        // reached after them.
        QVTest::WriteFile(target, saved);
    }
}

// A direct delta beside the chain, for hosts that skip a version: published, checked, and chosen
// by the library when it is the cheaper way.
TEST_F(Published, DirectDeltasBesideTheChainArePublishedAndChosen)
{
    const auto out = Path("direct");
    const std::vector<std::string> signer = {"--key", Path("pki/signer.key"), "--cert", Path("pki/signer.pem")};
    // With three containers, --direct 1 adds a single delta, from 1.0 to 3.0, beside the two steps
    // of the chain.
    std::vector<std::string> args = {"chain", Container(1), Container(2), Container(3), "--out-dir", out, "--direct", "1"};
    args.insert(args.end(), signer.begin(), signer.end());
    EXPECT_THAT(Pack(args), HasSubstr("delta-1.0-to-3.0.qvd"));
    const auto d12 = out + "/delta-1.0-to-2.0.qvd", d23 = out + "/delta-2.0-to-3.0.qvd", d13 = out + "/delta-1.0-to-3.0.qvd";
    for (const auto& f : {d12, d23, d13})
        EXPECT_TRUE(std::filesystem::exists(f)) << f;

    const auto manifest = Path("direct.xml");
    Pack({"manifest", "write", manifest, "--key", "app", "--file", Container(3), "--base-uri", "file://" + out + "/",
          "--delta", d12, "--delta", d23, "--delta", d13});
    EXPECT_THAT(Pack({"manifest", "check", manifest}), HasSubstr("No problems found."));

    const fileSynchronization::CFileSynchronizer synchronizer{fileSynchronization::CDownloadManifest(QVTest::U16(manifest))};
    std::filesystem::copy_file(Container(1), Path("local.qvc"), std::filesystem::copy_options::overwrite_existing);
    const auto chosen = synchronizer.GetPatchDeltaModels(u"app", QVTest::U16(Path("local.qvc")));
    // The expected choice is worked out from the real sizes, as compression decides them. If the
    // steps took 900 bytes each and the direct delta 1000, then 1000 <= 1800 and one delta is
    // expected; were it larger than 1800, the two steps would be. A tie goes to the direct delta.
    const bool direct = std::filesystem::file_size(d13) <= std::filesystem::file_size(d12) + std::filesystem::file_size(d23);
    // An ASSERT, because back() on an empty vector in the next check would be undefined behaviour.
    ASSERT_EQ(chosen.size(), direct ? 1u : 2u);
    EXPECT_EQ(chosen.back().ToVersion.ToString(), u"3.0");

    struct Case {
        const char* name;
        std::vector<std::string> deltas;
        const char* expected;
    };
    // In the first row the delta from 1.0 to 3.0 does reach the file's version, but the one to 2.0
    // is a dead end and is refused all the same. In the second, a different address does not make
    // the repeated step a different delta.
    const std::vector<Case> cases = {
        {"a delta that leads nowhere", {d12, d13}, "ends at 2.0, where no delta starts, and not at the file's version 3.0"},
        {"the same step twice", {d12, d23, d13, d13 + "=http://h/other.qvd"}, "both lead from 1.0 to 3.0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> entry = {"manifest", "entry", "--key", "app", "--file", Container(3), "--base-uri", "http://h/"};
        for (const auto& d : c.deltas)
            entry.insert(entry.end(), {"--delta", d});
        EXPECT_THAT(Failure(entry), HasSubstr(c.expected)) << c.name;
    }
}

// An opaque part that ends in .bin once gave the extended signature the opaque type: inspect and
// delta then failed on it.
TEST_F(Published, OpaqueBinPartsLeaveTheSignaturePartsPlain)
{
    const std::vector<std::string> signer = {"--key", Path("pki/signer.key"), "--cert", Path("pki/signer.pem")};
    // Two versions are needed because the delta command below reads both containers, and it has to
    // cope with the signature parts of each.
    for (int v = 1; v <= 2; ++v) {
        const auto src = Path("bin" + std::to_string(v));
        std::filesystem::create_directories(src);
        QVTest::WriteFile(src + "/data.bin", "payload of version " + std::to_string(v));
        std::vector<std::string> args = {"container", src, Path("bin-" + std::to_string(v) + ".qvc"), "--version",
                                         std::to_string(v) + ".0", "--opaque", "*.bin"};
        args.insert(args.end(), signer.begin(), signer.end());
        Pack(args);
    }
    const auto text = qvpack::Inspect(Path("bin-2.qvc"), false);
    EXPECT_THAT(text, HasSubstr("QVExtendedSignature.bin  256 bytes  application/octet-stream"));
    // The 20 bytes are the 19 characters of "payload of version " and one digit, so changing the
    // text written above changes this number.
    EXPECT_THAT(text, HasSubstr("data.bin  20 bytes  application/qv.opaque+bin"));
    std::vector<std::string> args = {"delta", Path("bin-1.qvc"), Path("bin-2.qvc"), Path("bin.qvd")};
    args.insert(args.end(), signer.begin(), signer.end());
    EXPECT_THAT(Pack(args), HasSubstr("Wrote delta"));
}

TEST_F(Published, EncodedDataRoundTripsAndASaltReproducesIt)
{
    const auto content = Path("v1/a.txt");
    // The salt is 16 hexadecimal digits, that is 8 bytes. With the same salt two runs must give
    // identical files; the third run names none and must come out different.
    Pack({"encode", content, Path("e1.bin"), "--version", "4.5.6", "--salt", "0102030405060708"});
    Pack({"encode", content, Path("e2.bin"), "--version", "4.5.6", "--salt", "0102030405060708"});
    Pack({"encode", content, Path("e3.bin"), "--version", "4.5.6"});
    EXPECT_EQ(QVTest::ReadFile(Path("e1.bin")), QVTest::ReadFile(Path("e2.bin")));
    EXPECT_NE(QVTest::ReadFile(Path("e1.bin")), QVTest::ReadFile(Path("e3.bin")));
    // Decoding is told nothing about the salt, so the file with a given salt and the one without
    // must both decode from their own bytes alone.
    for (const char* name : {"e1.bin", "e3.bin"}) {
        Pack({"decode", Path(name), Path("decoded")});
        EXPECT_EQ(QVTest::ReadFile(Path("decoded")), QVTest::ReadFile(content)) << name;
        EXPECT_THAT(qvpack::Inspect(Path(name), false), HasSubstr("version 4.5.6")) << name;
    }
    // The content is plain lines of text, not XML, so the type reported here describes how the
    // file is encoded and not what is in it.
    EXPECT_EQ(qvpack::DetectedFileType(Path("e1.bin")), "CompressedXml");
}

TEST_F(Published, RawPatchesApplyOnlyToTheirOldFile)
{
    // No method is named here, and for these inputs the patch comes out as zstd-prefix. The second
    // patch asks for method 2, which inspect must show as suffix-diff, and both have to rebuild
    // the same new file.
    Pack({"patch", "create", Path("v1/a.txt"), Path("v2/a.txt"), Path("p.qvp"), "--level", "3"});
    Pack({"patch", "apply", Path("v1/a.txt"), Path("p.qvp"), Path("out")});
    EXPECT_EQ(QVTest::ReadFile(Path("out")), QVTest::ReadFile(Path("v2/a.txt")));
    EXPECT_THAT(qvpack::Inspect(Path("p.qvp"), false), HasSubstr("method zstd-prefix"));
    // The third version differs from the right old file by only two characters at its end, so even
    // a nearly identical file must be refused.
    EXPECT_NE(Failure({"patch", "apply", Path("v3/a.txt"), Path("p.qvp"), Path("out")}), "no failure");
    Pack({"patch", "create", Path("v1/a.txt"), Path("v2/a.txt"), Path("p2.qvp"), "--level", "3", "--method", "2"});
    EXPECT_THAT(qvpack::Inspect(Path("p2.qvp"), false), HasSubstr("method suffix-diff"));
    Pack({"patch", "apply", Path("v1/a.txt"), Path("p2.qvp"), Path("out2")});
    EXPECT_EQ(QVTest::ReadFile(Path("out2")), QVTest::ReadFile(Path("v2/a.txt")));
    EXPECT_THAT(Failure({"patch", "create", Path("v1/a.txt"), Path("v2/a.txt"), Path("p3.qvp"), "--method", "3"}),
                HasSubstr("--method takes 1, 2 or auto"));

    // A patch whose entry claims more payload than the file holds is reported, not read past.
    auto bytes = QVTest::ReadFile(Path("p.qvp"));
    bytes.resize(bytes.size() - 5);
    QVTest::WriteFile(Path("short.qvp"), bytes);
    EXPECT_THAT(Failure({"inspect", Path("short.qvp")}), HasSubstr("announces"));
}

TEST(QvpackPatchApply, ReplacesItsOutputWholeOrNotAtAll)
{
    // Inputs and output live in separate folders. Whatever turns up beside the output was
    // therefore left by the apply command, such as a temporary file it did not remove.
    const TempDir files, dir;
    const auto in = [&](const std::string& name) { return (files / name).string(); };
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "line " + std::to_string(i) + " of a file that changes a little\n";
    QVTest::WriteFile(in("v1"), text + "!");
    QVTest::WriteFile(in("v2"), text + "!!");
    QVTest::WriteFile(in("v3"), text + "!!!");
    const auto out = dir / "out";
    // Lists the output folder afresh on each call, as a set, because a directory iterator gives
    // its entries in no particular order.
    const auto names = [&] {
        std::set<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
            found.insert(e.path().filename().string());
        return found;
    };
    Pack({"patch", "create", in("v1"), in("v2"), in("whole.qvp"), "--method", "2"});
    auto cut = QVTest::ReadFile(in("whole.qvp"));
    // The exclusive or with a non-zero value is sure to change the byte while the length stays the
    // same, so the damage cannot be noticed from the file's size.
    cut[cut.size() - 3] ^= 0x55; // the extra frame no longer decodes to what the checksum promises
    QVTest::WriteFile(in("damaged.qvp"), cut);

    // A failed apply, whether the old file or the patch is wrong, leaves OUT and its folder as they were.
    QVTest::WriteFile(out, "what was there");
    ::chmod(out.c_str(), 0750);
    for (const auto& [old, patch] : {std::pair{"v3", "whole.qvp"}, std::pair{"v1", "damaged.qvp"}}) {
        EXPECT_NE(Failure({"patch", "apply", in(old), in(patch), out.string()}), "no failure") << patch;
        EXPECT_EQ(QVTest::ReadFile(out), QVTest::Bytes("what was there")) << patch;
        EXPECT_EQ(names(), std::set<std::string>{"out"}) << patch;
    }
    // A good one replaces OUT whole and keeps its mode; through a link, the file it leads to.
    Pack({"patch", "apply", in("v1"), in("whole.qvp"), out.string()});
    EXPECT_EQ(QVTest::ReadFile(out), QVTest::ReadFile(in("v2")));
    struct stat st{};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // Without this the output would already hold the second version from the apply before, and the
    // check after the link case would pass even if nothing had been written.
    QVTest::WriteFile(out, "stale");
    // The target is relative and is resolved from the link's own folder, so it names the output
    // file next to it.
    std::filesystem::create_symlink("out", dir / "link");
    Pack({"patch", "apply", in("v1"), in("whole.qvp"), (dir / "link").string()});
    EXPECT_EQ(QVTest::ReadFile(out), QVTest::ReadFile(in("v2")));
    // Replacing the link itself would also give the right content when read through it. These
    // checks tell the two apart: the link has to remain a link, and the file it leads to a regular
    // entry with nothing left beside them.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "out"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(names(), (std::set<std::string>{"link", "out"}));
}

TEST_F(Published, InspectTellsWhatEachFileIs)
{
    struct Case {
        std::string path;
        std::vector<const char*> expected;
    };
    const std::vector<Case> cases = {
        {Container(2), {"Versioned container", "version 2.0", "chains to a trust anchor", "sub/b.dat"}},
        {Delta(1), {"change set from 1.0 to 2.0", "patch  a.txt with"}},
    };
    for (const auto& c : cases) {
        // The flag chooses the form of the report: false gives text for people, true gives JSON.
        // Both are asked for on the same file, so a container and a delta each go through both.
        const auto text = qvpack::Inspect(c.path, false);
        for (const char* e : c.expected)
            EXPECT_THAT(text, HasSubstr(e)) << c.path;
        const auto json = qvpack::Inspect(c.path, true);
        EXPECT_EQ(json.front(), '{') << c.path;
        EXPECT_THAT(json, HasSubstr("\"signatureValid\":true")) << c.path;
    }
    // A container whose bytes were changed does not open.
    auto bytes = QVTest::ReadFile(Container(2));
    // One byte in the middle is changed and the length kept. The result goes to a new file, since
    // the other tests still need the container as it was published.
    bytes[bytes.size() / 2] ^= 0x5A;
    QVTest::WriteFile(Path("tampered.qvc"), bytes);
    EXPECT_NE(Failure({"inspect", Path("tampered.qvc")}), "no failure");
    EXPECT_THAT(Failure({"inspect", Path("pki/root.pem")}), HasSubstr("none of the files qvpack knows"));
}

TEST_F(Published, PkiKeyIsOwnerOnlyAndNeverReplacedUnasked)
{
    struct stat st {};
    ASSERT_EQ(::stat(Path("pki/signer.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto key = QVTest::ReadFile(Path("pki/signer.key"));
    // The folder already holds the fixture's keys, so a second run must stop and name the option
    // that allows overwriting. The bytes are compared afterwards because a new key would no longer
    // match the certificate that signed the shared containers.
    EXPECT_THAT(Failure({"pki", Path("pki")}), HasSubstr("--force"));
    EXPECT_EQ(QVTest::ReadFile(Path("pki/signer.key")), key);
}

// A three-level PKI: the signer's file carries its intermediate, which travels with every
// signature, and the root alone is the anchor.
TEST_F(Published, PkiWithAnIntermediateSignsWithTheWholeChain)
{
    Pack({"pki", Path("pki3"), "--intermediate"});
    const auto chain = QVTest::ReadFile(Path("pki3/signer.pem"));
    const std::string text(chain.begin(), chain.end());
    size_t certificates = 0;
    // Stepping one character past each match keeps the search from finding the same one again. Two
    // certificates are expected, the signer's and its intermediate's; the root is not among them.
    for (size_t at = 0; (at = text.find("BEGIN CERTIFICATE", at)) != std::string::npos; ++at)
        ++certificates;
    EXPECT_EQ(certificates, 2u);
    std::filesystem::create_directories(Path("src3"));
    QVTest::WriteFile(Path("src3/a.txt"), std::string("a\n"));
    Pack({"container", Path("src3"), Path("three.qvc"), "--version", "1.0", "--key", Path("pki3/signer.key"), "--cert",
          Path("pki3/signer.pem")});
    Pack({"package", Path("src3"), Path("three.qvp"), "--version", "1.0", "--key", Path("pki3/signer.key"), "--cert",
          Path("pki3/signer.pem")});
    // The fixture's root belongs to a different PKI and does not vouch for these signatures. The
    // variable has to point at the new root before the files are inspected.
    QVTest::ScopedEnv roots("QV_TRUSTED_ROOTS", Path("pki3/root.pem").c_str());
    for (const char* file : {"three.qvc", "three.qvp"}) {
        SCOPED_TRACE(file);
        EXPECT_THAT(Pack({"inspect", Path(file)}), HasSubstr("chains to a trust anchor"));
    }
}

TEST(QvpackCommandLine, UsageFaults)
{
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    // The single-letter names stand for files that need not exist. Each row expects a usage fault,
    // so the options have to be judged before a missing file can cause a different failure.
    const std::vector<Case> cases = {
        {{"frobnicate"}, "usage: unknown command 'frobnicate'"},
        {{"container", "only-one"}, "usage: expected SRC_DIR and OUT"},
        {{"inspect", "x", "--bogus"}, "usage: unknown option '--bogus'"},
        {{"encode", "a", "b", "--version", "1.x"}, "usage: '1.x' is not a version"},
        {{"encode", "a", "b", "--version", "1.0", "--salt", "0102"}, "usage: --salt takes 8 bytes"},
        {{"patch", "create", "a", "b", "c", "--level", "0"}, "usage: --level takes a zstd level"},
        {{"patch", "merge"}, "usage: expected 'patch create"},
        {{"container", "a", "b", "--version", "1.0", "--date", "yesterday", "--key", "k", "--cert", "c"}, "usage: 'yesterday' is not a date"},
        {{"--trust"}, "usage: option '--trust' needs a value"},
        {{"chain", "a", "b", "c", "--out-dir", "d", "--direct", "2", "--key", "k", "--cert", "c"},
         "usage: --direct 2 needs at least 4 containers"},
        {{"delta", "a", "b", "c", "--format", "3", "--key", "k", "--cert", "c"}, "usage: --format takes a number from 1 to 2"},
        {{"delta", "a", "b", "c", "--threads", "0", "--key", "k", "--cert", "c"}, "usage: --threads takes a number"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(Failure(c.args), HasSubstr(c.expected)) << c.args[0];
    // These two print and return normally; a thrown exception would leave Pack and fail the test.
    EXPECT_THAT(Pack({"--version"}), HasSubstr("qvpack "));
    EXPECT_THAT(Pack({"--help"}), HasSubstr("Usage: qvpack"));
}

} // namespace
