/*
 * Checks that a URI hands back its parts as written, that text which is not an absolute URI is
 * refused with CFormatException, and that copies, moves and equality behave as for a plain value.
 * The first two tests run through tables of texts; the last follows a few objects through copying
 * and reassignment.
 */
#include <qvmanifestsync/core/Uri.h>

#include <qvmanifestsync/core/Exception.h>

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

using QVCore::CUri;

TEST(Uri, KeepsItsPartsAsWritten)
{
    // Only the scheme is changed, to lower case; the host keeps its case and an IPv6 address its
    // brackets. User information is not part of the host.
    struct Case {
        std::u16string text;
        std::u16string scheme, host;
        // -1 means that the text names no port. A written port is reported even when it is the
        // scheme's usual one, as with 80 for http.
        int32_t port;
        std::u16string path, query, fragment;
    } cases[] = {
        {u"http://dl.example.com/files/a.dll", u"http", u"dl.example.com", -1, u"/files/a.dll", u"", u""},
        {u"HTTPS://Dl.Example.COM:8443/Files/A%20B.dll?x=1&y=2#top", u"https", u"Dl.Example.COM", 8443,
         u"/Files/A%20B.dll", u"x=1&y=2", u"top"},
        // An encoded separator stays encoded, so the last path segment is one file name.
        {u"http://h/deltas/a%2F..%2Fb.vcd", u"http", u"h", -1, u"/deltas/a%2F..%2Fb.vcd", u"", u""},
        {u"http://h/d/x.vcd?sig=a/b/c", u"http", u"h", -1, u"/d/x.vcd", u"sig=a/b/c", u""},
        {u"http://h/d/x.vcd#frag/ment", u"http", u"h", -1, u"/d/x.vcd", u"", u"frag/ment"},
        {u"http://h", u"http", u"h", -1, u"", u"", u""},
        {u"http://h?q", u"http", u"h", -1, u"", u"q", u""},
        {u"http://user:pw@h:80/p", u"http", u"h", 80, u"/p", u"", u""},
        {u"http://[2001:db8::1]:8080/p", u"http", u"[2001:db8::1]", 8080, u"/p", u"", u""},
        {u"http://192.0.2.7/p", u"http", u"192.0.2.7", -1, u"/p", u"", u""},
        {u"file:///var/lib/app/x.vc", u"file", u"", -1, u"/var/lib/app/x.vc", u"", u""},
        {u"urn:example:a/b", u"urn", u"", -1, u"example:a/b", u"", u""},
        {u"ftp://h/a/./b/../c", u"ftp", u"h", -1, u"/a/./b/../c", u"", u""},
    };
    for (const auto& c : cases) {
        const std::string context = QVTest::U8(c.text);
        const CUri uri(c.text, 0);
        EXPECT_FALSE(uri.IsEmpty()) << context;
        EXPECT_EQ(uri.ToString(), c.text) << context;
        EXPECT_EQ(uri.GetText(), c.text) << context;
        EXPECT_EQ(uri.GetScheme(), c.scheme) << context;
        EXPECT_EQ(uri.GetHost(), c.host) << context;
        EXPECT_EQ(uri.GetPort(), c.port) << context;
        EXPECT_EQ(uri.GetPath(), c.path) << context;
        EXPECT_EQ(uri.GetQuery(), c.query) << context;
        EXPECT_EQ(uri.GetFragment(), c.fragment) << context;
    }
}

TEST(Uri, RefusesWhatIsNotAnAbsoluteUri)
{
    // Port 99999 fits the grammar but exceeds the limit of 65535 that CUri checks itself. The last
    // entry gives its length, 11, so that the NUL inside it reaches the constructor.
    const std::u16string bad[] = {
        u"",
        u"/files/a.dll",
        u"files/a.dll",
        u"//host/a.dll",
        u"a.dll",
        u"http://h/a b.dll",
        u" http://h/a.dll",
        u"http://h/a.dll\n",
        u"http://h/caf\u00e9.dll",
        u"http://h/a%zz.dll",
        u"http://h:99999/a",
        u"http://h:8x/a",
        u"1http://h/a",
        u"http://h/a\\b",
        u"http://[::1/a",
        u"http://h/a#b#c",
        std::u16string(u"http://h/\0x", 11),
    };
    for (const std::u16string& value : bad) {
        try {
            CUri uri(value, 0);
            // Reached only when the constructor did not throw; any exception type other than
            // CFormatException also fails the test.
            ADD_FAILURE() << "accepted " << QVTest::U8(value);
        } catch (const QVCore::CFormatException& e) {
            // With start position 0, rfind can match only at the very beginning, so this demands
            // the prefix and not just its presence.
            EXPECT_EQ(e.GetMessage().rfind(u"Invalid URI: ", 0), 0u) << QVTest::U8(e.GetMessage());
        }
    }
}

TEST(Uri, EmptyCopiesAndEquality)
{
    const CUri empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.ToString(), u"");
    EXPECT_EQ(empty.GetPath(), u"");
    EXPECT_EQ(empty.GetPort(), -1);
    EXPECT_EQ(empty, CUri());

    const CUri a(u"http://h/p/x.vcd");
    CUri copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_EQ(copy.GetPath(), u"/p/x.vcd");
    CUri moved = std::move(copy);
    EXPECT_EQ(moved.GetPath(), u"/p/x.vcd");
    // Assigning an empty URI must clear this object alone, not the one it was copied from.
    moved = empty;
    EXPECT_TRUE(moved.IsEmpty());
    EXPECT_EQ(a.GetPath(), u"/p/x.vcd"); // the original keeps its parts

    // Equality is by text: different spellings of one resource differ.
    EXPECT_NE(CUri(u"http://h/p"), CUri(u"HTTP://h/p"));
    // %70 is an encoded 'p', yet the two differ because nothing is decoded before comparing.
    EXPECT_NE(CUri(u"http://h/p"), CUri(u"http://h/%70"));
    EXPECT_NE(CUri(u"http://h/p"), empty);
}
