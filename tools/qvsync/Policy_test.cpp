/*
 * Pins the policy decisions with tables of plain values, without files or a network. Each table
 * row carries its input and the expected answer, and the loop below it makes the call. The cases
 * sit on the borders of the rules: equal sizes, mixed-case schemes, status codes on both sides of
 * the retry rule, and a try number far past the longest pause.
 */
#include "qvsync/Policy.h"

#include <gtest/gtest.h>

namespace {

using namespace qvsync;

TEST(QvsyncPolicy, HowAStaleCopyIsBroughtUp)
{
    // The base offer is one where deltas win under Auto: 400 bytes against 1000. Each changed case
    // alters a single field of it, so a different answer comes from that field or from the
    // preference.
    Offer stale;
    stale.exists = true;
    stale.localVersion = "1.0";
    stale.manifestVersion = "3.0";
    stale.deltasListed = true;
    stale.chainLength = 2;
    stale.chainBytes = 400;
    stale.wholeBytes = 1000;
    // Works on a copy, so one case's change does not leak into the next.
    const auto with = [&](auto change) {
        Offer o = stale;
        change(o);
        return o;
    };
    const struct {
        const char* name;
        Offer offer;
        Prefer prefer;
        How how;
        const char* reason; // part of it, or null for none
    } cases[] = {
        {"smaller chain", stale, Prefer::Auto, How::Deltas, nullptr},
        {"current", with([](Offer& o) { o.current = true; }), Prefer::Whole, How::None, nullptr},
        {"no copy", with([](Offer& o) { o.exists = false; }), Prefer::Deltas, How::WholeFile, nullptr},
        {"no deltas listed", with([](Offer& o) { o.deltasListed = false; }), Prefer::Deltas, How::WholeFile, nullptr},
        {"damaged copy", with([](Offer& o) { o.localError = "bad zip"; }), Prefer::Deltas, How::WholeFile,
         "the local copy cannot be read: bad zip"},
        {"chain stops short", with([](Offer& o) { o.chainError = "No ending delta patch"; }), Prefer::Deltas,
         How::WholeFile, "no delta chain leads to 3.0: No ending delta patch"},
        {"no delta from here", with([](Offer& o) { o.chainLength = 0; }), Prefer::Auto, How::WholeFile,
         "no delta starts at the local version 1.0"},
        {"chain as large as the file", with([](Offer& o) { o.chainBytes = 1000; }), Prefer::Auto, How::WholeFile,
         "the delta chain (1000 bytes) is not smaller than the whole file (1000 bytes)"},
        {"larger chain, deltas preferred", with([](Offer& o) { o.chainBytes = 5000; }), Prefer::Deltas, How::Deltas,
         nullptr},
        {"whole preferred", stale, Prefer::Whole, How::WholeFile, "--prefer whole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Choice choice = Choose(c.offer, c.prefer);
        EXPECT_EQ(choice.how, c.how);
        // A missing reason is searched as an empty string, so the check fails with a message
        // instead of throwing.
        if (c.reason)
            EXPECT_NE(choice.reason.value_or("").find(c.reason), std::string::npos) << choice.reason.value_or("");
        else
            EXPECT_FALSE(choice.reason.has_value()) << *choice.reason;
    }
}

TEST(QvsyncPolicy, AddressesAManifestMayName)
{
    // Upper-case schemes must be judged like lower-case ones, for allowing (HTTP) as well as for
    // refusing (FILE). The file scheme appears with both origins, since only there does the
    // manifest's origin change the answer.
    const struct {
        const char* uri;
        bool remote;
        bool refused;
    } cases[] = {
        {"https://example.org/a.qvd", true, false},  {"HTTP://example.org/a.qvd", true, false},
        {"file:///srv/a.qvd", false, false},         {"file:///etc/passwd", true, true},
        {"FILE:///tmp/fifo", true, true},            {"ftp://example.org/a.qvd", false, true},
        {"gopher://example.org/", true, true},       {"no-scheme-at-all", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RefuseAddress(c.uri, c.remote).has_value(), c.refused) << c.uri << (c.remote ? " remote" : " local");
}

TEST(QvsyncPolicy, DeadlinesRetriesAndPauses)
{
    EXPECT_EQ(DefaultDeadline(0), std::chrono::seconds(30));
    // 100 times the floor speed of 16 KiB per second adds 100 seconds to the fixed 30.
    EXPECT_EQ(DefaultDeadline(16 * 1024 * 100), std::chrono::seconds(130));
    // The status matters only for HttpStatus; the other kinds pass 0.
    const struct {
        FailureKind kind;
        long status;
        bool transient;
    } cases[] = {
        {FailureKind::Connect, 0, true},      {FailureKind::Timeout, 0, true},
        {FailureKind::Broken, 0, true},       {FailureKind::HttpStatus, 503, true},
        {FailureKind::HttpStatus, 500, true}, {FailureKind::HttpStatus, 429, true},
        {FailureKind::HttpStatus, 408, true}, {FailureKind::HttpStatus, 404, false},
        {FailureKind::HttpStatus, 403, false}, {FailureKind::TooLarge, 0, false},
        {FailureKind::BadResponse, 0, false}, {FailureKind::Local, 0, false},
        {FailureKind::Other, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsTransient(c.kind, c.status), c.transient) << static_cast<int>(c.kind) << " " << c.status;
    EXPECT_EQ(Backoff(1), std::chrono::milliseconds(1000));
    EXPECT_EQ(Backoff(3), std::chrono::milliseconds(4000));
    // Unclamped, attempt 50 would shift an int by 49 bits, which is undefined.
    EXPECT_EQ(Backoff(50), std::chrono::milliseconds(30000));
}

} // namespace
