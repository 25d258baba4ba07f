/*
 * Pins down CDateTime: reading and writing the round-trip text, checking calendar fields,
 * arithmetic, file times and comparison. Several tests walk a table of cases, usually attaching
 * the row's text to the expectation so that a failure names its row. Ticks of 100 nanoseconds
 * counted from 0001-01-01 are the common measure, and equality looks at them alone, which is why
 * the kind is checked separately. The tests share no objects, but one changes the process's TZ
 * variable and has to put it back.
 */
#include <qvmanifestsync/core/DateTime.h>

#include <qvmanifestsync/core/Exception.h>

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using QVCore::CDateTime;
using QVCore::DateTimeKind;
using QVCore::DateTimeStyles::RoundtripKind;

namespace {

// Expected calendar fields of one date. The part below a second is held in ticks, so half a second
// is 5'000'000.
struct Fields {
    int year, month, day, hour, minute, second;
    int64_t subSecondTicks;
};

void ExpectFields(const CDateTime& d, const Fields& f, const std::string& context)
{
    EXPECT_EQ(d.Year(), f.year) << context;
    EXPECT_EQ(d.Month(), f.month) << context;
    EXPECT_EQ(d.Day(), f.day) << context;
    EXPECT_EQ(d.Hour(), f.hour) << context;
    EXPECT_EQ(d.Minute(), f.minute) << context;
    EXPECT_EQ(d.Second(), f.second) << context;
    // Tick 0 falls on a whole second, so the remainder is exactly the fraction: ".25" leaves
    // 2'500'000.
    EXPECT_EQ(d.Ticks() % CDateTime::TicksPerSecond, f.subSecondTicks) << context;
}

} // namespace

// The fraction may have up to seven digits and is filled with zeros on the right, so ".123" means
// 1'230'000 ticks and a bare "." means none. Z or an offset yields Utc, and a text without either
// stays Unspecified.
TEST(DateTime, ParseExactRoundTripForms)
{
    struct Case {
        std::u16string text;
        Fields fields;
        DateTimeKind kind;
    } cases[] = {
        {u"2014-05-01T10:20:30.0000000Z", {2014, 5, 1, 10, 20, 30, 0}, DateTimeKind::Utc},
        {u"2014-05-01T10:20:30Z", {2014, 5, 1, 10, 20, 30, 0}, DateTimeKind::Utc},
        {u"2014-05-01T10:20:30.5Z", {2014, 5, 1, 10, 20, 30, 5'000'000}, DateTimeKind::Utc},
        {u"2014-05-01T10:20:30.1234567Z", {2014, 5, 1, 10, 20, 30, 1'234'567}, DateTimeKind::Utc},
        {u"2014-05-01T10:20:30.Z", {2014, 5, 1, 10, 20, 30, 0}, DateTimeKind::Utc},
        {u"2014-05-01T10:20:30.123", {2014, 5, 1, 10, 20, 30, 1'230'000}, DateTimeKind::Unspecified},
        {u"2014-05-01T10:20:30", {2014, 5, 1, 10, 20, 30, 0}, DateTimeKind::Unspecified},
        // An offset moves the time to UTC.
        {u"2014-05-01T23:30:00-01:00", {2014, 5, 2, 0, 30, 0, 0}, DateTimeKind::Utc},
        {u"2014-05-01T10:00:00+02:00", {2014, 5, 1, 8, 0, 0, 0}, DateTimeKind::Utc},
        {u"2014-01-01T00:30:00.25+01:00", {2013, 12, 31, 23, 30, 0, 2'500'000}, DateTimeKind::Utc},
        {u"2016-02-29T23:59:59.9999999Z", {2016, 2, 29, 23, 59, 59, 9'999'999}, DateTimeKind::Utc},
        {u"2000-02-29T00:00:00Z", {2000, 2, 29, 0, 0, 0, 0}, DateTimeKind::Utc},
        {u"0001-01-01T00:00:00Z", {1, 1, 1, 0, 0, 0, 0}, DateTimeKind::Utc},
        {u"9999-12-31T23:59:59.9999999Z", {9999, 12, 31, 23, 59, 59, 9'999'999}, DateTimeKind::Utc},
    };
    for (const auto& c : cases) {
        const std::string context = QVTest::U8(c.text);
        const CDateTime d = CDateTime::ParseExact(c.text, u"O", RoundtripKind);
        ExpectFields(d, c.fields, context);
        EXPECT_EQ(d.Kind(), c.kind) << context;
        // The lower-case format letter must give the same instant. This equality ignores the kind,
        // which the line above has checked for "O" only.
        EXPECT_EQ(CDateTime::ParseExact(c.text, u"o", RoundtripKind), d) << context;
    }
    // The two ends of the range: the last tick of year 9999 is MaxTicks and the first of year 1 is
    // 0.
    EXPECT_EQ(CDateTime::ParseExact(u"9999-12-31T23:59:59.9999999Z", u"O").Ticks(), CDateTime::MaxTicks);
    EXPECT_EQ(CDateTime::ParseExact(u"0001-01-01T00:00:00Z", u"O").Ticks(), 0);
}

