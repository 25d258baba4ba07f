/*
 * Checks WriteDeltaContainer, and the planner and container writer beneath it, on small signed
 * containers that the tests make themselves. The usual path is to write an old and a new container
 * from Plain and Opaque parts, write the delta between them, read its change manifest back through
 * Rows or References, and compare that with the rows expected. Words and Text give the same
 * content for the same arguments, which is how old and new parts come to share content. No test
 * applies a delta itself: WriteDeltaContainer does that before it returns, and throws when the
 * result differs from the new container.
 */
#include "producer/DeltaWriter.h"

#include "producer/DeltaPlanner.h"

#include <qvmanifestsync/PatchDeltaManifestParser.h>

#include "filesync/FileSyncTestFixture.h"

#include "core/io/File.h"
#include "opc/VersionedContainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

using fileSynchronization::CPatchDeltaManifestParser;
using QVCore::CVersion;
using QVTest::Bytes;
using QVTest::U8;
using namespace FileSyncTest;

namespace {

// Asks for compression and no encoding, so the stored bytes are the text itself. A plain part with
// the same text in both containers therefore needs no row in the delta.
Producer::ContainerPart Plain(const char16_t* name, const std::string& text)
{
    return {name, Bytes(text), u"", true, false, {}};
}

// The salt is left empty, so the container writer settles it. Tests count on equal text being
// encoded differently in two containers made apart: that is what turns an opaque part with
// unchanged content into a "salt" row.
Producer::ContainerPart Opaque(const char16_t* name, const std::string& text)
{
    return {name, Bytes(text), u"", true, true, {}};
}

// Lines of words drawn from a small vocabulary: text that compresses like source code, and
// differs by seed.
std::string Words(unsigned seed, size_t lines)
{
    static const char* vocabulary[] = {"return", "const", "value", "index", "string", "function", "array", "object",
                                       "length", "result", "if", "else", "while", "key", "map", "next", "module",
                                       "export", "default", "null", "undefined", "this", "new", "throw"};
    // The standard fixes the sequence of mt19937 for a seed, and plain remainders are used instead
    // of a distribution, whose results may differ between standard libraries. The same seed and
    // line count thus give the same text everywhere.
    std::mt19937 random(seed);
    std::string text;
    for (size_t i = 0; i < lines; ++i) {
        // Between 3 and 10 words a line. The last word of a line gets ";\n" instead of a blank, so
        // text joined to the end of a result starts on a line of its own.
        const size_t count = 3 + random() % 8;
        for (size_t w = 0; w < count; ++w)
            text += std::string(vocabulary[random() % std::size(vocabulary)]) + (w + 1 < count ? " " : ";\n");
    }
    return text;
}

// Lines are numbered from 0, so a longer text begins with the whole of a shorter one for the same
// letter: Text('d', 51) is Text('d', 50) and one more line. Tests use this to make an edit at the
// end of a part.
std::string Text(char letter, size_t lines)
{
    std::string text;
    for (size_t i = 0; i < lines; ++i)
        text += std::string(1, letter) + " line " + std::to_string(i) + " of a part that a delta patches\n";
    return text;
}

// What the change manifest does to each part, as "delete", "add", "rename from X", "patch",
// "salt", "patch salt" joined by blanks in that order; a part is named as the row spells it.
std::map<std::string, std::string> Rows(const std::u16string& delta)
{
    Opc::CVersionedContainer container(delta, Opc::CanBuildCertificateChain, true);
    const CPatchDeltaManifestParser manifest(container.GetPartBytes(u"patchDeltaManifest.obf", false));
    std::map<std::string, std::string> rows;
    // Several rows for one part add up under one key, but only when they spell the name alike:
    // "x.dat" and "/x.dat" would be two entries. The loops below run in the order in which
    // Document::Text writes its lists, so "delete rename from X" reads in manifest order.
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
        // A row without a patch part only encodes the part again, and is noted as "salt" alone. A
        // patched opaque part has both in one row and gives "patch salt", while "add salt" comes
        // from two rows, an add and a delta.
        std::string what = p->GetPatchContentPartName().empty() ? "" : "patch";
        if (!p->GetBase64Salt().empty())
            what += what.empty() ? "salt" : " salt";
        note(p->GetPackagePartName(), what);
    }
    return rows;
}

