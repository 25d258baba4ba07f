#include "core/zip/ZipArchive.h"

#include "testsupport/TestSupport.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <malloc.h>

#include <zlib.h>

using namespace QVCore::IO::Compression;
using QVTest::TempDir;

namespace {

enum class Reading { Libzip, Concurrent };

std::vector<uint8_t> ReadAll(const CZipArchiveEntry& entry, Reading how = Reading::Libzip)
{
    auto stream = how == Reading::Libzip ? entry.Open() : entry.OpenConcurrent();
    if (!stream) {
        ADD_FAILURE() << "no concurrent stream for " << QVTest::U8(entry.GetName());
        return {};
    }
    std::vector<uint8_t> out;
    uint8_t buffer[1000];
    for (size_t got; (got = stream->Read(buffer, sizeof buffer)) != 0;)
        out.insert(out.end(), buffer, buffer + got);
    return out;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 7));
    return bytes;
}

// Offset of the first central-directory header (signature PK\1\2).
size_t CentralHeader(const std::vector<uint8_t>& zip)
{
    for (size_t i = 0; i + 4 <= zip.size(); ++i)
        if (zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 1 && zip[i + 3] == 2)
            return i;
    ADD_FAILURE() << "no central directory";
    return 0;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The uncompressed size that an archive's only entry declares, in both headers (+24 of the
// central one, +22 of the local one, which must agree for the archive to open).
void DeclareSize(std::vector<uint8_t>& b, size_t cd, uint32_t size)
{
    Put32(b, cd + 24, size);
    Put32(b, 22, size);
}

// The CRC-32 of an archive's only entry, wrong in both headers (+16 and +14).
void SpoilCrc(std::vector<uint8_t>& b, size_t cd)
{
    b[cd + 16] ^= 0xFF;
    b[14] ^= 0xFF;
}

} // namespace

