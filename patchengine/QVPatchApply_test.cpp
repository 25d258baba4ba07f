/*
 * Makes patches, applies them through the test driver and compares the output, the result code and
 * the status text, with streams in memory and with callbacks alone. MovedAddresses and Pairs
 * supply the bytes for round trips, while Crafted builds method 2 payloads by hand for the
 * refusals. The last tests go below the exported calls, to the code that compresses in halves and
 * lists sequences. The tests share only the engine's channel counts, which are read as
 * differences. Some depend on the machine: the zstd tool, a local pair of files and an installed
 * program.
 */
#include "QVPatchApply.h"
#include "EngineDriver.h"
#include "Format.h"
#include "MethodSuffixDiff.h"
#include "SuffixDiffCoding.h"
#include "Zstd.h"
#include "ZstdPrefixHalves.h"
#include "RealFilePairs.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using QVPatchTest::Apply;
using QVPatchTest::Bytes;
using QVPatchTest::MethodOf;
using QVPatchTest::Outcome;

// Where the payload of a one-entry patch begins: 16 bytes of file header, 40 of entry header.
constexpr size_t kPayloadOffset = 56;

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void; a failed
// creation is recorded and the test carries on.
Bytes Create(const Bytes& oldBytes, const Bytes& newBytes, int level, uint32_t method = QVPATCH_METHOD_ZSTD_PREFIX)
{
    int32_t code = 0;
    Bytes patch = QVPatchTest::Create(oldBytes, newBytes, level, method, &code);
    EXPECT_EQ(code, QVPATCH_OK);
    return patch;
}

struct Pair {
    std::string name;
    Bytes oldBytes;
    Bytes newBytes;
    bool everyMethod = true; // else method 1 alone (a whole program takes seconds under the sanitizers)
};

// The first size bytes of a file, or the whole file when it is shorter. Without the min, resize
// would pad a short file with zeros.
Bytes Prefix(const std::string& path, size_t size)
{
    Bytes bytes = QVTest::ReadFile(path);
    bytes.resize(std::min(bytes.size(), size));
    return bytes;
}

// Code that refers to 32-bit little-endian addresses, one every 16 bytes, and the same code
// after what those addresses point into moved by delta, with a few bytes inserted here and
// there: what a rebuilt program looks like to a patcher.
struct MovedAddresses {
    Bytes oldBytes;
    Bytes newBytes;
    // Builds 4096 records of 16 bytes, so the old side is 65,536 bytes. The new side gains three
    // bytes after records 999, 1999, 2999 and 3999, which makes it 65,548.
    explicit MovedAddresses(int32_t delta)
    {
        uint32_t seed = 12345;
        // The seed is fixed, so each run and each delta gets the same old bytes. Unsigned
        // arithmetic makes the overflow well defined.
        const auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
        for (size_t i = 0; i < 4096; ++i) {
            for (int b = 0; b < 12; ++b) {
                // The top byte is used because the low bits of such a generator repeat after a
                // short period.
                const uint8_t code = static_cast<uint8_t>(next() >> 24);
                oldBytes.push_back(code);
                newBytes.push_back(code);
            }
            const uint32_t address = next();
            // Wraps modulo 2^32 in both directions: address 3 moved by -5 becomes 0xFFFFFFFE.
            const uint32_t moved = address + static_cast<uint32_t>(delta);
            for (int b = 0; b < 4; ++b) {
                // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
                oldBytes.push_back(static_cast<uint8_t>(address >> (8 * b)));
                newBytes.push_back(static_cast<uint8_t>(moved >> (8 * b)));
            }
            // From here on the same code lies at another distance in the two files, so a patcher
            // has to shift its alignment and cannot simply subtract the files in place.
            if (i % 1000 == 999)
                newBytes.insert(newBytes.end(), {0xCC, 0x90, 0xC3}); // new code between the old
        }
    }
};

// The pairs for the round trip: each side empty in turn and both at once, equal files, and larger
// binary ones. Reversing the new bytes keeps how often each value occurs but leaves hardly
// anything to match.
std::vector<Pair> Pairs()
{
    const MovedAddresses moved(-0x1234);
    std::vector<Pair> pairs = {
        {"both empty", {}, {}},
        {"empty old", {}, QVTest::Bytes("new text")},
        {"empty new", QVTest::Bytes("old text"), {}},
        {"identical", QVTest::Bytes("same bytes on both sides"), QVTest::Bytes("same bytes on both sides")},
        {"moved addresses", moved.oldBytes, moved.newBytes},
        {"unrelated bytes", moved.oldBytes, Bytes(moved.newBytes.rbegin(), moved.newBytes.rend())},
    };
    // A missing local pair is recorded as a failure, not skipped, and the built-in pairs are still
    // returned and run.
    std::string whyNot;
    if (const auto local = QVPatchTest::LocalPair(whyNot)) {
        // The whole files run with method 1 only; their first MiB, pushed next, runs with all the
        // methods.
        pairs.push_back({local->name, QVTest::ReadFile(local->oldPath), QVTest::ReadFile(local->newPath), false});
        // Runs longer than the engine's 128 KiB chunks, seeks both ways, extra bytes.
        pairs.push_back({local->name + ", first MiB", Prefix(local->oldPath, 1 << 20), Prefix(local->newPath, 1 << 20)});
    } else {
        ADD_FAILURE() << whyNot;
    }
    return pairs;
}

