/*
 * Runs GoogleTest cases against the encoder and decoder in crypto and the header reader in
 * QVSerialization. Content() makes repeatable input, Encode() and Decode() push it through the
 * streams as a caller would, and ExpectedHeader(), Entry() and Concat() build headers by hand so
 * that the byte layout is checked apart from the encoder. Failures go through ExpectFailure(),
 * which compares the exception type and, for two of the types, the message. Legacy input depends
 * on a pass phrase in the environment, so tests that need it hold a ScopedPassphrase while they
 * run. Tests that call outside tools skip themselves when these are not installed.
 */
#include "encoded/Encoding.h"

#include "encoded/BinaryHeader.h"
#include "encoded/TestFixtures.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>

using QVCore::CVersion;
using QVCore::IO::CMemoryStream;
using namespace QVEncodedTest;

namespace {

// Eight bytes, because the encoder uses a given salt both as DES key and as IV; a length such as 3
// is rejected in DecodeFailures.
const std::vector<uint8_t> kSalt = {0x5A, 0x11, 0xC3, 0x7E, 0x02, 0x99, 0xF0, 0x3D};

// Repeatable test data: the same size and seed give the same bytes, so separate calls can be
// compared with each other.
std::vector<uint8_t> Content(size_t size, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(size);
    // About a third of the bytes are random and the rest are letters that change every 13
    // positions (index 0 gives 'a', 13 gives 'b', 338 is back at 'a'), so the input has both
    // compressible and incompressible parts.
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 'a' + (i / 13) % 26);
    return v;
}

// As the container copies parts: 4,096-byte chunks in both directions.
std::vector<uint8_t> Encode(const std::vector<uint8_t>& content, const CVersion& version, const std::vector<uint8_t>& salt)
{
    auto encoded = std::make_shared<CMemoryStream>();
    auto writer = crypto::CompressAndEncode(encoded, version, salt);
    for (size_t at = 0; at < content.size(); at += 4096)
        writer->Write(content.data() + at, std::min<size_t>(4096, content.size() - at));
    // Close writes the end of the encoded data, so it has to come before the buffer is taken;
    // otherwise the result would be cut short.
    writer->Close();
    return encoded->TakeBuffer();
}

// Reads until Read returns 0, which marks the end; a short read in between is fine because only
// the n bytes delivered are appended.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& encoded, uint64_t limit = crypto::MaxDecodedSize)
{
    auto reader = crypto::DecodeAndExpand(std::make_shared<CMemoryStream>(encoded), limit);
    std::vector<uint8_t> out, chunk(4096);
    while (size_t n = reader->Read(chunk.data(), chunk.size()))
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    return out;
}

// Header of the current form as the encoder lays it out, for comparison.
std::vector<uint8_t> ExpectedHeader(const CVersion& v, const std::vector<uint8_t>& key, const std::vector<uint8_t>& iv)
{
    // After the 8 magic bytes comes the version entry: key -1 as FF FF, then length 16, both
    // 16-bit little-endian.
    std::vector<uint8_t> h = {'Q', 'V', 'B', 'H', 'D', 'R', '0', '1', 0xFF, 0xFF, 16, 0};
    // Each version part takes four bytes, low byte first, so 15 becomes 0F 00 00 00. The cast to
    // unsigned keeps the shift well defined for a part of -1.
    for (int32_t w : {v.Major(), v.Minor(), v.Build(), v.Revision()})
        for (int s = 0; s < 32; s += 8)
            h.push_back(static_cast<uint8_t>(static_cast<uint32_t>(w) >> s));
    h.insert(h.end(), {102, 0, 8, 0});
    h.insert(h.end(), key.begin(), key.end());
    h.insert(h.end(), {103, 0, 8, 0});
    h.insert(h.end(), iv.begin(), iv.end());
    // Four zero bytes end the entries. The whole header is 8 + 20 + 12 + 12 + 4 = 56 bytes, the
    // offset at which other tests cut off the payload.
    h.insert(h.end(), {0, 0, 0, 0});
    return h;
}

