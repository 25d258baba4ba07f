/*
 * Checks DES in CBC mode, run through the stream wrapper, against the openssl command line, and
 * checks how damaged input, wrong key sizes and misuse of a stream's mode are reported. The
 * Encrypt and Decrypt helpers push bytes through a stream over a memory buffer in pieces of a
 * chosen size, so one message can be tried with many splits. FixedDes supplies the key and vector
 * that both sides share, because a new cipher object starts with random ones.
 */
#include "core/crypto/CryptoStream.h"
#include "core/crypto/SymmetricAlgorithm.h"

#include "testsupport/TestSupport.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

using namespace QVCore::Security::Cryptography;
using QVCore::IO::CMemoryStream;

namespace {

const std::vector<uint8_t> kKey = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
const std::vector<uint8_t> kIv = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

using QVTest::Hex;

std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> v(size);
    // The low byte of i * 7919 alone would repeat every 256 bytes. Mixing in i >> 8 makes
    // neighbouring runs differ: index 0 gives 0 and index 256 gives 1, so swapped or repeated
    // blocks show up in a comparison.
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>((i * 7919) ^ (i >> 8));
    return v;
}

std::vector<uint8_t> Encrypt(const CDes& des, const std::vector<uint8_t>& plain, size_t writeSize)
{
    auto sink = std::make_shared<CMemoryStream>();
    CCryptoStream stream(sink, des.CreateEncryptor(), CryptoStreamMode::Write);
    // The last piece may be short: 9 bytes with a write size of 5 go in as 5 and 4. An empty
    // message makes no Write call at all and consists of the final block alone.
    for (size_t at = 0; at < plain.size(); at += writeSize)
        stream.Write(plain.data() + at, std::min(writeSize, plain.size() - at));
    // Must run before the buffer is taken. Left to the destructor, the final block would reach the
    // sink only after the result had been moved out.
    stream.FlushFinalBlock();
    return sink->TakeBuffer();
}

std::vector<uint8_t> Decrypt(const CDes& des, const std::vector<uint8_t>& cipher, size_t readSize)
{
    auto source = std::make_shared<CMemoryStream>(cipher);
    CCryptoStream stream(source, des.CreateDecryptor(), CryptoStreamMode::Read);
    std::vector<uint8_t> out;
    std::vector<uint8_t> chunk(readSize);
    // Only a count of 0 ends the loop; a short count is still data to be appended. Bad padding
    // leaves this loop as an exception from Read.
    for (;;) {
        size_t n = stream.Read(chunk.data(), chunk.size());
        if (n == 0)
            break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    }
    return out;
}

CDes FixedDes()
{
    CDes des;
    des.SetKey(kKey);
    des.SetIV(kIv);
    return des;
}

// The openssl command line is the outside peer: what it enciphers we decipher, and the reverse.
TEST(Des, MatchesOpensslCliInBothDirections)
{
    if (!QVTest::HaveTool("openssl"))
        GTEST_SKIP() << "openssl not installed";
    QVTest::TempDir dir;
    const CDes des = FixedDes();
    // The sizes lie around the 8-byte block and the stream's 64 KiB chunk; 65539 leaves 3 bytes
    // over after one full chunk.
    for (size_t size : {0u, 1u, 7u, 8u, 9u, 4096u, 65536u + 3u, 300000u}) {
        SCOPED_TRACE(size);
        const auto plain = Pattern(size);
        QVTest::WriteFile(dir / "plain", plain);
        // OpenSSL keeps single DES in its legacy provider, and naming one provider stops the
        // default one from loading by itself, so both are named.
        const std::string openssl = "openssl enc -des-cbc -provider legacy -provider default -K " + Hex(kKey) +
                                    " -iv " + Hex(kIv);
        auto r = QVTest::Run(openssl + " -in " + QVTest::Quote(dir / "plain") + " -out " + QVTest::Quote(dir / "cli"));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const auto cli = QVTest::ReadFile(dir / "cli");
        // Padding adds 1 to 8 bytes, and a full block when the size is already a multiple of 8: 7
        // gives 8, 8 gives 16, and an empty input gives 8.
        EXPECT_EQ(cli.size(), (size / 8 + 1) * 8);
        // The result must not depend on how the data is split. The largest size exceeds every
        // input, so a single call carries the whole message and the stream has to cut it into
        // chunks itself.
        for (size_t writeSize : {1u, 5u, 4096u, 1u << 20}) {
            EXPECT_EQ(Encrypt(des, plain, writeSize), cli) << "write size " << writeSize;
            EXPECT_EQ(Decrypt(des, cli, writeSize), plain) << "read size " << writeSize;
        }

        QVTest::WriteFile(dir / "ours", Encrypt(des, plain, 4096));
        r = QVTest::Run(openssl + " -d -in " + QVTest::Quote(dir / "ours") + " -out " + QVTest::Quote(dir / "back"));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(QVTest::ReadFile(dir / "back"), plain);
    }
}

