/*
 * Runs the read, write and seek callbacks on a small stream and checks the result, the position
 * and every byte on both sides. Sentinel values show whether a refused request touched anything it
 * should have left alone.
 */
#include "patching/MemoryStream.h"

#include <gtest/gtest.h>

#include <array>

using namespace fileSynchronization::detail;

namespace {

enum class Op { Read, Write, Seek };

// A stream of 8 bytes 0..7; the caller's buffer starts as 0xEE sentinels.
TEST(MemoryStream, RequestsWithinTheStreamTransferAndOnesPastItAreRefusedWhole)
{
    struct Case {
        const char* name;
        Op op;
        bool writable;
        // Put straight into the stream, so a row can start at 9, past the end, where a seek would
        // refuse to go.
        uint64_t start;
        uint32_t count; // bytes, or the seek offset
        int32_t result;
        uint32_t transferred;
        uint64_t position;
    };
    const Case cases[] = {
        {"read inside", Op::Read, false, 2, 4, 0, 4, 6},
        {"read up to the end", Op::Read, false, 5, 3, 0, 3, 8},
        {"read nothing at the end", Op::Read, false, 8, 0, 0, 0, 8},
        {"read one past the end", Op::Read, false, 5, 4, kStreamRefused, 0, 5},
        {"read from past the end", Op::Read, false, 9, 1, kStreamRefused, 0, 9},
        {"read a huge count", Op::Read, false, 1, 0xFFFFFFFFu, kStreamRefused, 0, 1},
        {"write inside", Op::Write, true, 1, 2, 0, 2, 3},
        {"write up to the end", Op::Write, true, 6, 2, 0, 2, 8},
        {"write one past the end", Op::Write, true, 6, 3, kStreamRefused, 0, 6},
        {"write to a read-only stream", Op::Write, false, 0, 1, kStreamRefused, 0, 0},
        {"seek inside", Op::Seek, false, 0, 5, 0, 0, 5},
        {"seek to the end", Op::Seek, false, 3, 8, 0, 0, 8},
        {"seek past the end", Op::Seek, false, 3, 9, kStreamRefused, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 8> bytes{0, 1, 2, 3, 4, 5, 6, 7};
        const std::array<uint8_t, 8> original = bytes;
        MemoryStream stream{bytes.data(), c.start, bytes.size(), c.writable};
        BufferAccessor accessor = MakeAccessor(stream);
        // Twice as long as the stream, so bytes copied beyond the requested count would show up as
        // lost sentinels.
        std::array<uint8_t, 16> buffer;
        buffer.fill(0xEE);
        // Neither start value is a valid outcome, so a read or write must store its count, even a
        // 0, and a refused seek must leave its result alone.
        uint32_t transferred = 0xDEAD;
        uint64_t seekResult = 0xDEAD;
        int32_t r = -99;
        switch (c.op) {
        case Op::Read:
            r = ReadStream(&accessor, buffer.data(), c.count, &transferred);
            break;
        case Op::Write:
            r = WriteStream(&accessor, buffer.data(), c.count, &transferred);
            break;
        case Op::Seek:
            r = SeekStream(&accessor, c.count, 0, &seekResult);
            break;
        }
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(stream.position, c.position);
        if (c.op != Op::Seek)
            EXPECT_EQ(transferred, c.transferred);
        else if (r == 0)
            EXPECT_EQ(seekResult, c.position);
        else
            EXPECT_EQ(seekResult, 0xDEADu) << "a refused seek reports no position";
        for (size_t i = 0; i < bytes.size(); ++i) {
            // For the write at 1 with count 2, bytes 1 and 2 must be 0xEE and the other six
            // unchanged. After a refusal no byte may change.
            const bool written = c.op == Op::Write && r == 0 && i >= c.start && i < c.start + c.count;
            EXPECT_EQ(bytes[i], written ? 0xEE : original[i]) << "stream byte " << i;
        }
        for (size_t i = 0; i < buffer.size(); ++i) {
            // For the read at 2 with count 4, buffer bytes 0 to 3 must hold 2 to 5 and the
            // remaining twelve stay 0xEE.
            const bool read = c.op == Op::Read && r == 0 && i < c.count;
            EXPECT_EQ(buffer[i], read ? original[c.start + i] : 0xEE) << "buffer byte " << i;
        }
    }
}

TEST(MemoryStream, NullTransferredPointerAndAnEmptyStreamAreSafe)
{
    // Null data and length 0: a request for nothing succeeds, while a single byte is refused.
    MemoryStream empty{};
    BufferAccessor accessor = MakeAccessor(empty);
    uint8_t byte = 0x11;
    EXPECT_EQ(ReadStream(&accessor, &byte, 0, nullptr), 0);
    EXPECT_EQ(ReadStream(&accessor, &byte, 1, nullptr), kStreamRefused);
    EXPECT_EQ(WriteStream(&accessor, &byte, 1, nullptr), kStreamRefused);
    EXPECT_EQ(byte, 0x11);
    // A null context is refused before it is used as an accessor.
    EXPECT_EQ(ReadStream(nullptr, &byte, 1, nullptr), kStreamRefused);
}

} // namespace