TEST(Encoding, RoundTripsWithAndWithoutSalt)
{
    const CVersion version(3, 1, 4, 15);
    // The sizes sit on and next to the 8-byte DES block, the 4,096-byte copy chunk and 64 KiB,
    // where an off-by-one at a boundary would show; 5 << 20 spans many chunks.
    for (size_t size : {0u, 1u, 7u, 8u, 9u, 4095u, 4096u, 4097u, 65536u, 65537u, 5u << 20}) {
        SCOPED_TRACE(size);
        const auto content = Content(size, static_cast<unsigned>(size));
        for (const auto& salt : {std::vector<uint8_t>{}, kSalt}) {
            const auto encoded = Encode(content, version, salt);
            EXPECT_EQ(Decode(encoded), content) << "salt " << salt.size();
            if (!salt.empty()) {
                EXPECT_EQ(Encode(content, version, salt), encoded) << "same content, version and salt";
                // With a salt the header is fully predictable: the salt appears as entry 102 (key)
                // and again as entry 103 (IV).
                EXPECT_EQ(std::vector<uint8_t>(encoded.begin(), encoded.begin() + 56), ExpectedHeader(version, salt, salt));
            } else {
                EXPECT_NE(Encode(content, version, salt), encoded) << "a fresh random key each time";
            }
        }
    }
    // Only the last version part differs, which must be enough to change the output.
    EXPECT_NE(Encode(Content(100), CVersion(1, 0, 0, 0), kSalt), Encode(Content(100), CVersion(1, 0, 0, 1), kSalt));
}

// The payload is DES-CBC(raw deflate(content)): the openssl command line deciphers it and
// python's zlib inflates it.
TEST(Encoding, PayloadDeciphersWithOpensslAndInflatesWithPythonZlib)
{
    if (!HaveTools())
        GTEST_SKIP() << "openssl, gcab or python3 not installed";
    QVTest::TempDir dir;
    for (size_t size : {0u, 1u, 100000u}) {
        for (const auto& salt : {std::vector<uint8_t>{}, kSalt}) {
            SCOPED_TRACE(std::to_string(size) + " salt " + std::to_string(salt.size()));
            const auto content = Content(size);
            const auto encoded = Encode(content, CVersion(1, 2, 3, 4), salt);
            QVCore::IO::CReadOnlyRefMemoryStream in(encoded.data(), encoded.size());
            // Read leaves the stream just behind the terminator, so the GetPosition call below
            // gives the payload offset. The header must therefore be read before the payload is
            // cut out.
            const auto header = QVSerialization::CBinaryHeader::Read(in);
            const std::vector<uint8_t> key(header.Get(102).begin(), header.Get(102).end());
            const std::vector<uint8_t> iv(header.Get(103).begin(), header.Get(103).end());
            const std::vector<uint8_t> payload(encoded.begin() + in.GetPosition(), encoded.end());
            // OpensslDes throws when openssl reports an error, for example on bad padding, so a
            // wrong key, IV or payload ends the test here.
            const auto deflated = OpensslDes(dir, key, iv, payload, true);
            QVTest::WriteFile(dir / "deflated", deflated);
            QVTest::WriteFile(dir / "content", content);
            // Window bits of -15 make zlib expect raw deflate without its own header and checksum.
            // Exit code 3 means the content differs, while a Python exception such as a zlib error
            // exits with 1.
            auto r = QVTest::Run("python3 -c " +
                                 QVTest::Quote(std::string("import sys, zlib; d = open(sys.argv[1], 'rb').read(); "
                                                           "sys.exit(0 if zlib.decompress(d, -15) == open(sys.argv[2], 'rb').read() else 3)")) +
                                 " " + QVTest::Quote(dir / "deflated") + " " + QVTest::Quote(dir / "content"));
            EXPECT_EQ(r.exitCode, 0) << r.output;
        }
    }
}

TEST(Encoding, VersionsReadBackFromTheHeader)
{
    QVTest::TempDir dir;
    // Covers the largest 32-bit value and versions with two or three parts. The comparison uses
    // ToString, so 1.2.3 must not come back as 1.2.3.0.
    for (const CVersion& v : {CVersion(1, 2, 3, 4), CVersion(0, 0, 0, 0), CVersion(2147483647, 5, 6, 7), CVersion(1, 2, 3),
                              CVersion(7, 8)}) {
        SCOPED_TRACE(QVTest::U8(v.ToString()));
        QVTest::WriteFile(dir / "f", Encode(Content(10), v, kSalt));
        // The starting value equals none of the versions tested, so a call that returned true
        // without setting it would be noticed.
        CVersion read(9, 9, 9, 9);
        ASSERT_TRUE(crypto::GetEncodedFileVersion(dir.U16("f"), read));
        EXPECT_EQ(read.ToString(), v.ToString());
    }
}