TEST(ZipArchive, WrittenEntriesReadBackAndPassUnzip)
{
    TempDir dir;
    const auto path = dir.U16("a.zip");
    const auto big = Pattern(300000, 7);
    const auto small = QVTest::Bytes("hello");
    // Large enough to be deflated in pieces on several cores; text, so that matches reach back
    // across the pieces.
    std::string text;
    for (int i = 0; text.size() < 3500000; ++i)
        text += "line " + std::to_string(i % 5000) + " of a text that repeats itself now and then\n";
    const auto large = QVTest::Bytes(text);
    {
        CZipArchive zip(path, ZipArchiveMode::Create);
        zip.AddEntry(u"dir/deflated.bin", big, true);
        zip.AddEntry(u"dir/large.txt", large, true);
        zip.AddEntry(u"stored.txt", small, false);
        zip.AddEntry(u"empty", std::vector<uint8_t>{}, true);
        zip.Close();
    }
    CZipArchive zip(path, 0);
    EXPECT_EQ(zip.GetEntryNames(),
              (std::vector<std::u16string>{u"dir/deflated.bin", u"dir/large.txt", u"stored.txt", u"empty"}));
    EXPECT_LT(zip.GetEntry(u"dir/large.txt")->GetCompressedLength(), large.size() / 4);
    struct Case {
        std::u16string name;
        const std::vector<uint8_t>* bytes;
        bool compressed;
    };
    const std::vector<uint8_t> none;
    for (const Case& c : std::vector<Case>{{u"dir/deflated.bin", &big, true}, {u"dir/large.txt", &large, true},
                                           {u"stored.txt", &small, false}, {u"empty", &none, true}}) {
        auto entry = zip.GetEntry(c.name);
        ASSERT_TRUE(entry) << QVTest::U8(c.name);
        EXPECT_EQ(entry->GetLength(), c.bytes->size());
        EXPECT_EQ(entry->GetExtractedSize(), c.bytes->size());
        if (!c.bytes->empty()) {
            EXPECT_EQ(entry->IsCompressed(), c.compressed) << QVTest::U8(c.name);
        }
        EXPECT_EQ(ReadAll(*entry), *c.bytes) << QVTest::U8(c.name);
    }
    // Names match exactly.
    EXPECT_FALSE(zip.GetEntry(u"STORED.TXT"));
    EXPECT_FALSE(zip.GetEntry(u"/stored.txt"));
    if (QVTest::HaveTool("unzip")) {
        auto result = QVTest::Run("unzip -t " + QVTest::Quote(dir / "a.zip"));
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
}

TEST(ZipArchive, UpdateCommitsEditsOnDestructionAndKeepsTheRest)
{
    TempDir dir;
    const auto path = dir.U16("u.zip");
    {
        CZipArchive zip(path, ZipArchiveMode::Create);
        zip.AddEntry(u"keep", QVTest::Bytes("kept bytes"), true);
        zip.AddEntry(u"drop", QVTest::Bytes("dropped"), true);
        zip.AddEntry(u"swap", QVTest::Bytes("old"), true);
    }
    {
        CZipArchive zip(path, ZipArchiveMode::Update);
        EXPECT_TRUE(zip.DeleteEntry(u"drop"));
        EXPECT_FALSE(zip.DeleteEntry(u"never"));
        zip.AddEntry(u"swap", QVTest::Bytes("new, stored"), false);
        zip.AddEntry(u"added", QVTest::Bytes("added"), true);
        EXPECT_FALSE(zip.GetEntry(u"drop"));
    }
    CZipArchive zip(path, ZipArchiveMode::Read);
    EXPECT_EQ(zip.GetEntryCount(), 3u);
    EXPECT_FALSE(zip.GetEntry(u"drop"));
    EXPECT_EQ(ReadAll(*zip.GetEntry(u"keep")), QVTest::Bytes("kept bytes"));
    auto swap = zip.GetEntry(u"swap");
    EXPECT_EQ(ReadAll(*swap), QVTest::Bytes("new, stored"));
    EXPECT_FALSE(swap->IsCompressed());
    EXPECT_EQ(ReadAll(*zip.GetEntry(u"added")), QVTest::Bytes("added"));
    EXPECT_THROW(zip.AddEntry(u"x", QVTest::Bytes("x"), true), QVCore::CInvalidOperationException);
}

// Stored and deflated entries alike, read through libzip or straight from the file on any thread.
TEST(ZipArchive, HostileArchivesRaiseClearErrors)
{
    TempDir dir;
    const auto content = Pattern(5000, 3);
    for (const bool compress : {false, true})
    for (const Reading how : {Reading::Libzip, Reading::Concurrent}) {
    SCOPED_TRACE(std::string(compress ? "deflated" : "stored") + (how == Reading::Libzip ? ", libzip" : ", concurrent"));
    {
        CZipArchive zip(dir.U16("good.zip"), ZipArchiveMode::Create);
        zip.AddEntry(u"e", content, compress);
    }
    const auto good = QVTest::ReadFile(dir / "good.zip");
    const size_t cd = CentralHeader(good);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> mutate;
        bool failsAtOpen;
    };
    const std::vector<Case> cases = {
        {"not a zip at all", [](std::vector<uint8_t>& b) { b = QVTest::Bytes("plain text, no archive here"); }, true},
        {"empty file", [](std::vector<uint8_t>& b) { b.clear(); }, true},
        {"truncated before its end record", [](std::vector<uint8_t>& b) { b.resize(b.size() - 10); }, true},
        // The uncompressed size, at +24 of the central header (which the local header must repeat,
        // at +22, for the archive to open at all).
        {"a central record that disagrees with the local header", [cd](std::vector<uint8_t>& b) { Put32(b, cd + 24, 100); },
         true},
        {"declares fewer bytes than it holds", [cd](std::vector<uint8_t>& b) { DeclareSize(b, cd, 100); }, false},
        {"declares more bytes than it holds", [cd](std::vector<uint8_t>& b) { DeclareSize(b, cd, 900000); }, false},
        {"wrong checksum", [cd](std::vector<uint8_t>& b) { SpoilCrc(b, cd); }, false},
        // A byte of the stored data (local header 30 bytes + name 1 byte).
        {"damaged data", [](std::vector<uint8_t>& b) { b[40] ^= 0x01; }, false},
    };
    for (const Case& c : cases) {
        auto bytes = good;
        c.mutate(bytes);
        QVTest::WriteFile(dir / "bad.zip", bytes);
        bool raised = false;
        try {
            CZipArchive zip(dir.U16("bad.zip"), ZipArchiveMode::Read);
            EXPECT_FALSE(c.failsAtOpen) << c.what;
            auto entry = zip.GetEntry(u"e");
            // Nothing damaged is read whole: the stream reads it, and raises.
            std::vector<uint8_t> whole;
            if (entry) {
                EXPECT_FALSE(entry->ReadWhole(whole)) << c.what;
                EXPECT_FALSE(entry->ViewWhole()) << c.what;
                ReadAll(*entry, how);
            }
        } catch (const QVCore::CInvalidOperationException& e) {
            raised = true;
            const char* expected = c.failsAtOpen ? "Invalid zip archive" : "Unable to read zip entry 'e'";
            EXPECT_EQ(QVTest::U8(e.GetMessage()).rfind(expected, 0), 0u) << c.what << ": " << QVTest::U8(e.GetMessage());
        }
        EXPECT_TRUE(raised) << c.what;
    }
    }
    try {
        CZipArchive zip(dir.U16("missing.zip"), ZipArchiveMode::Read);
        ADD_FAILURE() << "a missing file opened";
    } catch (const QVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 2);
    }
}