// The reference parts of the patch that makes each part (a patch group's, for all its rows).
std::map<std::string, std::vector<std::string>> References(const std::u16string& delta)
{
    Opc::CVersionedContainer container(delta, Opc::CanBuildCertificateChain, true);
    const CPatchDeltaManifestParser manifest(container.GetPartBytes(u"patchDeltaManifest.obf", false));
    std::map<std::string, std::vector<std::string>> references;
    // Lives across the loop because only the first row of a patch group names the references. If a
    // row with a content size names x and y, and the next has a content size but no references,
    // both are mapped to x and y.
    std::vector<std::string> group;
    for (const auto& p : manifest.GetPatchDeltaDescriptors()) {
        if (p->HasReferencePartNames()) {
            group.clear();
            for (const auto& r : p->GetReferencePartNames())
                group.push_back(U8(r));
        } else if (p->GetContentSize() < 0) {
            // Without references and without a content size the row stands alone and reads its own
            // part. This also ends a group before it, so that a later row cannot inherit
            // references from an earlier patch.
            group = {U8(p->GetPackagePartName())};
        }
        references[U8(p->GetPackagePartName())] = group;
    }
    return references;
}

class DeltaWriter : public Fixture {};

TEST_F(DeltaWriter, EveryKindOfChangeGetsTheRowsThatRemakeItsBytes)
{
    const auto oldPath = dir.U16("old.vc"), newPath = dir.U16("new.vc"), deltaPath = dir.U16("d.dlt");
    // Each old part is there for one kind of change: a.txt and d.obf are edited, b.txt and enc.txt
    // stay as they are, c.obf and empty.obf are only encoded anew, e.txt goes away, and f.txt and
    // h.obf move to g.txt and i.obf with their content unchanged.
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

    // The rows of the first change-manifest format, which every host reads.
    Producer::DeltaSpec recipe{oldPath, newPath, Pki().rootSigner, Created(), 3};
    // WriteDeltaContainer turns this into PlanOptions::references = false, so a patch may read
    // only the part that it makes.
    recipe.changeManifestFormat = 1;
    const auto summary = Producer::WriteDeltaContainer(deltaPath, recipe);

    // Parts missing here must have no row at all, as b.txt and enc.txt. An empty opaque part that
    // is encoded anew is expected to get a patch with its salt, not a salt row alone as c.obf
    // does. The moved i.obf needs its salt row after the rename, because its stored bytes differ
    // from those of h.obf.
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
    // The filter above drops any name with a '/' in it, which works only because the test's own
    // parts lie at the root. A row spelled "/c.obf" would be dropped too, and then fail here as
    // missing.
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(summary.size, QVCore::IO::CFile::GetSize(deltaPath));
    // The renames are g.txt and i.obf. The salt-only rows include those of c.obf, i.obf and k.obf;
    // rows that carry a patch and a salt, like that of d.obf, count as patches instead.
    EXPECT_EQ(summary.renames, 2u);
    EXPECT_GE(summary.saltOnly, 3u);
    // On success the partial file is moved to the delta's path, and the proof, a copy of the old
    // container, is deleted once it has been compared.
    EXPECT_FALSE(std::filesystem::exists(dir / "d.dlt.partial"));
    EXPECT_FALSE(std::filesystem::exists(dir / "d.dlt.proof"));
}