// The exception types ExpectFailure tells apart; an exception of a type it does not catch leaves
// the helper and fails the test.
enum class Kind { Argument, InvalidOperation, Win32, ArgumentOutOfRange };

struct FailureCase {
    const char* what;
    std::vector<uint8_t> bytes;
    Kind kind;
    std::string message; // the exception's own message; empty: any
};

// Runs the action and checks what it throws. The action chooses its own input, so c.bytes is not
// used here and callers may leave it empty. A message is compared only for Argument and
// InvalidOperation; for the other two kinds it is ignored.
void ExpectFailure(const FailureCase& c, const std::function<void()>& action)
{
    SCOPED_TRACE(c.what);
    try {
        action();
        ADD_FAILURE() << "no exception";
    } catch (const QVCore::CArgumentOutOfRangeException& e) {
        EXPECT_EQ(c.kind, Kind::ArgumentOutOfRange) << QVTest::U8(e.GetFullMessage());
    } catch (const QVCore::CArgumentException& e) {
        EXPECT_EQ(c.kind, Kind::Argument) << QVTest::U8(e.GetFullMessage());
        if (!c.message.empty()) {
            EXPECT_EQ(QVTest::U8(e.GetMessage()), c.message);
        }
    } catch (const QVCore::CInvalidOperationException& e) {
        EXPECT_EQ(c.kind, Kind::InvalidOperation) << QVTest::U8(e.GetFullMessage());
        if (!c.message.empty()) {
            EXPECT_EQ(QVTest::U8(e.GetMessage()), c.message);
        }
    } catch (const QVWin32::CWin32Exception& e) {
        EXPECT_EQ(c.kind, Kind::Win32) << QVTest::U8(e.GetFullMessage());
        // A Win32 failure must also carry exactly this code, so the helper does not suit Win32
        // errors with other codes, such as opening a file that does not exist.
        EXPECT_EQ(static_cast<uint32_t>(e.GetErrorCode()), 0x80090005u);
    }
}

const std::vector<uint8_t> kMagic = {'Q', 'V', 'B', 'H', 'D', 'R', '0', '1'};
const std::vector<uint8_t> kEnd = {0, 0, 0, 0};

// Builds one header entry: key and length as 16-bit little-endian numbers, then the value.
// Entry(102, kSalt) starts 66 00 08 00, and key -1 gives FF FF. The length wraps above 65535, so
// longer values cannot be expressed.
std::vector<uint8_t> Entry(int16_t key, const std::vector<uint8_t>& value)
{
    const auto k = static_cast<uint16_t>(key);
    std::vector<uint8_t> e = {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(value.size()),
                              static_cast<uint8_t>(value.size() >> 8)};
    e.insert(e.end(), value.begin(), value.end());
    return e;
}