TEST(ZipArchive, DuplicateNamesAreListedAndTheFirstIsServed)
{
    if (!QVTest::HaveTool("python3"))
        GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    // Python's zipfile writes a name twice when asked to (with a warning).
    auto made = QVTest::Run("python3 -W ignore -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                            "z.writestr('n','first'); z.writestr('n','other'); z.close()\" " +
                            QVTest::Quote(dir / "dup.zip"));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    CZipArchive zip(dir.U16("dup.zip"), ZipArchiveMode::Read);
    EXPECT_EQ(zip.GetEntryNames(), (std::vector<std::u16string>{u"n", u"n"}));
    EXPECT_EQ(ReadAll(*zip.GetEntry(u"n")), QVTest::Bytes("first"));
}

// What libzip reads must be what a reader that walks the local headers reads.
TEST(ZipArchive, ArchivesThatOtherReadersWouldReadOtherwiseDoNotOpen)
{
    TempDir dir;
    {
        CZipArchive zip(dir.U16("good.zip"), ZipArchiveMode::Create);
        zip.AddEntry(u"a", Pattern(100, 1), false);
        zip.AddEntry(u"b", Pattern(100, 2), false);
    }
    // Layout: local header of a at 0 (30 bytes, name 1 byte), its data at 31; b's local
    // header at 131, its data at 162; the central directory at 262 (b's record at 309).
    const auto good = QVTest::ReadFile(dir / "good.zip");
    ASSERT_EQ(CentralHeader(good), 262u);
    const size_t end = good.size() - 22; // end record, no comment; directory offset at +16
    auto insert = [](std::vector<uint8_t>& b, size_t at, const std::vector<uint8_t>& bytes) {
        b.insert(b.begin() + static_cast<ptrdiff_t>(at), bytes.begin(), bytes.end());
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> mutate;
        const char16_t* words;
    };
    const std::vector<Case> cases = {
        {"a local header names another entry", [](std::vector<uint8_t>& b) { b[30] = 'c'; },
         u"the local header of entry 'a' does not name it"},
        // Compressed size at +18 of the local header, CRC at +14.
        {"a local header declares another size", [](std::vector<uint8_t>& b) { Put32(b, 18, 99); },
         u"the local header of entry 'a' disagrees with its central record"},
        {"a local header declares another checksum", [](std::vector<uint8_t>& b) { b[14] ^= 1; },
         u"the local header of entry 'a' disagrees with its central record"},
        {"bytes between two entries",
         [&](std::vector<uint8_t>& b) {
             Put32(b, 309 + 42, 131 + 16);
             Put32(b, end + 16, 262 + 16);
             insert(b, 131, std::vector<uint8_t>(16, 0xEE));
         },
         u"is at offset 147 where the one before it ends at 131"},
        // a's sizes (local +18/+22, central +20/+24) grown to cover b's header and data.
        {"one entry inside another",
         [](std::vector<uint8_t>& b) {
             for (size_t at : {size_t{18}, size_t{22}, size_t{262 + 20}, size_t{262 + 24}})
                 Put32(b, at, 231);
         },
         u"is at offset 131 where the one before it ends at 262"},
        // A copy of b's local entry, renamed, that only a reader of local headers would see.
        {"an entry that the central directory does not list",
         [&](std::vector<uint8_t>& b) {
             std::vector<uint8_t> hidden(b.begin() + 131, b.begin() + 262);
             hidden[30] = 'h';
             Put32(b, end + 16, 262 + 131);
             insert(b, 262, hidden);
         },
         u"bytes from offset 262 to 393 lie between the entries and the central directory"},
    };
    for (const auto mode : {ZipArchiveMode::Read, ZipArchiveMode::Update}) {
        EXPECT_NO_THROW(CZipArchive(dir.U16("good.zip"), mode));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            auto bytes = good;
            c.mutate(bytes);
            QVTest::WriteFile(dir / "bad.zip", bytes);
            try {
                CZipArchive zip(dir.U16("bad.zip"), mode);
                ADD_FAILURE() << "opened";
            } catch (const QVCore::CInvalidOperationException& e) {
                EXPECT_NE(e.GetFullMessage().find(c.words), std::u16string::npos) << QVTest::U8(e.GetFullMessage());
            }
        }
    }
}

