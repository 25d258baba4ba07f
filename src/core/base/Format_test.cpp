/*
 * Checks the formatter from both sides: the exact text each conversion gives, and the exception
 * raised when format and arguments disagree. The second test keeps its cases in a table of
 * functions, so a new mismatch needs just one more row.
 */
#include "core/base/Format.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <string>

using QVCore::Format;

TEST(Format, ConversionsKeepTheirWindowsMeaning)
{
    const std::u16string wide = u"w\u00e9";
    const std::string narrow = "n\xc3\xa9";
    EXPECT_EQ(Format(u"%s|%S|%ls|%hs", wide, narrow, u"x", "y"), u"w\u00e9|n\u00e9|x|y");
    EXPECT_EQ(Format(u"%d %i %u", -5, int16_t{-2}, 7u), u"-5 -2 7");
    // Fixed 32-bit types are used because long has 8 bytes on 64-bit Linux, and "%ld" would refuse
    // it.
    EXPECT_EQ(Format(u"%ld %lu", int32_t{-1}, uint32_t{4000000000u}), u"-1 4000000000");
    EXPECT_EQ(Format(u"%I64u %I64d %Iu %lld", uint64_t{18446744073709551615ull}, int64_t{-9}, size_t{3}, 4ll),
              u"18446744073709551615 -9 3 4");
    EXPECT_EQ(Format(u"%x %X %08X %#x", 255u, 255u, 0xABCu, 16u), u"ff FF 00000ABC 0x10");
    EXPECT_EQ(Format(u"%c%c", u'a', 'b'), u"ab");
    EXPECT_EQ(Format(u"100%%"), u"100%");
    EXPECT_EQ(Format(u"[%5d|%-5d|%05d|%+d]", 42, 42, -42, 42), u"[   42|42   |-0042|+42]");
    EXPECT_EQ(Format(u"%.2s", u"abcdef"), u"ab");
    // The cast to void* matters: a character pointer would be taken as a string.
    EXPECT_EQ(Format(u"%p", reinterpret_cast<void*>(0x1234)), u"0000000000001234");
    // An unsigned value through %d prints as the signed 32-bit value, as on the original platform.
    EXPECT_EQ(Format(u"%d", 0x80070057u), u"-2147024809");
}

TEST(Format, MismatchedArgumentsAreRefused)
{
    struct Case {
        const char* name;
        // A plain function pointer delays the call until EXPECT_THROW runs it; the lambdas convert
        // because they capture nothing.
        std::u16string (*run)();
    };
    const Case cases[] = {
        {"narrow string for %s", [] { return Format(u"%s", "narrow"); }},
        {"wide string for %S", [] { return Format(u"%S", u"wide"); }},
        {"string for %d", [] { return Format(u"%d", u"x"); }},
        {"64-bit value for %d", [] { return Format(u"%d", int64_t{1}); }},
        {"missing argument", [] { return Format(u"%s %s", u"one"); }},
        {"extra argument", [] { return Format(u"%s", u"one", u"two"); }},
        {"unknown conversion", [] { return Format(u"%q", 1); }},
        {"format ends in a conversion", [] { return Format(u"abc%"); }},
        {"integer for %p", [] { return Format(u"%p", 5); }},
    };
    for (const auto& c : cases)
        EXPECT_THROW(c.run(), QVCore::CFormatException) << c.name;
}