TEST(Encoding, DecodeFailures)
{
    // The legacy cases in the table need a pass phrase; without one they would fail for that
    // reason and not for the damage under test.
    QVEncodedTest::ScopedPassphrase passphrase(TestPassphrase());
    const auto good = Encode(Content(5000), CVersion(1, 0, 0, 0), kSalt);
    auto lastBlockFlipped = good;
    // A changed bit in the last cipher block garbles the last plain block, which holds the
    // padding.
    lastBlockFlipped.back() ^= 0x01;
    auto legacyBadSize = LegacyHeader(1, 0, 0, 0);
    // Byte 8 is the low byte of the header size, normally 24.
    legacyBadSize[8] = 25;
    auto legacyBadOne = LegacyHeader(1, 0, 0, 0);
    legacyBadOne[10] = 2;
    auto legacyBadZero = LegacyHeader(1, 0, 0, 0);
    // Byte 15 is the last of the four zero bytes that start at offset 12, so the case shows that
    // the whole field is checked and not just its first byte.
    legacyBadZero[15] = 1;
    // 32 bytes is an acceptable legacy payload length, so in the header cases the spoiled field is
    // what fails. Behind a good header the same bytes get as far as deciphering.
    const std::vector<uint8_t> thirtyTwo(32, 0x41);

    // Input without either magic is taken as a bare legacy payload, which must hold a 16-byte salt
    // and at least one 8-byte block: 16 bytes are too few, and 30 are not a multiple of 8. The
    // payload cut at 200 keeps 200 - 56 = 144 bytes, which is 18 whole blocks, so it is the
    // padding that fails and not the length.
    const std::vector<FailureCase> cases = {
        {"only the terminator", Concat({kMagic, kEnd}), Kind::InvalidOperation, "Not found: 102"},
        {"no IV", Concat({kMagic, Entry(102, kSalt), kEnd}), Kind::InvalidOperation, "Not found: 103"},
        {"no terminator", Concat({kMagic, Entry(102, kSalt)}), Kind::InvalidOperation, "Short read; unexpected EOF"},
        {"entry shorter than its length", Concat({kMagic, {102, 0, 8, 0, 1, 2}}), Kind::InvalidOperation,
         "Short read; unexpected EOF"},
        {"half an entry head", Concat({kMagic, {102}}), Kind::InvalidOperation, "Short read; unexpected EOF"},
        {"key of 7 bytes", Concat({kMagic, Entry(102, {1, 2, 3, 4, 5, 6, 7}), Entry(103, kSalt), kEnd}), Kind::Argument, ""},
        {"length 65535 with no bytes", Concat({kMagic, {102, 0, 0xFF, 0xFF}}), Kind::InvalidOperation,
         "Short read; unexpected EOF"},
        {"damaged last cipher block", lastBlockFlipped, Kind::Win32, ""},
        {"payload cut in the middle", std::vector<uint8_t>(good.begin(), good.begin() + 200), Kind::Win32, ""},
        {"payload removed", std::vector<uint8_t>(good.begin(), good.begin() + 56), Kind::Win32, ""},
        {"legacy header cut short", std::vector<uint8_t>(legacyBadSize.begin(), legacyBadSize.begin() + 20),
         Kind::InvalidOperation, "Invalid data format"},
        {"legacy header size 25", Concat({legacyBadSize, thirtyTwo}), Kind::Argument, "Invalid data"},
        {"legacy field at 10 not 1", Concat({legacyBadOne, thirtyTwo}), Kind::Argument, "Invalid data"},
        {"legacy field at 12 not 0", Concat({legacyBadZero, thirtyTwo}), Kind::Argument, "Invalid data"},
        {"five bytes", {1, 2, 3, 4, 5}, Kind::InvalidOperation, "Invalid data format"},
        {"empty", {}, Kind::InvalidOperation, "Invalid data format"},
        {"headerless payload of 30 bytes", std::vector<uint8_t>(30, 0x41), Kind::InvalidOperation, "Invalid data format"},
        {"headerless payload of 16 bytes", std::vector<uint8_t>(16, 0x41), Kind::InvalidOperation, "Invalid data format"},
        {"legacy payload of 30 bytes", Concat({LegacyHeader(1, 0, 0, 0), std::vector<uint8_t>(30, 0x41)}),
         Kind::InvalidOperation, "Invalid data format"},
        {"legacy payload that deciphers to garbage", Concat({LegacyHeader(1, 0, 0, 0), thirtyTwo}), Kind::Win32, ""},
    };
    for (const auto& c : cases)
        ExpectFailure(c, [&] { Decode(c.bytes); });

    try {
        crypto::DecodeAndExpand(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const QVCore::CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), u"encoded");
        EXPECT_EQ(e.GetMessage(), u"Stream cannot be empty");
    }
    EXPECT_THROW(crypto::CompressAndEncode(nullptr, CVersion(), {}), QVCore::CArgumentException);
    EXPECT_THROW(crypto::CompressAndEncode(std::make_shared<CMemoryStream>(), CVersion(), {1, 2, 3}),
                 QVCore::CArgumentException)
        << "a salt must be a DES key";
}

TEST(Encoding, LegacyDataNeedsThePassphraseSetting)
{
    // A null value removes the variable, so a pass phrase set in the tester's environment cannot
    // influence the result; the destructor restores it.
    QVEncodedTest::ScopedPassphrase unset(nullptr);
    // These lengths are all valid for a legacy payload, which leaves the unset pass phrase as the
    // cause of the failure.
    for (size_t size : {24u, 32u, 64u}) {
        SCOPED_TRACE(size);
        ExpectFailure({"unset", std::vector<uint8_t>(size, 0x41), Kind::InvalidOperation, "Invalid data format"},
                      [&] { Decode(std::vector<uint8_t>(size, 0x41)); });
    }
}

