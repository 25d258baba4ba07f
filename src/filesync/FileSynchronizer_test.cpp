/*
 * Feeds local files of known version to CFileSynchronizer and checks which version it reads and
 * whether that counts as current against a manifest. SetUpTestSuite builds one shared folder of
 * good files before the first LocalFiles test, and the tests reach them through File(). Tests that
 * need damage write altered copies into dir, so the shared files stay as built for whichever test
 * runs next. Two flags set during that setup tell the tests which tool-built files exist. Versions
 * and exceptions are both turned into text, so one table can hold either as the expected result.
 * The last test needs no files and covers only the exception type.
 */
#include <qvmanifestsync/FileSynchronizer.h>

#include "filesync/FileSyncTestFixture.h"

#include "core/diag/LibraryTrace.h"
#include "core/diag/TraceListeners.h"
#include "encoded/TestFixtures.h"
#include "opc/ContainerException.h"
#include "opc/Opc.h"
#include "testsupport/PeImages.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

using fileSynchronization::CFileSynchronizer;
using fileSynchronization::CFileSynchronizerException;
using fileSynchronization::FileType;
using fileSynchronization::FileTypeExt;
using fileSynchronization::VersionCheck;
using QVCore::CVersion;
using QVTest::U16;
using QVTest::U8;
using namespace FileSyncTest;

namespace {

// Local files of every kind, made once for the program.
class LocalFiles : public Fixture {
protected:
    // GoogleTest makes a new fixture object for each test, so what is built here has to live in
    // static members to be shared.
    static void SetUpTestSuite()
    {
        s_files = new QVTest::TempDir();
        const auto& d = *s_files;
        s_havePe = QVTest::HavePeToolchain();
        if (s_havePe) {
            using QVTest::PeArch;
            using QVTest::PeKind;
            const struct {
                const char* name;
                QVTest::PeImageSpec recipe;
            } images[] = {
                {"pe32.exe", {PeArch::X86, PeKind::Exe, std::array{1, 2, 3, 4}}},
                {"pe32.dll", {PeArch::X86, PeKind::Dll, std::array{2, 0, 0, 65535}}},
                {"pe64.exe", {PeArch::X64, PeKind::Exe, std::array{10, 0, 19041, 1}}},
                {"pe64.dll", {PeArch::X64, PeKind::Dll, std::array{0, 9, 8, 7}}},
                {"none64.dll", {PeArch::X64, PeKind::Dll, std::nullopt}},
            };
            // The builder adds the extension of the kind; the images are kept under the names above.
            for (const auto& i : images) {
                const std::string name = i.name;
                // The dot becomes an underscore, so "pe32.exe" is built under the base name
                // "pe32_exe" and "pe32.dll" under "pe32_dll". The two share the stem "pe32" but
                // not a base name.
                const auto built = QVTest::BuildPeImage(d.Path(), name.substr(0, name.find('.')) + "_" + name.substr(name.find('.') + 1), i.recipe);
                // An empty result means there is no image to rename. The file is then absent under
                // its final name while s_havePe stays true, so its rows still run.
                if (!built.empty())
                    std::filesystem::rename(built, d / name);
            }
        }
        // Starts with the two letters of an executable but has no headers behind them. As a Binary
        // it must give "0.0" and no error.
        QVTest::WriteFile(d / "text.bin", std::string("MZ and then only text, no image of any kind at all."));
        QVTest::WriteFile(d / "current.dat", Encode(QVTest::Bytes("<data DataVersion=\"9.9\"/>"), CVersion(5, 6, 7, 8)));
        QVTest::WriteFile(d / "legacy.dat", LegacyHeaderFile(4, 3, 2, 1));
        s_haveLegacyTools = QVEncodedTest::HaveTools();
        if (s_haveLegacyTools) {
            using namespace QVEncodedTest;
            QVTest::TempDir work;
            const auto salt = FromHex("0102030405060708090a0b0c0d0e0f10");
            const auto stamped = QVTest::Bytes("<?xml version=\"1.0\"?><d TarvexXMLVersion=\"2.0.1.0\"/>");
            QVTest::WriteFile(d / "stamped.dat", LegacyPayload(work, MakeCabinet(work, {{"d.xml", stamped}}, true), salt));
            // The same value sits under another attribute name. Expecting "0.0" here shows that
            // the name decides, not the presence of something that looks like a version.
            const auto unstamped = QVTest::Bytes("<?xml version=\"1.0\"?><d other=\"2.0.1.0\"/>");
            QVTest::WriteFile(d / "unstamped.dat",
                              LegacyPayload(work, MakeCabinet(work, {{"d.xml", unstamped}}, true), salt));
        }
        // Reading a version accepts any signer: the container's is of no trust anchor. A signed
        // package still builds its signer's chain before it asks.
        WriteContainer(d.U16("container.vc"), CVersion(3, 1, 4, 15), Pki().untrustedSigner);
        WritePackage(d.U16("package.qvp"), CVersion(7, 0, 2, 1), Pki().signer);
        // Not a readable archive, and it need not be: the expected answer for the Archive type is
        // null, whatever the bytes are.
        QVTest::WriteFile(d / "archive.zip", std::string("PK whatever"));
    }
    static void TearDownTestSuite()
    {
        delete s_files;
        s_files = nullptr;
    }