// Each pair goes through creation, then through an apply with both kinds of stream, and must give
// back the new bytes with no status message.
TEST(PatchEngine, RoundTripsInMemoryAndThroughCallbacksAlone)
{
    // Counted before and after, because other tests in the same process open channels too.
    uint64_t opened0 = 0, closed0 = 0, opened1 = 0, closed1 = 0;
    QVPatchGetChannelCounts(&opened0, &closed0);
    for (const Pair& p : Pairs()) {
        for (uint32_t method : {QVPATCH_METHOD_ZSTD_PREFIX, QVPATCH_METHOD_SUFFIX_DIFF, QVPATCH_METHOD_AUTO}) {
            if (!p.everyMethod && method != QVPATCH_METHOD_ZSTD_PREFIX)
                continue;
            SCOPED_TRACE(p.name + ", method " + std::to_string(method));
            const Bytes patch = Create(p.oldBytes, p.newBytes, 3, method);
            // Auto may settle on either method, so only an explicit choice can be compared with
            // what the patch records.
            if (method != QVPATCH_METHOD_AUTO) {
                EXPECT_EQ(MethodOf(patch), method);
            }
            for (bool inMemory : {true, false}) {
                SCOPED_TRACE(inMemory ? "in memory" : "callbacks");
                const Outcome o = Apply(patch, p.oldBytes, inMemory);
                // The status text is read only if there is any, so that a failure without a
                // message still prints its code.
                EXPECT_EQ(o.failedAt, "") << "code " << o.code << (o.status.empty() ? "" : ": " + o.status[0]);
                EXPECT_TRUE(o.output == p.newBytes);
                EXPECT_TRUE(o.status.empty());
                EXPECT_TRUE(o.oneFileEach);
            }
        }
    }
    QVPatchGetChannelCounts(&opened1, &closed1);
    // Every channel opened by the loop was closed again. The next check keeps this from passing as
    // 0 == 0 when no channel was opened at all.
    EXPECT_EQ(opened1 - opened0, closed1 - closed0);
    EXPECT_GT(opened1, opened0);
}