TEST(Encoding, ContentBeyondTheLimitIsRefused)
{
    // 1 << 20 is 1,048,576 bytes. A limit of exactly that size is accepted, and one byte less is
    // refused with 1048575 in the message.
    const auto content = Content(1 << 20);
    const auto encoded = Encode(content, CVersion(1, 0), kSalt);
    EXPECT_EQ(Decode(encoded, content.size()), content);
    ExpectFailure({"one byte over", {}, Kind::InvalidOperation, "Decompressed data exceeds the limit of 1048575 bytes"},
                  [&] { Decode(encoded, content.size() - 1); });
    // A legacy payload larger than the limit is refused before it is read into memory.
    ExpectFailure({"legacy", {}, Kind::InvalidOperation, "Encoded data of 4096 bytes exceeds the limit of 1000 bytes"},
                  [&] { Decode(std::vector<uint8_t>(4096, 0x41), 1000); });
}

// Streams that generate and check content on the fly and record the largest single transfer:
// no layer may gather the content, so every transfer stays within a fixed chunk.
class CProbeStream final : public QVCore::IO::CStream {
public:
    explicit CProbeStream(std::vector<uint8_t> data = {}) : m_inner(std::move(data)) {}
    size_t Read(void* buffer, size_t count) override
    {
        // Records the count asked for, not the count delivered, so an oversized request shows up
        // even when little data is left.
        maxTransfer = std::max(maxTransfer, count);
        return m_inner.Read(buffer, count);
    }
    void Write(const void* buffer, size_t count) override
    {
        maxTransfer = std::max(maxTransfer, count);
        m_inner.Write(buffer, count);
    }
    int64_t Seek(int64_t offset, QVCore::IO::SeekOrigin origin) override { return m_inner.Seek(offset, origin); }
    int64_t GetPosition() const override { return m_inner.GetPosition(); }
    int64_t GetLength() const override { return m_inner.GetLength(); }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return true; }
    bool CanSeek() const override { return true; }
    const std::vector<uint8_t>& Bytes() const { return m_inner.GetBuffer(); }
    // Reads and writes share this maximum, so encoding and decoding each get their own probe
    // object.
    size_t maxTransfer = 0;

private:
    CMemoryStream m_inner;
};

