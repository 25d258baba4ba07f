/*
 * Pins down how CVersion parses, prints and compares. The tests share one convention: a version
 * has two to four parts, and a build or revision that was not given reads as -1. That marker takes
 * part in comparisons, while absent parts are left out of the printed text.
 */
#include <qvmanifestsync/core/Version.h>

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

using QVCore::CVersion;

TEST(Version, ParsesTwoToFourParts)
{
    struct Case {
        std::u16string text;
        int32_t major, minor, build, revision;
        std::u16string printed;
    } cases[] = {
        {u"1.2", 1, 2, -1, -1, u"1.2"},
        {u"1.2.3", 1, 2, 3, -1, u"1.2.3"},
        {u"1.2.3.4", 1, 2, 3, 4, u"1.2.3.4"},
        {u"0.0.0.0", 0, 0, 0, 0, u"0.0.0.0"},
        {u"2147483647.0", 2147483647, 0, -1, -1, u"2147483647.0"},
    };
    for (const auto& c : cases) {
        const CVersion v(c.text);
        EXPECT_EQ(v.Major(), c.major);
        EXPECT_EQ(v.Minor(), c.minor);
        EXPECT_EQ(v.Build(), c.build);
        EXPECT_EQ(v.Revision(), c.revision);
        EXPECT_EQ(v.ToString(-1), c.printed);
    }
    // Fewer than two or more than four parts, signs and blanks are all refused; 2147483648 is one
    // past the int32_t maximum accepted above.
    for (const char16_t* bad : {u"", u"1", u"1.", u".1", u"1..2", u"1.2.3.4.5", u"a.b", u"1.-2", u" 1.2", u"1.2 ",
                                u"2147483648.0", u"+1.2"})
        EXPECT_THROW(CVersion{std::u16string_view(bad)}, QVCore::CFormatException) << std::string(bad, bad + 0);
}

TEST(Version, DefaultIsZeroZeroWithUnsetFields)
{
    const CVersion v;
    EXPECT_EQ(v.Build(), -1);
    EXPECT_EQ(v.Revision(), -1);
    EXPECT_EQ(v.ToString(-1), u"0.0");
    EXPECT_EQ(v, CVersion(u"0.0"));
    // The unset build counts as -1, which sorts below an explicit 0.
    EXPECT_LT(v, CVersion(u"0.0.0"));
    EXPECT_EQ(CVersion(1, 2, 3, 4).ToString(2), u"1.2");
}

TEST(Version, ComparesFieldByField)
{
    EXPECT_LT(CVersion(u"1.2"), CVersion(u"1.2.0"));
    // Parts compare as numbers: minor 2 is below 10, though as text "2" would sort after "10".
    EXPECT_LT(CVersion(u"1.2.9"), CVersion(u"1.10"));
    EXPECT_GT(CVersion(u"2.0"), CVersion(u"1.99.99.99"));
    EXPECT_EQ(CVersion(u"3.1.4.1").CompareToInternal(CVersion(3, 1, 4, 1)), 0);
    EXPECT_THROW(CVersion::ValidateInternal(1, -1, 0, 0), QVCore::CArgumentOutOfRangeException);
    EXPECT_NO_THROW(CVersion::ValidateInternal(1, 0, 0, 0));
}
