#include <qvmanifestsync/BufferPatcher.h>
#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/FileSynchronizer.h>
#include <qvmanifestsync/PatchDeltaManifestParser.h>

#include "filesync/FileSyncTestFixture.h"
#include "filesync/SyncTestFixture.h"

#include "core/base/String.h"
#include "core/io/File.h"
#include "filesync/VersionedContainerPatcher.h"
#include "opc/VersionedContainer.h"
#include "producer/DeltaWriter.h"

#include "QVPatchApply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>

using fileSynchronization::CDownloadManifest;
using fileSynchronization::CFileSynchronizer;
using fileSynchronization::CPatchDeltaModel;
using QVCore::CVersion;
using QVTest::U16;
using QVTest::U8;
using namespace FileSyncTest;
namespace fs = std::filesystem;

namespace {

const CVersion kV1(1, 0), kV2(2, 0), kV3(3, 0);

// Stored bytes of every part, by name, and the version: what two equal containers share.
struct Snapshot {
    CVersion version;
    std::map<std::u16string, std::vector<uint8_t>> parts;
    bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const std::u16string& path)
{
    const Opc::CVersionedContainer container(path, Opc::CanBuildCertificateChain, true);
    return Snapshot{container.GetContainerVersion(), StoredParts(path)};
}

// Three versions of a container of a few hundred real files and the deltas between them, made
// once per test program.
struct Line {
    QVTest::TempDir dir;
    std::u16string v1, v2, v3, v1Other;
    std::u16string d12, d23;
    Producer::DeltaSummary s12, s23;

    Line()
    {
        // The trust anchors must be set while the writer proves the deltas.
        QVTest::WriteFile(dir / "anchors.pem", Pki().AnchorsPem());
        const QVTest::ScopedEnv anchors("QV_TRUSTED_ROOTS", (dir / "anchors.pem").c_str());
        const auto files = SyncTest::MachineFiles(330, 96 * 1024);
        const std::vector<fs::path> base(files.begin(), files.begin() + 300);
        auto p1 = SyncTest::PartsFromFiles(base);
        SyncTest::Evolution e2;
        e2.seed = 1;
        e2.additions = SyncTest::PartsFromFiles({files.begin() + 300, files.begin() + 315}, 1000);
        auto p2 = SyncTest::Evolve(p1, e2);
        SyncTest::Evolution e3;
        e3.seed = 2;
        e3.additions = SyncTest::PartsFromFiles({files.begin() + 315, files.end()}, 2000);
        auto p3 = SyncTest::Evolve(p2, e3);
        // Same version as v1, other bytes in one part that both deltas patch.
        auto pOther = p1;
        for (size_t i = 0; i < pOther[11].bytes.size(); i += 97)
            pOther[11].bytes[i] ^= 0x5A;

        v1 = dir.U16("v1.vc");
        v2 = dir.U16("v2.vc");
        v3 = dir.U16("v3.vc");
        v1Other = dir.U16("v1other.vc");
        WriteContainer(v1, kV1, Pki().rootSigner, p1);
        WriteContainer(v2, kV2, Pki().rootSigner, p2);
        WriteContainer(v3, kV3, Pki().rootSigner, p3);
        WriteContainer(v1Other, kV1, Pki().rootSigner, pOther);

        d12 = dir.U16("c_1.0_2.0.dlt");
        d23 = dir.U16("c_2.0_3.0.dlt");
        // The first delta in the first change-manifest format, the second in the second, so that
        // chains mix them.
        Producer::DeltaSpec first{v1, v2, Pki().rootSigner, Created(), 3};
        first.changeManifestFormat = 1;
        s12 = Producer::WriteDeltaContainer(d12, first);
        s23 = Producer::WriteDeltaContainer(d23, {v2, v3, Pki().rootSigner, Created(), 3});
    }
};

class SyncByPatching : public Fixture {
public:
    using Fixture::dir;

    static const Line& Versions()
    {
        // Made once, and removed with the program's other statics.
        static const Line line;
        return line;
    }

    void SetUp() override
    {
        Versions();
        Fixture::SetUp();
    }

    // A local file at local's version, a manifest at manifestVersion with the deltas 1.0-2.0
    // and 2.0-3.0, and the delta files beside the local file.
    std::u16string Prepare(const std::u16string& local, const std::string& manifestVersion)
    {
        const auto target = dir.U16("core.vc");
        QVCore::IO::CFile::Copy(local, target, true);
        QVCore::IO::CFile::Copy(Versions().d12, dir.U16("c_1.0_2.0.dlt"), true);
        QVCore::IO::CFile::Copy(Versions().d23, dir.U16("c_2.0_3.0.dlt"), true);
        synchronizer.emplace(CDownloadManifest(Manifest(
            CoreFile("core", "VersionedContainer", manifestVersion, Delta("1.0", "2.0") + Delta("2.0", "3.0")))));
        return target;
    }