TEST(Encoding, EncodesAndDecodesInFixedChunks)
{
    constexpr size_t kContent = 48u << 20;
    // Computes each byte from its position, so the 48 MiB need not be kept for comparison. The i /
    // 4099 term shifts the pattern: index 4099 gives (28693 + 1) % 16 = 6, so '6' where plain
    // repetition would give '5'. A lost or repeated block would then tend to show.
    auto byteAt = [](size_t i) { return static_cast<uint8_t>("0123456789abcdef"[(i * 7 + i / 4099) % 16]); };
    auto sink = std::make_shared<CProbeStream>();
    {
        auto writer = crypto::CompressAndEncode(sink, CVersion(1, 2, 3, 4), kSalt);
        std::vector<uint8_t> chunk(1 << 20);
        // kContent is exactly 48 chunks of 1 MiB, so no shorter last chunk has to be handled.
        for (size_t at = 0; at < kContent; at += chunk.size()) {
            for (size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = byteAt(at + i);
            writer->Write(chunk.data(), chunk.size());
        }
        writer->Close();
    }
    // Although each Write passes 1 MiB, the layers below must split it: the sink may see at most
    // 65,552 bytes at once.
    EXPECT_LE(sink->maxTransfer, 64u * 1024 + 16);
    // The content must shrink to under 12 MiB, so that decoding has to expand its input more than
    // fourfold while keeping its own reads small.
    ASSERT_LT(sink->Bytes().size(), kContent / 4);

    auto source = std::make_shared<CProbeStream>(sink->Bytes());
    auto reader = crypto::DecodeAndExpand(source, kContent);
    std::vector<uint8_t> chunk(4096);
    size_t total = 0;
    // One flag collects the comparisons, because an EXPECT for each of some 50 million bytes would
    // be slow and could flood the output.
    bool same = true;
    while (size_t n = reader->Read(chunk.data(), chunk.size())) {
        for (size_t i = 0; i < n; ++i)
            same = same && chunk[i] == byteAt(total + i);
        // Advanced only after the loop above, which uses total as the position of the chunk's
        // first byte.
        total += n;
    }
    EXPECT_EQ(total, kContent);
    EXPECT_TRUE(same);
    EXPECT_LE(source->maxTransfer, 64u * 1024);
}

TEST(Encoding, WritingAfterCloseAndReleasingWithoutClose)
{
    const auto content = Content(3000);
    auto encoded = std::make_shared<CMemoryStream>();
    {
        auto writer = crypto::CompressAndEncode(encoded, CVersion(1, 0, 0, 0), kSalt);
        writer->Write(content.data(), content.size());
        // released without Close: the end is still written
    }
    // The fixed salt makes the output repeatable, so the stream released without Close can be
    // compared byte for byte with one that Encode closed.
    EXPECT_EQ(encoded->GetBuffer(), Encode(content, CVersion(1, 0, 0, 0), kSalt));
    EXPECT_EQ(Decode(encoded->GetBuffer()), content);

    auto again = crypto::CompressAndEncode(std::make_shared<CMemoryStream>(), CVersion(1, 0), kSalt);
    again->Close();
    EXPECT_THROW(again->Write("x", 1), QVCore::CInvalidOperationException);
}

// Legacy files built from a gcab cabinet, enciphered with the openssl command line.
TEST(Encoding, LegacyFilesDecodeToTheCabinetsFile)
{
    if (!HaveTools())
        GTEST_SKIP() << "openssl, gcab or python3 not installed";
    QVEncodedTest::ScopedPassphrase passphrase(TestPassphrase());
    QVTest::TempDir dir;
    // A legacy salt is 16 bytes, unlike the 8-byte kSalt, because it is hashed with the pass
    // phrase to make the key.
    const std::vector<uint8_t> salt = FromHex("00112233445566778899aabbccddeeff");
    for (bool zip : {false, true}) {
        for (size_t size : {1u, 5000u, 200000u}) {
            SCOPED_TRACE(std::to_string(size) + (zip ? " MSZIP" : " stored"));
            const auto content = Content(size, 11);
            const auto cabinet = MakeCabinet(dir, {{"data.xml", content}}, zip);
            const auto payload = LegacyPayload(dir, cabinet, salt);
            // The result is the file inside the cabinet and not the cabinet itself, and it must be
            // the same whether or not the 24-byte header precedes the payload.
            EXPECT_EQ(Decode(Concat({LegacyHeader(4, 3, 2, 1), payload})), content) << "with header";
            EXPECT_EQ(Decode(payload), content) << "without header";

            QVTest::WriteFile(dir / "legacy", Concat({LegacyHeader(4, 3, 2, 1), payload}));
            CVersion v;
            ASSERT_TRUE(crypto::GetEncodedFileVersion(dir.U16("legacy"), v));
            EXPECT_EQ(v, CVersion(4, 3, 2, 1));
        }
    }
    // A cabinet whose file is empty extracts nothing: that is a failure.
    const auto empty = LegacyPayload(dir, MakeCabinet(dir, {{"empty.xml", {}}}, false), salt);
    ExpectFailure({"empty file", {}, Kind::InvalidOperation, "Invalid data format"}, [&] { Decode(empty); });
    // A legacy payload that deciphers to something other than a cabinet.
    const auto notCab = LegacyPayload(dir, QVTest::Bytes("this is no cabinet at all"), salt);
    ExpectFailure({"no cabinet", {}, Kind::InvalidOperation, "Invalid data format"}, [&] { Decode(notCab); });
    // The wrong pass phrase: the padding does not come out (or the cabinet does not).
    const auto otherPhrase = LegacyPayload(dir, MakeCabinet(dir, {{"x", Content(100)}}, false), salt,
                                           "Another-pass-phrase-of-38-characters-9");
    // Only the base exception type is expected, because the point of failure can vary: roughly one
    // wrong key in 256 still gives padding that looks valid, and then the cabinet step has to
    // fail.
    EXPECT_THROW(Decode(otherPhrase), QVCore::CException);
}

// Payload lengths 24 and 32 place the salt differently; both decipher to the plain text.
TEST(Encoding, DecrBufSaltPlacesAndLengths)
{
    if (!HaveTools())
        GTEST_SKIP() << "openssl, gcab or python3 not installed";
    QVEncodedTest::ScopedPassphrase passphrase(TestPassphrase());
    QVTest::TempDir dir;
    const std::vector<uint8_t> salt = FromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
    // Padding adds 1 to 8 bytes and the salt 16: 7 bytes of text become 8 + 16 = 24, while 8
    // become 16 + 16 = 32. Text of 100 bytes becomes 104 + 16 = 120.
    struct Case {
        size_t plainSize;
        size_t payloadSize;
    } cases[] = {{0, 24}, {7, 24}, {8, 32}, {15, 32}, {16, 40}, {100, 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plainSize);
        const auto plain = Content(c.plainSize, 3);
        auto buffer = LegacyPayload(dir, plain, salt);
        ASSERT_EQ(buffer.size(), c.payloadSize);
        // Works in place: the buffer goes in as cipher text with salt and comes out as plain text,
        // shortened to its real length.
        crypto::DecrBuf(buffer);
        EXPECT_EQ(buffer, plain);
    }
    // 0, 8 and 16 are multiples of 8 but below the minimum of 24; 30 and 33 are long enough but
    // not multiples of 8; 23 is neither.
    for (size_t size : {0u, 8u, 16u, 23u, 30u, 33u}) {
        std::vector<uint8_t> buffer(size, 0x33);
        ExpectFailure({"bad length", {}, Kind::InvalidOperation, "Invalid data format"}, [&] { crypto::DecrBuf(buffer); });
        EXPECT_EQ(buffer.size(), size) << "left alone";
    }
}

TEST(Encoding, HeaderEntriesInAnyOrderAndRepeatedKeys)
{
    const auto content = Content(1000);
    const auto encoded = Encode(content, CVersion(5, 6, 7, 8), kSalt);
    const std::vector<uint8_t> payload(encoded.begin() + 56, encoded.end());
    // The 16 version bytes follow the 8 magic bytes and the 4-byte entry head, hence 12 to 28.
    const std::vector<uint8_t> version(encoded.begin() + 12, encoded.begin() + 28);
    const std::vector<uint8_t> wrongKey = {9, 9, 9, 9, 9, 9, 9, 9};
    // The IV stands before the key, entry 7 is unknown to the decoder and empty, and keys 102 and
    // -1 are repeated with unusable values. Decoding and version reading succeed only if the first
    // entry of a key wins.
    const auto reordered = Concat({kMagic, Entry(103, kSalt), Entry(7, {}), Entry(102, kSalt), Entry(-1, version),
                                   Entry(102, wrongKey), Entry(-1, {1}), kEnd, payload});
    EXPECT_EQ(Decode(reordered), content);

    QVTest::TempDir dir;
    QVTest::WriteFile(dir / "f", reordered);
    CVersion v;
    ASSERT_TRUE(crypto::GetEncodedFileVersion(dir.U16("f"), v));
    EXPECT_EQ(v, CVersion(5, 6, 7, 8));

    QVCore::IO::CReadOnlyRefMemoryStream in(reordered.data(), reordered.size());
    const auto header = QVSerialization::CBinaryHeader::Read(in);
    // Six entries were written but only four distinct keys, 103, 7, 102 and -1, so repeats are
    // dropped and not stored.
    EXPECT_EQ(header.GetEntries().size(), 4u);
    EXPECT_TRUE(header.Get(7).empty());
    EXPECT_EQ(std::vector<uint8_t>(header.Get(102).begin(), header.Get(102).end()), kSalt);
    // Reading must stop right behind the terminator, since the decoder takes the payload from
    // there.
    EXPECT_EQ(static_cast<size_t>(in.GetPosition()), reordered.size() - payload.size());
    try {
        header.Get(-1 - 1);
        ADD_FAILURE();
    } catch (const QVCore::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), u"Not found: -2");
    }
}