TEST(DateTime, ParseExactRefusesOtherText)
{
    // The rows break the shape (missing parts, wrong separators, stray blanks), a field's range,
    // or the range of the result. An offset needs a sign, two digits, a colon and two digits, so
    // "+0100" and "+01" fail, and "+15:00" fails for its size.
    const char16_t* bad[] = {
        u"",
        u"2014-05-01",
        u"2014-05-01T10:20",
        u"14-05-01T10:20:30Z",
        u"2014-5-01T10:20:30Z",
        u"2014-05-01 10:20:30Z",
        u"2014-05-01t10:20:30Z",
        u"2014-05-01T10:20:30.12345678Z", // eight fraction digits
        u"2014-05-01T10:20:30ZZ",
        u"2014-05-01T10:20:30z",
        u"2014-05-01T10:20:30 Z",
        u" 2014-05-01T10:20:30Z",
        u"2014-05-01T10:20:30+0100",
        u"2014-05-01T10:20:30+01",
        u"2014-05-01T10:20:30+15:00",
        u"2014-05-01T10:20:30+01:60",
        u"2014-13-01T10:20:30Z",
        u"2014-00-01T10:20:30Z",
        u"2014-04-31T10:20:30Z",
        u"2015-02-29T10:20:30Z", // not a leap year
        u"1900-02-29T10:20:30Z", // century, not a leap year
        u"0000-01-01T00:00:00Z",
        u"2014-05-01T24:00:00Z",
        u"2014-05-01T10:60:00Z",
        u"2014-05-01T10:20:60Z",
        u"0001-01-01T00:30:00+01:00", // before the first tick once moved to UTC
        u"9999-12-31T23:30:00-01:00", // after the last tick once moved to UTC
        u"2014-05-01T10:20:30.\u0661Z", // a non-ASCII digit
        u"\uFF12014-05-01T10:20:30Z",
    };
    // The exception type matters as much as the refusal: the fuzz target catches CFormatException
    // alone, so an out-of-range error escaping from the parser for month 13 would end its run.
    for (const char16_t* text : bad)
        EXPECT_THROW(CDateTime::ParseExact(text, u"O", RoundtripKind), QVCore::CFormatException)
            << QVTest::U8(text);
    // Only the round-trip format is known.
    EXPECT_THROW(CDateTime::ParseExact(u"2014-05-01T10:20:30Z", u"s", RoundtripKind), QVCore::CFormatException);
    // An empty format is refused as well and does not fall back to "O".
    EXPECT_THROW(CDateTime::ParseExact(u"2014-05-01T10:20:30Z", u"", RoundtripKind), QVCore::CFormatException);
}