// A reader for a worker reads the file that the archive opened, whatever the path names later.
TEST(ZipArchive, ReadersServeTheOpenedFileAfterThePathIsReplaced)
{
    TempDir dir;
    for (const char* name : {"first.zip", "second.zip"}) {
        CZipArchive zip(dir.U16(name), ZipArchiveMode::Create);
        zip.AddEntry(u"e", QVTest::Bytes(name), true);
    }
    for (const auto mode : {ZipArchiveMode::Read, ZipArchiveMode::Update}) {
        std::filesystem::copy_file(dir / "first.zip", dir / "a.zip", std::filesystem::copy_options::overwrite_existing);
        CZipArchive zip(dir.U16("a.zip"), mode);
        std::filesystem::copy_file(dir / "second.zip", dir / "swapped.zip",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(dir / "swapped.zip", dir / "a.zip");
        const auto reader = zip.OpenReader();
        const auto readerOfReader = reader->OpenReader();
        for (const CZipArchive* r : {&zip, reader.get(), readerOfReader.get()})
            for (const Reading how : {Reading::Libzip, Reading::Concurrent})
                EXPECT_EQ(ReadAll(*r->GetEntry(u"e"), how), QVTest::Bytes("first.zip"));
    }
    CZipArchive created(dir.U16("new.zip"), ZipArchiveMode::Create);
    EXPECT_THROW(created.OpenReader(), QVCore::CInvalidOperationException);
}

// Many edits in one session: every lookup answers the latest state, before and after commit.
TEST(ZipArchive, LongEditSessionsKeepLookupsRight)
{
    TempDir dir;
    const auto path = dir.U16("edits.zip");
    {
        CZipArchive zip(path, ZipArchiveMode::Create);
        for (int i = 0; i < 200; ++i)
            zip.AddEntry(QVTest::U16("p" + std::to_string(i)), Pattern(100, static_cast<uint8_t>(i)), true);
    }
    std::map<std::u16string, std::vector<uint8_t>> expected;
    {
        CZipArchive zip(path, ZipArchiveMode::Update);
        for (int i = 0; i < 200; ++i) {
            const auto name = QVTest::U16("p" + std::to_string(i));
            if (i % 2 == 0) {
                EXPECT_TRUE(zip.DeleteEntry(name));
                EXPECT_FALSE(zip.DeleteEntry(name));
                continue;
            }
            auto bytes = Pattern(100, static_cast<uint8_t>(i));
            for (int round = 0; round < (i % 4 == 1 ? 3 : 0); ++round) {
                bytes = Pattern(50 + static_cast<size_t>(round), static_cast<uint8_t>(i + round));
                zip.AddEntry(name, bytes, round % 2 == 0);
            }
            expected[name] = bytes;
        }
        for (int i = 0; i < 200; i += 2)
            EXPECT_FALSE(zip.GetEntry(QVTest::U16("p" + std::to_string(i))));
        for (const auto& [name, bytes] : expected)
            EXPECT_EQ(ReadAll(*zip.GetEntry(name)), bytes) << QVTest::U8(name);
        EXPECT_EQ(zip.GetEntryCount(), expected.size());
    }
    CZipArchive zip(path, ZipArchiveMode::Read);
    EXPECT_EQ(zip.GetEntryCount(), expected.size());
    for (const auto& [name, bytes] : expected)
        EXPECT_EQ(ReadAll(*zip.GetEntry(name)), bytes) << QVTest::U8(name);
}

// Deflated entries are written at the normal level (general-purpose bits 1-2 clear), not at
// libzip's default maximum, and entries left alone keep their stored bytes.
TEST(ZipArchive, DeflatesAtTheNormalLevelAndCopiesTheRestRaw)
{
    TempDir dir;
    const auto path = dir.U16("level.zip");
    {
        CZipArchive zip(path, ZipArchiveMode::Create);
        zip.AddEntry(u"a", Pattern(100000, 1), true);
    }
    auto before = QVTest::ReadFile(dir / "level.zip");
    const size_t firstHeader = CentralHeader(before);
    ASSERT_GT(firstHeader, 0u);
    EXPECT_EQ(before[firstHeader + 8] & 6, 0) << "deflate level flags";
    const std::vector<uint8_t> storedA(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(firstHeader));
    {
        CZipArchive zip(path, ZipArchiveMode::Update);
        zip.AddEntry(u"b", Pattern(100000, 2), true);
    }
    const auto after = QVTest::ReadFile(dir / "level.zip");
    ASSERT_GE(after.size(), storedA.size());
    EXPECT_TRUE(std::equal(storedA.begin(), storedA.end(), after.begin()));
    const size_t central = CentralHeader(after);
    // The second central header belongs to "b".
    size_t second = central + 46 + after[central + 28] + (after[central + 29] << 8) + after[central + 30] +
                    (after[central + 31] << 8) + after[central + 32] + (after[central + 33] << 8);
    ASSERT_LT(second + 10, after.size());
    EXPECT_EQ(after[second + 8] & 6, 0) << "deflate level flags";
}

TEST(ZipArchive, DeletingADuplicateNameServesTheNextOne)
{
    if (!QVTest::HaveTool("python3"))
        GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    auto made = QVTest::Run("python3 -W ignore -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                            "z.writestr('n','first'); z.writestr('n','other'); z.close()\" " +
                            QVTest::Quote(dir / "dup.zip"));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    CZipArchive zip(dir.U16("dup.zip"), ZipArchiveMode::Update);
    EXPECT_TRUE(zip.DeleteEntry(u"n"));
    EXPECT_EQ(ReadAll(*zip.GetEntry(u"n")), QVTest::Bytes("other"));
    EXPECT_TRUE(zip.DeleteEntry(u"n"));
    EXPECT_FALSE(zip.GetEntry(u"n"));
    EXPECT_FALSE(zip.DeleteEntry(u"n"));
}

// Entries to be deflated are compressed together when the archive commits: each one must still
// come out whole, as a deflate entry whose CRC checks, whatever was replaced or deleted before.
TEST(ZipArchive, EntriesDeflatedTogetherAtCommitReadBackWhole)
{
    TempDir dir;
    const auto path = dir.U16("many.zip");
    {
        CZipArchive zip(path, ZipArchiveMode::Create);
        zip.AddEntry(u"base", Pattern(5000, 9), true);
    }
    std::map<std::u16string, std::pair<std::vector<uint8_t>, bool>> expected{{u"base", {Pattern(5000, 9), true}}};
    {
        CZipArchive zip(path, ZipArchiveMode::Update);
        for (size_t i = 0; i < 120; ++i) {
            const std::u16string name = QVTest::U16("part" + std::to_string(i));
            const bool compress = i % 5 != 0;
            auto bytes = Pattern(1 + (i * 7919) % 400000, static_cast<uint8_t>(i));
            zip.AddEntry(name, bytes, compress);
            expected[name] = {std::move(bytes), compress};
        }
        // Replaced, deleted, and replacing an entry that was committed before.
        zip.AddEntry(u"part3", Pattern(70000, 33), true);
        expected[u"part3"] = {Pattern(70000, 33), true};
        EXPECT_TRUE(zip.DeleteEntry(u"part4"));
        expected.erase(u"part4");
        zip.AddEntry(u"base", Pattern(90000, 44), true);
        expected[u"base"] = {Pattern(90000, 44), true};
        zip.Close();
    }
    CZipArchive zip(path, ZipArchiveMode::Read);
    EXPECT_EQ(zip.GetEntryCount(), expected.size());
    for (const auto& [name, want] : expected) {
        const auto entry = zip.GetEntry(name);
        ASSERT_TRUE(entry) << QVTest::U8(name);
        EXPECT_EQ(entry->IsCompressed(), want.second) << QVTest::U8(name);
        if (want.second && want.first.size() > 1000) {
            EXPECT_LT(entry->GetCompressedLength(), want.first.size()) << QVTest::U8(name);
        }
        EXPECT_EQ(ReadAll(*entry), want.first) << QVTest::U8(name);
    }
    if (QVTest::HaveTool("unzip")) {
        auto result = QVTest::Run("unzip -tq " + QVTest::Quote(dir / "many.zip"));
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
}

// Entries read straight from the file on many threads at once come out whole, and so do the
// entries added in an update session (still in memory); each entry reports the CRC of its bytes.
TEST(ZipArchive, EntriesReadConcurrentlyOnManyThreadsComeOutWhole)
{
    TempDir dir;
    std::map<std::u16string, std::vector<uint8_t>> expected;
    {
        CZipArchive zip(dir.U16("many.zip"), ZipArchiveMode::Create);
        for (int i = 0; i < 40; ++i) {
            const std::u16string name = QVTest::U16("e" + std::to_string(i));
            expected[name] = Pattern(static_cast<size_t>(1000 + 37000 * i), static_cast<uint8_t>(i));
            zip.AddEntry(name, expected[name], i % 3 != 0);
        }
    }
    CZipArchive zip(dir.U16("many.zip"), ZipArchiveMode::Update);
    expected[u"added"] = Pattern(70000, 99);
    zip.AddEntry(u"added", expected[u"added"], true);
    std::vector<CZipArchiveEntry> entries;
    for (const auto& [name, bytes] : expected) {
        entries.push_back(*zip.GetEntry(name));
        if (name != u"added") {
            EXPECT_EQ(entries.back().GetCrc32(), crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
        }
    }
    std::vector<std::vector<uint8_t>> read(entries.size());
    {
        std::vector<std::jthread> threads;
        for (size_t t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (size_t i = t; i < entries.size(); i += 8)
                    read[i] = ReadAll(entries[i], Reading::Concurrent);
            });
    }
    size_t i = 0;
    for (const auto& [name, bytes] : expected)
        EXPECT_EQ(read[i++], bytes) << QVTest::U8(name);
}

// Past the memory limit, added entries wait for the commit in a spill file: they read back whole
// before and after the commit, deflated where asked, and nothing is left beside the archive.
TEST(ZipArchive, AddedEntriesPastTheMemoryLimitWaitInASpillFile)
{
    for (const auto mode : {ZipArchiveMode::Create, ZipArchiveMode::Update}) {
        SCOPED_TRACE(mode == ZipArchiveMode::Create ? "create" : "update");
        TempDir dir;
        {
            CZipArchive zip(dir.U16("a.zip"), ZipArchiveMode::Create);
            zip.AddEntry(u"kept", Pattern(3000, 1), true);
        }
        std::map<std::u16string, std::vector<uint8_t>> expected;
        if (mode == ZipArchiveMode::Update)
            expected[u"kept"] = Pattern(3000, 1);
        {
            CZipArchive zip(dir.U16("a.zip"), mode);
            constexpr uint64_t kLimit = 100 * 1024;
            zip.SetAddedMemoryLimit(kLimit);
            for (int i = 0; i < 20; ++i) {
                const std::u16string name = QVTest::U16("e" + std::to_string(i));
                expected[name] = Pattern(50000 + static_cast<size_t>(i), static_cast<uint8_t>(i));
                zip.AddEntry(name, expected[name], i % 4 != 0);
                EXPECT_LE(zip.GetAddedMemoryBytes(), kLimit) << i;
            }
            // Replaced and deleted after they were spilled.
            expected[u"e3"] = Pattern(7000, 33);
            zip.AddEntry(u"e3", expected[u"e3"], true);
            EXPECT_TRUE(zip.DeleteEntry(u"e5"));
            expected.erase(u"e5");
            for (const auto& [name, bytes] : expected)
                for (const Reading how : {Reading::Libzip, Reading::Concurrent})
                    EXPECT_EQ(ReadAll(*zip.GetEntry(name), how), bytes) << QVTest::U8(name);
            zip.Close();
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
        CZipArchive zip(dir.U16("a.zip"), ZipArchiveMode::Read);
        EXPECT_EQ(zip.GetEntryCount(), expected.size());
        for (const auto& [name, bytes] : expected) {
            const auto entry = zip.GetEntry(name);
            ASSERT_TRUE(entry) << QVTest::U8(name);
            EXPECT_EQ(ReadAll(*entry), bytes) << QVTest::U8(name);
            const bool stored = name != u"kept" && name != u"e3" && std::stoi(QVTest::U8(name).substr(1)) % 4 == 0;
            EXPECT_EQ(entry->IsCompressed(), !stored) << QVTest::U8(name);
        }
    }
}

// A thread reuses the inflater of the entry it read before, whether that reading was left
// half-way or went to the end: each next entry still comes out whole.
TEST(ZipArchive, EntriesReadOneAfterAnotherOnAThreadComeOutWhole)
{
    TempDir dir;
    const auto big = Pattern(600000, 3), small = Pattern(900, 4), other = Pattern(300000, 5);
    {
        CZipArchive zip(dir.U16("a.zip"), ZipArchiveMode::Create);
        zip.AddEntry(u"big", big, true);
        zip.AddEntry(u"small", small, true);
        zip.AddEntry(u"other", other, true);
    }
    CZipArchive zip(dir.U16("a.zip"), ZipArchiveMode::Read);
    const auto entry = [&](const char16_t* name) { return *zip.GetEntry(name); };
    for (int round = 0; round < 2; ++round) {
        {
            auto half = entry(u"big").OpenConcurrent();
            ASSERT_TRUE(half);
            std::vector<uint8_t> some(200000);
            ASSERT_EQ(half->Read(some.data(), some.size()), some.size());
            EXPECT_TRUE(std::equal(some.begin(), some.end(), big.begin()));
        }
        EXPECT_EQ(ReadAll(entry(u"small"), Reading::Concurrent), small);
        EXPECT_EQ(ReadAll(entry(u"other"), Reading::Concurrent), other);
        EXPECT_EQ(ReadAll(entry(u"big"), Reading::Concurrent), big);
    }
}

// Spilled entries leave nothing of theirs in memory: their deflated streams are freed once they
// are in the spill file, so the heap grows by the limit, not by what was added. The heap is
// glibc's own (a sanitizer's allocator counts otherwise).
TEST(ZipArchive, SpilledEntriesLeaveTheirBytesInTheFileOnly)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
#else
    TempDir dir;
    CZipArchive zip(dir.U16("a.zip"), ZipArchiveMode::Create);
    constexpr uint64_t kLimit = 1 << 20;
    constexpr size_t kEntry = 256 * 1024;
    constexpr int kEntries = 64;
    zip.SetAddedMemoryLimit(kLimit);
    std::mt19937 random(7);
    auto noise = [&] {
        std::vector<uint8_t> bytes(kEntry);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random());
        return bytes;
    };
    // In use: the heap's chunks and the mapped ones (large buffers are mapped).
    auto inUse = [] {
        const auto info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const size_t before = inUse();
    for (int i = 0; i < kEntries; ++i)
        zip.AddEntry(QVTest::U16("e" + std::to_string(i)), noise(), true);
    const size_t grown = inUse() - before;
    // 16 MiB were added, deflated (noise does not shrink) and spilled.
    EXPECT_LT(grown, kLimit + 3 * kEntry + (1u << 20)) << grown;
    zip.Close();
#endif
}

// What a reader of a whole entry gets: the entry's bytes; a view of them in the thread's buffer
// only up to the limit. Damaged entries are never read whole (HostileArchivesRaiseClearErrors).
TEST(ZipArchive, EntriesReadWholeCheckOutOrAreLeftToTheStream)
{
    TempDir dir;
    const auto noise = QVTest::Noise(3u << 20, 9);
    const auto small = Pattern(5000, 3);
    // Above the limit: zeros, which deflate to little, and noise held in stored blocks, which
    // stays as large deflated.
    const std::vector<uint8_t> zeros(CZipArchiveEntry::kWholeReadLimit + 1, 0);
    const auto largeNoise = QVTest::Noise(CZipArchiveEntry::kWholeReadLimit + 1, 10);
    struct Good {
        const char16_t* name;
        const std::vector<uint8_t>* bytes;
        bool compress;
        bool viewed;
    };
    const std::vector<uint8_t> none;
    const std::vector<Good> good = {
        {u"small", &small, true, true},         {u"large", &noise, true, true},
        {u"empty", &none, true, true},          {u"stored", &small, false, true},
        {u"stored-empty", &none, false, true},  {u"zeros-past-the-limit", &zeros, true, false},
        {u"noise-past-the-limit", &largeNoise, true, false},
    };
    {
        CZipArchive zip(dir.U16("good.zip"), ZipArchiveMode::Create);
        for (const Good& g : good) {
            if (g.bytes == &largeNoise)
                zip.AddIncompressibleEntry(g.name, std::vector<uint8_t>(largeNoise), true);
            else
                zip.AddEntry(g.name, *g.bytes, g.compress);
        }
    }
    CZipArchive zip(dir.U16("good.zip"), ZipArchiveMode::Read);
    EXPECT_GT(zip.GetEntry(u"noise-past-the-limit")->GetCompressedLength(), CZipArchiveEntry::kWholeReadLimit);
    for (const Good& g : good) {
        SCOPED_TRACE(QVTest::U8(g.name));
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(zip.GetEntry(g.name)->ReadWhole(bytes));
        EXPECT_TRUE(bytes == *g.bytes);
        const auto view = zip.GetEntry(g.name)->ViewWhole();
        EXPECT_EQ(view.has_value(), g.viewed);
        if (view) {
            EXPECT_TRUE(std::equal(view->begin(), view->end(), g.bytes->begin(), g.bytes->end()));
        }
    }
}

// Ciphertext added to be deflated is held in stored blocks: a few bytes of framing per 64 KiB,
// where deflating it at the normal level would end a block every 16 KiB for no gain.
TEST(ZipArchive, IncompressibleEntriesAreDeflatedAsStoredBlocks)
{
    TempDir dir;
    const auto cipher = QVTest::Noise(1u << 20, 4);
    {
        CZipArchive zip(dir.U16("c.zip"), ZipArchiveMode::Create);
        zip.AddIncompressibleEntry(u"held", std::vector<uint8_t>(cipher), true);
        zip.AddIncompressibleEntry(u"plain", std::vector<uint8_t>(cipher), false);
        zip.AddEntry(u"deflated", cipher, true);
    }
    CZipArchive zip(dir.U16("c.zip"), ZipArchiveMode::Read);
    const uint64_t storedBlocks = cipher.size() + 5 * (cipher.size() / 65535 + 2);
    const auto held = zip.GetEntry(u"held");
    EXPECT_TRUE(held->IsCompressed());
    EXPECT_LE(held->GetCompressedLength(), storedBlocks);
    EXPECT_TRUE(ReadAll(*held) == cipher);
    EXPECT_FALSE(zip.GetEntry(u"plain")->IsCompressed());
    EXPECT_TRUE(ReadAll(*zip.GetEntry(u"plain")) == cipher);
    // The bound tells the two apart.
    EXPECT_GT(zip.GetEntry(u"deflated")->GetCompressedLength(), storedBlocks);
}
