/*
 * Checks the text helpers through tables of input and expected result, with the text or bytes
 * streamed into many of the failure messages. The conversion tests work both ways: fixed examples
 * pin down exact decoding, and round trips show that encoding loses nothing for the listed texts.
 * Broken UTF-8 and unsupported code pages are covered as well.
 */
#include "core/base/String.h"

#include <qvmanifestsync/core/Exception.h>

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

using QVCore::CString;
using QVCore::StringComparison;

namespace {
// Compare promises only a result below, at or above zero, so the tests reduce it to -1, 0 or 1
// before they compare.
int Sign(int v) { return (v > 0) - (v < 0); }
} // namespace

TEST(String, CompareOrdinalAndIgnoreCase)
{
    struct Case {
        std::u16string a, b;
        // Expected signs for a against b. Ignoring case can turn an order round: 'Z' (0x5A) is
        // below 'a' (0x61), but above it once 'a' has become 'A' (0x41).
        int ordinal, ignoreCase;
    } cases[] = {
        {u"", u"", 0, 0},
        {u"abc", u"abc", 0, 0},
        {u"abc", u"ABC", 1, 0},
        {u"a", u"b", -1, -1},
        {u"abc", u"abcd", -1, -1},
        {u"abcd", u"ABC", 1, 1},
        {u"\u00e9", u"\u00c9", 1, 0},                 // é É
        {u"\u0444\u0430\u0439\u043b", u"\u0424\u0410\u0419\u041b", 1, 0}, // Cyrillic
        {u"stra\u00dfe", u"STRASSE", 1, 1},           // no full case folding: ß stays one unit
        {u"\u00df", u"SS", 1, 1},
        // Ordinal order is by code unit, not by any culture's collation.
        {u"Z", u"a", -1, 1},
        {u"_", u"a", -1, 1}, // '_' sorts between upper and lower case ASCII
        {u"\U0001F600", u"\U0001F600", 0, 0},          // surrogates compare as they are
    };
    for (const auto& c : cases) {
        const std::string context = QVTest::U8(c.a) + " / " + QVTest::U8(c.b);
        EXPECT_EQ(Sign(CString::Compare(c.a, c.b, StringComparison::Ordinal)), c.ordinal) << context;
        EXPECT_EQ(Sign(CString::Compare(c.a, c.b, StringComparison::OrdinalIgnoreCase)), c.ignoreCase) << context;
        // Swapping the arguments must flip the sign; IgnoreCaseLess relies on this for a
        // consistent map and set order.
        EXPECT_EQ(Sign(CString::Compare(c.b, c.a, StringComparison::OrdinalIgnoreCase)), -c.ignoreCase) << context;
        EXPECT_EQ(CString::Equals(c.a, c.b, StringComparison::OrdinalIgnoreCase), c.ignoreCase == 0) << context;
    }
}