    // Every delta of the manifest, announced with the file beside the target.
    std::vector<CPatchDeltaModel> AllDeltas()
    {
        auto models = synchronizer->GetManifest().GetCoreFileDescriptor(u"core").GetDeltas();
        for (auto& model : models)
            model.FinalizePatchDataDownload(
                dir.U16(U8(model.FromVersion.ToString(-1)).insert(0, "c_") + "_" + U8(model.ToVersion.ToString(-1)) +
                        ".dlt"));
        return models;
    }

    // Working files and what libzip or a copy leaves while it writes, beside the target: hidden
    // files other than the target's lock file, and the names working files once had.
    std::vector<std::string> Leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            if ((name.front() == '.' && name != ".core.vc.lock") || name.rfind("core_", 0) == 0)
                names.push_back(name);
        }
        return names;
    }

    std::optional<CFileSynchronizer> synchronizer;
};

TEST_F(SyncByPatching, ChainsAndSingleDeltasMakeTheNewContainer)
{
    struct Case {
        const char* name;
        std::u16string local;
        std::string manifestVersion;
        std::u16string expected;
        size_t chainLength;
    };
    const Case cases[] = {
        {"chain of two", Versions().v1, "3.0", Versions().v3, 2},
        {"first delta", Versions().v1, "2.0", Versions().v2, 1},
        {"second delta", Versions().v2, "3.0", Versions().v3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = Prepare(c.local, c.manifestVersion);
        auto chain = synchronizer->GetPatchDeltaModels(u"core", target);
        ASSERT_EQ(chain.size(), c.chainLength);
        for (auto& model : chain)
            model.FinalizePatchDataDownload(
                dir.U16(U8(QVCore::IO::CPath::GetFileName(model.DownloadUri.GetPath()))));
        synchronizer->SyncFileByPatching(target, chain);

        EXPECT_TRUE(Take(target) == Take(c.expected));
        EXPECT_TRUE(synchronizer->IsLocalFileCurrent(target, u"core"));
        EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
    }
}

TEST_F(SyncByPatching, DeltasHoldEveryKindOfChangeAndAreSmallerThanTheContainer)
{
    for (const auto* s : {&Versions().s12, &Versions().s23}) {
        EXPECT_GT(s->deletes, 0u);
        // The second format makes new parts by patches from the parts that hold their content.
        EXPECT_GT(s->format == 1 ? s->adds : s->withReferences, 0u);
        EXPECT_GT(s->renames, 0u);
        EXPECT_GT(s->patches, 0u);
        EXPECT_GT(s->saltOnly, 0u);
        EXPECT_LT(s->size, QVCore::IO::CFile::GetSize(Versions().v3) / 2);
    }
}

// The second delta of a chain renames, deletes and patches again parts that the first delta
// patched or added, opaque ones among them: each row must act on what the first delta made.
TEST_F(SyncByPatching, ASecondDeltaActsOnWhatTheFirstMade)
{
    const auto files = SyncTest::MachineFiles(12, 64 * 1024);
    ASSERT_GE(files.size(), 8u);
    const auto p1 = SyncTest::PartsFromFiles(files); // parts 0 and 5 are opaque
    std::mt19937 random(3);
    auto p2 = p1;
    for (const size_t i : {0, 1, 2, 3, 4, 5})
        SyncTest::Edit(p2[i].bytes, random, 0.3);
    Producer::ContainerPart added = p1[6];
    added.name = u"opaque/added.obf";
    added.opaque = true;
    SyncTest::Edit(added.bytes, random, 0.5);
    p2.push_back(added);
    auto p3 = p2;
    p3[1].name = u"moved/plain-1";    // patched, then renamed
    p3[0].name = u"opaque/moved.obf"; // opaque, patched, then renamed
    SyncTest::Edit(p3[3].bytes, random, 0.3);   // plain, patched twice
    SyncTest::Edit(p3[5].bytes, random, 0.3);   // opaque, patched twice
    SyncTest::Edit(p3.back().bytes, random, 0.3); // added, then patched
    p3.erase(p3.begin() + 2);                    // patched, then deleted

    const auto w1 = dir.U16("w1.vc"), w2 = dir.U16("w2.vc"), w3 = dir.U16("w3.vc");
    WriteContainer(w1, kV1, Pki().rootSigner, p1);
    WriteContainer(w2, kV2, Pki().rootSigner, p2);
    WriteContainer(w3, kV3, Pki().rootSigner, p3);
    const auto target = Prepare(w1, "3.0");
    Producer::WriteDeltaContainer(dir.U16("c_1.0_2.0.dlt"), {w1, w2, Pki().rootSigner, Created(), 3});
    const auto second = Producer::WriteDeltaContainer(dir.U16("c_2.0_3.0.dlt"), {w2, w3, Pki().rootSigner, Created(), 3});
    EXPECT_GT(second.renames, 0u);
    EXPECT_GT(second.deletes, 0u);
    EXPECT_GT(second.patches, 0u);

    const auto models = AllDeltas();
    const auto copy = dir.U16("copy.vc");
    QVCore::IO::CFile::Copy(target, copy, true);
    synchronizer->SyncFileByPatching(target, models);
    EXPECT_TRUE(Take(target) == Take(w3));
    EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();

    // The same with every patched part written as soon as its batch is done.
    {
        fileSynchronization::CVersionedContainerPatcher patcher(copy, {.heldBytes = 1});
        for (const auto& model : models)
            patcher.ApplyPatchDeltaModel(model);
        patcher.Close();
    }
    EXPECT_TRUE(Take(copy) == Take(w3));
}

// A delta container made by hand around a change manifest (hostile or faulty deltas).
std::u16string HandDelta(const QVTest::TempDir& dir, const std::string& file, const std::string& rows,
                         std::vector<Producer::ContainerPart> parts = {}, const std::string& to = "2.0")
{
    // Rows with reference parts need the second format of the change manifest.
    const bool extended = rows.find("referencePartNames") != std::string::npos;
    const std::string root = extended ? "extendedContainerChangeManifest" : "containerChangeManifest";
    const std::string document = "<" + root + (extended ? " formatVersion=\"2\"" : "") +
                                 " fromVersion=\"1.0\" toVersion=\"" + to + "\">" + rows + "</" + root + ">";
    parts.insert(parts.begin(), {u"patchDeltaManifest.obf", QVTest::Bytes(document), u"", true, true, {}});
    const auto path = dir.U16(file);
    WriteContainer(path, CVersion(2, 0), Pki().rootSigner, parts);
    return path;
}

std::u16string FirstPatchPart(const std::u16string& delta)
{
    QVCore::IO::Compression::CZipArchive zip(delta, QVCore::IO::Compression::ZipArchiveMode::Read);
    for (const auto& name : zip.GetEntryNames())
        if (name.rfind(u"patches/", 0) == 0)
            return name;
    ADD_FAILURE() << "no patch part";
    return {};
}

std::vector<uint8_t> PatchOf(const std::vector<uint8_t>& from, const std::vector<uint8_t>& to)
{
    void* patch = nullptr;
    uint64_t size = 0;
    static const uint8_t none = 0;
    EXPECT_EQ(QVPatchCreate(from.empty() ? &none : from.data(), from.size(), to.empty() ? &none : to.data(), to.size(),
                            nullptr, &patch, &size),
              0);
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(patch), static_cast<uint8_t*>(patch) + size);
    QVPatchFree(patch);
    return bytes;
}