TEST(Des, DamagedCipherTextRaisesBadData)
{
    const CDes des = FixedDes();
    const auto good = Encrypt(des, Pattern(100), 100);
    struct Case {
        const char* what;
        std::vector<uint8_t> cipher;
    };
    std::vector<Case> cases;
    // 100 bytes encipher to 104, so dropping 3 leaves 101, which is not a multiple of 8.
    cases.push_back({"truncated to a partial block", std::vector<uint8_t>(good.begin(), good.end() - 3)});
    auto flipped = good;
    flipped.back() ^= 0x5A; // the padding block no longer deciphers to valid padding
    cases.push_back({"last byte changed", flipped});
    cases.push_back({"one stray byte", {0x42}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            Decrypt(des, c.cipher, 4096);
            ADD_FAILURE() << "no exception";
        } catch (const QVWin32::CWin32Exception& e) {
            EXPECT_EQ(static_cast<uint32_t>(e.GetErrorCode()), 0x80090005u);
        }
    }
    // A failed last block is not followed by a quiet end of stream.
    auto source = std::make_shared<CMemoryStream>(flipped);
    CCryptoStream stream(source, des.CreateDecryptor(), CryptoStreamMode::Read);
    // Larger than the 104 bytes of ciphertext, so the first Read reaches the end of the source and
    // meets the bad padding. The second finds the source still at its end and has to fail on the
    // final block again.
    std::vector<uint8_t> chunk(256);
    EXPECT_THROW(stream.Read(chunk.data(), chunk.size()), QVWin32::CWin32Exception);
    EXPECT_THROW(stream.Read(chunk.data(), chunk.size()), QVWin32::CWin32Exception);

    // Nothing at all is an empty message without padding: also bad data.
    EXPECT_THROW(Decrypt(des, {}, 16), QVWin32::CWin32Exception);
}

TEST(Des, KeysAndVectors)
{
    CDes a, b;
    EXPECT_EQ(a.GetKey().size(), 8u);
    EXPECT_EQ(a.GetIV().size(), 8u);
    EXPECT_NE(a.GetKey(), b.GetKey()) << "a new object holds a random key";
    EXPECT_NE(a.GetIV(), b.GetIV());

    // Only exactly 8 bytes are accepted: one less, one more, none and a double length are all
    // refused.
    for (size_t size : {0u, 7u, 9u, 16u}) {
        std::vector<uint8_t> bad(size, 1);
        EXPECT_THROW(a.SetKey(bad), QVCore::CArgumentException) << size;
        EXPECT_THROW(a.SetIV(bad), QVCore::CArgumentException) << size;
    }
    a.SetKey(kKey);
    EXPECT_EQ(std::vector<uint8_t>(a.GetKey().begin(), a.GetKey().end()), kKey);
}

TEST(CryptoStream, ModeMisuseIsRefused)
{
    const CDes des = FixedDes();
    auto sink = std::make_shared<CMemoryStream>();
    CCryptoStream writer(sink, des.CreateEncryptor(), CryptoStreamMode::Write);
    uint8_t byte = 0;
    EXPECT_THROW(writer.Read(&byte, 1), QVCore::CNotSupportedException);
    writer.Write("abc", 3);
    writer.FlushFinalBlock();
    EXPECT_THROW(writer.Write("d", 1), QVCore::CInvalidOperationException);
    // Three bytes were padded to one block of 8, and the refused write added nothing.
    EXPECT_EQ(sink->GetLength(), 8);

    auto readOnly = std::make_shared<QVCore::IO::CReadOnlyRefMemoryStream>("", 0);
    EXPECT_THROW(CCryptoStream(readOnly, des.CreateEncryptor(), CryptoStreamMode::Write), QVCore::CArgumentException);
}

TEST(CryptoStream, ReleasingAWriterWritesTheFinalBlock)
{
    const CDes des = FixedDes();
    auto sink = std::make_shared<CMemoryStream>();
    {
        // The inner scope ends the writer's life without FlushFinalBlock, so the destructor has to
        // write the padded block before the sink is read below.
        CCryptoStream writer(sink, des.CreateEncryptor(), CryptoStreamMode::Write);
        writer.Write("hello", 5);
    }
    EXPECT_EQ(Decrypt(des, sink->GetBuffer(), 3), QVTest::Bytes("hello"));
}

} // namespace
