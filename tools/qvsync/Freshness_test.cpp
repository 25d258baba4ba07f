/*
 * Exercises the freshness state through its public functions on real files in temporary folders,
 * checking what is stored, how damaged files are reported and what interrupted writes leave
 * behind. Damage is made by writing directly to state.File() and then calling Find and Record. Two
 * tests fork a child that does the writing, one under a file size limit and one killed at varying
 * moments, while the parent judges what is left on disk. The last two need no state file: one sets
 * environment variables, the other passes plain values to CheckFreshness.
 */
#include "qvsync/Freshness.h"

#include "testsupport/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using QVCore::CDateTime;
using QVCore::CVersion;
using QVCore::DateTimeKind;
using qvsync::AcceptedManifest;
using qvsync::FreshnessError;
using qvsync::FreshnessState;
using ::testing::HasSubstr;

// 31 days before kT2; the tests use the pair as the older and the newer timestamp.
const CDateTime kT1(2024, 5, 1, 10, 0, 0, DateTimeKind::Utc);
const CDateTime kT2(2024, 6, 1, 10, 0, 0, DateTimeKind::Utc);

AcceptedManifest Accepted(const CDateTime& timestamp, std::map<std::string, CVersion> versions)
{
    return {timestamp, std::move(versions)};
}

// The ASSERT ends only this helper, not the calling test, but it keeps the lines below from
// dereferencing an empty optional.
void ExpectSame(const std::optional<AcceptedManifest>& actual, const AcceptedManifest& expected)
{
    ASSERT_TRUE(actual);
    EXPECT_EQ(actual->timestamp, expected.timestamp);
    EXPECT_EQ(actual->versions, expected.versions);
}

