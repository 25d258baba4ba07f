/*
 * Checks the digests against known values over each input route: a whole buffer, a stream and two
 * incremental blocks. One object per vector is reused for all of them, so state left over from one
 * message would spoil the next result. The other tests cover a stream longer than the read chunk,
 * a one-shot digest that interrupts an incremental one, and ids the constructor must reject.
 */
#include "core/crypto/Hash.h"

#include <qvmanifestsync/core/Exception.h>

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace QVCore::Security::Cryptography;

namespace {

using QVTest::Hex;

struct Vector {
    uint32_t id;
    std::string message;
    std::string digest;
};

// Published test vectors (RFC 1321, FIPS 180-2).
const Vector kVectors[] = {
    {CALG_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {CALG_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {CALG_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {CALG_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {CALG_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {CALG_SHA_256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {CALG_SHA_256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {CALG_SHA_256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(HashAlgorithm, KnownVectorsOverBytesStreamsAndIncrementalBlocks)
{
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.message + " / " + std::to_string(v.id));
        CHashAlgorithm hash(v.id);
        // The expected digest is hex, two characters a byte: 32 characters for MD5's 16 bytes.
        EXPECT_EQ(hash.GetHashSize() * 2, v.digest.size());
        EXPECT_EQ(Hex(hash.ComputeHash(v.message.data(), v.message.size())), v.digest);
        EXPECT_EQ(Hex(hash.GetHash()), v.digest);

        QVCore::IO::CReadOnlyRefMemoryStream stream(v.message.data(), v.message.size());
        EXPECT_EQ(Hex(hash.ComputeHash(stream)), v.digest);

        // Every split point of the message into two blocks gives the same digest, and the object
        // is ready for the next message after each final block.
        for (size_t split = 0; split <= v.message.size(); ++split) {
            // At split 0 the first block is empty, and at the full size the final one is; both
            // must leave the digest unchanged.
            hash.TransformBlock(v.message.data(), split);
            EXPECT_EQ(Hex(hash.TransformFinalBlock(v.message.data() + split, v.message.size() - split)), v.digest);
        }
    }
}

TEST(HashAlgorithm, StreamLongerThanOneChunkMatchesBytes)
{
    // 307207 bytes: more than four chunks of 65536 (262144), with a partial chunk at the end.
    std::vector<uint8_t> data(300 * 1024 + 7);
    // The product alone repeats every 256 bytes; the shifted term makes neighbouring chunks differ
    // (byte 0 is 0, byte 65536 is 128), so hashing one twice in place of the next would show.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    CHashAlgorithm hash(CALG_SHA_256);
    QVCore::IO::CReadOnlyRefMemoryStream stream(data.data(), data.size());
    auto fromStream = hash.ComputeHash(stream);
    EXPECT_EQ(fromStream, CHashAlgorithm::Sha256(data));
    // Changes one bit in the last, partial chunk, to show that the tail of the data counts towards
    // the digest.
    data.back() ^= 1;
    EXPECT_NE(fromStream, CHashAlgorithm::Sha256(data));
}

TEST(HashAlgorithm, ComputeHashDiscardsPendingIncrementalState)
{
    CHashAlgorithm hash(CALG_SHA1);
    hash.TransformBlock("garbage", 7);
    EXPECT_EQ(Hex(hash.ComputeHash("abc", 3)), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(HashAlgorithm, UnknownIdsAreNotSupported)
{
    for (uint32_t id : {0u, 0x8001u, 0x8002u, 0x800Du, 0x800Eu, 0x6601u}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(CHashAlgorithm{id}, QVCore::CNotSupportedException);
    }
}

} // namespace
