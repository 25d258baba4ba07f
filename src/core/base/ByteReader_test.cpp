/*
 * Checks that CByteReader refuses reads, peeks, slices and seeks past the end of its buffer, that
 * a refused read leaves output and cursor alone, and that the checked sum and product report
 * overflow.
 */
#include "core/base/ByteReader.h"

#include <gtest/gtest.h>

#include <vector>

TEST(ByteReader, FailedReadsLeaveTheCursorInPlace)
{
    const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05};
    QVCore::CByteReader r(bytes);
    uint32_t v = 0;
    ASSERT_TRUE(r.Read(v));
    EXPECT_EQ(v, 0x04030201u);
    uint32_t unused = 7;
    EXPECT_FALSE(r.Read(unused)); // only one byte left
    EXPECT_EQ(unused, 7u);
    EXPECT_EQ(r.Offset(), 4u);
    std::span<const uint8_t> span;
    EXPECT_FALSE(r.ReadBytes(2, span));
    EXPECT_TRUE(r.ReadBytes(1, span));
    EXPECT_EQ(span[0], 0x05);
    EXPECT_TRUE(r.AtEnd());
}

TEST(ByteReader, SlicesAndPeeksRefuseRangesPastTheEnd)
{
    const std::vector<uint8_t> bytes(16, 0xAB);
    QVCore::CByteReader r(bytes);
    EXPECT_TRUE(r.Slice(8, 8).has_value());
    EXPECT_FALSE(r.Slice(8, 9).has_value());
    EXPECT_FALSE(r.Slice(SIZE_MAX, 2).has_value());
    EXPECT_FALSE(r.Slice(2, SIZE_MAX).has_value());
    uint64_t v;
    EXPECT_TRUE(r.PeekAt(8, v));
    EXPECT_FALSE(r.PeekAt(9, v));
    // SIZE_MAX - 2 plus the 8 bytes of v wraps round to 5, so a bounds test made by plain addition
    // would let this offset through.
    EXPECT_FALSE(r.PeekAt(SIZE_MAX - 2, v));
    EXPECT_FALSE(r.Seek(17));
    EXPECT_FALSE(QVCore::CheckedAdd<size_t>(SIZE_MAX, 1).has_value());
    EXPECT_EQ(QVCore::CheckedAdd<uint32_t>(1, 2).value(), 3u);
    EXPECT_FALSE(QVCore::CheckedMul<uint32_t>(0x10000, 0x10000).has_value());
}