// directory_iterator gives entries in no fixed order, hence the sort. It lists dot files too, so a
// leftover temporary file would show up in the comparisons.
std::vector<std::string> Entries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Follows two addresses through one file, checking that a record for one leaves the other
// unchanged, then the folder's contents and modes, then the reset.
TEST(Freshness, RecordsPerAddressAndNeverMovesBack)
{
    QVTest::TempDir dir;
    // The folder and its parents are made on the first record.
    FreshnessState state((dir / "state" / "qvsync").string());
    const std::string web = "https://example.org/app/manifest.xml";
    // Addresses and keys are kept byte for byte, blanks, '%', line breaks and UTF-8 included.
    const std::string odd = "/srv/my manifests/100%\n\xC3\xA9t\xC3\xA9.xml";
    EXPECT_FALSE(state.Find(web));

    // The second key holds blanks and a '%', so it comes back intact only if Encode and Decode
    // agree.
    const auto first = Accepted(kT1, {{"app", CVersion(2, 0)}, {"data file %1", CVersion(1, 2, 3, 4)}});
    EXPECT_TRUE(state.Record(web, first));
    ExpectSame(state.Find(web), first);
    EXPECT_FALSE(state.Find(odd));

    const auto other = Accepted(kT2, {{"\xC3\xA9 \n", CVersion(7, 0)}});
    EXPECT_TRUE(state.Record(odd, other));
    ExpectSame(state.Find(odd), other);
    ExpectSame(state.Find(web), first);

    // An older manifest does not replace a newer one (another run may have recorded it).
    EXPECT_FALSE(state.Record(odd, Accepted(kT1, {{"x", CVersion(1, 0)}})));
    ExpectSame(state.Find(odd), other);
    // The same timestamp again replaces it: a re-signed manifest with a new expiry, or new versions.
    const auto again = Accepted(kT1, {{"app", CVersion(2, 1)}});
    // The new entry lists "app" alone, so "data file %1" from the first record must be gone:
    // entries are replaced, not merged.
    EXPECT_TRUE(state.Record(web, again));
    ExpectSame(state.Find(web), again);

    // Only the state and its lock, for the user alone.
    EXPECT_EQ(Entries(dir / "state" / "qvsync"), (std::vector<std::string>{"freshness", "freshness.lock"}));
    // WriteWhole sets the 0600 of the file; MakeFolder gives 0700 to the last folder of the path
    // only.
    struct stat st {};
    ASSERT_EQ(::stat(state.File().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(state.Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    state.Reset();
    EXPECT_FALSE(state.Find(web));
    EXPECT_FALSE(state.Find(odd));
    // A folder that was never made lets Reset return early; going on would throw, as the lock file
    // could not be created there.
    FreshnessState((dir / "never").string()).Reset();
}

TEST(Freshness, ADamagedStateIsAnErrorThatNamesItAndTheReset)
{
    const std::string good = "qvsync freshness 1\nmanifest https://h/m.xml\ntimestamp 2024-05-01T10:00:00.0000000Z\n"
                             "file app 2.0\nend\n";
    const struct {
        const char* what;
        std::string text;
        const char* why;
    } cases[] = {
        {"empty", "", "line 1: the file is empty"},
        {"another file", "<manifest/>\n", "line 1: not a freshness state of this qvsync"},
        {"a later format", "qvsync freshness 2\nend\n", "line 1: not a freshness state"},
        {"cut off in a line", good.substr(0, good.size() - 3), "line 5: the last line is cut off"},
        {"cut off between lines", good.substr(0, good.find("file")), "line 4: the end line is missing"},
        {"lines after the end", good + "end\n", "line 6: lines after the end"},
        {"a timestamp that is no date",
         "qvsync freshness 1\nmanifest a\ntimestamp yesterday\nend\n", "line 3: a timestamp that is no round-trip date"},
        {"a manifest without timestamp", "qvsync freshness 1\nmanifest a\nend\n", "line 2: a manifest without its timestamp"},
        {"a version that is no version", "qvsync freshness 1\nmanifest a\ntimestamp 2024-05-01T10:00:00Z\nfile app two\nend\n",
         "line 4: a file line"},
        {"a file before any manifest", "qvsync freshness 1\nfile app 2.0\nend\n", "line 2: an unknown line"},
        {"an address twice",
         "qvsync freshness 1\nmanifest a\ntimestamp 2024-05-01T10:00:00Z\nmanifest a\ntimestamp 2024-05-01T10:00:00Z\nend\n",
         "line 4: a manifest address given twice"},
        {"a key twice", "qvsync freshness 1\nmanifest a\ntimestamp 2024-05-01T10:00:00Z\nfile k 1.0\nfile k 2.0\nend\n",
         "line 5: a core file given twice"},
        {"an encoding that does not decode", "qvsync freshness 1\nmanifest a%4\ntimestamp 2024-05-01T10:00:00Z\nend\n",
         "line 2: a manifest address that does not decode"},
        {"a stray line", good.substr(0, good.size() - 4) + "hello\nend\n", "line 5: an unknown line"},
    };
    // Each case gets its own folder, so it cannot see the state or lock file of the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QVTest::TempDir dir;
        FreshnessState state(dir.Path().string());
        QVTest::WriteFile(state.File(), c.text);
        const std::string expected = "the freshness state '" + state.File() + "' is damaged (" + c.why;
        try {
            // Which address is asked for does not matter: Parse goes through the whole file before
            // Find looks anything up.
            state.Find("https://h/m.xml");
            ADD_FAILURE() << "read as nothing seen";
        } catch (const FreshnessError& e) {
            EXPECT_THAT(e.what(), HasSubstr(expected));
            EXPECT_THAT(e.what(), HasSubstr("'qvsync reset-freshness' resets it"));
        }
        // Recording over it would hide the damage: refused, the file left as it was.
        EXPECT_THROW(state.Record("https://h/m.xml", Accepted(kT2, {})), FreshnessError);
        // Record has to fail while loading, before WriteWhole replaces anything, so the bytes must
        // be the same.
        EXPECT_EQ(QVTest::ReadFile(state.File()), QVTest::Bytes(c.text));
        // Reset unlinks the file without parsing it, so it gets past the damage and the next Find
        // sees no state.
        state.Reset();
        EXPECT_FALSE(state.Find("https://h/m.xml"));
    }
    // The good text reads, so the cases above fail for the reason each names.
    QVTest::TempDir dir;
    FreshnessState state(dir.Path().string());
    QVTest::WriteFile(state.File(), good);
    ExpectSame(state.Find("https://h/m.xml"), Accepted(kT1, {{"app", CVersion(2, 0)}}));
}

// Makes a write fail partway, then checks that the old bytes are still there and that the partly
// written file is gone.
TEST(Freshness, AFailedWriteLeavesTheOldStateAndNoTemporaryFile)
{
    QVTest::TempDir dir;
    FreshnessState state(dir.Path().string());
    const auto first = Accepted(kT1, {{"app", CVersion(1, 0)}});
    ASSERT_TRUE(state.Record("m", first));
    const auto before = QVTest::ReadFile(state.File());

    // In a child whose files may not grow past 100 bytes, the bigger new state cannot be written.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so that gtest's own reporting and the destructor of dir,
    // which the parent still uses, do not run in it.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Set in a child because a lowered hard limit would otherwise bind the remaining tests
        // too. SIGXFSZ kills the process by default; with it ignored, write fails with EFBIG and
        // WriteWhole gets to clean up.
        const rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Fifty file lines come to far more than 100 bytes, whereas the empty lock file stays
        // within the limit.
        std::map<std::string, CVersion> many;
        for (int i = 0; i < 50; ++i)
            many["file" + std::to_string(i)] = CVersion(2, i);
        try {
            // kT2 is newer than the stored kT1, so Record does not return false early but goes on
            // to the write.
            state.Record("m", Accepted(kT2, many));
        } catch (const FreshnessError& e) {
            const std::string text = e.what();
            ::_exit(text.find("cannot write the freshness state '" + state.File() + "'") == 0 ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit, so a child ended by a signal is
    // caught here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write did not fail; 2: the error does not name the file";
    EXPECT_EQ(QVTest::ReadFile(state.File()), before);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"freshness", "freshness.lock"}));
    ExpectSame(state.Find("m"), first);
}

// Kills a busy writer after 12 different delays and checks each time that the file still parses
// and has all its entries.
TEST(Freshness, AWriterKilledAtAnyMomentLeavesAWholeState)
{
    QVTest::TempDir dir;
    FreshnessState state(dir.Path().string());
    // A large state, so that each write takes a while and a kill lands inside many of them.
    std::map<std::string, CVersion> many;
    for (int i = 0; i < 20000; ++i)
        many["a core file with a long key, number " + std::to_string(i)] = CVersion(1, i);
    ASSERT_TRUE(state.Record("m", Accepted(kT1, many)));

    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                // Each round counts from kT1 again, so tries older than the stored state return
                // false without writing until i catches up with it.
                for (int i = 0;; ++i)
                    state.Record("m", Accepted(kT1.AddSeconds(i), many));
            } catch (...) {
            }
            ::_exit(3);
        }
        // The delay grows from 20 to 97 ms (20 + 7 * 11), so the kills land at different points.
        // Waiting for the child afterwards makes sure that it and its lock are gone before the
        // next Record.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const auto found = state.Find("m"); // raises if the file is not whole
        ASSERT_TRUE(found);
        // Old and new states hold the same 20000 keys, so whichever survived, a lower count means
        // lost lines.
        EXPECT_EQ(found->versions.size(), many.size());
    }
    // A killed writer's temporary file is removed by the next record.
    ASSERT_TRUE(state.Record("m", Accepted(kT2, {})));
    // The record above is accepted because kT2 is 31 days past kT1, far more seconds than the
    // children can have counted through.
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"freshness", "freshness.lock"}));
}