TEST(String, SplitKeepsEmptyPieces)
{
    using Parts = std::vector<std::u16string>;
    // The number of pieces is one more than the number of separators found, so an empty text still
    // gives one empty piece, and an empty separator set leaves the text whole.
    struct Case {
        std::u16string text, separators;
        Parts parts;
    } cases[] = {
        {u"2019-05-31", u"-", {u"2019", u"05", u"31"}},
        {u"05/31/2019", u"-", {u"05/31/2019"}},
        {u"", u"-", {u""}},
        {u"-", u"-", {u"", u""}},
        {u"a--b-", u"-", {u"a", u"", u"b", u""}},
        {u"a,b;c", u",;", {u"a", u"b", u"c"}},
        {u"abc", u"", {u"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CString::Split(c.text, c.separators), c.parts) << QVTest::U8(c.text);
}

TEST(String, TrimEnd)
{
    // An empty chars selects the built-in blanks, which include U+00A0 and U+3000. Leading blanks
    // must survive, since only the end is trimmed.
    struct Case {
        std::u16string text, chars, expected;
    } cases[] = {
        {u"abc  \t\r\n", u"", u"abc"},
        {u"  abc", u"", u"  abc"},
        {u"abc\u00a0\u3000", u"", u"abc"},
        {u"", u"", u""},
        {u"   ", u"", u""},
        {u"1.2.0.0", u".0", u"1.2"},
        {u"a/b//", u"/", u"a/b"},
        {u"abc ", u"/", u"abc "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CString::TrimEnd(c.text, c.chars), c.expected) << QVTest::U8(c.text);
}

TEST(String, Utf8ConversionsAndBrokenSequences)
{
    // Well-formed text round-trips, surrogate pairs included.
    for (const std::u16string& text : {std::u16string(u""), std::u16string(u"plain"), std::u16string(u"stra\u00dfe"),
                                      std::u16string(u"\u65e5\u672c\u8a9e"), std::u16string(u"\U0001F600x"),
                                      std::u16string(u"a\0b", 3)}) {
        // The last text is built with an explicit length of 3, so its embedded NUL takes part in
        // the round trip instead of ending the string.
        const std::string utf8 = CString::ToMultiByte(text, QVCore::CP_UTF8);
        EXPECT_EQ(CString::ToWideChar(utf8, QVCore::CP_UTF8), text);
    }
    // Fixes the exact bytes for a two-byte and a four-byte character; a round trip alone would
    // also pass if both directions shared a mistake.
    EXPECT_EQ(QVCore::ToUtf8(u"\u00e9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");

    // The 'z' after the bad bytes ends the hex escape, as it is no hex digit, and shows that
    // decoding picks up again at the right byte. Each broken sequence must give exactly one
    // U+FFFD.
    struct Case {
        std::string bytes;
        std::u16string text;
    } broken[] = {
        {"a\x80z", u"a\uFFFDz"},              // a lone continuation byte
        {"a\xC3z", u"a\uFFFDz"},              // a lead byte without its continuation
        {"a\xE6\x97z", u"a\uFFFDz"},          // a three-byte sequence cut short
        {"a\xC0\xAFz", u"a\uFFFDz"},          // overlong '/'
        {"a\xED\xA0\x80z", u"a\uFFFDz"},      // an encoded surrogate
        {"a\xF4\x90\x80\x80z", u"a\uFFFDz"},  // beyond U+10FFFF
        {"a\xFFz", u"a\uFFFDz"},
        {"\xE6\x97", u"\uFFFD"},              // cut at the end of input
    };
    for (const auto& c : broken)
        EXPECT_EQ(CString::ToWideChar(c.bytes, QVCore::CP_UTF8), c.text);
    // A lone surrogate cannot be written as UTF-8.
    EXPECT_EQ(QVCore::ToUtf8(std::u16string(1, u'\xD800') + u"z"), "\xEF\xBF\xBDz");
}

TEST(String, Utf7FollowsRfc2152)
{
    // These are decoded only, because the encoder may spell the same text differently: it closes
    // every run with '-', even where the example leaves it out.
    struct Case {
        std::string utf7;
        std::u16string text;
    } examples[] = {
        {"A+ImIDkQ.", u"A\u2262\u0391."},
        {"Hi Mom -+Jjo--!", u"Hi Mom -\u263a-!"},
        {"+ZeVnLIqe-", u"\u65e5\u672c\u8a9e"},
        {"Item 3 is +AKM-1.", u"Item 3 is \u00a31."},
        {"1 +- 1", u"1 + 1"},
        {"+AGEAYgBj", u"abc"}, // a run may end at the end of the text without '-'
    };
    for (const auto& c : examples)
        EXPECT_EQ(CString::ToWideChar(c.utf7, QVCore::CP_UTF7), c.text) << c.utf7;

    // Our own encoding round-trips, whatever characters the text holds.
    for (const std::u16string& text :
         {std::u16string(u"A\u2262\u0391."), std::u16string(u"Hi Mom -\u263a-!"), std::u16string(u"1 + 1 = 2"),
          std::u16string(u"\u65e5\u672c\u8a9e"), std::u16string(u"a~b\\c"), std::u16string(u"\U0001F600"),
          std::u16string(u"\u00e9A"), std::u16string(u"")}) {
        const std::string utf7 = CString::ToMultiByte(text, QVCore::CP_UTF7);
        // UTF-7 output must stay in seven bits, whatever the text holds.
        for (const char ch : utf7)
            EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << utf7;
        EXPECT_EQ(CString::ToWideChar(utf7, QVCore::CP_UTF7), text) << utf7;
    }
    // Three units are 48 bits, which fill eight Base64 digits exactly, so no padding bits come
    // before the closing '-'.
    EXPECT_EQ(CString::ToMultiByte(u"\u65e5\u672c\u8a9e", QVCore::CP_UTF7), "+ZeVnLIqe-");
    // A code page other than the two supported ones must throw in both directions, not fall back
    // to UTF-8.
    EXPECT_THROW(CString::ToMultiByte(u"x", 1252), QVCore::CNotSupportedException);
    EXPECT_THROW(CString::ToWideChar("x", 1252), QVCore::CNotSupportedException);
}
