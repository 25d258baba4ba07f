/*
 * Checks the fixed-size memory stream at its edges and cabinet extraction against real tools. The
 * cabinet tests have MakeCabinet build cabinets in a temporary directory: one test compares our
 * result with what cabextract unpacks, the other damages copies of good cabinets and expects 0
 * with the output unchanged. Both skip themselves when a needed tool is absent, so a run without
 * gcab covers the stream alone.
 */
#include "encoded/Cabinet.h"

#include "encoded/TestFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace QVEncodedTest;

namespace {

TEST(FixedSizeMemoryStream, SeeksClampAndNeverGrow)
{
    uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        // The buffer has 10 bytes, so 10 is both the true end and the result of a seek that lands
        // outside. Origin 7 counts as the start: offset 4 from position 2 gives 4, where a seek
        // from the current position would give 6.
        uint64_t start;
        int64_t offset;
        int origin;
        uint64_t expected;
    } cases[] = {
        {0, 3, 0, 3},    {5, 2, 1, 7},    {5, -2, 1, 3},  {0, -1, 2, 9},   {0, 0, 2, 10},
        {0, 11, 0, 10},  {0, -1, 0, 10},  {4, -5, 1, 10}, {2, 4, 7, 4},    {0, INT64_MAX, 2, 10},
        {9, INT64_MIN, 1, 10},
    };
    for (const auto& c : cases) {
        cab::CFixedSizeMemoryStream s(static_cast<void*>(data), sizeof data);
        s.Seek(static_cast<int64_t>(c.start), 0);
        EXPECT_EQ(s.Seek(c.offset, c.origin), c.expected) << c.start << " " << c.offset << " " << c.origin;
    }