    static std::u16string File(const std::string& name) { return s_files->U16(name); }

    // The version as text, "null", or the failure.
    static std::string VersionOf(const std::u16string& path, FileType type)
    {
        try {
            const auto v = CFileSynchronizer::GetLocalFileVersion(path, type);
            return v ? U8(v->ToString(-1)) : "null";
        } catch (const QVCore::CException& e) {
            return Describe(e);
        }
    }

    static QVTest::TempDir* s_files;
    static bool s_havePe;
    static bool s_haveLegacyTools;
};

QVTest::TempDir* LocalFiles::s_files = nullptr;
bool LocalFiles::s_havePe = false;
bool LocalFiles::s_haveLegacyTools = false;

// Each use appends the number of the type in quotes, so Dmg gives a text ending in "file type
// '4'". The class name is part of the comparison, so a different exception with the same message
// would fail.
constexpr const char* kUnhandled = "fileSynchronization::CFileSynchronizerException: Unhandled file type ";
constexpr const char* kNotSupported =
    "QVCore::CArgumentException: Version not supported for this local file (Parameter 'localFilePath')";

TEST_F(LocalFiles, VersionAndCurrencyOfEveryFileType)
{
    // The legacy rows are read with this pass phrase, so it has to be in place before the loop and
    // last until its end.
    QVEncodedTest::ScopedPassphrase passphrase(QVEncodedTest::TestPassphrase());
    enum Needs { Nothing, Pe, Legacy };
    // Each row states two results: the version read from the file, and whether the file is current
    // against manifestVersion. Current means equal or newer, compared part by part as numbers:
    // 10.0.19041.1 passes against 9.9, though as text it would sort lower. 2.0.0.65535 fails
    // against 2.0.1, because the third part decides before the fourth is reached.
    const struct {
        const char* file; // "" for a file that is not there
        FileType type;
        Needs needs;
        std::string version;
        const char* manifestVersion; // null: the type has no text, so no manifest can name it
        std::string current;
    } cases[] = {
        // A missing file has the default version whatever its type, and is never current.
        {"", FileType::Unknown, Nothing, "0.0", "1.0", "false"},
        {"", FileType::Archive, Nothing, "0.0", "1.0", "false"},
        {"", FileType::Binary, Nothing, "0.0", "1.0", "false"},
        {"", FileType::CompressedXml, Nothing, "0.0", "1.0", "false"},
        {"", FileType::Dmg, Nothing, "0.0", "1.0", "false"},
        {"", FileType::SignedPackage, Nothing, "0.0", "1.0", "false"},
        {"", FileType::TarDeb, Nothing, "0.0", "1.0", "false"},
        {"", FileType::TarRpm, Nothing, "0.0", "1.0", "false"},
        {"", static_cast<FileType>(8), Nothing, "0.0", nullptr, ""},
        {"", FileType::VersionedContainer, Nothing, "0.0", "1.0", "false"},
        {"", FileType::WindowsInstaller, Nothing, "0.0", "1.0", "false"},
        {"", static_cast<FileType>(11), Nothing, "0.0", nullptr, ""},
        // Executables: the fixed file version of the version resource.
        {"pe32.exe", FileType::Binary, Pe, "1.2.3.4", "1.2.3.4", "true"},
        {"pe32.dll", FileType::Binary, Pe, "2.0.0.65535", "2.0.1", "false"},
        {"pe64.exe", FileType::Binary, Pe, "10.0.19041.1", "9.9", "true"},
        {"pe64.dll", FileType::Binary, Pe, "0.9.8.7", "0.9.8.8", "false"},
        {"none64.dll", FileType::Binary, Pe, "0.0", "0.0", "true"},
        {"none64.dll", FileType::Binary, Pe, "0.0", "0.0.0.1", "false"},
        {"text.bin", FileType::Binary, Nothing, "0.0", "1.0", "false"},
        // Data files: the encoded header of either form, else the XML stamp.
        {"current.dat", FileType::CompressedXml, Nothing, "5.6.7.8", "5.6.7.8", "true"},
        {"legacy.dat", FileType::CompressedXml, Nothing, "4.3.2.1", "4.3.2.2", "false"},
        {"stamped.dat", FileType::CompressedXml, Legacy, "2.0.1.0", "2.0.0.9", "true"},
        {"unstamped.dat", FileType::CompressedXml, Legacy, "0.0", "0.1", "false"},
        // Containers, signature and digests checked, any signer accepted.
        {"container.vc", FileType::VersionedContainer, Nothing, "3.1.4.15", "3.1.4.15", "true"},
        {"container.vc", FileType::VersionedContainer, Nothing, "3.1.4.15", "3.2", "false"},
        {"package.qvp", FileType::SignedPackage, Nothing, "7.0.2.1", "7.0.2", "true"},
        // Types without a version source.
        {"archive.zip", FileType::Archive, Nothing, "null", "1.0", kNotSupported},
        {"text.bin", FileType::Unknown, Nothing, "0.0", "0.0", "true"},
        {"text.bin", FileType::TarDeb, Nothing, "0.0", "1.0", "false"},
        {"text.bin", FileType::TarRpm, Nothing, "0.0", "0.0", "true"},
        {"text.bin", FileType::WindowsInstaller, Nothing, "0.0", "1.0", "false"},
        {"text.bin", FileType::Dmg, Nothing, std::string(kUnhandled) + "'4'", "1.0", std::string(kUnhandled) + "'4'"},
        {"text.bin", static_cast<FileType>(8), Nothing, std::string(kUnhandled) + "'8'", nullptr, ""},
        {"text.bin", static_cast<FileType>(11), Nothing, std::string(kUnhandled) + "'11'", nullptr, ""},
        {"text.bin", static_cast<FileType>(-3), Nothing, std::string(kUnhandled) + "'-3'", nullptr, ""},
    };
    std::string files;
    // The row index makes the manifest key, so row 12 is "k12". File names repeat between rows and
    // could not serve as keys. Rows with a null manifestVersion leave gaps in the numbering, which
    // is harmless because the loop below builds its keys from the same index.
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].manifestVersion)
            files += CoreFile("k" + std::to_string(i), U8(FileTypeExt::ToString(cases[i].type)), cases[i].manifestVersion);
    const CFileSynchronizer synchronizer{fileSynchronization::CDownloadManifest(Manifest(files))};

    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The row number is needed to find a failing row, as the same file appears with several
        // types and versions.
        SCOPED_TRACE(std::string(c.file) + " as " + U8(FileTypeExt::ToString(c.type)) + " (row " + std::to_string(i) + ")");
        // Only this row is passed over; GTEST_SKIP would end the whole test and drop the rows that
        // need no tools.
        if ((c.needs == Pe && !s_havePe) || (c.needs == Legacy && !s_haveLegacyTools))
            continue;
        const std::u16string path = *c.file ? File(c.file) : dir.U16("missing.file");
        EXPECT_EQ(VersionOf(path, c.type), c.version);
        if (!c.manifestVersion)
            continue;
        // A missing file answers without looking its key up, so an unknown key is no error.
        const std::u16string key = *c.file ? U16("k" + std::to_string(i)) : u"no such key";
        std::string current;
        // An exception can be the expected answer. For archive.zip the version reads as null, yet
        // asking whether it is current must raise kNotSupported.
        try {
            current = synchronizer.IsLocalFileCurrent(path, key) ? "true" : "false";
        } catch (const QVCore::CException& e) {
            current = Describe(e);
        }
        EXPECT_EQ(current, c.current);
    }
}

