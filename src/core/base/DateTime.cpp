/*
 * Represents a date and time as one count of 100-nanosecond ticks since 0001-01-01, plus a kind:
 * UTC, local or unspecified. Constructors check the calendar fields and turn them into ticks
 * through DaysFromCivil; Year, Month and Day go back through CivilFromDays. Text is read and
 * written in the round-trip format "O" alone, and the Add methods all end in AddTicks, which
 * checks the range. Ticks stay between 0 and MaxTicks, and the calendar split relies on them not
 * being negative. Conversions to or from local time use the system's zone, so their results depend
 * on the machine.
 */
#include <qvmanifestsync/core/DateTime.h>

#include "core/base/String.h"

#include <qvmanifestsync/core/Exception.h>

#include <cmath>
#include <ctime>
#include <string>

namespace QVCore {
namespace {

// Entry m is the number of days in the first m months, so table[month - 1] is the days before a
// month and table[month] - table[month - 1] its length.
constexpr int DaysToMonth365[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr int DaysToMonth366[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
// Each longer cycle is not an exact multiple of the shorter one: 146097 = 4 * 36524 + 1 and 1461 =
// 4 * 365 + 1. That extra day is why CivilFromDays has to cap two of its quotients.
constexpr int DaysPer400Years = 146097;
constexpr int DaysPer100Years = 36524;
constexpr int DaysPer4Years = 1461;

bool Leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Days from 0001-01-01 to the date; the fields are already checked.
int64_t DaysFromCivil(int year, int month, int day)
{
    const int* table = Leap(year) ? DaysToMonth366 : DaysToMonth365;
    const int64_t y = year - 1;
    // Counts the leap days of the finished years only; the table accounts for one in the current
    // year. For 2000-01-01, y is 1999 and the sum is 729635 + 499 - 19 + 4 = 730119.
    return y * 365 + y / 4 - y / 100 + y / 400 + table[month - 1] + day - 1;
}

struct Civil {
    int year, month, day;
};

// Inverse of DaysFromCivil for a count that is not negative. It peels off cycles of 400, 100, 4
// and 1 years, then looks up the month. Day 146096 first gives n100 = 4, capped to 3, then n4 = 24
// and n1 = 4, capped to 3, with 365 days left: year 300 + 96 + 3 + 1 = 400, 31 December. Without
// the caps it would land in a year too late.
Civil CivilFromDays(int64_t days)
{
    const int64_t n400 = days / DaysPer400Years;
    days -= n400 * DaysPer400Years;
    int64_t n100 = days / DaysPer100Years;
    if (n100 == 4) // the last day of a 400-year cycle
        n100 = 3;
    days -= n100 * DaysPer100Years;
    const int64_t n4 = days / DaysPer4Years;
    days -= n4 * DaysPer4Years;
    int64_t n1 = days / 365;
    if (n1 == 4) // the last day of a leap cycle
        n1 = 3;
    days -= n1 * 365;
    const int year = static_cast<int>(n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1);
    const int* table = Leap(year) ? DaysToMonth366 : DaysToMonth365;
    int month = 1;
    // Stops by month 12 at the latest, as the days left are below table[12]. With 59 days left in
    // a common year it passes 31 and 59 and stops at month 3, day 1.
    while (days >= table[month])
        ++month;
    return {year, month, static_cast<int>(days - table[month - 1] + 1)};
}

// The caller passes its own throw site, so the exception carries the place of the failed check and
// not this helper.
[[noreturn]] void ThrowRange(const char16_t* param, int64_t value, const char16_t* message, CThrowSite site)
{
    throw CArgumentOutOfRangeException(param, Format(u"%I64d", value), message, std::move(site));
}

// Year and month are checked before the day because DaysInMonth raises its own error, with another
// message, when either is out of range. A leap second (60) is refused.
int64_t TicksFromFields(int year, int month, int day, int hour, int minute, int second, int millisecond)
{
    const char16_t* const unrepresentable = u"Year, Month, and Day parameters describe an un-representable DateTime.";
    if (year < 1 || year > 9999)
        ThrowRange(u"year", year, unrepresentable, QV_THROW_SITE);
    if (month < 1 || month > 12)
        ThrowRange(u"month", month, unrepresentable, QV_THROW_SITE);
    if (day < 1 || day > CDateTime::DaysInMonth(year, month))
        ThrowRange(u"day", day, unrepresentable, QV_THROW_SITE);
    const char16_t* const badTime = u"Hour, Minute, and Second parameters describe an un-representable DateTime.";
    if (hour < 0 || hour > 23)
        ThrowRange(u"hour", hour, badTime, QV_THROW_SITE);
    if (minute < 0 || minute > 59)
        ThrowRange(u"minute", minute, badTime, QV_THROW_SITE);
    if (second < 0 || second > 59)
        ThrowRange(u"second", second, badTime, QV_THROW_SITE);
    if (millisecond < 0 || millisecond > 999)
        ThrowRange(u"millisecond", millisecond, u"Valid values are between 0 and 999, inclusive.", QV_THROW_SITE);
    return DaysFromCivil(year, month, day) * CDateTime::TicksPerDay + hour * CDateTime::TicksPerHour +
           minute * CDateTime::TicksPerMinute + second * CDateTime::TicksPerSecond +
           millisecond * CDateTime::TicksPerMillisecond;
}

// The local zone's offset from UTC, in ticks, at a moment given as UTC ticks.
int64_t LocalOffsetTicks(int64_t utcTicks)
{
    const time_t t = static_cast<time_t>((utcTicks - CDateTime::UnixEpochTicks) / CDateTime::TicksPerSecond);
    struct tm local{};
    // If the system cannot convert the moment, local time is treated as equal to UTC instead of
    // failing.
    if (!localtime_r(&t, &local))
        return 0;
    return static_cast<int64_t>(local.tm_gmtoff) * CDateTime::TicksPerSecond;
}

bool IsRoundTripFormat(std::u16string_view format) { return format == u"O" || format == u"o"; }

// A cursor over the text of a round-trip date; every read is checked.
class Scanner {
public:
    explicit Scanner(std::u16string_view text) : m_text(text) {}
    bool AtEnd() const { return m_at == m_text.size(); }
    bool Peek(char16_t c) const { return m_at < m_text.size() && m_text[m_at] == c; }
    bool Take(char16_t c)
    {
        if (!Peek(c))
            return false;
        ++m_at;
        return true;
    }
    bool IsDigit() const { return m_at < m_text.size() && m_text[m_at] >= u'0' && m_text[m_at] <= u'9'; }
    // Exactly count decimal digits.
    bool Number(size_t count, int& value)
    {
        value = 0;
        for (size_t i = 0; i < count; ++i) {
            if (!IsDigit())
                return false;
            value = value * 10 + (m_text[m_at++] - u'0');
        }
        return true;
    }
    // Makes no check of its own: call it only after IsDigit has returned true.
    int Digit() { return m_text[m_at++] - u'0'; }

private:
    std::u16string_view m_text;
    size_t m_at = 0;
};

[[noreturn]] void ThrowBadText(std::u16string_view text, CThrowSite site)
{
    throw CFormatException(Format(u"String '%s' was not recognized as a valid DateTime.", std::u16string(text)),
                           std::move(site));
}

} // namespace

CDateTime::CDateTime(int64_t ticks, DateTimeKind kind) : m_ticks(ticks), m_kind(kind)
{
    if (ticks < 0 || ticks > MaxTicks)
        ThrowRange(u"ticks", ticks, u"Ticks must be between DateTime.MinValue.Ticks and DateTime.MaxValue.Ticks.",
                   QV_THROW_SITE);
}

CDateTime::CDateTime(int year, int month, int day, DateTimeKind kind)
    : m_ticks(TicksFromFields(year, month, day, 0, 0, 0, 0)), m_kind(kind)
{
}

CDateTime::CDateTime(int year, int month, int day, int hour, int minute, int second, DateTimeKind kind)
    : m_ticks(TicksFromFields(year, month, day, hour, minute, second, 0)), m_kind(kind)
{
}

CDateTime::CDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond,
                     DateTimeKind kind)
    : m_ticks(TicksFromFields(year, month, day, hour, minute, second, millisecond)), m_kind(kind)
{
}

CDateTime CDateTime::UtcNow()
{
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // One tick is 100 nanoseconds, so the division drops the finer part of the clock's reading.
    const int64_t ticks = UnixEpochTicks + static_cast<int64_t>(now.tv_sec) * TicksPerSecond + now.tv_nsec / 100;
    return CDateTime(ticks, DateTimeKind::Utc);
}

bool CDateTime::IsLeapYear(int year)
{
    if (year < 1 || year > 9999)
        ThrowRange(u"year", year, u"Year must be between 1 and 9999.", QV_THROW_SITE);
    return Leap(year);
}

int CDateTime::DaysInMonth(int year, int month)
{
    // The month must be checked here, since it indexes the table; the year is checked by
    // IsLeapYear.
    if (month < 1 || month > 12)
        ThrowRange(u"month", month, u"Month must be between one and twelve.", QV_THROW_SITE);
    const int* table = IsLeapYear(year) ? DaysToMonth366 : DaysToMonth365;
    return table[month] - table[month - 1];
}

CDateTime CDateTime::ParseExact(std::u16string_view text, std::u16string_view format, uint32_t styles)
{
    if (!IsRoundTripFormat(format))
        throw CFormatException(Format(u"Format '%s' is not supported; only \"O\" is.", std::u16string(format)),
                               QV_THROW_SITE);
    Scanner s(text);
    int year, month, day, hour, minute, second;
    // The first part that does not match ends the chain and throws, so all six fields are set once
    // this is passed.
    if (!s.Number(4, year) || !s.Take(u'-') || !s.Number(2, month) || !s.Take(u'-') || !s.Number(2, day) ||
        !s.Take(u'T') || !s.Number(2, hour) || !s.Take(u':') || !s.Number(2, minute) || !s.Take(u':') ||
        !s.Number(2, second))
        ThrowBadText(text, QV_THROW_SITE);
    int64_t fraction = 0;
    if (s.Take(u'.')) {
        // The scale drops tenfold before each digit, so short fractions need no padding: ".5" adds
        // 5 * 1,000,000 ticks, half a second. An eighth digit is left unread and makes the text
        // fail further down.
        int64_t scale = TicksPerSecond;
        for (int i = 0; i < 7 && s.IsDigit(); ++i) {
            scale /= 10;
            fraction += s.Digit() * scale;
        }
    }
    bool utc = false;
    int64_t offset = 0;
    if (s.Take(u'Z')) {
        utc = true;
    } else if (s.Peek(u'+') || s.Peek(u'-')) {
        // A failed Take does not move the cursor, so the plus sign still has to be consumed.
        // Offsets up to 14:00 either way are accepted.
        const bool negative = s.Take(u'-');
        if (!negative)
            s.Take(u'+');
        int oh, om;
        if (!s.Number(2, oh) || !s.Take(u':') || !s.Number(2, om) || oh > 14 || om > 59 || (oh == 14 && om != 0))
            ThrowBadText(text, QV_THROW_SITE);
        offset = (oh * TicksPerHour + om * TicksPerMinute) * (negative ? -1 : 1);
        utc = true;
    }
    if (!s.AtEnd())
        ThrowBadText(text, QV_THROW_SITE);
    // Repeats the field checks so that bad text raises CFormatException and not the range error of
    // TicksFromFields. The month test must stand before DaysInMonth, which would throw by itself.
    // No upper test of the year is needed, as four digits cannot pass 9999.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        ThrowBadText(text, QV_THROW_SITE);

    // Subtracting the offset gives UTC: 12:00+02:00 becomes 10:00. This can leave the calendar
    // even with valid fields, as 0001-01-01T00:00:00+01:00 does, hence the test that follows.
    int64_t ticks = TicksFromFields(year, month, day, hour, minute, second, 0) + fraction - offset;
    if (ticks < 0 || ticks > MaxTicks)
        ThrowBadText(text, QV_THROW_SITE);
    // With no zone in the text the ticks are kept as read, whatever the styles say.
    if (!utc)
        return CDateTime(ticks, DateTimeKind::Unspecified);
    // A numeric offset ends up as Utc as well; the offset itself is not kept.
    if (styles & DateTimeStyles::RoundtripKind)
        return CDateTime(ticks, DateTimeKind::Utc);
    // Without the round-trip style a stated zone is converted to the local time.
    ticks += LocalOffsetTicks(ticks);
    if (ticks < 0 || ticks > MaxTicks)
        ThrowBadText(text, QV_THROW_SITE);
    return CDateTime(ticks, DateTimeKind::Local);
}

// The second argument has no effect. An Unspecified value gets no zone suffix, which ParseExact
// reads back as Unspecified.
std::u16string CDateTime::ToString(std::u16string_view format, uint32_t) const
{
    if (!IsRoundTripFormat(format))
        throw CFormatException(Format(u"Format '%s' is not supported; only \"O\" is.", std::u16string(format)),
                               QV_THROW_SITE);
    std::u16string out = Format(u"%04d-%02d-%02dT%02d:%02d:%02d.%07d", Year(), Month(), Day(), Hour(), Minute(),
                                Second(), static_cast<int>(m_ticks % TicksPerSecond));
    if (m_kind == DateTimeKind::Utc) {
        out += u'Z';
    } else if (m_kind == DateTimeKind::Local) {
        const int64_t offset = LocalOffsetTicks(m_ticks);
        // Works on the size of the offset and writes the sign separately, since dividing a
        // negative number would put a sign on both parts. Minus 210 minutes is written as
        // "-03:30".
        const int64_t minutes = (offset < 0 ? -offset : offset) / TicksPerMinute;
        out += Format(u"%c%02d:%02d", offset < 0 ? u'-' : u'+', static_cast<int>(minutes / 60),
                      static_cast<int>(minutes % 60));
    }
    return out;
}

CDateTime CDateTime::AddTicks(int64_t ticks) const
{
    int64_t result;
    // The overflow test has to come first, because a wrapped sum could fall back into the valid
    // range.
    if (__builtin_add_overflow(m_ticks, ticks, &result) || result < 0 || result > MaxTicks)
        ThrowRange(u"value", ticks, u"The added or subtracted value results in an un-representable DateTime.",
                   QV_THROW_SITE);
    return CDateTime(result, m_kind);
}

namespace {

// Whole milliseconds, rounded half away from zero; NaN and values far beyond the calendar's span
// are refused before any conversion to an integer.
int64_t ScaledMilliseconds(double value, double millisecondsPerUnit, CThrowSite site)
{
    const double ms = value * millisecondsPerUnit;
    // One millisecond more than the whole calendar span, so this is only a coarse filter that
    // keeps the cast below defined; AddTicks makes the exact decision.
    constexpr double limit = static_cast<double>(CDateTime::MaxTicks / CDateTime::TicksPerMillisecond) + 1;
    if (!std::isfinite(ms) || ms <= -limit || ms >= limit)
        throw CArgumentOutOfRangeException(u"value", Format(u"%S", std::to_string(value)), u"Value to add was out of range.",
                                           std::move(site));
    // The cast cuts towards zero, so adding half a unit away from zero rounds: 2.5 becomes 3 and
    // -2.5 becomes -3. A step under half a millisecond adds nothing.
    return static_cast<int64_t>(ms + (ms >= 0 ? 0.5 : -0.5));
}

} // namespace

CDateTime CDateTime::AddMilliseconds(double milliseconds) const
{
    return AddTicks(ScaledMilliseconds(milliseconds, 1, QV_THROW_SITE) * TicksPerMillisecond);
}

CDateTime CDateTime::AddSeconds(double seconds) const
{
    return AddTicks(ScaledMilliseconds(seconds, 1000, QV_THROW_SITE) * TicksPerMillisecond);
}

CDateTime CDateTime::AddMinutes(double minutes) const
{
    return AddTicks(ScaledMilliseconds(minutes, 60'000, QV_THROW_SITE) * TicksPerMillisecond);
}

CDateTime CDateTime::AddHours(double hours) const
{
    return AddTicks(ScaledMilliseconds(hours, 3'600'000, QV_THROW_SITE) * TicksPerMillisecond);
}

// A day is a fixed 24 hours, without regard to clock changes in a local zone: 1.5 adds 36 hours.
CDateTime CDateTime::AddDays(double days) const
{
    return AddTicks(ScaledMilliseconds(days, 86'400'000, QV_THROW_SITE) * TicksPerMillisecond);
}

// Nothing is cached; each getter splits the day count anew.
int CDateTime::Year() const noexcept { return CivilFromDays(m_ticks / TicksPerDay).year; }
int CDateTime::Month() const noexcept { return CivilFromDays(m_ticks / TicksPerDay).month; }
int CDateTime::Day() const noexcept { return CivilFromDays(m_ticks / TicksPerDay).day; }

CDateTime CDateTime::Date() const noexcept
{
    // Sets the members directly, as the public constructor may throw. Cutting off the time of day
    // cannot take valid ticks below 0.
    CDateTime d;
    d.m_ticks = m_ticks - m_ticks % TicksPerDay;
    d.m_kind = m_kind;
    return d;
}

uint64_t CDateTime::GetAsFILETIME() const
{
    int64_t utc = m_ticks;
    if (m_kind == DateTimeKind::Local)
        utc -= LocalOffsetTicks(m_ticks);
    // Unspecified ticks reach this point unshifted, that is, they are taken as UTC. The test keeps
    // the difference from turning negative and wrapping in the unsigned result.
    if (utc < FileTimeEpochTicks)
        ThrowRange(u"fileTime", utc, u"Not a valid Win32 FileTime.", QV_THROW_SITE);
    return static_cast<uint64_t>(utc - FileTimeEpochTicks);
}

CDateTime CDateTime::FromFILETIME(uint64_t fileTime, DateTimeKind kind)
{
    // Compared while still unsigned, before the cast and the addition, so a huge input can neither
    // turn negative nor overflow.
    if (fileTime > static_cast<uint64_t>(MaxTicks - FileTimeEpochTicks))
        throw CArgumentOutOfRangeException(u"fileTime", Format(u"%I64u", fileTime), u"Not a valid Win32 FileTime.",
                                           QV_THROW_SITE);
    const int64_t utc = static_cast<int64_t>(fileTime) + FileTimeEpochTicks;
    if (kind != DateTimeKind::Local)
        return CDateTime(utc, kind);
    const int64_t local = utc + LocalOffsetTicks(utc);
    // Near either end of the calendar the zone shift may step outside, and the result is then held
    // at the limit, whereas ParseExact throws.
    return CDateTime(local < 0 ? 0 : local > MaxTicks ? MaxTicks : local, kind);
}

} // namespace QVCore
