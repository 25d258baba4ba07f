/*
 * Tests the signature-file parser, the choice of digest algorithm and the image digest. The parser
 * tests take real PE32 and PE32+ images built once for the suite, append a hand-made certificate
 * table or damage a header field, and parse the copy from a temporary directory. Expected offsets
 * come from CPEImage, a separate reader of the same bytes. The digest test needs no image: it
 * feeds chosen ranges through a stub parser and compares with a plain hash of the bytes left over.
 */
#include "signature/AuthenticodeVerifier.h"
#include "signature/SigFileParser.h"

#include "core/crypto/Hash.h"
#include "core/diag/LibraryTrace.h"
#include "core/diag/TraceListeners.h"
#include "core/pe/PEImage.h"
#include "testsupport/PeImages.h"
#include "testsupport/TestSupport.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <cstring>

using QVCore::Diagnostics::CScopedTraceCapture;
using QVCore::Diagnostics::TraceEventType;
using QVTest::PeArch;
using QVTest::PeKind;

namespace {

// Both writers copy in host byte order, which matches a PE file's little-endian fields on a
// little-endian machine. They check no bounds: the whole field must lie inside the vector.
void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// One WIN_CERTIFICATE record: length, revision, type, then filler bytes.
std::vector<uint8_t> Entry(uint32_t length, uint16_t revision, uint16_t type, uint8_t fill)
{
    // At least 8 bytes are made even for a smaller length, since the header fields below fill
    // bytes 0 to 7. Entry(0, ...) is thus 8 bytes long but declares 0.
    std::vector<uint8_t> e(std::max<uint32_t>(length, 8), fill);
    PutU32(e, 0, length);
    PutU16(e, 4, revision);
    PutU16(e, 6, type);
    return e;
}

class SigFileParserTest : public ::testing::Test {
protected:
    // Builds the images once for all tests of the fixture. Without the toolchain s_dir stays null,
    // which SetUp takes as the sign to skip.
    static void SetUpTestSuite()
    {
        if (!QVTest::HavePeToolchain())
            return;
        s_dir = new QVTest::TempDir();
        s_pe32 = new std::filesystem::path(QVTest::BuildPeImage(s_dir->Path(), "pe32", {PeArch::X86, PeKind::Exe, {}}));
        s_pe64 = new std::filesystem::path(QVTest::BuildPeImage(s_dir->Path(), "pe64", {PeArch::X64, PeKind::Dll, {}}));
    }
    static void TearDownTestSuite()
    {
        delete s_pe32;
        delete s_pe64;
        delete s_dir;
        s_pe32 = s_pe64 = nullptr;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        if (!s_dir)
            GTEST_SKIP() << "mingw-w64 cross compilers are not installed";
    }

    // An unsigned real image with table appended (after padding to 8) and named by the
    // security directory entry; declaredSize overrides the size written there.
    static std::filesystem::path WithTable(const QVTest::TempDir& dir, const std::filesystem::path& image,
                                           const std::vector<uint8_t>& table, std::optional<uint32_t> declaredSize = {},
                                           std::optional<uint32_t> rvaCount = {})
    {
        auto bytes = QVTest::ReadFile(image);
        // Padding comes before the directory entry is written, because the padded size is the
        // table's file offset. An image of 1001 bytes grows to 1008, and the table then lands at
        // 1008.
        bytes.resize((bytes.size() + 7) & ~size_t{7}, 0);
        const auto pe = QVCore::PE::CPEImage::Parse(bytes);
        EXPECT_TRUE(pe);
        // The security entry is number 4 and each entry takes 8 bytes, so it sits 32 bytes into
        // the data directory: at 144 of a PE32+ optional header, at 128 of a PE32 one. Its first
        // half holds a file offset, its second the size.
        const size_t dirAt = pe->OptionalHeaderOffset() + (pe->IsPE32Plus() ? 112 : 96) + 4 * 8;
        PutU32(bytes, dirAt, static_cast<uint32_t>(bytes.size()));
        PutU32(bytes, dirAt + 4, declaredSize.value_or(static_cast<uint32_t>(table.size())));
        // Overwrites NumberOfRvaAndSizes. A count of 4 covers entries 0 to 3, so the security
        // entry just written no longer counts as present.
        if (rvaCount)
            PutU32(bytes, pe->OptionalHeaderOffset() + (pe->IsPE32Plus() ? 108 : 92), *rvaCount);
        bytes.insert(bytes.end(), table.begin(), table.end());
        const auto path = dir / "image.exe";
        QVTest::WriteFile(path, bytes);
        return path;
    }

