// A point in time as 100-nanosecond ticks from 0001-01-01 00:00:00, with its kind.
#pragma once

#include <qvmanifestsync/core/Platform.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace QVCore {

enum class DateTimeKind : int {
    Unspecified = 0,
    Utc = 1,
    Local = 2,
};

// Styles of ParseExact, numbered as the platform numbers them.
namespace DateTimeStyles {
inline constexpr uint32_t None = 0;
// Keeps the kind that the text states: "Z" or an offset gives Utc, nothing gives Unspecified.
inline constexpr uint32_t RoundtripKind = 0x400;
} // namespace DateTimeStyles

class QV_EXPORT CDateTime {
public:
    static constexpr int64_t TicksPerMillisecond = 10'000;
    static constexpr int64_t TicksPerSecond = 10'000'000;
    static constexpr int64_t TicksPerMinute = 60 * TicksPerSecond;
    static constexpr int64_t TicksPerHour = 60 * TicksPerMinute;
    static constexpr int64_t TicksPerDay = 24 * TicksPerHour;
    // 9999-12-31 23:59:59.9999999
    static constexpr int64_t MaxTicks = 3'652'059 * TicksPerDay - 1;
    // Ticks from 0001-01-01 to 1601-01-01, where FILETIME counts from.
    static constexpr int64_t FileTimeEpochTicks = 584'388 * TicksPerDay;
    // Ticks from 0001-01-01 to 1970-01-01.
    static constexpr int64_t UnixEpochTicks = 719'162 * TicksPerDay;

    // 0001-01-01 00:00:00, Unspecified.
    constexpr CDateTime() noexcept = default;
    // ticks outside 0..MaxTicks raise CArgumentOutOfRangeException ("ticks").
    explicit CDateTime(int64_t ticks, DateTimeKind kind = DateTimeKind::Unspecified);
    // Calendar fields; a field out of range (month 13, February 30, hour 24...) raises
    // CArgumentOutOfRangeException naming it.
    CDateTime(int year, int month, int day, DateTimeKind kind = DateTimeKind::Unspecified);
    CDateTime(int year, int month, int day, int hour, int minute, int second,
              DateTimeKind kind = DateTimeKind::Unspecified);
    CDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond,
              DateTimeKind kind = DateTimeKind::Unspecified);

    static CDateTime UtcNow();
    // format "O" or "o": yyyy-MM-ddTHH:mm:ss[.f{0..7}][Z|+hh:mm|-hh:mm]. With RoundtripKind, "Z"
    // gives Utc, an offset is converted to UTC and gives Utc, neither gives Unspecified. Any other
    // text or format raises CFormatException.
    static CDateTime ParseExact(std::u16string_view text, std::u16string_view format,
                                uint32_t styles = DateTimeStyles::RoundtripKind);
    static bool IsLeapYear(int year);
    static int DaysInMonth(int year, int month);

    // format "O" or "o": yyyy-MM-ddTHH:mm:ss.fffffff, then "Z" for Utc, the local offset for
    // Local, nothing for Unspecified. Another format raises CFormatException.
    std::u16string ToString(std::u16string_view format = u"O", uint32_t styles = DateTimeStyles::RoundtripKind) const;

    // Results outside the calendar's range raise CArgumentOutOfRangeException.
    CDateTime AddTicks(int64_t ticks) const;
    CDateTime AddMilliseconds(double milliseconds) const;
    CDateTime AddSeconds(double seconds) const;
    CDateTime AddMinutes(double minutes) const;
    CDateTime AddHours(double hours) const;
    CDateTime AddDays(double days) const;

    int Year() const noexcept;
    int Month() const noexcept;
    int Day() const noexcept;
    int Hour() const noexcept { return static_cast<int>((m_ticks / TicksPerHour) % 24); }
    int Minute() const noexcept { return static_cast<int>((m_ticks / TicksPerMinute) % 60); }
    int Second() const noexcept { return static_cast<int>((m_ticks / TicksPerSecond) % 60); }
    int Millisecond() const noexcept { return static_cast<int>((m_ticks / TicksPerMillisecond) % 1000); }
    // 0 is Sunday.
    int DayOfWeek() const noexcept { return static_cast<int>((m_ticks / TicksPerDay + 1) % 7); }
    int64_t Ticks() const noexcept { return m_ticks; }
    DateTimeKind Kind() const noexcept { return m_kind; }
    CDateTime Date() const noexcept;

    // 100-ns intervals since 1601-01-01; a time before that raises CArgumentOutOfRangeException.
    uint64_t GetAsFILETIME() const;
    static CDateTime FromFILETIME(uint64_t fileTime, DateTimeKind kind = DateTimeKind::Utc);

    // By ticks alone, whatever the kinds.
    friend bool operator==(const CDateTime& a, const CDateTime& b) noexcept { return a.m_ticks == b.m_ticks; }
    friend std::strong_ordering operator<=>(const CDateTime& a, const CDateTime& b) noexcept
    {
        return a.m_ticks <=> b.m_ticks;
    }

private:
    int64_t m_ticks = 0;
    DateTimeKind m_kind = DateTimeKind::Unspecified;
};

} // namespace QVCore