// A chain of three versions applied as the host applies it, with one patcher over the whole chain:
// each step must act as its own delta did when the writer proved it on its own old container.
// Tests of hand-made and small deltas, without the shared line of versions.
class PatchRows : public Fixture {};

TEST_F(PatchRows, EachStepOfAChainActsAsItsOwnDelta)
{
    const auto text = [](const std::string& word, int version) {
        std::string t;
        for (int i = 0; i < 300; ++i)
            t += word + " line " + std::to_string(i) + (i % 50 == 7 ? " of version " + std::to_string(version) : "") + "\n";
        return QVTest::Bytes(t);
    };
    const auto plain = [](const char16_t* name, std::vector<uint8_t> bytes) {
        return Producer::ContainerPart{name, std::move(bytes), u"", true, false, {}};
    };
    const auto opaque = [](const char16_t* name, std::vector<uint8_t> bytes) {
        return Producer::ContainerPart{name, std::move(bytes), u"", true, true, {}};
    };
    struct Case {
        const char* name;
        std::vector<Producer::ContainerPart> parts[3];
    };
    const Case cases[] = {
        // The second step types its parts by the content types that the first step wrote.
        {"an opaque part that the first step adds beside plain parts of its extension, patched by the second",
         {{opaque(u"json/a.json", text("a", 1)), plain(u"z.json", text("z", 1))},
          {opaque(u"json/a.json", text("a", 1)), plain(u"z.json", text("z", 1)), opaque(u"json/new.json", text("n", 2))},
          {opaque(u"json/a.json", text("a", 1)), plain(u"z.json", text("z", 1)), opaque(u"json/new.json", text("n", 3))}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string containers[3];
        for (int v = 0; v < 3; ++v) {
            containers[v] = dir.U16("chain" + std::to_string(v + 1) + ".vc");
            WriteContainer(containers[v], CVersion(v + 1, 0), Pki().rootSigner, c.parts[v]);
        }
        const auto target = dir.U16("core.vc");
        QVCore::IO::CFile::Copy(containers[0], target, true);
        Producer::WriteDeltaContainer(dir.U16("c_1.0_2.0.dlt"), {containers[0], containers[1], Pki().rootSigner, Created(), 3});
        Producer::WriteDeltaContainer(dir.U16("c_2.0_3.0.dlt"), {containers[1], containers[2], Pki().rootSigner, Created(), 3});
        const CFileSynchronizer synchronizer{CDownloadManifest(
            Manifest(CoreFile("core", "VersionedContainer", "3.0", Delta("1.0", "2.0") + Delta("2.0", "3.0"))))};
        auto models = synchronizer.GetManifest().GetCoreFileDescriptor(u"core").GetDeltas();
        models[0].FinalizePatchDataDownload(dir.U16("c_1.0_2.0.dlt"));
        models[1].FinalizePatchDataDownload(dir.U16("c_2.0_3.0.dlt"));
        synchronizer.SyncFileByPatching(target, models);
        EXPECT_TRUE(Take(target) == Take(containers[2]));
    }
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A plain part that a step patched into encoded data reads, for the next step, as the written part
// would: decoded, as the writer of that next step read it.
TEST_F(PatchRows, APlainPartMadeIntoEncodedDataReadsDecodedForTheNextStep)
{
    const auto text = QVTest::Bytes("plain text of a data file\n");
    const auto content2 = QVTest::Bytes("encoded content of version 2\n"), content3 = QVTest::Bytes("version 3\n");
    const auto encoded2 = Opc::EncodeOpaque(content2, kV2, {1, 2, 3, 4, 5, 6, 7, 8});
    const auto local = dir.U16("h1.vc");
    WriteContainer(local, kV1, Pki().rootSigner, {{u"x.dat", text, u"", true, false, {}}});
    const auto model = [&](const char* file, const CVersion& from, const CVersion& to, const std::vector<uint8_t>& patch) {
        CPatchDeltaModel m(u"core");
        m.FromVersion = from;
        m.ToVersion = to;
        m.FinalizePatchDataDownload(HandDelta(dir, file,
                                              "<deltas><delta packagePartName=\"x.dat\" patchContentPartName=\"p.qvp\" "
                                              "compressionOption=\"\"/></deltas>",
                                              {{u"p.qvp", patch, u"", false, false, {}}}));
        return m;
    };
    const auto first = model("h12.dlt", kV1, kV2, PatchOf(text, encoded2));
    const auto second = model("h23.dlt", kV2, kV3, PatchOf(content2, content3));
    {
        fileSynchronization::CVersionedContainerPatcher patcher(local);
        patcher.ApplyPatchDeltaModel(first);
        patcher.ApplyPatchDeltaModel(second);
        patcher.Close();
    }
    QVCore::IO::Compression::CZipArchive zip(local, QVCore::IO::Compression::ZipArchiveMode::Read);
    EXPECT_EQ(zip.GetEntry(u"x.dat")->Open()->ReadToEnd(), content3);
}

// Rows of the second format read their reference parts as they stand when the row comes: the old
// content of a part whose row comes later, what an earlier row made of another, opaque parts
// decoded; and a row may make a part that the container does not hold yet.
TEST_F(PatchRows, ReadTheirReferencePartsAsTheyStand)
{
    const auto text = [](char c, const char* tail) { return QVTest::Bytes(std::string(4000, c) + tail); };
    const auto a = text('a', "first"), b = text('b', "second"), o = text('o', "opaque");
    const auto b2 = Join(text('b', "second, changed"), a), a2 = Join(text('a', "first, changed"), b2);
    const auto n = Join(o, a2), e = QVTest::Bytes("made from nothing");
    const auto local = dir.U16("r1.vc");
    WriteContainer(local, kV1, Pki().rootSigner,
                   {{u"a.txt", a, u"", true, false, {}}, {u"b.txt", b, u"", true, false, {}}, {u"o.obf", o, u"", true, true, {}}});
    const std::string rows =
        "<deltas><delta packagePartName=\"b.txt\" patchContentPartName=\"p1.qvp\" referencePartNames=\"a.txt b.txt\" "
        "compressionOption=\"\"/>"
        "<delta packagePartName=\"a.txt\" patchContentPartName=\"p2.qvp\" referencePartNames=\"b.txt\" compressionOption=\"\"/>"
        "<delta packagePartName=\"n.txt\" patchContentPartName=\"p3.qvp\" referencePartNames=\"o.obf a.txt\" "
        "compressionOption=\"NotCompressed\"/>"
        "<delta packagePartName=\"e.txt\" patchContentPartName=\"p4.qvp\" referencePartNames=\"\" compressionOption=\"\"/>"
        // A patch group: one patch, its output cut into the parts of its rows.
        "<delta packagePartName=\"g1.txt\" patchContentPartName=\"p5.qvp\" referencePartNames=\"e.txt\" contentSize=\"4\" "
        "compressionOption=\"\"/>"
        "<delta packagePartName=\"g2.txt\" patchContentPartName=\"p5.qvp\" contentSize=\"12\" compressionOption=\"\"/>"
        "</deltas>";
    const auto delta = HandDelta(dir, "r.dlt", rows,
                                 {{u"p1.qvp", PatchOf(Join(a, b), b2), u"", false, false, {}},
                                  {u"p2.qvp", PatchOf(b2, a2), u"", false, false, {}},
                                  {u"p3.qvp", PatchOf(Join(o, a2), n), u"", false, false, {}},
                                  {u"p4.qvp", PatchOf({}, e), u"", false, false, {}},
                                  {u"p5.qvp", PatchOf(e, QVTest::Bytes("madefrom nothing")), u"", false, false, {}}});
    CPatchDeltaModel model(u"core");
    model.FromVersion = kV1;
    model.ToVersion = kV2;
    model.FinalizePatchDataDownload(delta);
    // Written at once, and written after every batch of rows.
    for (const uint64_t held : {uint64_t(512) << 20, uint64_t(1)}) {
        SCOPED_TRACE(held);
        const auto copy = dir.U16("r-copy.vc");
        QVCore::IO::CFile::Copy(local, copy, true);
        {
            fileSynchronization::CVersionedContainerPatcher patcher(copy, {.heldBytes = held});
            patcher.ApplyPatchDeltaModel(model);
            patcher.Close();
        }
        // The signature does not cover what a hand-made delta makes: the entries are read as they are.
        QVCore::IO::Compression::CZipArchive zip(copy, QVCore::IO::Compression::ZipArchiveMode::Read);
        const auto entry = [&](const char16_t* name) { return zip.GetEntry(name)->Open()->ReadToEnd(); };
        EXPECT_EQ(entry(u"b.txt"), b2);
        EXPECT_EQ(entry(u"a.txt"), a2);
        EXPECT_EQ(entry(u"n.txt"), n);
        EXPECT_EQ(entry(u"e.txt"), e);
        EXPECT_EQ(entry(u"g1.txt"), QVTest::Bytes("made"));
        EXPECT_EQ(entry(u"g2.txt"), QVTest::Bytes("from nothing"));
        EXPECT_FALSE(zip.GetEntry(u"n.txt")->IsCompressed());
        EXPECT_EQ(Opc::DecodeOpaque(entry(u"o.obf")), o);
    }
}

// A patched opaque part is encoded again, and its encoded form is ciphertext: its entry holds it
// in deflate's stored blocks instead of deflating it a second time for nothing.
TEST_F(PatchRows, PatchedOpaquePartsAreNotDeflatedTwice)
{
    std::mt19937 random(8);
    std::vector<uint8_t> noise(256 * 1024);
    for (auto& b : noise)
        b = static_cast<uint8_t>(random());
    const std::vector<Producer::ContainerPart> before = {{u"opaque/noise.obf", noise, u"", true, true, {}},
                                                         {u"files/a.txt", QVTest::Bytes("plain"), u"", true, false, {}}};
    auto after = before;
    SyncTest::Edit(after[0].bytes, random, 0.1);
    const auto w1 = dir.U16("o1.vc"), w2 = dir.U16("o2.vc");
    WriteContainer(w1, kV1, Pki().rootSigner, before);
    WriteContainer(w2, kV2, Pki().rootSigner, after);
    CPatchDeltaModel model(u"core");
    model.FromVersion = kV1;
    model.ToVersion = kV2;
    const auto delta = dir.U16("o.dlt");
    Producer::WriteDeltaContainer(delta, {w1, w2, Pki().rootSigner, Created(), 1});
    model.FinalizePatchDataDownload(delta);
    {
        fileSynchronization::CVersionedContainerPatcher patcher(w1);
        patcher.ApplyPatchDeltaModel(model);
        patcher.Close();
    }
    EXPECT_TRUE(Take(w1) == Take(w2));
    QVCore::IO::Compression::CZipArchive zip(w1, QVCore::IO::Compression::ZipArchiveMode::Read);
    const auto entry = zip.GetEntry(u"opaque/noise.obf");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->IsCompressed());
    // Stored blocks take 5 bytes of every 64 KiB; deflating at level 6 ends a block every 16 KiB.
    EXPECT_LE(entry->GetCompressedLength(), entry->GetLength() + 5 * (entry->GetLength() / 65535 + 2));
}

TEST_F(SyncByPatching, FailuresLeaveTheLocalFileAsItWas)
{
    const auto& v = Versions();
    Opc::CVersionedContainer v1(v.v1, nullptr, true);
    const auto names = v1.GetPartNames();
    std::u16string plain, opaque;
    for (const auto& n : names) {
        if (plain.empty() && n.rfind(u"files/", 0) == 0)
            plain = n;
        if (opaque.empty() && n.rfind(u"opaque/", 0) == 0)
            opaque = n;
    }
    const std::string p = U8(plain), o = U8(opaque);
    const auto plainBytes = v1.GetPartBytes(plain, false);
    auto huge = PatchOf(plainBytes, QVTest::Bytes("small"));
    for (int i = 0; i < 8; ++i) // new size field of the only entry: 2^40
        huge[16 + 8 + i] = i == 5 ? 1 : 0;
    // A local copy with one damaged part: the chain's checks read only its signed version, and
    // the copy that the chain would be applied to refuses it.
    const std::u16string damaged = dir.U16("damaged_v1.vc");
    QVCore::IO::CFile::Copy(v.v1, damaged, true);
    ReplaceEntry(damaged, plain, [](std::vector<uint8_t>& b) { b[b.size() / 2] ^= 1; });

    struct Case {
        const char* name;
        std::function<std::vector<CPatchDeltaModel>(SyncByPatching&)> chain;
        std::string manifestVersion;
        std::string expected;
        std::u16string local = {};
    };
    auto deltas = [](SyncByPatching& t) { return t.AllDeltas(); };
    auto only = [](size_t i) {
        return [i](SyncByPatching& t) { return std::vector<CPatchDeltaModel>{t.AllDeltas()[i]}; };
    };
    // One hand-made delta from 1.0 to 2.0 in place of the real one.
    auto hand = [](std::string rows, std::vector<Producer::ContainerPart> parts = {}, std::string to = "2.0") {
        return [=](SyncByPatching& t) {
            auto model = t.AllDeltas()[0];
            model.FinalizePatchDataDownload(HandDelta(t.dir, "hand.dlt", rows, parts, to));
            return std::vector<CPatchDeltaModel>{model};
        };
    };
    const Case cases[] = {
        {"first step not at the local version", deltas, "3.0",
         "QVCore::CInvalidOperationException: 'First 'FromVersion' '1.0' must match target file current version '2.0'",
         v.v2},
        {"last step below the manifest version", only(0), "3.0",
         "QVCore::CInvalidOperationException: 'Last 'ToVersion' '2.0' must match manifest specified version '3.0'"},
        {"tampered delta",
         [](SyncByPatching& t) {
             auto chain = t.AllDeltas();
             ReplaceEntry(chain[0].PatchDataFilePath, FirstPatchPart(chain[0].PatchDataFilePath),
                          [](std::vector<uint8_t>& b) { b[b.size() / 2] ^= 1; });
             return chain;
         },
         "3.0", "Opc::CContainerException: Computed hash does not match precomputed hash for container part named "
                "'patches/"},
        {"delta for other old bytes", deltas, "3.0", "fileSynchronization::CBufferPatchException: Patching failed",
         v.v1Other},
        {"a damaged part of the local copy", deltas, "3.0",
         "Opc::CContainerException: Computed hash does not match precomputed hash for container part named '" + p + "'",
         damaged},
        {"missing delta file",
         [](SyncByPatching& t) {
             auto chain = t.AllDeltas();
             QVCore::IO::CFile::Delete(chain[1].PatchDataFilePath);
             return chain;
         },
         "3.0", "QVWin32::CWin32Exception:"},
        {"a delete that takes a signed part", hand("<deletes><delete packagePartName=\"" + p + "\"/></deletes>"), "2.0",
         "Opc::CContainerException: Signed part '" + p + "' is missing from"},
        {"a delta that changes nothing claims the next version", hand(""), "2.0",
         "QVCore::CInvalidOperationException: Patched container '" + U8(dir.U16(".core.vc_2.0.zip")) +
             "' has version '1.0' instead of '2.0'"},
        {"an add outside the container",
         hand("<adds><add newPartName=\"files/../../evil\" newContentPartName=\"x.bin\" compressionOption=\"\"/></adds>",
              {{u"x.bin", QVTest::Bytes("x"), u"", true, false, {}}}),
         "2.0", "fileSynchronization::CFileSynchronizerException: Part name 'files/../../evil' does not name a part"},
        {"an add of an existing name",
         hand("<adds><add newPartName=\"" + p + "\" newContentPartName=\"x.bin\" compressionOption=\"\"/></adds>",
              {{u"x.bin", QVTest::Bytes("x"), u"", true, false, {}}}),
         "2.0", "QVCore::CInvalidOperationException: partName = '" + p + "' already exists in container"},
        {"a rename onto an existing name",
         hand("<renames><rename fromPartName=\"" + p + "\" toPartName=\"" + o + "\" compressionOption=\"\"/></renames>"),
         "2.0", "QVCore::CInvalidOperationException: partName = '" + o + "' already exists in container"},
        {"a delete of a missing part", hand("<deletes><delete packagePartName=\"files/none\"/></deletes>"), "2.0",
         "QVCore::CInvalidOperationException: Failed to find partName = 'files/none' in m_partNameToInfoMap"},
        {"a patch that claims a huge result",
         hand("<deltas><delta packagePartName=\"" + p +
                  "\" patchContentPartName=\"h.qvp\" compressionOption=\"Compressed\"/></deltas>",
              {{u"h.qvp", huge, u"", false, false, {}}}),
         "2.0", "fileSynchronization::CBufferPatchException:"},
        {"a patch from a part that is not there",
         hand("<deltas><delta packagePartName=\"" + p + "\" patchContentPartName=\"x.qvp\" referencePartNames=\"" + p +
                  " files/none\" compressionOption=\"\"/></deltas>",
              {{u"x.qvp", PatchOf(plainBytes, QVTest::Bytes("x")), u"", false, false, {}}}),
         "2.0", "QVCore::CArgumentException: Unable to find 'files/none' part in the container"},
        {"reference parts without a patch",
         hand("<deltas><delta packagePartName=\"" + p + "\" referencePartNames=\"" + p + "\" compressionOption=\"\"/></deltas>"),
         "2.0", "fileSynchronization::CFileSynchronizerException: The delta of part '" + p +
                    "' names reference parts but no patch"},
        {"reference parts above the patch engine's limit",
         hand("<deltas><delta packagePartName=\"" + p + "\" patchContentPartName=\"x.qvp\" referencePartNames=\"" +
                  [&] {
                      std::string names;
                      for (size_t i = 0; i <= Opc::kMaxPartSize / plainBytes.size(); ++i)
                          names += p + " ";
                      return names;
                  }() + "\" compressionOption=\"\"/></deltas>",
              {{u"x.qvp", PatchOf(plainBytes, QVTest::Bytes("x")), u"", false, false, {}}}),
         "2.0", "fileSynchronization::CFileSynchronizerException: The reference parts of part '" + p +
                    "' hold more than 128 MiB"},
        {"a patch made for its references in another order",
         hand("<deltas><delta packagePartName=\"" + p + "\" patchContentPartName=\"x.qvp\" referencePartNames=\"" + o +
                  " " + p + "\" compressionOption=\"\"/></deltas>",
              {{u"x.qvp", PatchOf(plainBytes, QVTest::Bytes("x")), u"", false, false, {}}}),
         "2.0", "QVCore::CArgumentOutOfRangeException: Invalid buffer size"},
        {"a patch group whose rows do not add up to its output",
         hand("<deltas><delta packagePartName=\"" + p + "\" patchContentPartName=\"x.qvp\" referencePartNames=\"\" "
              "contentSize=\"1\" compressionOption=\"\"/><delta packagePartName=\"files/new\" patchContentPartName=\"x.qvp\" "
              "contentSize=\"1\" compressionOption=\"\"/></deltas>",
              {{u"x.qvp", PatchOf({}, QVTest::Bytes("xyz")), u"", false, false, {}}}),
         "2.0", "fileSynchronization::CFileSynchronizerException: The patch of part '" + p +
                    "' makes 3 bytes, but its rows give 2"},
        {"a content size outside a patch group",
         hand("<deltas><delta packagePartName=\"" + p + "\" patchContentPartName=\"x.qvp\" contentSize=\"1\" "
              "referencePartNames=\"\" compressionOption=\"\"/><delta packagePartName=\"files/new\" "
              "patchContentPartName=\"y.qvp\" contentSize=\"1\" compressionOption=\"\"/></deltas>",
              {{u"x.qvp", PatchOf({}, QVTest::Bytes("x")), u"", false, false, {}},
               {u"y.qvp", PatchOf({}, QVTest::Bytes("y")), u"", false, false, {}}}),
         "2.0", "fileSynchronization::CFileSynchronizerException: The delta of part 'files/new' gives a content size but"},
        {"a patch group that makes one part twice",
         hand("<deltas><delta packagePartName=\"" + p + "\" patchContentPartName=\"x.qvp\" referencePartNames=\"\" "
              "contentSize=\"1\" compressionOption=\"\"/><delta packagePartName=\"" + p + "\" patchContentPartName=\"x.qvp\" "
              "contentSize=\"1\" compressionOption=\"\"/></deltas>",
              {{u"x.qvp", PatchOf({}, QVTest::Bytes("xy")), u"", false, false, {}}}),
         "2.0", "fileSynchronization::CFileSynchronizerException: Part '" + p + "' is made twice by one patch"},
        {"a new part outside the container",
         hand("<deltas><delta packagePartName=\"files/../../evil\" patchContentPartName=\"x.qvp\" "
              "referencePartNames=\"\" compressionOption=\"\"/></deltas>",
              {{u"x.qvp", PatchOf({}, QVTest::Bytes("x")), u"", false, false, {}}}),
         "2.0", "fileSynchronization::CFileSynchronizerException: Part name 'files/../../evil' does not name a part"},
        // The check of the result reads every part that the chain wrote.
        {"a patch that makes other bytes than the signature gives",
         hand("<deltas><delta packagePartName=\"" + p + "\" patchContentPartName=\"w.qvp\" compressionOption=\"Compressed\"/></deltas>",
              {{u"w.qvp", PatchOf(plainBytes, QVTest::Bytes("other bytes")), u"", false, false, {}}}),
         "2.0",
         "Opc::CContainerException: Computed hash does not match precomputed hash for container part named '" + p + "'"},
        {"an opaque part without patch or salt",
         hand("<deltas><delta packagePartName=\"" + o + "\" compressionOption=\"Compressed\"/></deltas>"), "2.0",
         "fileSynchronization::CFileSynchronizerException: Patch failed because there is no patch content and salt "
         "did not change."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = Prepare(c.local.empty() ? v.v1 : c.local, c.manifestVersion);
        const auto before = QVTest::ReadFile(U8(target));
        const auto chain = c.chain(*this);
        try {
            synchronizer->SyncFileByPatching(target, chain);
            ADD_FAILURE() << "no failure";
        } catch (const QVCore::CException& e) {
            EXPECT_EQ(Describe(e).substr(0, c.expected.size()), c.expected) << Describe(e);
        }
        EXPECT_EQ(QVTest::ReadFile(U8(target)), before);
        EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
    }
}

// The patcher checks its copy in full as it opens it; what the chain leaves alone it hands on as
// checked, so that the check of the written file reads only what the chain wrote: exactly the parts
// whose stored bytes the chain kept, none that it patched, added, renamed or deleted.
TEST_F(SyncByPatching, TheUntouchedPartsArePassedOnAsChecked)
{
    const auto& v = Versions();
    const auto target = Prepare(v.v1, "3.0");
    const std::u16string working = dir.U16("working.vc");
    QVCore::IO::CFile::Copy(target, working, true);
    Opc::CheckedParts checked;
    {
        fileSynchronization::CVersionedContainerPatcher patcher(working);
        for (const auto& model : AllDeltas())
            patcher.ApplyPatchDeltaModel(model);
        patcher.Close();
        checked = patcher.TakeCheckedParts();
    }
    const auto before = StoredParts(v.v1);
    const auto after = StoredParts(working);
    EXPECT_GT(checked.size(), before.size() / 2);
    size_t kept = 0;
    for (const auto& [name, bytes] : after) {
        const auto old = before.find(name);
        const bool same = old != before.end() && old->second == bytes;
        kept += same;
        // Parts kept byte for byte may be passed on; a part written anew never.
        if (!same) {
            EXPECT_FALSE(checked.count(name)) << U8(name);
        }
    }
    for (const auto& [name, part] : checked)
        EXPECT_TRUE(after.count(name) && before.count(name) && before.at(name) == after.at(name)) << U8(name);
    EXPECT_LE(checked.size(), kept);
    Opc::OpeningChecks checks;
    checks.checkedBefore = &checked;
    EXPECT_EQ(Opc::CVersionedContainer(working, Opc::CanBuildCertificateChain, true, checks).GetContainerVersion(), kV3);
}

// A delta that makes every part five times larger: the patcher works it out in batches and keeps
// what it made within its limits (the container holds the rest on disk until it writes), so that
// it holds a small share of what the delta makes, and the result is still the new container.
TEST_F(SyncByPatching, ThePatcherHoldsNoMoreThanItsLimits)
{
    // Parts of 48 KiB of words, each of which grows to 240 KiB.
    std::mt19937 random(5);
    const auto words = [&](size_t size) {
        static const char* vocabulary[] = {"part", "delta", "grows", "five", "times", "its", "size", "and",
                                           "the", "patcher", "keeps", "within", "limits", "of", "memory"};
        std::vector<uint8_t> bytes;
        while (bytes.size() < size) {
            const std::string word = std::string(vocabulary[random() % std::size(vocabulary)]) + (random() % 9 ? " " : "\n");
            bytes.insert(bytes.end(), word.begin(), word.end());
        }
        bytes.resize(size);
        return bytes;
    };
    std::vector<Producer::ContainerPart> before, after;
    uint64_t made = 0;
    for (int i = 0; i < 60; ++i) {
        const std::u16string name = U16("files/p" + std::to_string(i) + ".txt");
        before.push_back({name, words(48 * 1024), u"", true, false, {}});
        after.push_back(before.back());
        const auto more = words(192 * 1024);
        after.back().bytes.insert(after.back().bytes.end(), more.begin(), more.end());
        made += after.back().bytes.size();
    }
    const auto w1 = dir.U16("g1.vc"), w2 = dir.U16("g2.vc");
    WriteContainer(w1, kV1, Pki().rootSigner, before);
    WriteContainer(w2, kV2, Pki().rootSigner, after);
    const auto target = Prepare(w1, "2.0");
    // Each part patched on its own (the first change-manifest format has no patch groups).
    Producer::DeltaSpec recipe{w1, w2, Pki().rootSigner, Created(), 1};
    recipe.changeManifestFormat = 1;
    Producer::WriteDeltaContainer(dir.U16("c_1.0_2.0.dlt"), recipe);
    const auto model = AllDeltas()[0];
    const fileSynchronization::PatcherLimits limits{.heldBytes = 256 * 1024, .batchBytes = 512 * 1024,
                                                    .addedBytes = 256 * 1024};
    uint64_t peak = 0;
    {
        fileSynchronization::CVersionedContainerPatcher patcher(target, limits);
        patcher.ApplyPatchDeltaModel(model);
        patcher.Close();
        peak = patcher.GetPeakHeldBytes();
    }
    EXPECT_TRUE(Take(target) == Take(w2));
    // The limits, and one part's work beyond them (its old and new content and its patch).
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, limits.heldBytes + limits.batchBytes + limits.addedBytes + 3 * 240 * 1024) << made;
    EXPECT_LT(peak, made / 4);
}

TEST_F(SyncByPatching, OnlyVersionedContainersAreSynchronizedByPatching)
{
    const auto target = Prepare(Versions().v1, "3.0");
    const auto chain = AllDeltas();
    const auto before = QVTest::ReadFile(U8(target));
    const CFileSynchronizer binary(CDownloadManifest(
        Manifest(CoreFile("core", "Binary", "3.0", Delta("1.0", "2.0") + Delta("2.0", "3.0")))));
    try {
        binary.SyncFileByPatching(target, chain);
        ADD_FAILURE() << "no failure";
    } catch (const QVCore::CNotSupportedException& e) {
        EXPECT_EQ(e.GetMessage(),
                  u"Synchronization by patching applies to versioned containers only, not to file type '2'");
    }
    EXPECT_EQ(QVTest::ReadFile(U8(target)), before);
    EXPECT_TRUE(Leftovers().empty());
}

} // namespace