TEST_F(LocalFiles, ExecutableVersionsAgreeWithExiftool)
{
    // Without either tool there is nothing to compare, so here the whole test is skipped.
    // none64.dll is left out of the list because it has no version resource for exiftool to print.
    if (!s_havePe || !QVTest::HaveTool("exiftool"))
        GTEST_SKIP() << "mingw-w64 or exiftool not installed";
    for (const char* name : {"pe32.exe", "pe32.dll", "pe64.exe", "pe64.dll"}) {
        SCOPED_TRACE(name);
        // -s3 prints the bare value without a tag name, and FileVersionNumber is the numeric
        // version of the resource, not its text form.
        auto r = QVTest::Run("exiftool -s3 -FileVersionNumber " + QVTest::Quote(s_files->Path() / name));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r'))
            r.output.pop_back();
        const auto v = CFileSynchronizer::GetLocalFileVersion(File(name), FileType::Binary);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(U8(v->ToString(4)), r.output);
    }
}

TEST_F(LocalFiles, DamagedContainersAndDataFilesRaiseTheirOwnErrors)
{
    const std::u16string container = dir.U16("damaged.vc");
    QVTest::WriteFile(dir / "damaged.vc", QVTest::ReadFile(s_files->Path() / "container.vc"));
    // Flipping the lowest bit of the first byte keeps the length unchanged, so only a check of the
    // content can notice it. The entry must not be empty, since b[0] is accessed directly.
    ReplaceEntry(container, u"content/readme.txt", [](std::vector<uint8_t>& b) { b[0] ^= 1; });
    const std::u16string package = dir.U16("damaged.qvp");
    QVTest::WriteFile(dir / "damaged.qvp", QVTest::ReadFile(s_files->Path() / "package.qvp"));
    // Here the size changes and the original bytes stay as they were, the opposite case to the
    // flipped bit above.
    ReplaceEntry(package, u"payload/app.bin", [](std::vector<uint8_t>& b) { b.push_back('!'); });
    QVEncodedTest::ScopedPassphrase noPassphrase(nullptr);
    // It has a readable DataVersion, but as bare XML without header or legacy wrapping. The
    // expected exception shows that such a stamp is not picked up directly.
    QVTest::WriteFile(dir / "plain.xml", std::string("<?xml version=\"1.0\"?><d DataVersion=\"1.0\"/>"));

    const struct {
        std::u16string path;
        FileType type;
        // A reference, because type_info cannot be copied; the objects behind typeid last for the
        // whole program.
        const std::type_info& kind;
    } cases[] = {
        {container, FileType::VersionedContainer, typeid(Opc::CContainerException)},
        {package, FileType::SignedPackage, typeid(Opc::CContainerException)},
        {File("text.bin"), FileType::VersionedContainer, typeid(QVCore::CInvalidOperationException)},
        // Neither magic and no pass phrase for the legacy form: the stamp cannot be read.
        {dir.U16("plain.xml"), FileType::CompressedXml, typeid(QVCore::CInvalidOperationException)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.path));
        try {
            CFileSynchronizer::GetLocalFileVersion(c.path, c.type);
            ADD_FAILURE() << "no exception";
        } catch (const QVCore::CException& e) {
            // typeid on the caught reference gives the exact thrown class, so a class derived from
            // the expected one would fail too, which a plain catch would not show.
            EXPECT_EQ(typeid(e), c.kind) << e.what();
        }
    }
}

