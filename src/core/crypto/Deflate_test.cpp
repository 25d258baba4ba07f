/*
 * Checks the raw deflate stream by round trips in many read and write sizes, by comparison with
 * python3's zlib, and by feeding it broken or oversized data. Text makes repeatable input, while
 * Compress and Expand run whole buffers through a stream over memory. The failure tests expect a
 * specific message and then the same exception type on the next read, so that damaged data cannot
 * pass for a short file.
 */
#include "core/crypto/DeflateStream.h"

#include "testsupport/TestSupport.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <random>

using namespace QVCore::IO;
using namespace QVCore::IO::Compression;

namespace {

// Compressible text with some noise, so that both literal and match paths run.
std::vector<uint8_t> Text(size_t size, unsigned seed = 1)
{
    static const char* words[] = {"manifest ", "delta ", "container ", "version ", "signed ", "part ", "\n"};
    // The standard fixes the output of mt19937 for a given seed, so the same size and seed give
    // the same bytes on each run.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    v.reserve(size);
    while (v.size() < size) {
        // The 7 must match the number of entries in words.
        const char* w = words[rng() % 7];
        // The size check may cut the last word short, so the result has exactly the requested
        // length.
        for (const char* p = w; *p && v.size() < size; ++p)
            v.push_back(static_cast<uint8_t>(*p));
        // About one word in five is followed by a random byte.
        if (rng() % 5 == 0 && v.size() < size)
            v.push_back(static_cast<uint8_t>(rng()));
    }
    return v;
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& plain, size_t writeSize)
{
    auto sink = std::make_shared<CMemoryStream>();
    CDeflateStream stream(sink, CompressionMode::Compress);
    for (size_t at = 0; at < plain.size(); at += writeSize)
        stream.Write(plain.data() + at, std::min(writeSize, plain.size() - at));
    // Has to come before the buffer is taken; the destructor would add the end of the data too
    // late for the returned bytes.
    stream.Finish();
    return sink->TakeBuffer();
}

std::vector<uint8_t> Expand(const std::vector<uint8_t>& packed, size_t readSize, uint64_t limit = CDeflateStream::Unlimited)
{
    auto source = std::make_shared<CMemoryStream>(packed);
    CDeflateStream stream(source, CompressionMode::Decompress, limit);
    std::vector<uint8_t> out, chunk(readSize);
    // A zero count is the only normal way out. Errors, including output over the limit, pass
    // through to the caller as exceptions.
    while (size_t n = stream.Read(chunk.data(), chunk.size()))
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    return out;
}

// python3's zlib is an independent caller of the same format: it must inflate our bytes, and its
// compressor with the same settings must produce exactly our bytes.
TEST(DeflateStream, RoundTripsAndMatchesAnotherRawDeflateImplementation)
{
    if (!QVTest::HaveTool("python3"))
        GTEST_SKIP() << "python3 not installed";
    QVTest::TempDir dir;
    // 65536 and 65537 sit at and just past the stream's 64 KiB buffer, 4095 and 4096 around the
    // write size used for the reference result, and 3 MiB takes many buffers.
    for (size_t size : {0u, 1u, 4095u, 4096u, 65536u, 65537u, 3u << 20}) {
        SCOPED_TRACE(size);
        const auto plain = Text(size, static_cast<unsigned>(size));
        const auto packed = Compress(plain, 4096);
        // However the input is split, the compressed bytes must be the same. The largest write
        // size, 4 MiB, is above the largest input, so one call carries everything.
        for (size_t writeSize : {1u, 4096u, 1u << 22})
            if (writeSize > 1 || size < 100000) { // one-byte writes of megabytes are just slow
                EXPECT_EQ(Compress(plain, writeSize), packed) << "write size " << writeSize;
            }
        for (size_t readSize : {1u, 4096u, 1u << 20})
            if (readSize > 1 || size < 100000) {
                EXPECT_EQ(Expand(packed, readSize), plain) << "read size " << readSize;
            }

        QVTest::WriteFile(dir / "plain", plain);
        QVTest::WriteFile(dir / "packed", packed);
        // The arguments -15, 6 and 8 repeat the stream's own window, level and memory settings; a
        // different value could change the bytes and fail the second assertion. A failed assertion
        // gives a non-zero exit code, and its text appears in the output shown below.
        const std::string script =
            "import sys, zlib\n"
            "p = open(sys.argv[1], 'rb').read(); z = open(sys.argv[2], 'rb').read()\n"
            "assert zlib.decompress(z, -15) == p, 'inflate differs'\n"
            "c = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)\n"
            "assert c.compress(p) + c.flush() == z, 'deflate differs'\n";
        QVTest::WriteFile(dir / "check.py", script);
        auto r = QVTest::Run("python3 " + QVTest::Quote(dir / "check.py") + " " + QVTest::Quote(dir / "plain") + " " +
                             QVTest::Quote(dir / "packed"));
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
}

TEST(DeflateStream, BadCompressedDataEndsInClearErrors)
{
    const auto plain = Text(200000);
    const auto packed = Compress(plain, 4096);
    auto withTail = packed;
    withTail.push_back(0);
    // Deflate reads bits from the low end of a byte: the first 1 marks a last block, and the next
    // two, both 1, form the reserved block type, so the very first header is refused.
    std::vector<uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The limit matters only in the last case, where it is one byte below the 200000 that the data
    // expands to; the others run without one, so that their own fault is what ends them.
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint64_t limit;
        std::string message;
    } cases[] = {
        {"truncated", std::vector<uint8_t>(packed.begin(), packed.begin() + 1000), CDeflateStream::Unlimited,
         "Unexpected end of the compressed data"},
        {"empty input", {}, CDeflateStream::Unlimited, "Unexpected end of the compressed data"},
        {"invalid block type", garbage, CDeflateStream::Unlimited, "Invalid compressed data: invalid block type"},
        {"trailing byte", withTail, CDeflateStream::Unlimited, "Unexpected data after the end of the compressed data"},
        {"over the limit", packed, plain.size() - 1, "Decompressed data exceeds the limit of 199999 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = std::make_shared<CMemoryStream>(c.data);
        CDeflateStream stream(source, CompressionMode::Decompress, c.limit);
        std::vector<uint8_t> chunk(4096);
        try {
            // Reads on until something is raised, as the early reads may well succeed: the
            // trailing byte, for one, is noticed only at the end of the compressed data.
            while (stream.Read(chunk.data(), chunk.size())) {
            }
            ADD_FAILURE() << "no exception";
        } catch (const QVCore::CInvalidOperationException& e) {
            EXPECT_EQ(QVTest::U8(e.GetMessage()), c.message);
        }
        // After a failure the stream never reports a quiet end.
        EXPECT_THROW(stream.Read(chunk.data(), chunk.size()), QVCore::CInvalidOperationException);
    }
    // The counterpart of the last case above: 200000 bytes against a limit of 200000 must come
    // through whole.
    EXPECT_EQ(Expand(packed, 4096, plain.size()), plain) << "a limit equal to the size is not exceeded";
}

TEST(DeflateStream, BombStopsAtTheLimitWithoutGrowing)
{
    // 256 MiB of zeros pack into about 256 KiB; the reader must stop at the limit.
    auto sink = std::make_shared<CMemoryStream>();
    {
        // Finish is not called, so it is the end of this scope that completes the compressed data
        // in the sink.
        CDeflateStream stream(sink, CompressionMode::Compress);
        std::vector<uint8_t> zeros(1 << 20);
        for (int i = 0; i < 256; ++i)
            stream.Write(zeros.data(), zeros.size());
    }
    // 256 MiB must shrink to under 2 MiB, or the input would not show a small source growing
    // large.
    ASSERT_LT(sink->GetLength(), 2 << 20);
    auto source = std::make_shared<CMemoryStream>(sink->TakeBuffer());
    // The limit of 16 MiB equals 4096 full reads of 4096 bytes, so the read after those is the one
    // that raises.
    CDeflateStream reader(source, CompressionMode::Decompress, 16 << 20);
    std::vector<uint8_t> chunk(4096);
    uint64_t total = 0;
    EXPECT_THROW(
        {
            while (size_t n = reader.Read(chunk.data(), chunk.size()))
                total += n;
        },
        QVCore::CInvalidOperationException);
    // total counts only what Read returned; the call that raises adds nothing, so the sum cannot
    // pass the limit.
    EXPECT_LE(total, 16u << 20);
}

} // namespace
