/*
 * Runs tables of small XML inputs through the stamp search at three depths: bytes to text,
 * attributes in decoded memory, and whole files that first have to be decoded. The file cases get
 * their input from crypto::CompressAndEncode or from the legacy helpers of the fixtures, so they
 * cover the encoder and decoder as well. Inside the loops SCOPED_TRACE names the failing row. The
 * trace test borrows the shared Net source and puts its level back before it compares.
 */
#include "encoded/DownloadableFile.h"

#include "encoded/Encoding.h"
#include "encoded/TestFixtures.h"

#include <qvmanifestsync/core/Exception.h>

#include "core/diag/LibraryTrace.h"

#include <gtest/gtest.h>

#include <mutex>

using fileDownloader::CDownloadableFile;
using QVCore::CDateTime;
using QVCore::CVersion;
using namespace QVEncodedTest;

namespace {

// Low byte first and no mark, so a case that needs one puts FF FE in front itself. For u"<" the
// result is 3C 00, whose zero second byte is what the UTF-16 guess goes by.
std::vector<uint8_t> Utf16Le(const std::u16string& s)
{
    std::vector<uint8_t> v;
    for (char16_t c : s) {
        v.push_back(static_cast<uint8_t>(c));
        v.push_back(static_cast<uint8_t>(c >> 8));
    }
    return v;
}

TEST(DownloadableFile, ToWideTextDecidesTheEncoding)
{
    const std::vector<uint8_t> bom8 = {0xEF, 0xBB, 0xBF};
    const std::vector<uint8_t> bom16 = {0xFF, 0xFE};
    // In UTF-7 "+AOk-" stands for U+00E9. A row that expects the letter shows that the UTF-7
    // decoder was chosen, and a row that expects the five characters unchanged shows that it was
    // not. The last row switches in mid-buffer: the declaration is read as 8-bit text and the
    // bytes after it as UTF-16.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::u16string text;
    } cases[] = {
        {"plain UTF-8", QVTest::Bytes("<r a=\"\xC3\xA9\"/>"), u"<r a=\"\u00e9\"/>"},
        {"two bytes only", QVTest::Bytes("ab"), u"ab"},
        {"declaration dropped", QVTest::Bytes("<?xml version=\"1.0\"?><r/>"), u"<r/>"},
        {"declaration without its end is kept", QVTest::Bytes("<?xml version=\"1.0\" <r/>"), u"<?xml version=\"1.0\" <r/>"},
        {"UTF-7 by the declaration", QVTest::Bytes("<?xml version=\"1.0\" encoding=\"UTF-7\"?><r a=\"+AOk-\"/>"),
         u"<r a=\"\u00e9\"/>"},
        {"single quotes are not read", QVTest::Bytes("<?xml version=\"1.0\" encoding='utf-7'?><r a=\"+AOk-\"/>"),
         u"<r a=\"+AOk-\"/>"},
        {"a byte-order mark outranks the declaration",
         Concat({bom8, QVTest::Bytes("<?xml encoding=\"utf-7\"?><r a=\"+AOk-\"/>")}), u"<r a=\"+AOk-\"/>"},
        {"unknown encodings fall back to UTF-8", QVTest::Bytes("<?xml encoding=\"latin-9\"?>\xC3\xA9"), u"\u00e9"},
        {"UTF-16 with its mark", Concat({bom16, Utf16Le(u"<?xml version=\"1.0\"?><r a=\"\u00e9\u4e2d\"/>")}),
         u"<r a=\"\u00e9\u4e2d\"/>"},
        {"UTF-16 guessed by its zero second byte", Utf16Le(u"<r Version=\"1.0\"/>"), u"<r Version=\"1.0\"/>"},
        {"UTF-16 odd last byte dropped", Concat({Utf16Le(u"<r/>"), {0x41}}), u"<r/>"},
        {"8-bit declaration naming utf-16", Concat({QVTest::Bytes("<?xml encoding=\"utf-16\"?>"), Utf16Le(u" a=\"\u4e2d\"")}),
         u" a=\"\u4e2d\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CDownloadableFile::ToWideText(c.bytes.data(), c.bytes.size()), c.text);
    }
}

struct StampCase {
    const char* text;
    std::optional<CVersion> version;
    std::optional<CDateTime> date;
};

TEST(DownloadableFile, VersionAndDateAttributes)
{
    const CDateTime may31(2019, 5, 31, QVCore::DateTimeKind::Utc);
    // The rows fix the precedence of names, which does not follow their order in the text:
    // TarvexXMLVersion beats an earlier DataVersion, and Version beats an earlier version. A
    // preferred attribute that is empty ends the search, so Version="" hides version="1.2". A name
    // at the very first byte is not found, while date after a space is. The year 67555 wraps to
    // 67555 - 65536 = 2019.
    const StampCase cases[] = {
        {"<r DataVersion=\"2.1.0.5\"/>", CVersion(2, 1, 0, 5), std::nullopt},
        {"<r DataVersion=\"1.0\" TarvexXMLVersion=\"3.0.1.2\"/>", CVersion(3, 0, 1, 2), std::nullopt},
        {"<r version=\"4.4\" Version=\"5.5\"/>", CVersion(5, 5), std::nullopt},
        {"Version=\"1.2.3.4\" date=\"2019-05-31\"", std::nullopt, may31},
        {"<?xml version=\"1.0\"?><r/>", std::nullopt, std::nullopt},
        {"<r Version=\"\" version=\"1.2\"/>", std::nullopt, std::nullopt},
        {"<r Version=\"1.2", std::nullopt, std::nullopt},
        {"<r DataVersionX=\"1.2\"/>", std::nullopt, std::nullopt},
        {"<r Date=\"2019-05-31\"/>", std::nullopt, may31},
        {"<r LastModified=\"05/31/2019\"/>", std::nullopt, may31},
        {"<r date=\"2000-01-01\" TarvexXMLLastUpdated=\"2019-5-31\"/>", std::nullopt, may31},
        {"<r LastDataUpdate=\"67555-5-31\"/>", std::nullopt, may31}, // each field is a 16-bit word
        {"<r Date=\"\" date=\"2019-05-31\"/>", std::nullopt, std::nullopt},
        {"<r TarvexXMLVersion=\"6.0.0.1\" Date=\"2019-05-31\"/>", CVersion(6, 0, 0, 1), may31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto bytes = QVTest::Bytes(c.text);
        std::optional<CVersion> version;
        std::optional<CDateTime> date;
        CDownloadableFile::GetXmlVersionAndDate(u"test.xml", bytes.data(), bytes.size(), version, date);
        // Compares the optionals themselves, so an expected nullopt matches only a version that
        // stayed empty.
        EXPECT_EQ(version, c.version);
        EXPECT_EQ(date.has_value(), c.date.has_value());
        // A mismatch in presence was reported just above without ending the test, so both sides
        // are checked again before they are dereferenced.
        if (date && c.date) {
            EXPECT_EQ(date->Ticks(), c.date->Ticks());
            EXPECT_EQ(date->Kind(), QVCore::DateTimeKind::Utc);
        }
    }
}

TEST(DownloadableFile, MalformedStampsRaise)
{
    struct Case {
        // kind names the handler that must catch the exception; message is compared for the
        // "invalid" rows only. Dashes mean year first and slashes month first, which is why
        // 2019/05/31 fails on its range and not on its form.
        const char* text;
        const char* kind;
        std::u16string message;
    } cases[] = {
        {"<r Date=\"31.05.2019\"/>", "invalid", u"Invalid date string '31.05.2019'"},
        {"<r Date=\"2019-05\"/>", "invalid", u"Invalid date string '2019-05'"},
        {"<r Date=\"2019/05/31\"/>", "range", u""}, // month 2019, day 5, year 31
        {"<r Date=\"2019-13-01\"/>", "range", u""},
        {"<r Date=\"2019-xx-01\"/>", "format", u""},
        {"<r Version=\"1.x\"/>", "format", u""},
        {"<r Version=\"1\"/>", "format", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto bytes = QVTest::Bytes(c.text);
        std::optional<CVersion> version;
        std::optional<CDateTime> date;
        // The type of the exception picks the handler, and each handler checks that the row
        // expected it. A type not listed here leaves the test body and fails the test.
        try {
            CDownloadableFile::GetXmlVersionAndDate(u"test.xml", bytes.data(), bytes.size(), version, date);
            ADD_FAILURE() << "no exception";
        } catch (const QVCore::CInvalidOperationException& e) {
            EXPECT_STREQ(c.kind, "invalid");
            EXPECT_EQ(e.GetMessage(), c.message);
            EXPECT_EQ(e.GetFunction(), u"fileDownloader::CDownloadableFile::GetXmlVersionAndDate");
        } catch (const QVCore::CArgumentOutOfRangeException&) {
            EXPECT_STREQ(c.kind, "range");
        } catch (const QVCore::CFormatException&) {
            EXPECT_STREQ(c.kind, "format");
        }
        // Holds for the version rows too, since their text has no date attribute.
        EXPECT_FALSE(date.has_value());
    }
}

// Keeps each event as "source|function|message" in order of arrival, so that one vector comparison
// checks origin, wording, order and number of traces. The mutex covers writes that arrive from
// several threads.
class CollectingListener final : public QVCore::Diagnostics::CTraceListener {
public:
    void Write(const QVCore::Diagnostics::TraceEvent& e) override
    {
        std::lock_guard lock(m_mutex);
        lines.push_back(std::u16string(e.source) + u"|" + std::u16string(e.function) + u"|" + std::u16string(e.message));
    }
    const std::u16string& GetName() const override { return m_name; }
    std::vector<std::u16string> lines;

private:
    std::mutex m_mutex;
    std::u16string m_name = u"collect";
};

TEST(DownloadableFile, TracesWhatItFoundThroughTheNetSource)
{
    auto& net = QVTrace::Net();
    auto listener = std::make_shared<CollectingListener>();
    // The switch belongs to a source shared with other code in the process, so its level is saved
    // here and restored after the call. Verbose lets the search's messages through to the
    // listener.
    const auto level = net.GetSourceSwitch().GetLevel();
    net.GetSourceSwitch().SetLevel(QVCore::Diagnostics::SourceLevels::Verbose);
    net.AddTraceListener(listener);
    const auto bytes = QVTest::Bytes("<r DataVersion=\"2.1.0.5\" Date=\"2019-05-31\"/>");
    std::optional<CVersion> version;
    std::optional<CDateTime> date;
    CDownloadableFile::GetXmlVersionAndDate(u"/data/x.xml", bytes.data(), bytes.size(), version, date);
    net.RemoveTraceListener(listener);
    net.GetSourceSwitch().SetLevel(level);
    const std::u16string where = u"QVN.Net|fileDownloader::CDownloadableFile::GetXmlVersionAndDate|";
    // The version line must come before the date line, and a further line would fail the
    // comparison too.
    EXPECT_EQ(listener->lines, (std::vector<std::u16string>{where + u"Version 2.1.0.5 of /data/x.xml.",
                                                             where + u"Date 2019-05-31 of /data/x.xml."}));
}

std::vector<uint8_t> EncodeText(const std::string& text)
{
    auto encoded = std::make_shared<QVCore::IO::CMemoryStream>();
    // The eight salt bytes serve as key and IV, so the same text gives the same file on each run.
    auto writer = crypto::CompressAndEncode(encoded, CVersion(1, 0, 0, 0), {1, 2, 3, 4, 5, 6, 7, 8});
    writer->Write(text.data(), text.size());
    // Close writes the compressor's end and the last cipher block. Taking the buffer before it
    // would give a truncated file.
    writer->Close();
    return encoded->TakeBuffer();
}

TEST(DownloadableFile, ReadsOnlyTheFirstDecodedBytesOfEncodedFiles)
{
    QVTest::TempDir dir;
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<data ";
    // Fills head with spaces up to offset at, so that the attribute starts exactly there; at has
    // to be larger than head's 45 characters, or head itself would be cut.
    auto padded = [&](size_t at, const std::string& attribute) {
        std::string s = head;
        s.resize(at, ' ');
        return s + attribute + " />";
    };
    // The attribute is 21 characters long. From offset 1977 it ends at 1997 and is followed by "
    // /" within the 2000 bytes, so it is found. From offset 1990 only "DataVersio" is left inside,
    // and from 2500 nothing.
    struct Case {
        const char* what;
        std::string text;
        bool found;
    } cases[] = {
        {"near the start", head + "DataVersion=\"7.6.5.4\"/>", true},
        {"ending at byte 2000", padded(2000 - 23, "DataVersion=\"7.6.5.4\""), true},
        {"cut by byte 2000", padded(2000 - 10, "DataVersion=\"7.6.5.4\""), false},
        {"beyond byte 2000", padded(2500, "DataVersion=\"7.6.5.4\""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QVTest::WriteFile(dir / "data.xml", EncodeText(c.text));
        std::optional<CVersion> version;
        std::optional<CDateTime> date;
        CDownloadableFile::GetXmlVersionAndDate(dir.U16("data.xml"), version, date);
        EXPECT_EQ(version.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(version, CVersion(7, 6, 5, 4));
        }
        EXPECT_FALSE(date.has_value());
    }

    // Plain XML is no encoded data: decoding fails.
    QVTest::WriteFile(dir / "plain.xml", head + "DataVersion=\"1.0\"/>");
    std::optional<CVersion> version;
    std::optional<CDateTime> date;
    // The text is 45 + 19 = 64 bytes and starts with neither magic, so DecodeAndExpand would take
    // it as a headerless payload. As 64 is a multiple of 8 and at least 24, DecrBuf's size check
    // lets it pass, and the message comes from the pass phrase lookup. That needs
    // QV_LEGACY_PASSPHRASE to be unset here.
    try {
        CDownloadableFile::GetXmlVersionAndDate(dir.U16("plain.xml"), version, date);
        ADD_FAILURE() << "no exception";
    } catch (const QVCore::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), u"Invalid data format");
    }
    // A file that cannot be opened raises the system error, not the data format error.
    EXPECT_THROW(CDownloadableFile::GetXmlVersionAndDate(dir.U16("missing.xml"), version, date), QVWin32::CWin32Exception);
}

TEST(DownloadableFile, LegacyEncodedDataFile)
{
    // The legacy input is built with external tools, so a machine without them skips the test
    // instead of failing it.
    if (!HaveTools())
        GTEST_SKIP() << "openssl, gcab or python3 not installed";
    // Has to live until the end of the test, because DecrBuf looks the pass phrase up at decoding
    // time.
    ScopedPassphrase passphrase(TestPassphrase());
    QVTest::TempDir dir;
    const auto xml = Concat({{0xFF, 0xFE}, Utf16Le(u"<?xml version=\"1.0\"?><d TarvexXMLVersion=\"2.0.1.0\" "
                                                   u"TarvexXMLLastUpdated=\"12/24/2018\"/>")});
    // The last argument is the 16-byte salt that DecrBuf cuts out of the payload again and hashes
    // after the pass phrase.
    const auto payload = LegacyPayload(dir, MakeCabinet(dir, {{"d.xml", xml}}, true), FromHex("0102030405060708090a0b0c0d0e0f10"));
    QVTest::WriteFile(dir / "legacy.dat", Concat({LegacyHeader(2, 0, 1, 0), payload}));
    std::optional<CVersion> version;
    std::optional<CDateTime> date;
    CDownloadableFile::GetXmlVersionAndDate(dir.U16("legacy.dat"), version, date);
    EXPECT_EQ(version, CVersion(2, 0, 1, 0));
    ASSERT_TRUE(date.has_value());
    // 12/24/2018 is read month first. Only the ticks are compared here, not the kind.
    EXPECT_EQ(date->Ticks(), CDateTime(2018, 12, 24).Ticks());
}

} // namespace
