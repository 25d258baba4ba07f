#include "QVPatchApply.h"
#include "RealFilePairs.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Where the payload of a one-entry patch begins: 16 bytes of file header, 40 of entry header.
constexpr size_t kPayloadOffset = 56;

Bytes Create(const Bytes& oldBytes, const Bytes& newBytes, int level)
{
    QVPatchCreateOptions options{sizeof(options), level};
    void* block = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(QVPatchCreate(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size(), &options, &block,
                            &size),
              QVPATCH_OK);
    Bytes patch(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
    QVPatchFree(block);
    return patch;
}

// A stream over a byte vector served only through callbacks, as an engine user without
// in-memory data would serve it. Requests past the end are refused.
struct CallbackStream {
    Bytes* bytes;
    uint64_t position = 0;

    static int32_t Read(void* c, void* buffer, uint32_t count, uint32_t* transferred)
    {
        auto* s = static_cast<CallbackStream*>(c);
        if (s->position > s->bytes->size() || count > s->bytes->size() - s->position)
            return 1;
        std::memcpy(buffer, s->bytes->data() + s->position, count);
        s->position += count;
        *transferred = count;
        return 0;
    }
    static int32_t Write(void* c, const void* buffer, uint32_t count, uint32_t* transferred)
    {
        auto* s = static_cast<CallbackStream*>(c);
        if (s->position > s->bytes->size() || count > s->bytes->size() - s->position)
            return 1;
        std::memcpy(s->bytes->data() + s->position, buffer, count);
        s->position += count;
        *transferred = count;
        return 0;
    }
    static int32_t Seek(void* c, uint64_t offset, uint32_t, uint64_t* position)
    {
        auto* s = static_cast<CallbackStream*>(c);
        if (offset > s->bytes->size())
            return 1;
        s->position = offset;
        *position = offset;
        return 0;
    }

    QVPatchStream Descriptor(bool inMemory)
    {
        QVPatchStream d;
        std::memset(&d, 0, sizeof(d));
        d.size = QVPATCH_STREAM_SIZE;
        d.kind = QVPATCH_STREAM_CALLBACKS;
        d.context = this;
        d.read = &Read;
        d.write = &Write;
        d.seek = &Seek;
        d.length = bytes->size();
        d.memory = inMemory ? bytes->data() : nullptr;
        return d;
    }
};

std::vector<std::string> g_statusTexts;
uint32_t g_statusCalls = 0;

void* Status(uint32_t id, void* param)
{
    ++g_statusCalls;
    EXPECT_EQ(id, static_cast<uint32_t>(QVPATCH_STATUS_ERROR));
    auto** texts = static_cast<const char16_t**>(param);
    for (int i = 0; i < 2; ++i)
        g_statusTexts.push_back(QVTest::U8(texts[i]));
    return nullptr;
}

struct Outcome {
    std::string failedAt; // empty when every call succeeded
    int32_t code = 0;
    Bytes output;
};

// Drives a channel through every call, as the buffer patcher does.
Outcome Apply(Bytes patch, Bytes oldBytes, bool inMemory)
{
    Outcome o;
    g_statusTexts.clear();
    g_statusCalls = 0;
    CallbackStream patchStream{&patch};
    CallbackStream oldStream{&oldBytes};
    QVPatchStream patchD = patchStream.Descriptor(inMemory);
    QVPatchStream oldD = oldStream.Descriptor(inMemory);
    QVPatchChannel channel = ExaPatchApplyOpen();
    EXPECT_NE(channel, nullptr);
    QVPatchFileHeader header{};
    QVPatchEntry entry{};
    auto fail = [&](const char* at, int32_t code) {
        o.failedAt = at;
        o.code = code;
    };
    if (int32_t r = ExaPatchApplyStartFile(channel, &patchD, &header, 128, 128, &Status, nullptr)) {
        fail("StartFile", r);
    } else if (int32_t r = ExaPatchApplyStartEntry(channel, &patchD, &header, &entry, &Status, nullptr)) {
        fail("StartEntry", r);
    } else {
        EXPECT_EQ(entry.oldFileCount, 1u);
        EXPECT_EQ(entry.newFileCount, 1u);
        o.output.assign(entry.newFiles->fileSize, 0);
        CallbackStream newStream{&o.output};
        QVPatchStream newD = newStream.Descriptor(inMemory);
        if (int32_t r = ExaPatchApplyDoEntryRaw(channel, &patchD, &header, &entry, &oldD, &newD, &Status, nullptr))
            fail("DoEntryRaw", r);
        else if (int32_t r = ExaPatchApplyFinishEntry(channel, &patchD, &header, &entry, &Status, nullptr, 1))
            fail("FinishEntry", r);
        EXPECT_EQ(ExaPatchApplyFreeParsedEntry(&entry), 0);
        if (o.failedAt.empty()) {
            if (int32_t r = ExaPatchApplyFinishFile(channel, &header, 1, &Status, nullptr))
                fail("FinishFile", r);
        }
    }
    EXPECT_EQ(ExaPatchApplyClose(channel), 0);
    return o;
}

struct Pair {
    std::string name;
    Bytes oldBytes;
    Bytes newBytes;
};

std::vector<Pair> Pairs()
{
    std::vector<Pair> pairs = {
        {"both empty", {}, {}},
        {"empty old", {}, QVTest::Bytes("new text")},
        {"empty new", QVTest::Bytes("old text"), {}},
        {"identical", QVTest::Bytes("same bytes on both sides"), QVTest::Bytes("same bytes on both sides")},
    };
    std::string whyNot;
    if (const auto local = QVPatchTest::LocalPair(whyNot))
        pairs.push_back({local->name, QVTest::ReadFile(local->oldPath), QVTest::ReadFile(local->newPath)});
    else
        ADD_FAILURE() << whyNot;
    return pairs;
}

TEST(PatchEngine, RoundTripsInMemoryAndThroughCallbacksAlone)
{
    uint64_t opened0 = 0, closed0 = 0, opened1 = 0, closed1 = 0;
    QVPatchGetChannelCounts(&opened0, &closed0);
    for (const Pair& p : Pairs()) {
        SCOPED_TRACE(p.name);
        const Bytes patch = Create(p.oldBytes, p.newBytes, 3);
        for (bool inMemory : {true, false}) {
            SCOPED_TRACE(inMemory ? "in memory" : "callbacks");
            const Outcome o = Apply(patch, p.oldBytes, inMemory);
            EXPECT_EQ(o.failedAt, "") << "code " << o.code;
            EXPECT_TRUE(o.output == p.newBytes);
            EXPECT_EQ(g_statusCalls, 0u);
        }
    }
    QVPatchGetChannelCounts(&opened1, &closed1);
    EXPECT_EQ(opened1 - opened0, closed1 - closed0);
    EXPECT_GT(opened1, opened0);
}

TEST(PatchEngine, InteroperatesWithTheStockZstdTool)
{
    ASSERT_TRUE(QVTest::HaveTool("zstd")) << "the zstd tool is a test dependency";
    std::string whyNot;
    const auto local = QVPatchTest::LocalPair(whyNot);
    ASSERT_TRUE(local) << whyNot;
    const Bytes oldBytes = QVTest::ReadFile(local->oldPath);
    const Bytes newBytes = QVTest::ReadFile(local->newPath);
    QVTest::TempDir dir;

    // Our payload decodes with zstd -d --patch-from.
    const Bytes ours = Create(oldBytes, newBytes, 3);
    QVTest::WriteFile(dir / "ours.zst", Bytes(ours.begin() + kPayloadOffset, ours.end()));
    auto r = QVTest::Run("zstd -q -d --long=31 --patch-from=" + QVTest::Quote(local->oldPath) + " " +
                         QVTest::Quote(dir / "ours.zst") + " -o " + QVTest::Quote(dir / "ours.out"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(QVTest::ReadFile(dir / "ours.out") == newBytes);

    // A frame of zstd --patch-from in our header applies with the engine.
    r = QVTest::Run("zstd -q -3 --single-thread --patch-from=" + QVTest::Quote(local->oldPath) + " " +
                    QVTest::Quote(local->newPath) + " -o " + QVTest::Quote(dir / "stock.zst"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Bytes stock = QVTest::ReadFile(dir / "stock.zst");
    Bytes wrapped(ours.begin(), ours.begin() + kPayloadOffset);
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

TEST(PatchEngine, ApplyErrorsReturnTheirCodeAndReachTheStatusCallback)
{
    const Bytes oldBytes = QVTest::ReadFile("/usr/bin/ctest");
    Bytes newBytes(oldBytes.begin() + 4096, oldBytes.begin() + 700000);
    newBytes.insert(newBytes.end(), oldBytes.begin(), oldBytes.begin() + 300000);
    const Bytes patch = Create(oldBytes, newBytes, 3);
    Bytes otherOld = oldBytes;
    otherOld[12345] ^= 0x80;
    Bytes corrupt = patch;
    corrupt[corrupt.size() - 2] ^= 0x01;
    Bytes truncated = patch;
    truncated.resize(truncated.size() - 100);
    for (int i = 0; i < 8; ++i)
        truncated[48 + i] = static_cast<uint8_t>(static_cast<uint64_t>(truncated.size() - kPayloadOffset) >> (8 * i));
    Bytes shorterNew = patch;
    shorterNew[24] -= 1; // the new size, one less than the frame makes

    struct Case {
        const char* name;
        Bytes patch;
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
    };
    for (const Case& c : cases) {
        for (bool inMemory : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (inMemory ? ", in memory" : ", callbacks"));
            const Outcome o = Apply(c.patch, *c.oldBytes, inMemory);
            EXPECT_EQ(o.failedAt, "DoEntryRaw");
            EXPECT_EQ(o.code, c.code);
            ASSERT_EQ(g_statusCalls, 1u);
            ASSERT_EQ(g_statusTexts.size(), 2u);
            EXPECT_EQ(g_statusTexts[0], c.what);
            EXPECT_FALSE(g_statusTexts[1].empty());
        }
    }
}

TEST(PatchEngine, CreateRefusesBadArgumentsAndSizesPastTheLimit)
{
    const uint8_t byte = 1;
    void* block = nullptr;
    uint64_t size = 0;
    QVPatchCreateOptions tooHigh{sizeof(QVPatchCreateOptions), 23};
    QVPatchCreateOptions negative{sizeof(QVPatchCreateOptions), -1};
    QVPatchCreateOptions shortRecord{2, 3};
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
        {"old past the limit", &byte, QVPATCH_MAX_FILE_SIZE + 1, &byte, 1, nullptr, &block, &size, QVPATCH_E_LIMIT},
        {"new past the limit", &byte, 1, &byte, QVPATCH_MAX_FILE_SIZE + 1, nullptr, &block, &size, QVPATCH_E_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        block = nullptr;
        EXPECT_EQ(QVPatchCreate(c.oldData, c.oldSize, c.newData, c.newSize, c.options, c.out, c.outSize), c.code);
        EXPECT_EQ(block, nullptr);
    }
}

} // namespace