// A version read that needs only the version checks the signature and the parts that carry it:
// a damaged, missing or unsigned content part is not looked at, a damaged version or signature
// still raises; the full read (the one signature checks make) still refuses all of them.
TEST_F(LocalFiles, ASignedVersionReadLeavesTheContentUnread)
{
    const std::u16string content = dir.U16("content.vc");
    QVTest::WriteFile(dir / "content.vc", QVTest::ReadFile(s_files->Path() / "container.vc"));
    ReplaceEntry(content, u"content/readme.txt", [](std::vector<uint8_t>& b) { b[0] ^= 1; });
    const std::u16string missing = dir.U16("missing.vc");
    const std::u16string unsignedPart = dir.U16("unsigned.vc");
    // Both start as the same good container and differ in one edit: one loses its signed readme,
    // the other gains an entry that the signature does not cover.
    for (const auto& path : {missing, unsignedPart}) {
        QVTest::WriteFile(std::filesystem::path(U8(path)), QVTest::ReadFile(s_files->Path() / "container.vc"));
        QVCore::IO::Compression::CZipArchive zip(path, QVCore::IO::Compression::ZipArchiveMode::Update);
        if (path == missing)
            ASSERT_TRUE(zip.DeleteEntry(u"content/readme.txt"));
        else
            zip.AddEntry(u"content/extra.txt", QVTest::Bytes("nobody signed this"), true);
        // The edited archive has to be complete on disk before the reads below open the same path.
        zip.Close();
    }
    const std::u16string version = dir.U16("version.vc");
    QVTest::WriteFile(dir / "version.vc", QVTest::ReadFile(s_files->Path() / "container.vc"));
    // A space after the root element leaves XML well-formed with the same content, so a parser
    // would still find the version. Only the digest of the part can reveal the change, and both
    // kinds of check must raise.
    ReplaceEntry(version, u"docProps/core.xml", [](std::vector<uint8_t>& b) { b.push_back(' '); });
    // The same files go through both checks, so any difference in outcome comes from the check
    // alone.
    for (const auto check : {VersionCheck::Full, VersionCheck::Signature}) {
        SCOPED_TRACE(check == VersionCheck::Full ? "full" : "signature");
        EXPECT_THROW(CFileSynchronizer::GetLocalFileVersion(version, FileType::VersionedContainer, check),
                     Opc::CContainerException);
        for (const auto& path : {content, missing, unsignedPart}) {
            SCOPED_TRACE(U8(path));
            if (check == VersionCheck::Full) {
                EXPECT_THROW(CFileSynchronizer::GetLocalFileVersion(path, FileType::VersionedContainer, check),
                             Opc::CContainerException);
                // The opening that signature checks make (any signer here).
                const auto anySigner = [](const QVCore::Security::Cryptography::CX509Certificate&) { return true; };
                // The callback accepts every certificate, so a refusal cannot be blamed on the
                // signer and has to come from the parts.
                EXPECT_THROW((void)Opc::COpc(path, anySigner, true), Opc::CContainerException);
            } else {
                const auto read = CFileSynchronizer::GetLocalFileVersion(path, FileType::VersionedContainer, check);
                ASSERT_NE(read, nullptr);
                // The values are compared, not the pointers. The reference is the undamaged
                // container read with the default check, so a damaged content part must not alter
                // the version returned.
                EXPECT_EQ(*read,
                          *CFileSynchronizer::GetLocalFileVersion(File("container.vc"), FileType::VersionedContainer));
            }
        }
    }
}