    cab::CFixedSizeMemoryStream s(static_cast<void*>(data), sizeof data);
    uint8_t out[16] = {};
    s.Seek(7, 0);
    EXPECT_EQ(s.Read(out, sizeof out), 3u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(s.Read(out, sizeof out), 0u);
    s.Seek(8, 0);
    const uint8_t in[5] = {'a', 'b', 'c', 'd', 'e'};
    // Position 8 leaves room for two of the five bytes; the rest are dropped.
    EXPECT_EQ(s.Write(in, sizeof in), 2u);
    EXPECT_EQ(data[8], 'a');
    EXPECT_EQ(data[9], 'b');

    const uint8_t fixed[4] = {1, 2, 3, 4};
    cab::CFixedSizeMemoryStream readOnly(static_cast<const void*>(fixed), sizeof fixed);
    EXPECT_EQ(readOnly.Write(in, 2), 0u);
    EXPECT_EQ(fixed[0], 1);
}

std::vector<uint8_t> Text(size_t size)
{
    std::vector<uint8_t> v;
    const std::string line = "<entry version=\"1.2.3.4\" name=\"cabinet test line\"/>\n";
    // Whole lines are added until the size is reached, then the surplus is cut, so the length is
    // exact.
    while (v.size() < size)
        v.insert(v.end(), line.begin(), line.end());
    v.resize(size);
    return v;
}

// What gcab packs and cabextract unpacks, we extract to the same bytes.
TEST(Cabinet, ExtractsWhatCabextractExtracts)
{
    if (!QVTest::HaveTool("gcab") || !QVTest::HaveTool("cabextract"))
        GTEST_SKIP() << "gcab or cabextract not installed";
    QVTest::TempDir dir;
    // A cabinet data block holds at most 32768 unpacked bytes, so the sets from 40000 bytes up
    // need more than one block, while the one-byte file fits in one.
    const std::vector<std::vector<CabFile>> sets = {
        {{"one.bin", {0x42}}},
        {{"text.xml", Text(40000)}},
        {{"random.bin", QVTest::Noise(300000, 5)}},
        {{"big.xml", Text(3 << 20)}},
        {{"first.txt", Text(1000)}, {"second.bin", QVTest::Noise(70000, 9)}}, // each file replaces the one before
    };
    for (const auto& files : sets) {
        for (bool zip : {false, true}) {
            SCOPED_TRACE(files.back().name + (zip ? " MSZIP" : " stored"));
            const auto cabinet = MakeCabinet(dir, files, zip);
            const auto out = dir / "cabextract";
            // Every round unpacks into the same directory; clearing it keeps an older file from
            // passing for this round's result.
            std::filesystem::remove_all(out);
            auto r = QVTest::Run("cabextract -q -d " + QVTest::Quote(out) + " " + QVTest::Quote(dir / "made.cab"));
            ASSERT_EQ(r.exitCode, 0) << r.output;
            const auto expected = QVTest::ReadFile(out / files.back().name);
            // cabextract's bytes must match the input first, or they would be no reference for
            // ours.
            ASSERT_EQ(expected, files.back().bytes);

            std::vector<uint8_t> extracted;
            EXPECT_EQ(cab::ExtractFromCabinet(cabinet, extracted, 128u << 20), expected.size());
            EXPECT_EQ(extracted, expected);
        }
    }
}

// Damaged or lying cabinets fail (0) and leave the output alone.
TEST(Cabinet, DamagedCabinetsFail)
{
    if (!QVTest::HaveTool("gcab"))
        GTEST_SKIP() << "gcab not installed";
    QVTest::TempDir dir;
    const auto stored = MakeCabinet(dir, {{"a.bin", QVTest::Noise(50000, 1)}}, false);
    const auto zipped = MakeCabinet(dir, {{"a.xml", Text(50000)}}, true);
    const auto empty = MakeCabinet(dir, {{"empty.xml", {}}}, false);

    auto mutate = [](std::vector<uint8_t> v, size_t at, uint8_t value) {
        // v is a by-value copy, so the base cabinets stay intact for the other cases.
        v.at(at) = value;
        return v;
    };
    auto cut = [](const std::vector<uint8_t>& v, size_t size) { return std::vector<uint8_t>(v.begin(), v.begin() + static_cast<ptrdiff_t>(size)); };
    // CFHEADER: signature 0-3, cbCabinet 8-11, coffFiles 16-19, version 24-25, cFolders 26-27,
    // cFiles 28-29; then CFFOLDER at 36 (coffCabStart 36-39), then CFFILE (cbFile first).
    struct Case {
        const char* what;
        std::vector<uint8_t> cabinet;
        // 50000 is 0xC350; with the top two bytes of cbFile set to FF it reads 0xFFFFC350, far
        // above the 128 MiB limit. The limit of 49999 is one byte short of the stored file.
        uint64_t limit;
    } cases[] = {
        {"not a cabinet", Text(1000), 128u << 20},
        {"empty input", {}, 128u << 20},
        {"signature only", cut(stored, 4), 128u << 20},
        {"cut inside the file data", cut(stored, stored.size() / 2), 128u << 20},
        {"cut inside compressed data", cut(zipped, zipped.size() - 100), 128u << 20},
        {"compressed data damaged", mutate(zipped, zipped.size() - 300, zipped[zipped.size() - 300] ^ 0xFF), 128u << 20},
        {"data block checksum wrong", mutate(stored, 80, static_cast<uint8_t>(stored[80] ^ 0x01)), 128u << 20},
        {"file size claims 4 GiB", mutate(mutate(stored, 47, 0xFF), 46, 0xFF), 128u << 20},
        {"folder start beyond the end", mutate(stored, 39, 0x7F), 128u << 20},
        {"file over the limit", stored, 49999},
        {"empty file", empty, 128u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts non-empty so that clearing or overwriting it on failure would show.
        std::vector<uint8_t> output = {'s', 'e', 'n', 't', 'i', 'n', 'e', 'l'};
        EXPECT_EQ(cab::ExtractFromCabinet(c.cabinet, output, c.limit), 0u);
        EXPECT_EQ(output, QVTest::Bytes("sentinel"));
    }
    std::vector<uint8_t> output;
    EXPECT_EQ(cab::ExtractFromCabinet(stored, output, 50000), 50000u) << "a limit equal to the size is not exceeded";
}

} // namespace