    static QVTest::TempDir* s_dir;
    static std::filesystem::path* s_pe32;
    static std::filesystem::path* s_pe64;
};

QVTest::TempDir* SigFileParserTest::s_dir = nullptr;
std::filesystem::path* SigFileParserTest::s_pe32 = nullptr;
std::filesystem::path* SigFileParserTest::s_pe64 = nullptr;

TEST_F(SigFileParserTest, FactoryAcceptsOnlyImagesThatStartWithMZ)
{
    QVTest::TempDir dir;
    const auto image = QVTest::ReadFile(*s_pe64);
    // A trace is expected just for files under four bytes, where the magic cannot be read whole; a
    // readable but foreign magic is refused silently.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool supported;
        bool traced;
    } cases[] = {
        {"three bytes", QVTest::Bytes("MZ\x90"), false, true},
        {"empty", {}, false, true},
        {"cabinet", QVTest::Bytes("MSCF\0\0\0\0 cabinet body"), false, false},
        {"text", QVTest::Bytes("just some text in a file\n"), false, false},
        {"PE image", image, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVTest::WriteFile(dir / "f", c.bytes);
        CScopedTraceCapture trace(QVTrace::Security());
        // Starts as the opposite of the expected value, so the check fails if the factory leaves
        // it unset.
        bool supported = !c.supported;
        auto parser = SigFileParserClassFactory::CreateSigFileParser(dir.U16("f"), supported);
        EXPECT_EQ(supported, c.supported);
        EXPECT_EQ(parser != nullptr, c.supported);
        EXPECT_EQ(trace.Saw(TraceEventType::Information, u"Unsupported Authenticode(r)file format."), c.traced);
    }
    bool supported = true;
    // A missing file is an error, not an unsupported format: the stream's exception passes through
    // the factory.
    EXPECT_THROW(SigFileParserClassFactory::CreateSigFileParser(dir.U16("missing"), supported), QVWin32::CWin32Exception);
}

TEST_F(SigFileParserTest, ExcludedRangesOfPE32AndPE32Plus)
{
    QVTest::TempDir dir;
    const auto table = Entry(16, 0x0200, 2, 0xAB);
    for (const auto* image : {s_pe32, s_pe64}) {
        SCOPED_TRACE(image->string());
        const auto path = WithTable(dir, *image, table);
        const auto bytes = QVTest::ReadFile(path);
        const auto pe = QVCore::PE::CPEImage::Parse(bytes);
        ASSERT_TRUE(pe);
        CPESecurityEntryParser parser(QVTest::U16(path.string()));
        EXPECT_EQ(parser.IsPE32Plus(), pe->IsPE32Plus());
        const uint32_t optional = pe->OptionalHeaderOffset();
        const uint32_t tableAt = static_cast<uint32_t>(bytes.size() - table.size());
        // The order counts too, since the vectors are compared element by element.
        const std::vector<ExcludedRange> expected = {
            {optional + 64, 4}, {optional + (pe->IsPE32Plus() ? 144u : 128u), 8}, {tableAt, 16}};
        EXPECT_EQ(parser.GetExcludedRanges(), expected);
        ASSERT_EQ(parser.m_signatureEntries.size(), 1u);
        EXPECT_EQ(parser.m_signatureEntries[0], table);
    }
}

TEST_F(SigFileParserTest, CertificateTableWalk)
{
    // Records start on 8-byte boundaries, so each part is followed by zeros up to the next one:
    // 1234 bytes take up 1240. The padding lies outside the record's declared length and must not
    // show up in the parsed entry.
    auto concat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& p : parts) {
            all.insert(all.end(), p.begin(), p.end());
            all.resize((all.size() + 7) & ~size_t{7}, 0);
        }
        return all;
    };
    // Records of 16 bytes need no padding, so the table is 160000 bytes long. The filler wraps at
    // 256, which gives the last record, number 9999, the filler 15.
    std::vector<uint8_t> many;
    for (int i = 0; i < 10000; ++i) {
        const auto e = Entry(16, 0x0200, 2, static_cast<uint8_t>(i));
        many.insert(many.end(), e.begin(), e.end());
    }
    const auto first = Entry(1234, 0x0200, 2, 1);
    const auto second = Entry(24, 0x0200, 2, 2);
    // A wrong revision or type, or a length under 12, is stepped over and the next record is read;
    // a length of 0 or one past the table stops the walk but keeps what was found before. In the
    // 48-byte case 24 bytes remain after the first record, while the next claims 4000. A declared
    // size past the end of the file, or a missing security entry, gives a table size of 0.
    const struct {
        const char* name;
        std::vector<uint8_t> table;
        std::optional<uint32_t> declaredSize;
        std::optional<uint32_t> rvaCount;
        std::vector<std::vector<uint8_t>> expected;
        uint32_t tableSize;
    } cases[] = {
        {"second entry after a length of 1234 is at 1240", concat({first, second}), {}, {}, {first, second}, 1264},
        {"revision 0x0100 is skipped", concat({Entry(16, 0x0100, 2, 3), second}), {}, {}, {second}, 40},
        {"type 1 is skipped", concat({Entry(16, 0x0200, 1, 3), second}), {}, {}, {second}, 40},
        {"length below 12 is skipped", concat({Entry(8, 0x0200, 2, 3), second}), {}, {}, {second}, 32},
        {"length 0 ends the walk", concat({Entry(0, 0x0200, 2, 0), second}), {}, {}, {}, 32},
        {"length past the table ends the walk", concat({second, Entry(4000, 0x0200, 2, 0)}), 48, {}, {second}, 48},
        {"declared size past the end of the file", concat({second}), 0x7FFFFFFF, {}, {}, 0},
        {"declared size 4 GiB", concat({second}), 0xFFFFFFFF, {}, {}, 0},
        {"four data directories only", concat({second}), {}, 4, {}, 0},
        {"ten thousand entries", many, {}, {}, {}, 160000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVTest::TempDir dir;
        CPESecurityEntryParser parser(QVTest::U16(WithTable(dir, *s_pe32, c.table, c.declaredSize, c.rvaCount).string()));
        if (std::string(c.name) == "ten thousand entries") {
            ASSERT_EQ(parser.m_signatureEntries.size(), 10000u);
            EXPECT_EQ(parser.m_signatureEntries[9999], Entry(16, 0x0200, 2, static_cast<uint8_t>(9999)));
        } else {
            EXPECT_EQ(parser.m_signatureEntries, c.expected);
        }
        EXPECT_EQ(parser.GetCertificateTableSize(), c.tableSize);
    }
}

