#include "producer/DeltaWriter.h"

#include <qvmanifestsync/PatchDeltaManifestParser.h>

#include "filesync/FileSyncTestFixture.h"

#include "core/io/File.h"
#include "opc/VersionedContainer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using fileSynchronization::CPatchDeltaManifestParser;
using QVCore::CVersion;
using QVTest::Bytes;
using QVTest::U8;
using namespace FileSyncTest;

namespace {

Producer::ContainerPart Plain(const char16_t* name, const std::string& text)
{
    return {name, Bytes(text), u"", true, false, {}};
}

Producer::ContainerPart Opaque(const char16_t* name, const std::string& text)
{
    return {name, Bytes(text), u"", true, true, {}};
}

std::string Text(char letter, size_t lines)
{
    std::string text;
    for (size_t i = 0; i < lines; ++i)
        text += std::string(1, letter) + " line " + std::to_string(i) + " of a part that a delta patches\n";
    return text;
}

// What the change manifest does to each part, as "delete", "add", "rename from X", "patch",
// "salt", "patch salt" joined by blanks in that order.
std::map<std::string, std::string> Rows(const std::u16string& delta)
{
    Opc::CVersionedContainer container(delta, Opc::CanBuildCertificateChain, true);
    const CPatchDeltaManifestParser manifest(container.GetPartBytes(u"patchDeltaManifest.obf", false));
    std::map<std::string, std::string> rows;
    auto note = [&](const std::u16string& name, const std::string& what) {
        auto& row = rows[U8(name)];
        row += (row.empty() ? "" : " ") + what;
    };
    for (const auto& d : manifest.GetDeletePartDescriptors())
        note(d->GetPackagePartName(), "delete");
    for (const auto& a : manifest.GetNewPartDescriptors())
        note(a->GetNewPartName(), "add");
    for (const auto& r : manifest.GetRenamePartDescriptors())
        note(r->GetToPartName(), "rename from " + U8(r->GetFromPartName()));
    for (const auto& p : manifest.GetPatchDeltaDescriptors()) {
        std::string what = p->GetPatchContentPartName().empty() ? "" : "patch";
        if (!p->GetBase64Salt().empty())
            what += what.empty() ? "salt" : " salt";
        note(p->GetPackagePartName(), what);
    }
    return rows;
}

class DeltaWriter : public Fixture {};

TEST_F(DeltaWriter, EveryKindOfChangeGetsTheRowsThatRemakeItsBytes)
{
    const auto oldPath = dir.U16("old.vc"), newPath = dir.U16("new.vc"), deltaPath = dir.U16("d.dlt");
    WriteContainer(oldPath, CVersion(1, 0), Pki().rootSigner,
                   {Plain(u"a.txt", Text('a', 50)), Plain(u"b.txt", Text('b', 5)), Opaque(u"c.obf", Text('c', 5)),
                    Opaque(u"d.obf", Text('d', 50)), Plain(u"e.txt", "deleted"), Plain(u"f.txt", Text('f', 5)),
                    Opaque(u"h.obf", Text('h', 5)), Opaque(u"empty.obf", ""),
                    Plain(u"enc.txt", "QVBHDR01 is not a header here")});
    WriteContainer(newPath, CVersion(1, 1), Pki().rootSigner,
                   {Plain(u"a.txt", Text('a', 50) + "one more line\n"), Plain(u"b.txt", Text('b', 5)),
                    Opaque(u"c.obf", Text('c', 5)), Opaque(u"d.obf", Text('d', 51)), Plain(u"g.txt", Text('f', 5)),
                    Opaque(u"i.obf", Text('h', 5)), Opaque(u"empty.obf", ""), Plain(u"j.txt", "added"),
                    Opaque(u"k.obf", "added opaque"), Plain(u"enc.txt", "QVBHDR01 is not a header here"),
                    Plain(u"new-enc.txt", "QVBHDR01 starts this added part")});

    const auto summary = Producer::WriteDeltaContainer(deltaPath, {oldPath, newPath, Pki().rootSigner, Created(), 3});

    const std::map<std::string, std::string> expected = {
        {"a.txt", "patch"},
        {"c.obf", "salt"},
        {"d.obf", "patch salt"},
        {"e.txt", "delete"},
        {"g.txt", "rename from f.txt"},
        {"i.obf", "rename from h.obf salt"},
        {"empty.obf", "patch salt"},
        {"j.txt", "add"},
        {"k.obf", "add salt"},
        {"new-enc.txt", "add"},
    };
    auto rows = Rows(deltaPath);
    // The signature parts and core properties change with every version; what rows they get
    // depends on their sizes.
    for (auto it = rows.begin(); it != rows.end();)
        it = it->first.find('/') != std::string::npos || it->first[0] == '[' ? rows.erase(it) : std::next(it);
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(summary.size, QVCore::IO::CFile::GetSize(deltaPath));
    EXPECT_EQ(summary.renames, 2u);
    EXPECT_GE(summary.saltOnly, 3u);
    EXPECT_FALSE(std::filesystem::exists(dir / "d.dlt.partial"));
    EXPECT_FALSE(std::filesystem::exists(dir / "d.dlt.proof"));
}

TEST_F(DeltaWriter, ChangesThatTheLibraryCouldNotRemakeAreRefused)
{
    struct Case {
        const char* name;
        CVersion oldVersion, newVersion;
        std::vector<Producer::ContainerPart> oldParts, newParts;
        std::string expected;
    };
    const Case cases[] = {
        {"same version", CVersion(1, 0), CVersion(1, 0), {Plain(u"a.txt", "a")}, {Plain(u"a.txt", "b")},
         "QVCore::CInvalidOperationException: The version of '"},
        {"falling version", CVersion(2, 0), CVersion(1, 0), {Plain(u"a.txt", "a")}, {Plain(u"a.txt", "b")},
         "QVCore::CInvalidOperationException: The version of '"},
        // The library types a part by its extension's Default; these two change it.
        {"a part turns plain", CVersion(1, 0), CVersion(2, 0), {Opaque(u"x.dat", "a")}, {Plain(u"x.dat", "a")},
         "QVCore::CInvalidOperationException: Part 'x.dat' is opaque in only one of"},
        {"an added opaque part the old types call plain", CVersion(1, 0), CVersion(2, 0), {Plain(u"z.dat", "z")},
         {Opaque(u"y.dat", "y")}, "QVCore::CInvalidOperationException: Part 'y.dat' is opaque in only one of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto oldPath = dir.U16("old.vc"), newPath = dir.U16("new.vc"), deltaPath = dir.U16("d.dlt");
        WriteContainer(oldPath, c.oldVersion, Pki().rootSigner, c.oldParts);
        WriteContainer(newPath, c.newVersion, Pki().rootSigner, c.newParts);
        try {
            Producer::WriteDeltaContainer(deltaPath, {oldPath, newPath, Pki().rootSigner, Created(), 3});
            ADD_FAILURE() << "no failure";
        } catch (const QVCore::CException& e) {
            EXPECT_EQ(Describe(e).substr(0, c.expected.size()), c.expected) << Describe(e);
        }
        for (const char* file : {"d.dlt", "d.dlt.partial", "d.dlt.proof"})
            EXPECT_FALSE(std::filesystem::exists(dir / file)) << file;
    }
}

} // namespace