// A container made after the one before it keeps the encoding of every opaque part whose content
// did not change: the delta then leaves those parts as they are stored (no salt row), and only the
// parts that changed are encoded again.
TEST_F(DeltaWriter, OpaquePartsKeptFromThePreviousContainerNeedNoRow)
{
    const auto oldPath = dir.U16("old.vc"), newPath = dir.U16("new.vc"), deltaPath = dir.U16("d.dlt");
    WriteContainer(oldPath, CVersion(1, 0), Pki().rootSigner,
                   {Opaque(u"same.obf", Text('s', 20)), Opaque(u"changed.obf", Text('c', 20)),
                    Opaque(u"renamed.obf", Text('r', 20)), Plain(u"plain.txt", Text('p', 20))});
    // The spec is filled in here, not through WriteContainer, to set previous: that is what lets
    // the writer take over the encoding of unchanged opaque parts.
    Producer::VersionedContainerSpec next;
    next.version = CVersion(2, 0);
    next.created = Created();
    next.signer = Pki().rootSigner;
    next.previous = oldPath;
    next.parts = {Opaque(u"same.obf", Text('s', 20)), Opaque(u"changed.obf", Text('c', 21)),
                  Opaque(u"moved.obf", Text('r', 20)), Plain(u"plain.txt", Text('p', 20))};
    Producer::WriteVersionedContainer(newPath, next);

    const auto before = StoredParts(oldPath);
    const auto after = StoredParts(newPath);
    EXPECT_EQ(after.at(u"same.obf"), before.at(u"same.obf"));
    EXPECT_NE(after.at(u"changed.obf"), before.at(u"changed.obf"));
    // Kept by name only: a part under a new name is encoded anew.
    EXPECT_NE(after.at(u"moved.obf"), before.at(u"renamed.obf"));
    // Equal stored bytes alone would not show that the kept encoding still belongs to this
    // content, so the part is also decoded from the new container.
    EXPECT_EQ(Opc::CVersionedContainer(newPath, Opc::CanBuildCertificateChain, true).GetPartBytes(u"same.obf", true),
              Bytes(Text('s', 20)));

    Producer::WriteDeltaContainer(deltaPath, {oldPath, newPath, Pki().rootSigner, Created(), 3});
    auto rows = Rows(deltaPath);
    // The lookup in the message runs only when the check fails, so its operator[] adds no empty
    // row to the map otherwise.
    EXPECT_FALSE(rows.count("same.obf")) << rows["same.obf"];
    EXPECT_EQ(rows["changed.obf"], "patch salt");
}