TEST_F(SigFileParserTest, MalformedHeadersRaiseWithTheirTexts)
{
    const auto image = QVTest::ReadFile(*s_pe64);
    const auto pe = QVCore::PE::CPEImage::Parse(image);
    ASSERT_TRUE(pe);
    const size_t peAt = pe->PeHeaderOffset();
    // Offsets from peAt: signature at 0, file header at 4, its SizeOfOptionalHeader at 20,
    // optional header at 24. Cutting at peAt + 10 thus leaves 6 of the file header's 20 bytes, and
    // a size of 1 leaves too little for the two-byte magic. Bytes 60 to 63 of the DOS header hold
    // the PE header's offset; 0x80000000 would turn negative as a signed 32-bit number.
    const struct {
        const char* expected;
        bool traced;
        std::function<std::vector<uint8_t>()> make;
    } cases[] = {
        {"Invalid dos header", false, [&] { return std::vector<uint8_t>(image.begin(), image.begin() + 63); }},
        {"Invalid IMAGE_DOS_SIGNATURE", true, [&] { auto b = image; b[1] = 'Y'; return b; }},
        {"Unhandled file format", true, [&] { auto b = image; PutU32(b, 60, 0); return b; }},
        {"Cannot read file signature", true, [&] { auto b = image; PutU32(b, 60, 0x7FFFFFF0); return b; }},
        {"Cannot read file signature", true, [&] { auto b = image; PutU32(b, 60, 0x80000000u); return b; }},
        {"Inavlid PE file signature", true, [&] { auto b = image; b[peAt + 2] = 1; return b; }},
        {"Error reading file header", true,
         [&] { return std::vector<uint8_t>(image.begin(), image.begin() + static_cast<ptrdiff_t>(peAt + 10)); }},
        {"Failed to read the optional header information.", true,
         [&] { return std::vector<uint8_t>(image.begin(), image.begin() + static_cast<ptrdiff_t>(peAt + 24 + 100)); }},
        {"Invalid optional header type", true, [&] { auto b = image; PutU16(b, peAt + 24, 0x107); return b; }},
        {"Invalid optional header type", true, [&] { auto b = image; PutU16(b, peAt + 20, 1); return b; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        QVTest::TempDir dir;
        QVTest::WriteFile(dir / "f", c.make());
        CScopedTraceCapture trace(QVTrace::Security());
        try {
            // Constructed directly, because the factory would return null for the image starting
            // with "MY" before the parser's own check could run.
            CPESecurityEntryParser parser(dir.U16("f"));
            ADD_FAILURE() << "no exception";
        } catch (const QVCore::CInvalidOperationException& e) {
            EXPECT_EQ(QVTest::U8(e.GetMessage()), c.expected);
        }
        EXPECT_EQ(trace.Saw(TraceEventType::Error, QVTest::U16(c.expected)), c.traced);
    }
}

TEST(AuthenticodeVerifier, SelectDigestAlgorithimByExactOid)
{
    // 0x8003 is both the result for MD5's own OID and the fallback for unknown ones, so only the
    // warning tells the two apart. The OID with a trailing space shows that nothing is trimmed
    // before the match.
    const struct {
        const char* oid;
        uint32_t algorithm;
        bool warned;
    } cases[] = {
        {"1.2.840.113549.1.1.5", 0x8004, false},
        {"1.3.14.3.2.26", 0x8004, false},
        {"2.16.840.1.101.3.4.2.1", 0x800C, false},
        {"1.2.840.113549.1.1.11", 0x800C, false},
        {"1.2.840.113549.2.5", 0x8003, false},
        {"2.16.840.1.101.3.4.2.2", 0x8003, true}, // SHA-384
        {"1.3.14.3.2.26 ", 0x8003, true},
        {"", 0x8003, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oid);
        CScopedTraceCapture trace(QVTrace::Security());
        EXPECT_EQ(authenticode::CAuthenticodeVerifier::SelectDigestAlgorithim(c.oid), c.algorithm);
        const std::u16string warning = u"Unknown algorithm OID '" + QVTest::U16(c.oid) + u"', defaulting to MD5.";
        EXPECT_EQ(trace.Saw(TraceEventType::Warning, warning), c.warned);
    }
}

TEST_F(SigFileParserTest, FilesWithoutSignaturesAreNotSignedByAnyone)
{
    QVTest::TempDir dir;
    QVTest::WriteFile(dir / "text", std::string("plain text, no image"));
    // The explicit length keeps the four NUL bytes; built from the literal alone, the string would
    // end after "MSCF".
    QVTest::WriteFile(dir / "cab", QVTest::Bytes(std::string("MSCF\0\0\0\0cabinet", 15)));
    const struct {
        std::u16string path;
        bool supported;
        std::u16string trace;
    } cases[] = {
        {dir.U16("text"), false, u"Unsupported Authenticode(r) file format. Filepath='" + dir.U16("text") + u"'."},
        {dir.U16("cab"), false, u"Unsupported Authenticode(r) file format. Filepath='" + dir.U16("cab") + u"'."},
        {QVTest::U16(s_pe64->string()), true,
         u"File '" + QVTest::U16(s_pe64->string()) + u"' not signed by any expected issuer or subject."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QVTest::U8(c.path));
        // Constructed before the capture starts, so the trace checked below comes from the
        // verification call and not from the constructor.
        authenticode::CAuthenticodeVerifier verifier(c.path);
        EXPECT_EQ(verifier.IsSupportedFormat(), c.supported);
        CScopedTraceCapture trace(QVTrace::Security());
        // The callback accepts whatever signer it is given, so the 2 cannot come from its refusal;
        // the trace text tells an unsupported format from an unsigned image.
        EXPECT_EQ(verifier.VerifySignatureIsOneOf([](void*, const std::u16string&, const std::u16string&) { return true; },
                                                  nullptr),
                  2);
        EXPECT_TRUE(trace.Saw(TraceEventType::Information, c.trace));
    }
}

// A parser with ranges chosen by the test, over a file of known bytes.
class FixedRangesParser final : public CSigFileParserInterface {
public:
    // The base constructor opens the file as m_file; the ranges are handed out as given, neither
    // sorted nor checked.
    FixedRangesParser(const std::u16string& path, std::vector<ExcludedRange> ranges)
        : CSigFileParserInterface(path), m_ranges(std::move(ranges))
    {
    }
    std::vector<ExcludedRange> GetExcludedRanges() const override { return m_ranges; }

private:
    std::vector<ExcludedRange> m_ranges;
};

TEST(ImageDigest, SkipsExcludedRangesWhereverTheyFallAgainstTheChunks)
{
    constexpr uint32_t K64 = 64 * 1024;
    // Three full 64 KiB blocks and a partial one of 123 bytes, so the file does not end on a block
    // boundary.
    std::vector<uint8_t> bytes(3 * K64 + 123);
    // The i >> 8 term shifts the pattern from one 256-byte block to the next: byte 0 is 0, byte
    // 256 is 1.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    QVTest::TempDir dir;
    QVTest::WriteFile(dir / "f", bytes);
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    // Ranges may be unsorted, overlap or run past the end. The overlapping case leaves out bytes
    // 100 to 239, 140 in all, each once. The range of 4000 starting at size - 50 leaves out just
    // the 50 bytes that exist.
    const struct {
        const char* name;
        std::vector<ExcludedRange> ranges;
    } cases[] = {
        {"nothing excluded", {{0, 0}, {0, 0}, {0, 0}}},
        {"header fields and a table at the end", {{152, 4}, {280, 8}, {size - 100, 100}}},
        {"a range starting exactly at a chunk boundary", {{K64, 4}, {2 * K64, 8}, {3 * K64, 123}}},
        {"a range ending exactly at a chunk boundary", {{K64 - 4, 4}, {2 * K64 - 8, 8}, {0, 0}}},
        {"a range across a chunk boundary", {{K64 - 2, 4}, {2 * K64 - 3, 8}, {K64 + 10, K64}}},
        {"overlapping ranges", {{100, 50}, {120, 8}, {140, 100}}},
        {"a range beyond the end of the file", {{152, 4}, {size + 10, 8}, {size, 0}}},
        {"a range running past the end", {{152, 4}, {280, 8}, {size - 50, 4000}}},
        {"the whole file", {{0, size}, {0, 0}, {0, 0}}},
    };
    for (const uint32_t algorithm : {0x8004u, 0x800Cu, 0x8003u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<uint8_t> kept;
            for (uint32_t i = 0; i < size; ++i) {
                bool excluded = false;
                // The reference tests each byte against the ranges one by one, independent of
                // blocks and order. The end is summed in 64 bits so that it cannot wrap to a small
                // number.
                for (const auto& r : c.ranges)
                    excluded |= i >= r.offset && uint64_t{i} < uint64_t{r.offset} + r.length;
                if (!excluded)
                    kept.push_back(bytes[i]);
            }
            QVCore::Security::Cryptography::CHashAlgorithm reference(algorithm);
            FixedRangesParser parser(dir.U16("f"), c.ranges);
            EXPECT_EQ(authenticode::ComputeImageDigest(parser, algorithm), reference.ComputeHash(kept));
        }
    }
}

} // namespace