// Writing always gives seven fraction digits, even for a whole second. Seven milliseconds are
// 70'000 ticks and come out as ".0070000". Utc adds "Z" and Unspecified adds nothing, which is how
// the kind survives the way back.
TEST(DateTime, ToStringRoundTrips)
{
    struct Case {
        CDateTime value;
        std::u16string text;
    } cases[] = {
        {CDateTime(2014, 5, 1, 10, 20, 30, DateTimeKind::Utc), u"2014-05-01T10:20:30.0000000Z"},
        {CDateTime(2014, 5, 1, 10, 20, 30, 7, DateTimeKind::Utc), u"2014-05-01T10:20:30.0070000Z"},
        {CDateTime(2014, 5, 1, 10, 20, 30, 7, DateTimeKind::Unspecified), u"2014-05-01T10:20:30.0070000"},
        {CDateTime(1, DateTimeKind::Utc), u"0001-01-01T00:00:00.0000001Z"},
        {CDateTime(CDateTime::MaxTicks, DateTimeKind::Utc), u"9999-12-31T23:59:59.9999999Z"},
        {CDateTime(2024, 12, 31, DateTimeKind::Utc), u"2024-12-31T00:00:00.0000000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.ToString(u"O", RoundtripKind), c.text);
        const CDateTime back = CDateTime::ParseExact(c.text, u"O", RoundtripKind);
        // Ticks and kind are compared one by one because comparing the two dates would not notice
        // a changed kind.
        EXPECT_EQ(back.Ticks(), c.value.Ticks()) << QVTest::U8(c.text);
        EXPECT_EQ(back.Kind(), c.value.Kind()) << QVTest::U8(c.text);
    }
    EXPECT_THROW(CDateTime().ToString(u"yyyy"), QVCore::CFormatException);
}

TEST(DateTime, LocalKindWritesAndReadsTheZoneOffset)
{
    const char* saved = std::getenv("TZ");
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    const std::string before = saved ? saved : "";
    setenv("TZ", "EST5", 1); // five hours behind UTC, no daylight time
    // Makes the C library take up the changed TZ at once; the same call is needed after the
    // variable is put back.
    tzset();
    const CDateTime local(2014, 5, 1, 10, 0, 0, DateTimeKind::Local);
    const std::u16string text = local.ToString(u"O");
    // Must be computed while the test zone is in force, since a local time needs the offset to
    // become a file time. The expectations can wait until the zone is restored because they use
    // stored results.
    const uint64_t fileTime = local.GetAsFILETIME();
    // Without the round-trip style a stated zone becomes local time.
    const CDateTime parsed = CDateTime::ParseExact(u"2014-05-01T20:00:00Z", u"O", QVCore::DateTimeStyles::None);
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    EXPECT_EQ(text, u"2014-05-01T10:00:00.0000000-05:00");
    // 10:00 at five hours behind UTC is 15:00 UTC, so both dates must give the same file time.
    EXPECT_EQ(fileTime, CDateTime(2014, 5, 1, 15, 0, 0, DateTimeKind::Utc).GetAsFILETIME());
    EXPECT_EQ(parsed.Kind(), DateTimeKind::Local);
    // 20:00 UTC less five hours.
    EXPECT_EQ(parsed.Hour(), 15);
}

TEST(DateTime, CalendarFieldsAreChecked)
{
    // Each row has one field out of range and names the parameter that must be blamed. February 29
    // of 2014 and June 31 count as a wrong day, not a wrong month, and second 60 is refused
    // because leap seconds are not represented.
    struct Case {
        int year, month, day, hour, minute, second, millisecond;
        const char16_t* param;
    } cases[] = {
        {0, 1, 1, 0, 0, 0, 0, u"year"},
        {10000, 1, 1, 0, 0, 0, 0, u"year"},
        {2014, 13, 1, 0, 0, 0, 0, u"month"},
        {2014, 0, 1, 0, 0, 0, 0, u"month"},
        {2014, 2, 29, 0, 0, 0, 0, u"day"},
        {2014, 6, 31, 0, 0, 0, 0, u"day"},
        {2014, 6, 0, 0, 0, 0, 0, u"day"},
        {2014, 6, 1, 24, 0, 0, 0, u"hour"},
        {2014, 6, 1, -1, 0, 0, 0, u"hour"},
        {2014, 6, 1, 0, 60, 0, 0, u"minute"},
        {2014, 6, 1, 0, 0, 60, 0, u"second"},
        {2014, 6, 1, 0, 0, 0, 1000, u"millisecond"},
    };
    for (const auto& c : cases) {
        // Caught by hand instead of with EXPECT_THROW so that the parameter name can be read from
        // the exception.
        try {
            CDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.millisecond, DateTimeKind::Utc);
            ADD_FAILURE() << "accepted " << QVTest::U8(c.param);
        } catch (const QVCore::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParamName(), c.param);
        }
    }
    // The tick constructor accepts 0 to MaxTicks; these are the nearest values outside on either
    // side.
    EXPECT_THROW(CDateTime(-1), QVCore::CArgumentOutOfRangeException);
    EXPECT_THROW(CDateTime(CDateTime::MaxTicks + 1), QVCore::CArgumentOutOfRangeException);

    // Covers the whole Gregorian rule: 1900 and 2100 divide by 100 but not by 400 and are common
    // years, while 2000 and 2400 are leap years.
    struct Leap {
        int year;
        bool leap;
    } leaps[] = {{1, false}, {4, true}, {1900, false}, {2000, true}, {2014, false}, {2016, true}, {2100, false},
                 {2400, true}, {9999, false}};
    for (const auto& l : leaps) {
        EXPECT_EQ(CDateTime::IsLeapYear(l.year), l.leap) << l.year;
        EXPECT_EQ(CDateTime::DaysInMonth(l.year, 2), l.leap ? 29 : 28) << l.year;
    }
}