TEST(Encoding, BinaryHeaderLimits)
{
    // The length field has 16 bits, so 65535 bytes is the longest value that can be stored.
    EXPECT_NO_THROW(QVSerialization::CBinaryHeaderValue(1, std::vector<uint8_t>(65535)));
    try {
        QVSerialization::CBinaryHeaderValue(1, std::vector<uint8_t>(65536));
        ADD_FAILURE();
    } catch (const QVCore::CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), u"value");
        EXPECT_EQ(e.GetMessage(), u"Length too long");
    }
    // Many large distinct entries: reading stops at the header limit instead of storing them.
    std::vector<uint8_t> big = kMagic;
    // 40 entries of 65,539 bytes each come to about 2.6 MB. The keys must differ, because a
    // repeated key would not add to what is stored.
    for (int16_t key = 1; key <= 40; ++key) {
        auto e = Entry(key, std::vector<uint8_t>(65535, 1));
        big.insert(big.end(), e.begin(), e.end());
    }
    big.insert(big.end(), kEnd.begin(), kEnd.end());
    QVCore::IO::CReadOnlyRefMemoryStream in(big.data(), big.size());
    EXPECT_THROW(QVSerialization::CBinaryHeader::Read(in), QVCore::CInvalidOperationException);
    const auto wrong = Concat({{'Q', 'V', 'B', 'H', 'D', 'R', '0', '2'}, kEnd});
    QVCore::IO::CReadOnlyRefMemoryStream bad(wrong.data(), wrong.size());
    try {
        QVSerialization::CBinaryHeader::Read(bad);
        ADD_FAILURE();
    } catch (const QVCore::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), u"Wrong magic number found for CBinaryHeader");
    }
}

