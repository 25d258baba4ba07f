// The helpers that both tools share (they live with qvsync, which may use nothing else).
#include "qvsync/Cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace qvtool;

// Each case runs in both directions. The back column differs from utf8 only where the input is
// malformed, because Widen has by then replaced the bad bytes by U+FFFD and Narrow cannot restore
// them. In these cases every bad byte costs one U+FFFD: the three bytes ED A0 80 give three, the
// two bytes of the cut sequence give two.
TEST(CliText, Utf8AndUtf16)
{
    struct Case {
        std::string utf8;
        std::u16string utf16;
        std::string back; // what Narrow gives for utf16
    };
    const std::vector<Case> cases = {
        {"plain", u"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"a\xFFz", u"a\uFFFDz", "a\xEF\xBF\xBDz"},                      // not UTF-8
        {"\xC0\xAF", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong '/'
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xE2\x82", u"\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Widen(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(Narrow(c.utf16), c.back) << c.utf8;
    }
    EXPECT_EQ(Narrow(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(CliArgs, OptionsFlagsAndOperands)
{
    const std::set<std::string> flags = {"json", "force"};
    const std::set<std::string> options = {"dir", "delta"};
    // "--dir" takes "a", but "--json" is a flag, so "k1" after it stays an operand. Both spellings
    // of "--delta" add to one list in order, and "--" turns the second "--dir" into an operand.
    const Args args({"status", "--dir", "a", "--json", "k1", "--delta=x", "--delta", "y", "--", "--dir"}, flags, options);
    EXPECT_EQ(args.Operands(), (std::vector<std::string>{"status", "k1", "--dir"}));
    EXPECT_TRUE(args.Flag("json"));
    EXPECT_FALSE(args.Flag("force"));
    EXPECT_EQ(args.Option("dir"), "a");
    EXPECT_EQ(args.All("delta"), (std::vector<std::string>{"x", "y"}));
    EXPECT_FALSE(args.Option("missing").has_value());

    struct Case {
        std::vector<std::string> argv;
        const char* expected;
    };
    const std::vector<Case> faults = {
        {{"--what"}, "unknown option '--what'"},
        {{"--dir"}, "option '--dir' needs a value"},
        {{"--json=1"}, "option '--json' takes no value"},
    };
    for (const auto& c : faults) {
        try {
            Args(c.argv, flags, options);
            ADD_FAILURE() << c.expected;
        } catch (const UsageError& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
    try {
        // "force" is a flag here and was not given, so there is no value to return, and the
        // message names it with its dashes.
        args.Required("force");
        ADD_FAILURE();
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(), "option '--force' is required");
    }
}

// "-q" and "-d" act as their long names, "-d" taking the next argument. The "-h" behind "--" is an
// operand, so the help flag stays false.
TEST(CliArgs, ShortNamesStandForLongOnesAndADashAloneIsAnOperand)
{
    const std::set<std::string> flags = {"help", "quiet"};
    const std::set<std::string> options = {"dir"};
    const std::map<char, std::string> shortNames = {{'h', "help"}, {'q', "quiet"}, {'d', "dir"}};
    const Args args({"-q", "in", "-", "-d", "x", "--", "-h"}, flags, options, shortNames);
    EXPECT_TRUE(args.Flag("quiet"));
    EXPECT_FALSE(args.Flag("help"));
    EXPECT_EQ(args.Option("dir"), "x");
    EXPECT_EQ(args.Operands(), (std::vector<std::string>{"in", "-", "-h"}));
    try {
        Args({"-z"}, flags, options, shortNames);
        ADD_FAILURE();
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(), "unknown option '-z'");
    }
}

TEST(CliJson, NestingAndEscapes)
{
    // The number is 2^64 - 1, which no signed 64-bit type holds. The expected text also pins the
    // commas, which the writer places itself, and the empty object inside the array.
    Json j;
    j.BeginObject().Field("a", "q\"\\\n\x01").Key("list").BeginArray().Number(-1).Unsigned(18446744073709551615ull)
        .Bool(false).Null().BeginObject().EndObject().EndArray().Field("n", 3).EndObject();
    EXPECT_EQ(j.Text(), "{\"a\":\"q\\\"\\\\\\n\\u0001\",\"list\":[-1,18446744073709551615,false,null,{}],\"n\":3}");
}

// The tools name the local zone's file in TZ so that opening an archive of many entries does not
// look at that file once per entry; a TZ the user set stays as it is, and the zone is the same.
TEST(CliTimeZone, PinsTheLocalZoneOnlyWhenTzIsUnset)
{
    const time_t instant = 1'700'000'000;
    struct Case {
        const char* tz; // nullptr: unset
        const char* expected;
    };
    // An empty TZ counts as set and must survive. Each round sets or clears TZ first, so no case
    // depends on the one before.
    for (const Case& c : {Case{nullptr, ":/etc/localtime"}, Case{"Europe/Berlin", "Europe/Berlin"}, Case{"", ""}}) {
        SCOPED_TRACE(c.tz ? c.tz : "(unset)");
        if (c.tz)
            ::setenv("TZ", c.tz, 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        struct tm before{};
        ::localtime_r(&instant, &before);
        PinLocalTimeZone();
        ASSERT_NE(std::getenv("TZ"), nullptr);
        EXPECT_STREQ(std::getenv("TZ"), c.expected);
        ::tzset();
        struct tm after{};
        ::localtime_r(&instant, &after);
        EXPECT_EQ(after.tm_hour, before.tm_hour);
        EXPECT_EQ(after.tm_gmtoff, before.tm_gmtoff);
    }
    ::unsetenv("TZ");
}

// 1023 is the last size shown in bytes; 1536 / 1024 gives 1.5, and 3 << 30 is exactly 3 GiB.
TEST(CliSizes, HumanSize)
{
    EXPECT_EQ(HumanSize(0), "0 B");
    EXPECT_EQ(HumanSize(1023), "1023 B");
    EXPECT_EQ(HumanSize(1536), "1.5 KiB");
    EXPECT_EQ(HumanSize(3ull << 30), "3.0 GiB");
}

} // namespace