TEST(FileSynchronizerException, CarriesCodeMinusOneAndCopiesItsKind)
{
    const CFileSynchronizerException original(u"Patch delta manifest never parsed.", QV_THROW_SITE);
    EXPECT_EQ(original.GetErrorCode(), -1);
    EXPECT_EQ(original.GetSourceFile(), u"src/filesync/FileSynchronizer_test.cpp");
    // Clone hands over a new object, and the unique_ptr takes ownership of it.
    const std::unique_ptr<QVCore::CException> copy(original.Clone());
    // typeid on a base reference looks up the real class at run time. A Clone that copied only the
    // CException part would be caught here.
    const QVCore::CException& copied = *copy;
    EXPECT_EQ(typeid(copied), typeid(CFileSynchronizerException));
    EXPECT_EQ(copy->GetMessage(), original.GetMessage());
    try {
        // Called through the base pointer, yet it must throw the derived class. A throw of the
        // object as a plain CException would slice it and miss the handler below.
        copy->Throw();
        ADD_FAILURE() << "not thrown";
    } catch (const CFileSynchronizerException& e) {
        // rfind with position 0 can match only at the start, so this is a prefix test and whatever
        // follows in the full message is left open. The error code -1 appears as its 32-bit
        // pattern, 0xFFFFFFFF.
        EXPECT_EQ(U8(e.GetFullMessage()).rfind("fileSynchronization::CFileSynchronizerException: Patch delta manifest "
                                               "never parsed. (0xFFFFFFFF)",
                                               0),
                  0u);
    }
}

} // namespace