TEST_F(DeltaWriter, ChangesThatTheLibraryCouldNotRemakeAreRefused)
{
    struct Case {
        const char* name;
        CVersion oldVersion, newVersion;
        std::vector<Producer::ContainerPart> oldParts, newParts;
        std::string expected;
    };
    // The writer refuses when the old version compares equal to or above the new one: 1.0 against
    // 1.0, and 2.0 against 1.0. The content differs in both cases, so there is a change to deliver
    // and the version alone stands in its way.
    const Case cases[] = {
        {"same version", CVersion(1, 0), CVersion(1, 0), {Plain(u"a.txt", "a")}, {Plain(u"a.txt", "b")},
         "QVCore::CInvalidOperationException: The version of '"},
        {"falling version", CVersion(2, 0), CVersion(1, 0), {Plain(u"a.txt", "a")}, {Plain(u"a.txt", "b")},
         "QVCore::CInvalidOperationException: The version of '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto oldPath = dir.U16("old.vc"), newPath = dir.U16("new.vc"), deltaPath = dir.U16("d.dlt");
        WriteContainer(oldPath, c.oldVersion, Pki().rootSigner, c.oldParts);
        WriteContainer(newPath, c.newVersion, Pki().rootSigner, c.newParts);
        try {
            Producer::WriteDeltaContainer(deltaPath, {oldPath, newPath, Pki().rootSigner, Created(), 3});
            // Without this a call that returns normally would skip the handler and the case would
            // pass.
            ADD_FAILURE() << "no failure";
        } catch (const QVCore::CException& e) {
            // Only the beginning is compared, since the message goes on with the paths of the
            // containers, which lie in the test's own directory.
            EXPECT_EQ(Describe(e).substr(0, c.expected.size()), c.expected) << Describe(e);
        }
        for (const char* file : {"d.dlt", "d.dlt.partial", "d.dlt.proof"})
            EXPECT_FALSE(std::filesystem::exists(dir / file)) << file;
    }
}

// The layouts that publishers ship, each of which once failed or shipped parts whole. The writer
// proves each delta with the library's patcher before it writes it, so a written delta remakes
// every part byte for byte.
TEST_F(DeltaWriter, LayoutsThatPublishersShipGiveSmallDeltas)
{
    // The split case joins these into one old part of 500 lines. The new file with the 300 lines
    // of a is expected to take the rename, and the one with the 200 lines of b to be patched from
    // what the other holds.
    const std::string a = Words(21, 300), b = Words(22, 200);
    struct Case {
        const char* name;
        std::vector<Producer::ContainerPart> oldParts, newParts;
        std::map<std::string, std::string> expected;
    };
    // Expected names are spelled as the rows spell them. A leading '/' makes the library see the
    // part's Override, which json/a.json needs because its extension also has a plain part. The
    // new flake.lock has an add without a salt row, unlike k.obf in the first test, whose
    // extension the old container already types as opaque. The part that turns plain arrives whole
    // under a staging name: the manifest deletes x.dat, adds qvdelta-staging-1 and renames that to
    // x.dat.
    const Case cases[] = {
        {"a new opaque extension (the old types have none)",
         {Plain(u"a.txt", Words(1, 300))},
         {Plain(u"a.txt", Words(1, 300)), Opaque(u"flake.lock", Words(2, 100))},
         {{"flake.lock", "add"}}},
        {"mixed opaque and plain parts in one extension",
         {Opaque(u"json/a.json", Words(3, 200)), Opaque(u"json/b.json", Words(4, 200)), Plain(u"z.json", Words(5, 200))},
         {Opaque(u"json/a.json", Words(3, 200) + "one more;\n"), Opaque(u"json/b.json", Words(4, 200)),
          Plain(u"z.json", Words(5, 200) + "one more;\n")},
         {{"/json/a.json", "patch salt"}, {"/json/b.json", "salt"}, {"z.json", "patch"}}},
        {"a renamed file with edits",
         {Plain(u"src/old-name.js", Words(6, 400))},
         {Plain(u"src/new-name.js", Words(6, 400) + "one more;\n")},
         {{"src/new-name.js", "rename from src/old-name.js patch"}}},
        {"a file split in two",
         {Plain(u"lib/all.js", a + b)},
         {Plain(u"lib/first.js", a + "one more;\n"), Plain(u"lib/second.js", "one more;\n" + b)},
         {{"lib/first.js", "rename from lib/all.js patch"}, {"lib/second.js", "patch"}}},
        {"files moved to another folder, one of them edited",
         {Plain(u"old/place/file.txt", Words(8, 300)), Plain(u"old/place/other.txt", Words(9, 300))},
         {Plain(u"new/place/file.txt", Words(8, 300)), Plain(u"new/place/other.txt", Words(9, 300) + "one more;\n")},
         {{"new/place/file.txt", "rename from old/place/file.txt"},
          {"new/place/other.txt", "rename from old/place/other.txt patch"}}},
        {"an opaque .bin part",
         {Opaque(u"data/blob.bin", Words(10, 200))},
         {Opaque(u"data/blob.bin", Words(10, 200) + "one more;\n")},
         {{"/data/blob.bin", "patch salt"}}},
        {"a part that turns plain",
         {Opaque(u"x.dat", Words(11, 100))},
         {Plain(u"x.dat", Words(11, 100))},
         {{"x.dat", "delete rename from qvdelta-staging-1"}, {"qvdelta-staging-1", "add"}}},
        {"a part that turns opaque",
         {Plain(u"y.dat", Words(12, 100))},
         {Opaque(u"y.dat", Words(12, 100))},
         {{"y.dat", "delete add"}}},
        {"a plain part of the encoded extension",
         {Plain(u"notes.obf", Words(13, 200))},
         {Plain(u"notes.obf", Words(13, 200) + "one more;\n")},
         {{"/notes.obf", "patch"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto oldPath = dir.U16("old.vc"), newPath = dir.U16("new.vc"), deltaPath = dir.U16("d.dlt");
        WriteContainer(oldPath, CVersion(1, 0), Pki().rootSigner, c.oldParts);
        WriteContainer(newPath, CVersion(2, 0), Pki().rootSigner, c.newParts);
        const auto summary = Producer::WriteDeltaContainer(deltaPath, {oldPath, newPath, Pki().rootSigner, Created(), 3});
        auto rows = Rows(deltaPath);
        for (auto it = rows.begin(); it != rows.end();) {
            const std::string& name = it->first;
            // Unlike in the first test, parts here lie in folders, so a '/' does not mark the
            // container's own parts and they are told by path. The search anywhere in the name
            // finds package/services/ with or without a leading '/'.
            const bool fixed = name.find("package/services/") != std::string::npos || name.rfind("docProps/", 0) == 0 ||
                               name[0] == '[';
            it = fixed ? rows.erase(it) : std::next(it);
        }
        // The whole map is compared, so a row for an unchanged part fails as well: a.txt in the
        // first case must have none.
        EXPECT_EQ(rows, c.expected);
        // Where the content went, the patch reads it there.
        if (std::string(c.name) == "a file split in two") {
            // A missing entry gives an empty list, and the check below then fails. The reference
            // has to be lib/first.js, because the rename has taken the name lib/all.js away by the
            // time the patches are applied.
            const auto refs = References(deltaPath)["lib/second.js"];
            EXPECT_NE(std::find(refs.begin(), refs.end(), "lib/first.js"), refs.end());
        }
        // New parts come from what the old container held, not whole: the delta is little more
        // than one that changes nothing but the version.
        const std::string name = c.name;
        // Leaves out the two parts that turn plain or opaque and the part with a new opaque
        // extension. Their content arrives whole, so the size limit cannot hold for them.
        if (name.find("turns") == std::string::npos && name.find("new opaque") == std::string::npos) {
            uint64_t content = 0;
            for (const auto& part : c.newParts)
                content += part.bytes.size();
            const auto samePath = dir.U16("same.vc");
            // The old parts again, at a version that rises because an equal one would be refused.
            // The delta to this container measures the fixed cost: new signature parts, properties
            // and salts.
            WriteContainer(samePath, CVersion(2, 0), Pki().rootSigner, c.oldParts);
            const auto same =
                Producer::WriteDeltaContainer(dir.U16("same.dlt"), {oldPath, samePath, Pki().rootSigner, Created(), 3});
            // The allowance is a twentieth of the new content: parts of 40000 bytes in all may
            // cost at most about 2000 bytes more than a delta without any edit.
            EXPECT_LT(static_cast<uint64_t>(summary.size), static_cast<uint64_t>(same.size) + content / 20)
                << summary.size << " against " << same.size << " for no change";
        }
    }
}

TEST_F(DeltaWriter, TheSignaturePartsKeepTheirTypeBesideOpaqueBinParts)
{
    const auto oldPath = dir.U16("old.vc"), newPath = dir.U16("new.vc"), deltaPath = dir.U16("d.dlt");
    // Different seeds give unrelated text, so blob.bin changes as well and the delta has rows for
    // an opaque and a plain part of the same extension.
    WriteContainer(oldPath, CVersion(1, 0), Pki().rootSigner, {Opaque(u"blob.bin", Words(14, 50))});
    WriteContainer(newPath, CVersion(2, 0), Pki().rootSigner, {Opaque(u"blob.bin", Words(15, 50))});
    const Opc::CVersionedContainer container(newPath, Opc::CanBuildCertificateChain, true);
    const std::u16string signature = u"package/services/digital-signature/bin-signature/QVExtendedSignature.bin";
    // The lookup goes by the exact text. With the leading '/' the signature part has its own type,
    // and without it the type of blob.bin must not show through. If .bin had the opaque type as
    // its Default, the library would take the signature for encoded data.
    EXPECT_EQ(container.GetContentType(u"/" + signature), u"application/octet-stream");
    EXPECT_EQ(container.GetContentType(signature), u"");
    EXPECT_EQ(container.GetContentType(u"/blob.bin"), u"application/qv.opaque+bin");
    for (const char16_t* part : {u"/package/services/digital-signature/origin.psdor",
                                 u"/package/services/digital-signature/_rels/origin.psdor.rels",
                                 u"/package/services/digital-signature/xml-signature/signature.psdsxs",
                                 u"/package/services/digital-signature/bin-signature/QVSignatureManifest.xml"})
        EXPECT_NE(container.GetContentType(part), u"application/qv.opaque+bin") << U8(part);
    Producer::WriteDeltaContainer(deltaPath, {oldPath, newPath, Pki().rootSigner, Created(), 3});
    // Made as a plain part: no salt, whatever the row.
    const auto row = Rows(deltaPath)[U8(signature)];
    EXPECT_EQ(row.find("salt"), std::string::npos) << row;
    // Needed beside the check for "salt": looking up a missing row gives an empty string, in which
    // no "salt" is found either. It also fails when the row is spelled with a leading '/'.
    EXPECT_NE(row, "");
}

// A plain part whose extension an earlier opaque part gave the opaque Default was typed opaque,
// so the library decoded it on every read and failed.
TEST_F(DeltaWriter, PlainPartsOfAnExtensionWithOpaquePartsStayPlain)
{
    const auto path = dir.U16("mixed.vc");
    WriteContainer(path, CVersion(1, 0), Pki().rootSigner,
                   {Opaque(u"a/first.py", "print(1)\n"), Plain(u"b/second.py", "print(2)\n")});
    Opc::CVersionedContainer container(path, Opc::CanBuildCertificateChain, true);
    // Asked without the leading '/', which misses Overrides, so this holds only when the Default
    // of .py is not the opaque type. The opaque part is asked with the '/', since its type has to
    // come from an Override of its own.
    EXPECT_EQ(container.GetContentType(u"b/second.py"), u"application/octet-stream");
    EXPECT_EQ(container.GetPartBytes(u"b/second.py", true), Bytes("print(2)\n"));
    EXPECT_EQ(container.GetContentType(u"/a/first.py"), u"application/qv.opaque+bin");
    EXPECT_EQ(container.GetPartBytes(u"a/first.py", true), Bytes("print(1)\n"));
}

// The same change made in several variants of a file (bundles and their source maps, each a
// small share of its part): each variant after the first reads the change from the new content
// of one made before it, so it costs about once.
TEST_F(DeltaWriter, TheSameChangeInSeveralVariantsIsReadFromAVariantMadeBefore)
{
    // With three variants the first has nothing made before it to read from, so a shared block
    // gives 3 - 1 = 2 readers. Blocks of their own give none, which shows that variants are not
    // referenced just for being there.
    const struct {
        const char* name;
        bool sameBlock;
        size_t readers;
    } cases[] = {{"the same block added to each", true, 2}, {"a block of its own added to each", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::u16string> names;
        std::vector<Producer::ContainerPart> oldParts, newParts;
        for (unsigned v = 0; v < 3; ++v) {
            names.push_back(u"variant" + QVTest::U16(std::to_string(v)) + u".js");
            // The bodies use seeds 30 to 32 and share no long text, so the inserted block is the
            // one thing that variants can have in common. At 25 lines against 6000 it is a tiny
            // share of its part, which makes it easy for a planner to pass over.
            const std::string body = Words(30 + v, 6000);
            const std::string block = Words(c.sameBlock ? 40 : 50 + v, 25);
            oldParts.push_back(Plain(names.back().c_str(), body));
            newParts.push_back(
                Plain(names.back().c_str(), body.substr(0, body.size() / 2) + block + body.substr(body.size() / 2)));
        }
        const auto oldPath = dir.U16("old.vc"), newPath = dir.U16("new.vc");
        WriteContainer(oldPath, CVersion(1, 0), Pki().rootSigner, oldParts);
        WriteContainer(newPath, CVersion(2, 0), Pki().rootSigner, newParts);
        // The planner is called directly because its patches show which contents they read. The
        // sources have to outlive the plan: a PlannedPatch holds pointers to contents, not copies.
        Producer::detail::DeltaSource oldSource(oldPath, 1), newSource(newPath, 1);
        Producer::detail::PlanOptions options;
        options.threads = 1;
        options.groupPart = 0; // each part its own patch, so that only its references can share
        const auto plan = Producer::detail::PlanDelta(oldSource, newSource, options);
        // Counts pairs of a patch and another variant whose complete new content is among the
        // patch's reference pieces, compared by value. A patch that read both other variants would
        // count twice, so the expected 2 also limits how much is referenced.
        size_t readers = 0;
        for (const auto& patch : plan.patches)
            for (const auto& other : names)
                if (other != patch.target &&
                    std::any_of(patch.reference.begin(), patch.reference.end(),
                                [&](const std::vector<uint8_t>* piece) { return *piece == newSource.Content(other); }))
                    ++readers;
        EXPECT_EQ(readers, c.readers);
    }
}

TEST_F(DeltaWriter, TheDeltaIsTheSameWhateverTheNumberOfThreads)
{
    std::vector<Producer::ContainerPart> oldParts, newParts;
    // Every third part, from part0 to part9, is opaque and the other eight are plain. Each gets
    // three lines more at its end, so both kinds of patch are made in both runs.
    for (unsigned i = 0; i < 12; ++i) {
        const std::u16string name = u"part" + QVTest::U16(std::to_string(i)) + (i % 3 ? u".txt" : u".obf");
        oldParts.push_back(i % 3 ? Plain(name.c_str(), Words(100 + i, 200)) : Opaque(name.c_str(), Words(100 + i, 200)));
        newParts.push_back(i % 3 ? Plain(name.c_str(), Words(100 + i, 200) + Words(i, 3))
                                 : Opaque(name.c_str(), Words(100 + i, 200) + Words(i, 3)));
    }
    const auto oldPath = dir.U16("old.vc"), newPath = dir.U16("new.vc");
    WriteContainer(oldPath, CVersion(1, 0), Pki().rootSigner, oldParts);
    WriteContainer(newPath, CVersion(2, 0), Pki().rootSigner, newParts);
    std::vector<std::vector<uint8_t>> deltas;
    // The files can be equal because nothing in them depends on timing: the creation time is
    // fixed, MakePatches puts each patch at its place in the plan whatever finishes first, and the
    // salts of the delta's own opaque parts are made from their content.
    for (const size_t threads : {1, 4}) {
        Producer::DeltaSpec recipe{oldPath, newPath, Pki().rootSigner, Created(), 3};
        recipe.threads = threads;
        uint64_t last = 0, total = 0;
        // With four threads this is called from different workers, but under the writer's lock, so
        // the variables need none of their own. The first call reports 0 before any patch is made,
        // and later ones add the size of the content just patched.
        recipe.progress = [&](uint64_t done, uint64_t all) {
            EXPECT_GE(done, last);
            last = done;
            total = all;
        };
        const auto path = dir.U16("d" + std::to_string(threads) + ".dlt");
        Producer::WriteDeltaContainer(path, recipe);
        // Without this, a callback that was never called would pass the next check as 0 == 0.
        EXPECT_GT(total, 0u);
        EXPECT_EQ(last, total);
        deltas.push_back(QVTest::ReadFile(dir / ("d" + std::to_string(threads) + ".dlt")));
    }
    // Compared as a plain condition, because EXPECT_EQ would print the bytes of both files on
    // failure.
    EXPECT_TRUE(deltas[0] == deltas[1]);
}

} // namespace