TEST(DateTime, TicksAgreeWithTheCalendarEverywhere)
{
    // Walking day by day over four centuries (leap rules included) must keep the fields in step
    // with the tick count, which catches an off-by-one in either conversion.
    CDateTime d(1999, 1, 1, DateTimeKind::Utc);
    // A second calendar kept by hand, relying on DaysInMonth alone, so that it does not share the
    // tick conversion it checks.
    int year = 1999, month = 1, day = 1;
    // 400 years have 400 * 365 + 97 = 146'097 days. The 400 further days carry the walk past the
    // full cycle into February 2400.
    for (int i = 0; i < 146'097 + 400; ++i) {
        // ASSERT stops at the first wrong day; otherwise one slip would be reported again for the
        // thousands of days after it.
        ASSERT_EQ(d.Year(), year);
        ASSERT_EQ(d.Month(), month);
        ASSERT_EQ(d.Day(), day);
        // The opposite direction: building the date from its fields must give the ticks reached by
        // adding days.
        ASSERT_EQ(CDateTime(year, month, day, DateTimeKind::Utc).Ticks(), d.Ticks());
        d = d.AddDays(1);
        if (++day > CDateTime::DaysInMonth(year, month)) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    EXPECT_EQ(CDateTime(1970, 1, 1).Ticks(), CDateTime::UnixEpochTicks);
    EXPECT_EQ(CDateTime(1601, 1, 1).Ticks(), CDateTime::FileTimeEpochTicks);
    // Days are numbered from Sunday as 0, so Thursday is 4.
    EXPECT_EQ(CDateTime(2014, 5, 1).DayOfWeek(), 4); // a Thursday
}

TEST(DateTime, AddingCrossesDaysAndYears)
{
    const CDateTime newYearsEve = CDateTime::ParseExact(u"2013-12-31T23:30:00Z", u"O");
    // 24 * 60 hours are 60 days: 31 in January, 28 in February and one more lead to March 1.
    // Taking away 0.0001 minutes takes away 6 milliseconds, hence 59.994 seconds.
    struct Case {
        CDateTime result;
        const char16_t* expected;
    } cases[] = {
        {newYearsEve.AddHours(1), u"2014-01-01T00:30:00.0000000Z"},
        {newYearsEve.AddHours(-24), u"2013-12-30T23:30:00.0000000Z"},
        {newYearsEve.AddMinutes(30), u"2014-01-01T00:00:00.0000000Z"},
        {newYearsEve.AddHours(1.5), u"2014-01-01T01:00:00.0000000Z"},
        {newYearsEve.AddHours(24 * 60), u"2014-03-01T23:30:00.0000000Z"},
        {CDateTime(2016, 2, 28, 23, 0, 0, DateTimeKind::Utc).AddHours(2), u"2016-02-29T01:00:00.0000000Z"},
        {CDateTime(2015, 2, 28, 23, 0, 0, DateTimeKind::Utc).AddHours(2), u"2015-03-01T01:00:00.0000000Z"},
        {newYearsEve.AddTicks(1), u"2013-12-31T23:30:00.0000001Z"},
        {newYearsEve.AddMinutes(-0.0001), u"2013-12-31T23:29:59.9940000Z"}, // rounded to milliseconds
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result.ToString(u"O"), c.expected);
    EXPECT_EQ(newYearsEve.AddHours(1).Kind(), DateTimeKind::Utc);

    EXPECT_THROW(CDateTime().AddTicks(-1), QVCore::CArgumentOutOfRangeException);
    EXPECT_THROW(CDateTime(CDateTime::MaxTicks).AddMinutes(1), QVCore::CArgumentOutOfRangeException);
    // The range has to be checked while the amount is still a double, because converting a value
    // this large to an integer is undefined in C++.
    EXPECT_THROW(CDateTime().AddHours(1e300), QVCore::CArgumentOutOfRangeException);
    // NaN makes every ordered comparison false, so a check that only asks whether the amount is
    // too large would let it through.
    EXPECT_THROW(CDateTime().AddHours(std::numeric_limits<double>::quiet_NaN()), QVCore::CArgumentOutOfRangeException);
    // 5 + INT64_MAX does not fit in 64 bits, so the overflow must be noticed before the sum is
    // formed.
    EXPECT_THROW(CDateTime(5).AddTicks(INT64_MAX), QVCore::CArgumentOutOfRangeException);
}

TEST(DateTime, FileTimeCountsFrom1601AndNowIsUtc)
{
    EXPECT_EQ(CDateTime(1601, 1, 1, DateTimeKind::Utc).GetAsFILETIME(), 0u);
    // 1970-01-01 is 11644473600 seconds after 1601-01-01.
    EXPECT_EQ(CDateTime(1970, 1, 1, DateTimeKind::Utc).GetAsFILETIME(), 116'444'736'000'000'000ull);
    // File times are unsigned and cannot express an instant before 1601.
    EXPECT_THROW(CDateTime(1600, 12, 31, DateTimeKind::Utc).GetAsFILETIME(), QVCore::CArgumentOutOfRangeException);
    EXPECT_EQ(CDateTime::FromFILETIME(116'444'736'000'000'000ull), CDateTime(1970, 1, 1));
    EXPECT_THROW(CDateTime::FromFILETIME(UINT64_MAX), QVCore::CArgumentOutOfRangeException);

    const CDateTime now = CDateTime::UtcNow();
    const int64_t unixNow = static_cast<int64_t>(std::time(nullptr));
    EXPECT_EQ(now.Kind(), DateTimeKind::Utc);
    const int64_t seconds = (now.Ticks() - CDateTime::UnixEpochTicks) / CDateTime::TicksPerSecond;
    // The two clocks are read one after the other and cut to whole seconds, so a small difference
    // is allowed.
    EXPECT_LE(std::abs(seconds - unixNow), 5);
}

TEST(DateTime, ComparesByTicks)
{
    const CDateTime a = CDateTime::ParseExact(u"2014-05-01T10:20:30Z", u"O");
    const CDateTime b = CDateTime::ParseExact(u"2014-05-01T10:20:30.0000001Z", u"O");
    EXPECT_LT(a, b);
    EXPECT_GT(b, a);
    EXPECT_NE(a, b);
    // Same ticks with another kind still compare equal.
    EXPECT_EQ(a, CDateTime(a.Ticks(), DateTimeKind::Unspecified));
    EXPECT_EQ(a.Date(), CDateTime(2014, 5, 1));
}
