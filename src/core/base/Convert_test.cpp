/*
 * Fixes, by tables of good and bad input, what the integer, hexadecimal digit and Base64
 * conversions accept. The input is added to the failure message, so a failing row can be told from
 * its neighbours.
 */
#include "core/base/Convert.h"

#include <qvmanifestsync/core/Exception.h>

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

using QVCore::CConvert;

TEST(Convert, ToInt32AndToInt64)
{
    struct Case {
        std::u16string text;
        int64_t value;
        // False where the value fits 64 bits but not 32: ToInt64 must then return it and ToInt32
        // must throw.
        bool int32Ok;
    } good[] = {
        {u"0", 0, true},
        {u"42", 42, true},
        {u"  42  ", 42, true},
        {u"\t-7\r\n", -7, true},
        {u"+15", 15, true},
        {u"-0", 0, true},
        {u"007", 7, true},
        {u"2147483647", 2147483647, true},
        {u"-2147483648", -2147483648LL, true},
        {u"2147483648", 2147483648LL, false},
        {u"-2147483649", -2147483649LL, false},
        {u"9223372036854775807", INT64_MAX, false},
        {u"-9223372036854775808", INT64_MIN, false},
    };
    for (const auto& c : good) {
        const std::string context = QVTest::U8(c.text);
        EXPECT_EQ(CConvert::ToInt64(c.text), c.value) << context;
        if (c.int32Ok)
            EXPECT_EQ(CConvert::ToInt32(c.text), c.value) << context;
        else
            EXPECT_THROW(CConvert::ToInt32(c.text), QVCore::CFormatException) << context;
    }
    const char16_t* bad[] = {u"", u"   ", u"+", u"-", u"3 abc", u"abc", u"1 2", u"--1", u"+-1", u"0x10", u"1.0",
                             u"1e3", u"\u0661", u"9223372036854775808", u"-9223372036854775809",
                             u"99999999999999999999999999"};
    for (const char16_t* text : bad) {
        EXPECT_THROW(CConvert::ToInt32(text), QVCore::CFormatException) << QVTest::U8(text);
        EXPECT_THROW(CConvert::ToInt64(text), QVCore::CFormatException) << QVTest::U8(text);
    }
}

TEST(Convert, HexDigitValue)
{
    // The characters next to each digit range in ASCII are not digits.
    const struct {
        // '\xB0' is '0' with the top bit set, so it would pass as a digit if that bit were
        // dropped.
        char c;
        int value;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1}, {':', -1},
                 {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\0', -1}, {'\xB0', -1}};
    for (const auto& c : cases)
        EXPECT_EQ(CConvert::HexDigitValue(c.c), c.value) << static_cast<int>(c.c);
}

TEST(Convert, Base64)
{
    struct Case {
        std::u16string text;
        std::string bytes;
    } good[] = {
        {u"", ""},
        {u"Zg==", "f"},
        {u"Zm8=", "fo"},
        {u"Zm9v", "foo"},
        {u"Zm9vYmFy", "foobar"},
        {u" Zm9v\r\nYmFy\t", "foobar"},
        {u"Zm 8 =", "fo"},
        {u"+/+/", "\xfb\xff\xbf"},
    };
    // Each row runs through the UTF-16 and the narrow overload. "+/+/" covers the last two symbols
    // of the alphabet: 62, 63, 62, 63 join to the bytes FB FF BF.
    for (const auto& c : good) {
        const auto bytes = QVTest::Bytes(c.bytes);
        EXPECT_EQ(CConvert::FromBase64String(c.text), bytes) << QVTest::U8(c.text);
        EXPECT_EQ(CConvert::FromBase64String(QVTest::U8(c.text)), bytes) << QVTest::U8(c.text);
    }
    // '-' and '_' belong to the URL-safe alphabet, which is not accepted.
    const char16_t* bad[] = {u"Zg", u"Zg=", u"Zg===", u"Z===", u"====", u"Zg==Zg==", u"Zm9=v", u"Zm9v=",
                             u"Zm-9", u"Zm_9", u"Zm9v\u00e9"};
    for (const char16_t* text : bad)
        EXPECT_THROW(CConvert::FromBase64String(std::u16string_view(text)), QVCore::CFormatException)
            << QVTest::U8(text);
    // The explicit length keeps the zero character in the view; without it the view would end
    // after "Zm9v" and decode well.
    EXPECT_THROW(CConvert::FromBase64String(std::u16string_view(u"Zm9v\0", 5)), QVCore::CFormatException);

    // Encoding round-trips every length remainder.
    std::vector<uint8_t> data;
    // Grows the data after each check, so sizes 0 to 6 are tried, starting with the empty buffer.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(CConvert::FromBase64String(CConvert::ToBase64String(data)), data) << i;
        data.push_back(static_cast<uint8_t>(0xF0 + i));
    }
    EXPECT_EQ(CConvert::ToBase64String(QVTest::Bytes("foobar")), u"Zm9vYmFy");
}