TEST(Encoding, GetEncodedFileVersionCases)
{
    QVTest::TempDir dir;
    // Builds the 16-byte value of a version entry from plain integers, so that versions CVersion
    // itself would refuse can be written too.
    auto versionEntry = [](int32_t a, int32_t b, int32_t c, int32_t d) {
        std::vector<uint8_t> v;
        for (int32_t w : {a, b, c, d})
            for (int s = 0; s < 32; s += 8)
                v.push_back(static_cast<uint8_t>(static_cast<uint32_t>(w) >> s));
        return v;
    };
    // A file with no known magic gives false and not an exception. Only the header matters here:
    // the legacy case has three stray bytes as payload, and the current one has neither key nor
    // IV. The 65535 shows that legacy parts are read as unsigned.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool result;
        CVersion version;
    } good[] = {
        {"empty", {}, false, {}},
        {"five bytes", {'T', 'R', 'V', 'X', 'F'}, false, {}},
        {"other data", std::vector<uint8_t>(100, 'x'), false, {}},
        {"legacy", Concat({LegacyHeader(65535, 2, 3, 4), {1, 2, 3}}), true, CVersion(65535, 2, 3, 4)},
        {"current", Concat({kMagic, Entry(-1, versionEntry(9, 8, 7, 6)), kEnd}), true, CVersion(9, 8, 7, 6)},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.what);
        QVTest::WriteFile(dir / "f", c.bytes);
        // A recognisable starting value shows that the caller's version stays unchanged when the
        // result is false.
        CVersion v(1, 1, 1, 1);
        EXPECT_EQ(crypto::GetEncodedFileVersion(dir.U16("f"), v), c.result);
        EXPECT_EQ(v, c.result ? c.version : CVersion(1, 1, 1, 1));
    }
    const auto legacy = LegacyHeader(1, 2, 3, 4);
    // Once the magic is recognised, damage is an error and no longer a false result. The value -1
    // stands for an unset part, so 1.0 with build -1 and revision 3 is out of range because a
    // revision needs a build.
    const std::vector<FailureCase> bad = {
        {"legacy of 20 bytes", std::vector<uint8_t>(legacy.begin(), legacy.begin() + 20),
         Kind::Argument, "Invalid data"},
        {"no version entry", Concat({kMagic, Entry(102, kSalt), kEnd}), Kind::InvalidOperation, "Not found: -1"},
        {"version of 12 bytes", Concat({kMagic, Entry(-1, std::vector<uint8_t>(12)), kEnd}), Kind::InvalidOperation,
         "Invalid data format"},
        {"negative major", Concat({kMagic, Entry(-1, versionEntry(-5, 0, 0, 0)), kEnd}), Kind::ArgumentOutOfRange, ""},
        {"build unset, revision set", Concat({kMagic, Entry(-1, versionEntry(1, 0, -1, 3)), kEnd}),
         Kind::ArgumentOutOfRange, ""},
    };
    for (const auto& c : bad) {
        QVTest::WriteFile(dir / "f", c.bytes);
        CVersion v(1, 1, 1, 1);
        ExpectFailure(c, [&] { crypto::GetEncodedFileVersion(dir.U16("f"), v); });
        // The output must also be untouched after an exception, so it may be set only once the
        // whole version has proved valid.
        EXPECT_EQ(v, CVersion(1, 1, 1, 1)) << c.what;
    }
    CVersion v;
    EXPECT_THROW(crypto::GetEncodedFileVersion(dir.U16("missing"), v), QVWin32::CWin32Exception);
}

} // namespace