TEST(Freshness, DefaultFolderIsUnderXdgStateHomeOrHome)
{
    // An empty and a relative XDG_STATE_HOME must both give way to HOME; with neither variable
    // usable, DefaultFolder throws instead of picking a folder.
    const struct {
        const char* state;
        const char* home;
        const char* expected; // null: an error
    } cases[] = {
        {"/var/lib/me/state", "/home/me", "/var/lib/me/state/qvsync"},
        {nullptr, "/home/me", "/home/me/.local/state/qvsync"},
        {"", "/home/me", "/home/me/.local/state/qvsync"},
        {"relative/state", "/home/me", "/home/me/.local/state/qvsync"},
        {nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        QVTest::ScopedEnv state("XDG_STATE_HOME", c.state);
        QVTest::ScopedEnv home("HOME", c.home);
        if (c.expected) {
            EXPECT_EQ(FreshnessState::DefaultFolder(), c.expected);
        } else {
            EXPECT_THROW(FreshnessState::DefaultFolder(), FreshnessError);
        }
    }
}

TEST(Freshness, RollbackAndFreezeNameBothTimes)
{
    // The accepted timestamp is kT2; a case passes this to be compared with it, or nullopt for an
    // address without history.
    const auto seen = std::optional(Accepted(kT2, {}));
    const CDateTime now(2024, 7, 1, DateTimeKind::Utc);
    // The refused cases trip one rule each: "older" expires a day after now, so only the rollback
    // applies, and "expired" repeats the accepted timestamp, so only the expiry does. The last
    // case sets expires equal to now, the first moment at which *expires <= now holds.
    const struct {
        const char* what;
        std::optional<AcceptedManifest> seen;
        CDateTime timestamp;
        std::optional<CDateTime> expires;
        const char* refusal; // null: accepted
    } cases[] = {
        {"never seen", std::nullopt, kT1, std::nullopt, nullptr},
        {"newer", seen, kT2.AddSeconds(1), now.AddDays(1), nullptr},
        {"the same", seen, kT2, std::nullopt, nullptr},
        {"older", seen, kT1, now.AddDays(1),
         "the manifest of M has the timestamp 2024-05-01T10:00:00.0000000Z, older than 2024-06-01T10:00:00.0000000Z of "
         "the manifest accepted from it before: refused as a rollback"},
        {"expired", seen, kT2, CDateTime(2024, 6, 30, DateTimeKind::Utc),
         "the manifest of M expired at 2024-06-30T00:00:00.0000000Z; it is now 2024-07-01T00:00:00.0000000Z: refused as "
         "frozen"},
        {"expiring this very moment", std::nullopt, kT2, now, "expired at 2024-07-01T00:00:00.0000000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto refusal = qvsync::CheckFreshness("M", c.seen, c.timestamp, c.expires, now);
        if (c.refusal) {
            ASSERT_TRUE(refusal);
            EXPECT_THAT(*refusal, HasSubstr(c.refusal));
        } else {
            // The streamed *refusal is evaluated only when the expectation fails, which is when
            // there is a text to show.
            EXPECT_FALSE(refusal) << *refusal;
        }
    }
}