// Checks the payload format in both directions: the stock tool must decode what the engine makes,
// and the engine must decode what the tool makes.
TEST(PatchEngine, InteroperatesWithTheStockZstdTool)
{
    // ASSERT here, as nothing below makes sense without the tool.
    ASSERT_TRUE(QVTest::HaveTool("zstd")) << "the zstd tool is a test dependency";
    std::string whyNot;
    const auto local = QVPatchTest::LocalPair(whyNot);
    ASSERT_TRUE(local) << whyNot;
    const Bytes oldBytes = QVTest::ReadFile(local->oldPath);
    const Bytes newBytes = QVTest::ReadFile(local->newPath);
    QVTest::TempDir dir;

    // Our payload decodes with zstd -d --patch-from.
    const Bytes ours = Create(oldBytes, newBytes, 3);
    // With the 56 bytes of headers cut off, what remains must be a bare zstd frame.
    QVTest::WriteFile(dir / "ours.zst", Bytes(ours.begin() + kPayloadOffset, ours.end()));
    // The tool refuses windows above 2^27 unless told otherwise; --long=31 lifts that limit for
    // large files.
    auto r = QVTest::Run("zstd -q -d --long=31 --patch-from=" + QVTest::Quote(local->oldPath) + " " +
                         QVTest::Quote(dir / "ours.zst") + " -o " + QVTest::Quote(dir / "ours.out"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(QVTest::ReadFile(dir / "ours.out") == newBytes);

    // A frame of zstd --patch-from in our header applies with the engine.
    r = QVTest::Run("zstd -q -3 --single-thread --patch-from=" + QVTest::Quote(local->oldPath) + " " +
                    QVTest::Quote(local->newPath) + " -o " + QVTest::Quote(dir / "stock.zst"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Bytes stock = QVTest::ReadFile(dir / "stock.zst");
    // Our headers already hold the right sizes, old digest and method for this pair. Only the
    // payload size has to change for the tool's frame.
    Bytes wrapped(ours.begin(), ours.begin() + kPayloadOffset);
    // The payload size is the last field of the entry header, at bytes 48 to 55, lowest byte
    // first: 0x1234 puts 0x34 at 48 and 0x12 at 49.
    for (int i = 0; i < 8; ++i)
        wrapped[48 + i] = static_cast<uint8_t>(static_cast<uint64_t>(stock.size()) >> (8 * i));
    wrapped.insert(wrapped.end(), stock.begin(), stock.end());
    for (bool inMemory : {true, false}) {
        const Outcome o = Apply(wrapped, oldBytes, inMemory);
        EXPECT_EQ(o.failedAt, "") << "code " << o.code;
        EXPECT_TRUE(o.output == newBytes);
    }

    // As small as the stock tool's at the same level: long-distance matching and a window over
    // the old bytes are on, and one thread keeps every match.
    EXPECT_LE(ours.size() - kPayloadOffset, stock.size() + stock.size() / 20)
        << "ours " << ours.size() - kPayloadOffset << ", stock " << stock.size();
}

// Damages a good patch, or its old file, in one way at a time. Each case must fail in DoEntryRaw
// with its own code, headline and some detail text.
TEST(PatchEngine, ApplyErrorsReturnTheirCodeAndReachTheStatusCallback)
{
    // The slices below need a file of at least 700,000 bytes.
    const Bytes oldBytes = QVTest::ReadFile("/usr/bin/ctest");
    // The new file is bytes 4096 to 699,999 of the old one followed by its first 300,000, which
    // makes 995,904 bytes that all have a match in the old file.
    Bytes newBytes(oldBytes.begin() + 4096, oldBytes.begin() + 700000);
    newBytes.insert(newBytes.end(), oldBytes.begin(), oldBytes.begin() + 300000);
    const Bytes patch = Create(oldBytes, newBytes, 3);
    Bytes otherOld = oldBytes;
    // One flipped bit leaves the length as it was, so the size check passes and only the digest
    // can tell.
    otherOld[12345] ^= 0x80;
    Bytes corrupt = patch;
    // A zstd frame ends with its four checksum bytes, so this touches the checksum and not the
    // data: everything decodes and only the final comparison fails.
    corrupt[corrupt.size() - 2] ^= 0x01;
    Bytes truncated = patch;
    truncated.resize(truncated.size() - 100);
    // The header is made to agree with the shortened file. Otherwise StartEntry would refuse it as
    // truncated and the decoder would never meet the cut.
    for (int i = 0; i < 8; ++i)
        truncated[48 + i] = static_cast<uint8_t>(static_cast<uint64_t>(truncated.size() - kPayloadOffset) >> (8 * i));
    Bytes shorterNew = patch;
    // Byte 24 is the lowest byte of the new size, after 16 bytes of file header and 8 of old size.
    // Here 995,904 is 0xF3240, so 0x40 becomes 0x3F with nothing to borrow.
    shorterNew[24] -= 1; // the new size, one less than the frame makes
    const Bytes secondMethod = Create(oldBytes, newBytes, 3, QVPATCH_METHOD_SUFFIX_DIFF);
    Bytes secondCorrupt = secondMethod;
    // The same kind of damage near the end of a method 2 payload, where its last frame lies.
    secondCorrupt[secondCorrupt.size() - 2] ^= 0x01;

    struct Case {
        const char* name;
        Bytes patch;
        // A pointer, so that the cases refer to the old files instead of copying them.
        const Bytes* oldBytes;
        int32_t code;
        std::string what;
    };
    const Case cases[] = {
        {"old of another digest", patch, &otherOld, QVPATCH_E_OLD_MISMATCH, "Old file digest does not match the patch"},
        {"checksum corrupted", corrupt, &oldBytes, QVPATCH_E_CORRUPT, "Payload content checksum does not match"},
        {"payload truncated", truncated, &oldBytes, QVPATCH_E_CORRUPT, "Payload ends inside its frame"},
        {"new size one short", shorterNew, &oldBytes, QVPATCH_E_NEW_SIZE,
         "Payload frame size does not match the new file size"},
        // The old file's digest is taken while the payload decodes; other old bytes still explain
        // whatever else fails, as when the digest came first.
        {"old of another digest, checksum corrupted", corrupt, &otherOld, QVPATCH_E_OLD_MISMATCH,
         "Old file digest does not match the patch"},
        {"old of another digest, second method", secondMethod, &otherOld, QVPATCH_E_OLD_MISMATCH,
         "Old file digest does not match the patch"},
        {"old of another digest, second method corrupted", secondCorrupt, &otherOld, QVPATCH_E_OLD_MISMATCH,
         "Old file digest does not match the patch"},
    };
    for (const Case& c : cases) {
        for (bool inMemory : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (inMemory ? ", in memory" : ", callbacks"));
            const Outcome o = Apply(c.patch, *c.oldBytes, inMemory);
            // All damage is meant to get past StartFile and StartEntry; a failure named at another
            // call means the case no longer tests the payload.
            EXPECT_EQ(o.failedAt, "DoEntryRaw");
            EXPECT_EQ(o.code, c.code);
            EXPECT_EQ(o.statusIds, static_cast<uint32_t>(QVPATCH_STATUS_ERROR));
            // ASSERT, since the next lines index both messages.
            ASSERT_EQ(o.status.size(), 2u);
            EXPECT_EQ(o.status[0], c.what);
            EXPECT_FALSE(o.status[1].empty());
        }
    }
}

// Each case has one bad argument and otherwise valid ones, so the code that comes back can only be
// for that one.
TEST(PatchEngine, CreateRefusesBadArgumentsAndSizesPastTheLimit)
{
    // The one byte that stands for all the data. The cases with sizes past the limit work only
    // because QVPatchCreate refuses the size before it reads the buffers.
    const uint8_t byte = 1;
    void* block = nullptr;
    uint64_t size = 0;
    // One above zstd's highest level, 22.
    QVPatchCreateOptions tooHigh{sizeof(QVPatchCreateOptions), 23};
    QVPatchCreateOptions negative{sizeof(QVPatchCreateOptions), -1};
    // A record size of 2 does not even cover size and level, which take 8 bytes.
    QVPatchCreateOptions shortRecord{2, 3};
    // The third value is the method, one past the highest that exists.
    QVPatchCreateOptions unknownMethod{sizeof(QVPatchCreateOptions), 3, 3};
    struct Case {
        const char* name;
        const void* oldData;
        uint64_t oldSize;
        const void* newData;
        uint64_t newSize;
        const QVPatchCreateOptions* options;
        void** out;
        uint64_t* outSize;
        int32_t code;
    };
    const Case cases[] = {
        {"no result pointer", &byte, 1, &byte, 1, nullptr, nullptr, &size, QVPATCH_E_ARGUMENT},
        {"no size pointer", &byte, 1, &byte, 1, nullptr, &block, nullptr, QVPATCH_E_ARGUMENT},
        {"null old with a size", nullptr, 1, &byte, 1, nullptr, &block, &size, QVPATCH_E_ARGUMENT},
        {"level 23", &byte, 1, &byte, 1, &tooHigh, &block, &size, QVPATCH_E_ARGUMENT},
        {"level -1", &byte, 1, &byte, 1, &negative, &block, &size, QVPATCH_E_ARGUMENT},
        {"short options record", &byte, 1, &byte, 1, &shortRecord, &block, &size, QVPATCH_E_ARGUMENT},
        {"method 3", &byte, 1, &byte, 1, &unknownMethod, &block, &size, QVPATCH_E_ARGUMENT},
        {"old past the limit", &byte, QVPATCH_MAX_FILE_SIZE + 1, &byte, 1, nullptr, &block, &size, QVPATCH_E_LIMIT},
        {"new past the limit", &byte, 1, &byte, QVPATCH_MAX_FILE_SIZE + 1, nullptr, &block, &size, QVPATCH_E_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, so that the check below shows that this very call wrote no result.
        block = nullptr;
        EXPECT_EQ(QVPatchCreate(c.oldData, c.oldSize, c.newData, c.newSize, c.options, c.out, c.outSize), c.code);
        EXPECT_EQ(block, nullptr);
    }
}

// For example, old bytes F0 10 moved by 0x20 become 10 11. Subtracting byte by byte gives 20 01,
// but where the low byte does not wrap it gives 20 00. Taking the carry into account makes both 20
// 00, and thousands of equal differences compress to almost nothing.
TEST(PatchEngine, SuffixDiffCodesMovedAddressesInAFewBytes)
{
    // The carry makes every moved address the same few difference bytes, whether the move wraps
    // its low byte or not, upward or downward.
    for (int32_t delta : {0x20, 0xA0, -5, -0x1234, 0x12345}) {
        SCOPED_TRACE("delta " + std::to_string(delta));
        const MovedAddresses moved(delta);
        const Bytes patch = Create(moved.oldBytes, moved.newBytes, 19, QVPATCH_METHOD_SUFFIX_DIFF);
        // The bound is 65,548 / 200 = 327 bytes for 4096 moved addresses, less than a tenth of a
        // byte for each.
        EXPECT_LT(patch.size(), moved.newBytes.size() / 200) << "a patch of " << patch.size() << " bytes";
        EXPECT_TRUE(Apply(patch, moved.oldBytes, true).output == moved.newBytes);
    }
}

// Method 2 patches made from streams given as they stand, so that the reader meets what no
// writer of ours makes.
struct Instruction {
    // Seek moves the position in the old file, counted from where the previous difference run
    // ended. The difference run then advances the old and new files together, and the extra run
    // writes new bytes without moving the old position.
    int64_t seek;
    uint64_t diffLength;
    uint64_t extraLength;
};

// Writes each instruction as three varints. The seek is signed, so it is zigzag coded first, which
// keeps small negative moves short: -1 becomes 1, and 1 becomes 2. The instruction {0, 4, 2} is
// thus the three bytes 00 04 02.
Bytes ControlOf(std::initializer_list<Instruction> instructions)
{
    Bytes control;
    for (const Instruction& i : instructions) {
        QVPatchEngine::PutVarint(control, QVPatchEngine::ZigZag(i.seek));
        QVPatchEngine::PutVarint(control, i.diffLength);
        QVPatchEngine::PutVarint(control, i.extraLength);
    }
    return control;
}

// A valid patch as it stands; a test changes one or two fields and asks for Patch(). The fields
// are not checked against each other, which is what lets a case contradict itself.
struct Crafted {
    Bytes oldBytes = QVTest::Bytes("abcdefgh");
    Bytes newBytes = QVTest::Bytes("abcdXYgh"); // what the streams below make
    // Kept apart from newBytes.size(), because it is what the entry header will claim.
    uint64_t newSize = 8;
    // Traced: four bytes from old position 0 give "abcd", the two extra bytes give "XY", then a
    // seek of 2 goes from position 4 to 6 and two more bytes give "gh".
    Bytes control = ControlOf({{0, 4, 2}, {2, 2, 0}});
    // Six zeros for the 4 + 2 difference bytes, so the old bytes are copied unchanged.
    Bytes difference = Bytes(6, 0);
    Bytes extra = QVTest::Bytes("XY");
    std::optional<uint64_t> digest; // else the new bytes' own
    Bytes replacedFrame;            // when set, stands for the frame at frameIndex
    int frameIndex = 0;
    int64_t frameSizeChange = 0;    // added to the size that the header gives frameIndex
    size_t trailing = 0;            // bytes put after frameIndex's frame

    // Builds a well-formed payload first, then rebuilds it with one frame altered when a frame
    // field is set, and last puts the headers round it.
    Bytes Patch() const
    {
        using namespace QVPatchEngine;
        // Taken from newBytes and not from what the streams would make, so a test that expects
        // success must keep newBytes right.
        const uint64_t newDigest = digest ? *digest : Hash(newBytes.data(), newBytes.size());
        Bytes payload = EncodeSuffixDiffPayload(newDigest, control, difference, extra, 3);
        if (!replacedFrame.empty() || frameSizeChange != 0 || trailing != 0) {
            // Cut the payload into its frames, change one, put it together again.
            std::vector<Bytes> frames;
            // The payload's header holds the digest and then three frame sizes, at offsets 8, 16
            // and 24. The frames follow in the order control, difference, extra.
            size_t at = kSuffixDiffHeaderBytes;
            for (int i = 0; i < 3; ++i) {
                const size_t size = static_cast<size_t>(GetU64(payload.data() + 8 + 8 * i));
                frames.emplace_back(payload.begin() + at, payload.begin() + at + size);
                at += size;
            }
            if (!replacedFrame.empty())
                frames[frameIndex] = replacedFrame;
            // Worked out before the frame is resized below, or the change would count twice. For a
            // frame of 20 bytes, a change of +1 declares 21 but stores 20, so the sizes no longer
            // add up. A change of -1 declares and stores 19, so the sum holds and the decoder
            // meets a cut frame. One trailing byte declares and stores 21.
            const uint64_t declared = frames[frameIndex].size() + trailing + frameSizeChange;
            if (frameSizeChange < 0)
                frames[frameIndex].resize(frames[frameIndex].size() + frameSizeChange);
            frames[frameIndex].insert(frames[frameIndex].end(), trailing, 0);
            // Keeps the header with its digest; the sizes in it are overwritten in the loop.
            payload.resize(kSuffixDiffHeaderBytes);
            for (int i = 0; i < 3; ++i) {
                PutU64(payload.data() + 8 + 8 * i, i == frameIndex ? declared : frames[i].size());
                payload.insert(payload.end(), frames[i].begin(), frames[i].end());
            }
        }
        // Filled in from the payload as altered, so that the outer checks pass and the fault is
        // left for the method's own reader.
        EntryHeader entry;
        entry.oldSize = oldBytes.size();
        entry.newSize = newSize;
        entry.oldDigest = Hash(oldBytes.data(), oldBytes.size());
        entry.method = QVPATCH_METHOD_SUFFIX_DIFF;
        entry.payloadSize = payload.size();
        return OneEntryFile(entry, payload);
    }
};

// One zstd frame with properties that the engine's own writer does not give: no content size in
// the frame header, or a window of the caller's choice.
Bytes Frame(const Bytes& content, bool declareSize, unsigned windowLog = 10)
{
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, static_cast<int>(windowLog));
    // With zstd's bound as the room given, the single call below cannot run out of output space.
    Bytes frame(ZSTD_compressBound(content.size()));
    const size_t size = ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size());
    // Freed before the check, so that a failed compression leaves no context behind.
    ZSTD_freeCCtx(cctx);
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(size);
    return frame;
}

// Compares the apply with a plain loop that follows the definition one byte at a time.
TEST(PatchEngine, SuffixDiffAddsEveryDifferenceWithItsCarry)
{
    // Every old and difference byte value, and so every carry and borrow, at every place within
    // the bytes that the apply adds at once, in runs that start and end anywhere: what the apply
    // makes is the definition byte by byte.
    Crafted c;
    c.oldBytes.resize(1500);
    c.difference.resize(1400);
    // A fixed sequence, so that a failure can be repeated; bits 16 to 23 are taken, as the lowest
    // bits vary too regularly.
    uint32_t x = 12345;
    for (auto& b : c.oldBytes)
        b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    // Every third difference is zero, so zeros stand next to values of many sizes. For i = 4 the
    // value is 604 >> 4 = 37; for i = 7 it is 1057 >> 2 = 264, which is cut to 8.
    for (size_t i = 0; i < c.difference.size(); ++i)
        c.difference[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : (i * 151) >> (i % 5));
    c.extra = QVTest::Bytes("between");
    // The runs use 700 + 1 + 699 = 1400 differences, just what the stream holds. In the old file
    // they cover 0 to 699, then 737 after the seek of 37, then 738 to 1436. With the seven extra
    // bytes the new file is 1407 bytes.
    c.control = ControlOf({{0, 700, 7}, {37, 1, 0}, {0, 699, 0}});
    c.newBytes.clear();
    const auto run = [&](size_t oldAt, size_t diffAt, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            // The carry comes from the pair of bytes just before, and the first byte of a run has
            // none. The runs at 737 and 738 adjoin in both streams, so an apply that let a carry
            // pass from one run to the next would differ here.
            const int carry = i == 0 ? 0 : QVPatchEngine::Carry(c.difference[diffAt + i - 1], c.oldBytes[oldAt + i - 1]);
            c.newBytes.push_back(static_cast<uint8_t>(c.oldBytes[oldAt + i] + c.difference[diffAt + i] + carry));
        }
    };
    run(0, 0, 700);
    c.newBytes.insert(c.newBytes.end(), c.extra.begin(), c.extra.end());
    run(737, 700, 1);
    run(738, 701, 699);
    c.newSize = c.newBytes.size();
    for (bool inMemory : {true, false}) {
        const auto outcome = Apply(c.Patch(), c.oldBytes, inMemory);
        EXPECT_EQ(outcome.failedAt, "") << "in memory " << inMemory;
        EXPECT_TRUE(outcome.output == c.newBytes) << "in memory " << inMemory;
    }
}

// Each case breaks one rule of the method 2 reader and names the message that rule must give, so a
// fault caught by some other check also fails the test.
TEST(PatchEngine, SuffixDiffRefusesWhatPassesItsBuffersOrItsStreams)
{
    // The unchanged patch has to apply first; otherwise the refusals below could come from a
    // mistake in Crafted itself.
    const Crafted valid;
    for (bool inMemory : {true, false}) {
        const Outcome o = Apply(valid.Patch(), valid.oldBytes, inMemory);
        ASSERT_EQ(o.failedAt, "") << "code " << o.code << (o.status.empty() ? "" : ": " + o.status[0]);
        ASSERT_TRUE(o.output == valid.newBytes);
    }
    // Starts from a fresh valid patch for each case, so that changes do not add up.
    const auto with = [](auto change) {
        Crafted c;
        change(c);
        return c;
    };
    const std::string passes = "Control instruction passes the end of a file or writes nothing";
    const std::string movesOut = "Control instruction moves outside the old file";
    // Nine MiB of zeros: one frame whose window is its size, above the 2^23 that method 2 allows.
    const Crafted wide = with([](Crafted& c) {
        // 9 MiB is 9,437,184 bytes, past the 8,388,608 of 2^23.
        c.oldBytes.assign(9 << 20, 0);
        c.newBytes = c.oldBytes;
        c.newSize = c.newBytes.size();
        c.control = ControlOf({{0, c.newSize, 0}});
        c.difference = c.newBytes;
        c.extra.clear();
        // Needs a window log of 24 to cover the whole content; with Frame's default of 10 the
        // window would stay within the limit.
        c.replacedFrame = Frame(c.difference, true, 24);
        c.frameIndex = 1;
    });
    struct Case {
        const char* name;
        Crafted crafted;
        int32_t code;
        std::string what;
    };
    // Some of the numbers: a difference run of 4 from old position 6 would end at 10 in an 8-byte
    // file. An extra length of 2^64-2 after 4 bytes wraps to a total of 2, so a check that simply
    // added would let it through. The control bytes {0, 4} are a seek and a difference length with
    // no extra length after them.
    const Case cases[] = {
        {"seek before the old file", with([](Crafted& c) { c.control = ControlOf({{-1, 4, 4}}); }), QVPATCH_E_CORRUPT,
         movesOut},
        {"seek past the old file", with([](Crafted& c) { c.control = ControlOf({{9, 0, 8}}); }), QVPATCH_E_CORRUPT,
         movesOut},
        {"seek by the most negative number",
         with([](Crafted& c) { c.control = ControlOf({{INT64_MIN, 0, 8}}); }), QVPATCH_E_CORRUPT, movesOut},
        {"difference past the end of the old file", with([](Crafted& c) { c.control = ControlOf({{6, 4, 4}}); }),
         QVPATCH_E_CORRUPT, passes},
        {"difference past the end of the new file", with([](Crafted& c) { c.control = ControlOf({{0, 9, 0}}); }),
         QVPATCH_E_CORRUPT, passes},
        {"extra length that overflows", with([](Crafted& c) { c.control = ControlOf({{0, 4, UINT64_MAX - 1}}); }),
         QVPATCH_E_CORRUPT, passes},
        {"instruction that writes nothing", with([](Crafted& c) { c.control = ControlOf({{1, 0, 0}, {0, 4, 4}}); }),
         QVPATCH_E_CORRUPT, passes},
        {"control cut inside an instruction", with([](Crafted& c) { c.control = {0, 4}; }), QVPATCH_E_CORRUPT,
         "Control stream ends inside an instruction"},
        {"number above 2^64", with([](Crafted& c) { c.control = Bytes(10, 0xFF); c.control.push_back(1); }),
         QVPATCH_E_CORRUPT, "Control stream holds a number above 2^64"},
        {"more differences than the frame holds", with([](Crafted& c) {
             // The frames hold 3 + 5 = 8 bytes, so their total matches the new size. That the
             // control stream wants 7 differences where there are 3 shows only when the
             // instruction is carried out.
             c.control = ControlOf({{0, 7, 1}});
             c.difference.resize(3);
             c.extra = QVTest::Bytes("XYZab");
         }),
         QVPATCH_E_CORRUPT, "Control stream asks for more difference bytes than the payload holds"},
        {"differences from an empty frame", with([](Crafted& c) {
             // Again the total is right, 0 + 8, and the two differences asked for are missing.
             c.control = ControlOf({{0, 2, 6}});
             c.difference.clear();
             c.extra = QVTest::Bytes("abcdefgh");
         }),
         QVPATCH_E_CORRUPT, "Control stream asks for more difference bytes than the payload holds"},
        {"more extra bytes than the frame holds", with([](Crafted& c) { c.control = ControlOf({{0, 4, 4}}); }),
         QVPATCH_E_CORRUPT, "Control stream asks for more extra bytes than the payload holds"},
        {"instructions short of the new size", with([](Crafted& c) { c.control = ControlOf({{0, 4, 2}}); }),
         QVPATCH_E_NEW_SIZE, "Control stream does not produce the new file size"},
        {"frames that do not make the new size", with([](Crafted& c) { c.extra.push_back('!'); }),
         QVPATCH_E_NEW_SIZE, "Payload difference and extra bytes do not make the new file size"},
        {"frame sizes that do not add up", with([](Crafted& c) { c.frameIndex = 2, c.frameSizeChange = 1; }),
         QVPATCH_E_CORRUPT, "Payload frame sizes do not add up to the payload"},
        {"frame cut short", with([](Crafted& c) { c.frameIndex = 1, c.frameSizeChange = -1; }), QVPATCH_E_CORRUPT,
         "Payload difference frame is truncated"},
        {"bytes after a frame", with([](Crafted& c) { c.frameIndex = 0, c.trailing = 1; }), QVPATCH_E_CORRUPT,
         "Payload control frame is followed by more bytes"},
        {"frame of unknown size", with([](Crafted& c) { c.frameIndex = 2, c.replacedFrame = Frame(c.extra, false); }),
         QVPATCH_E_CORRUPT, "Payload extra frame size is unknown or too large"},
        {"frame window above 2^23", wide, QVPATCH_E_LIMIT, "Payload frame window exceeds 2^23 bytes"},
        {"new bytes of another checksum", with([](Crafted& c) { c.digest = 42; }), QVPATCH_E_CORRUPT,
         "New file checksum does not match"},
    };
    for (const Case& c : cases) {
        for (bool inMemory : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (inMemory ? ", in memory" : ", callbacks"));
            const Outcome o = Apply(c.crafted.Patch(), c.crafted.oldBytes, inMemory);
            // The headers agree with the damaged payload, so none of these may be refused earlier.
            EXPECT_EQ(o.failedAt, "DoEntryRaw");
            EXPECT_EQ(o.code, c.code);
            ASSERT_EQ(o.status.size(), 2u);
            EXPECT_EQ(o.status[0], c.what) << o.status[1];
        }
    }
}

// Creates each pair with auto and with both methods by name. The automatic patch must equal the
// expected one byte for byte, so auto may add or change nothing beyond the choice.
TEST(PatchEngine, AutoTakesTheMethodThatSuitsTheBytes)
{
    const MovedAddresses moved(0xA0);
    // Real text, no more than 64 KiB of it.
    const Bytes text = Prefix(QVTest::SourceDir() / "docs/patch-format.md", 64 * 1024);
    Bytes editedText = text;
    // Three bytes in the middle, so that everything after them lies at a shifted position.
    editedText.insert(editedText.begin() + editedText.size() / 2, {'n', 'e', 'w'});
    Bytes unrelated(moved.newBytes.rbegin(), moved.newBytes.rend());
    struct Case {
        const char* name;
        // A reference: the byte vectors declared above must outlive the cases.
        const Bytes& oldBytes;
        Bytes newBytes;
        uint32_t method; // 0: whichever of the two is smaller
    };
    const Case cases[] = {
        {"text", text, editedText, QVPATCH_METHOD_ZSTD_PREFIX},
        {"small binary part", moved.oldBytes, Bytes(moved.newBytes.begin(), moved.newBytes.begin() + 8192),
         QVPATCH_METHOD_ZSTD_PREFIX},
        {"moved addresses", moved.oldBytes, moved.newBytes, QVPATCH_METHOD_SUFFIX_DIFF},
        {"bytes that share little", moved.oldBytes, unrelated, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes chosen = Create(c.oldBytes, c.newBytes, 19, QVPATCH_METHOD_AUTO);
        const Bytes first = Create(c.oldBytes, c.newBytes, 19, QVPATCH_METHOD_ZSTD_PREFIX);
        const Bytes second = Create(c.oldBytes, c.newBytes, 19, QVPATCH_METHOD_SUFFIX_DIFF);
        // When both patches are the same size, method 1 is expected.
        const uint32_t expected = c.method != 0                  ? c.method
                                  : first.size() <= second.size() ? QVPATCH_METHOD_ZSTD_PREFIX
                                                                  : QVPATCH_METHOD_SUFFIX_DIFF;
        EXPECT_EQ(MethodOf(chosen), expected);
        EXPECT_TRUE(chosen == (expected == QVPATCH_METHOD_ZSTD_PREFIX ? first : second));
        EXPECT_TRUE(Apply(chosen, c.oldBytes, true).output == c.newBytes);
    }
    // A caller built before the method field existed passes the first, shorter record: auto.
    struct FirstLayout {
        // These two fields take 8 bytes, which is where the method begins in the full record. The
        // size tells QVPatchCreate to read no further.
        uint32_t size;
        int32_t level;
    } firstLayout{sizeof(FirstLayout), 19};
    void* block = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(QVPatchCreate(moved.oldBytes.data(), moved.oldBytes.size(), moved.newBytes.data(),
                            moved.newBytes.size(), reinterpret_cast<const QVPatchCreateOptions*>(&firstLayout),
                            &block, &size),
              QVPATCH_OK);
    // Copied out, so that the engine's block can be released before the comparison.
    const Bytes old(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
    QVPatchFree(block);
    EXPECT_TRUE(old == Create(moved.oldBytes, moved.newBytes, 19, QVPATCH_METHOD_AUTO));
}

// Decodes a bare frame with zstd itself against the old bytes, without any patch headers. Every
// failure gives an empty result, which equals none of the new files it is compared with.
Bytes Decoded(const Bytes& frame, const Bytes& oldBytes, size_t size)
{
    QVPatchEngine::Failure failure;
    const QVPatchEngine::DCtxPtr decoder = QVPatchEngine::NewDecoder(31, failure);
    if (!decoder)
        return {};
    // zstd keeps only a reference, and only for the next frame, so oldBytes must stay in place
    // until the decoding is done.
    ZSTD_DCtx_refPrefix(decoder.get(), oldBytes.data(), oldBytes.size());
    // One byte of room to spare, so that a frame that makes one byte too many comes out longer and
    // fails the comparison.
    Bytes out(size + 1);
    const size_t r = ZSTD_decompressDCtx(decoder.get(), out.data(), out.size(), frame.data(), frame.size());
    out.resize(ZSTD_isError(r) ? 0 : r);
    return out;
}

// Each case must decode to the whole new file as one frame, and come close in size to a frame made
// in one pass.
TEST(PatchEngine, HalvesOfALargePairBecomeOneFrameOfTheWholeStream)
{
    // 3 MiB of old bytes, so that each half's stretch of them is less than all of them. Noise keeps
    // the deep search quick; what the halves must get right is where their matches point.
    const Bytes oldBytes = QVTest::Noise(3 << 20, 7);
    Bytes edited = oldBytes;
    // Changes 79 single bytes, 40,000 apart, which leaves long matches at the same position in
    // both files.
    for (size_t at = 1000; at + 64 < edited.size(); at += 40000)
        edited[at] ^= 0x5A;
    // The second half opens with the old bytes' last 4 KiB three times: a match from the end of
    // the old bytes that runs on into the half itself.
    const Bytes tail(oldBytes.end() - 4096, oldBytes.end());
    // The three copies of the tail, 12,288 bytes, take the place of as many edited bytes, so the
    // file stays 3 MiB long and its middle falls right where the copies begin.
    Bytes tailed(edited.begin(), edited.begin() + edited.size() / 2);
    for (int i = 0; i < 3; ++i)
        tailed.insert(tailed.end(), tail.begin(), tail.end());
    tailed.insert(tailed.end(), edited.begin() + edited.size() / 2 + 3 * 4096, edited.end());
    // The old bytes' halves swapped, and bytes the old ones do not hold.
    Bytes moved(oldBytes.begin() + oldBytes.size() / 2, oldBytes.end());
    // Now every match of the first half lies in the second half of the old bytes, and the other
    // way round.
    moved.insert(moved.end(), oldBytes.begin(), oldBytes.begin() + oldBytes.size() / 2);
    // Another seed gives noise with nothing to find in the old bytes, and another length.
    const Bytes unrelated = QVTest::Noise(2 << 20, 3);
    const struct {
        const char* name;
        const Bytes& newBytes;
    } cases[] = {{"edited", edited}, {"tail repeated", tailed}, {"halves swapped", moved}, {"unrelated", unrelated}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Bytes> frame = QVPatchEngine::CreateZstdPrefixInHalves(oldBytes, c.newBytes, 31);
        // ASSERT, as the frame is dereferenced next; no result would mean that the halves were not
        // used.
        ASSERT_TRUE(frame.has_value());
        EXPECT_TRUE(Decoded(*frame, oldBytes, c.newBytes.size()) == c.newBytes);
        // Against one pass over the whole stream, the halves lose little.
        QVPatchEngine::CompressSettings onePass;
        // A window for old and new bytes together keeps the start of the old file within reach up
        // to the last new byte.
        onePass.windowLog = QVPatchEngine::WindowLogFor(oldBytes.size() + c.newBytes.size(), 31);
        onePass.longDistance = true;
        onePass.checksum = true;
        onePass.searchLog = 4;
        onePass.prefix = oldBytes;
        const size_t whole = QVPatchEngine::Compress(c.newBytes, onePass).size();
        // Allows a tenth more than one pass, plus 1 KiB so that a very small frame is not held to
        // a margin of a few bytes.
        EXPECT_LE(frame->size(), whole + whole / 10 + 1024) << "one pass: " << whole;
    }
}

// Adds up what the sequences cover; a block listed twice or left out would make the sum differ
// from the input size.
TEST(PatchEngine, SequencesAccountForEachByteOnceWhereZstdWouldSplitBlocks)
{
    // Runs of text and of noise in turn, so that a block's halves code best apart.
    Bytes data;
    // Runs of 24 KiB, 43 of them, make 1,056,768 bytes. A zstd block holds up to 128 KiB, so one
    // block spans several changes between text and noise.
    for (uint32_t run = 0; data.size() < (1u << 20); ++run) {
        const Bytes noise = QVTest::Noise(24 * 1024, run);
        if (run % 2 == 0) {
            // The noise picks one of the 20 characters of the string each time. That gives few
            // distinct values in random order: cheap to code, but with few long repeats.
            for (size_t i = 0; i < noise.size(); ++i)
                data.push_back(static_cast<uint8_t>("the quick brown fox "[noise[i] % 20]));
        } else {
            data.insert(data.end(), noise.begin(), noise.end());
        }
    }
    QVPatchEngine::CompressSettings deep;
    deep.windowLog = QVPatchEngine::WindowLogFor(data.size(), 31);
    const std::vector<ZSTD_Sequence> sequences = QVPatchEngine::Sequences(data, deep);
    ASSERT_FALSE(sequences.empty());
    uint64_t covered = 0;
    // A sequence is a run of literals followed by a match, and each input byte belongs to one or
    // the other. Widened first, so that the sum is made in 64 bits.
    for (const ZSTD_Sequence& s : sequences)
        covered += uint64_t{s.litLength} + s.matchLength;
    EXPECT_EQ(covered, data.size());
    // The list has to end with a sequence that has no match, only the literals left over, if there
    // are any.
    EXPECT_EQ(sequences.back().matchLength, 0u);
}

} // namespace

