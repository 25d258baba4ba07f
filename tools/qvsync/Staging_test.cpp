/*
 * Exercises the staging folder on real files in a scratch folder: the names given to downloads,
 * continuing a partial one, clearing leftovers, the lock, and installing over a local copy. An
 * interrupted run is played by letting a PartialDownload go out of scope without Complete, which
 * leaves its files for the next Begin.
 */
#include "qvsync/Staging.h"

#include "qvsync/Cli.h"
#include "qvsync/TestFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace {

using namespace qvsync;
using qvsync::test::ReadText;
using qvsync::test::TestFolder;
using qvsync::test::WriteText;

TEST(QvsyncStaging, NamesArePlainStableAndApartForEveryDifference)
{
    const std::string base = DeltaStagingName("app", "1.0", "2.0", "https://h/a/d.qvd", 10);
    EXPECT_EQ(base, DeltaStagingName("app", "1.0", "2.0", "https://h/a/d.qvd", 10));
    // A set drops duplicates, so six names in it mean that all six differ. "ap" with "p1.0" runs
    // together to the same letters as "app" with "1.0", which tests the border between hashed
    // fields.
    const std::set<std::string> names = {
        base,
        DeltaStagingName("app", "1.0", "2.0", "https://h/b/d.qvd", 10), // same last segment
        DeltaStagingName("app", "1.0", "2.0", "https://h/a/d.qvd", 11),
        DeltaStagingName("app", "1.0", "2.1", "https://h/a/d.qvd", 10),
        DeltaStagingName("ap", "p1.0", "2.0", "https://h/a/d.qvd", 10),
        WholeFileStagingName("app", "2.0", "https://h/a/d.qvd", 10),
    };
    EXPECT_EQ(names.size(), 6u);
    // The 200 letters are cut to 40, which makes the name 40 + 1 + 3 + 1 + 16 + 6 = 67 characters,
    // below the limit of 80.
    for (const std::string& hostile : {std::string("../../etc"), std::string(".hidden/x"), std::string(200, 'k')}) {
        const auto name = WholeFileStagingName(hostile, "1.0", "u", 1);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_NE(name.front(), '.') << name;
        EXPECT_LT(name.size(), 80u) << name;
    }
}

TEST(QvsyncStaging, APartialDownloadContinuesOnlyForTheSameAddressAndSize)
{
    TestFolder dir;
    auto staging = Staging::Open(dir.Path(), true);
    ASSERT_TRUE(staging);
    {
        auto part = staging->Begin("d", "https://h/d", 10);
        EXPECT_EQ(part->Held(), 0u);
        part->Start(true, {"\"v1\"", "Mon, 01 Jan 2024 00:00:00 GMT"});
        part->Append("abcd", 4);
    }
    {
        // The four bytes and the tag come back from the files on disk, as the first object is
        // gone.
        auto again = staging->Begin("d", "https://h/d", 10);
        EXPECT_EQ(again->Held(), 4u);
        EXPECT_EQ(again->IfRange(), "\"v1\"");
        again->Start(false, {"W/\"weak\"", "Tue, 02 Jan 2024 00:00:00 GMT"});
        // A weak tag cannot vouch for bytes; the date can.
        EXPECT_EQ(again->IfRange(), "Tue, 02 Jan 2024 00:00:00 GMT");
        again->Append("efghij", 6);
        const std::string done = again->Complete();
        EXPECT_EQ(done, staging->PathOf("d"));
        EXPECT_EQ(ReadText(done), "abcdefghij");
    }
    EXPECT_TRUE(staging->HasComplete("d", 10));
    EXPECT_FALSE(staging->HasComplete("d", 11));
    // Complete has renamed the part and removed its meta file, so the finished download is the
    // entry found.
    EXPECT_EQ(std::filesystem::directory_iterator(staging->Folder())->path().filename(), "d");

    // One pair changes only the address, the other only the size; either must drop the five bytes
    // and the old tag.
    for (const auto& [uri, size] : {std::pair<std::string, uint64_t>{"https://h/other", 10}, {"https://h/e", 99}}) {
        {
            auto part = staging->Begin("e", "https://h/e", 10);
            part->Start(true, {"\"v\"", ""});
            part->Append("12345", 5);
        }
        auto changed = staging->Begin("e", uri, size);
        EXPECT_EQ(changed->Held(), 0u) << uri << " " << size;
        EXPECT_EQ(changed->IfRange(), "");
    }
}

TEST(QvsyncStaging, LeftoversGoAndOneQvsyncAtATime)
{
    TestFolder dir;
    EXPECT_FALSE(Staging::Open(dir.Path(), false));
    auto staging = Staging::Open(dir.Path(), true);
    for (const char* name : {"keep", "keep.part", "keep.part.meta", "old", "old.part", "stray.part.meta.tmp"})
        WriteText(staging->PathOf(name), "x");
    // Naming "keep" also protects its part and meta files. The paths come back sorted, so the
    // expected list can have a fixed order.
    const auto removed = staging->RemoveAllBut({"keep"});
    EXPECT_EQ(removed, (std::vector<std::string>{staging->PathOf("old"), staging->PathOf("old.part"),
                                                 staging->PathOf("stray.part.meta.tmp")}));
    EXPECT_EQ(staging->Remove("keep").size(), 3u);
    // The lock belongs to the open descriptor and not to the process, so a second Open fails even
    // inside the same test.
    try {
        Staging::Open(dir.Path(), true);
        ADD_FAILURE() << "a second qvsync got the staging folder";
    } catch (const qvtool::ToolError& e) {
        EXPECT_NE(std::string(e.what()).find("another qvsync is working in"), std::string::npos);
    }
    // Destroying the object closes the descriptor and frees the lock; the folder remains, so Open
    // finds it without creating it.
    staging.reset();
    EXPECT_TRUE(Staging::Open(dir.Path(), false));
}

TEST(QvsyncStaging, InstallReplacesTheCopyKeepingItsPermissions)
{
    TestFolder dir;
    const std::string copy = dir / "app.qvc";
    WriteText(copy, "old");
    ::chmod(copy.c_str(), 0640);
    // The part is created with mode 0600, so the 0640 seen at the end can only come from the old
    // copy.
    auto staging = Staging::Open(dir.Path(), true);
    auto part = staging->Begin("w", "https://h/w", 3);
    part->Start(true, {});
    part->Append("new", 3);
    part->Complete();
    staging->Install("w", copy);
    EXPECT_EQ(ReadText(copy), "new");
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(staging->HasComplete("w", 3));
    // The first Install moved the staged file away, so setting permissions on it now fails and
    // throws, before the copy is touched.
    EXPECT_THROW(staging->Install("w", copy), qvtool::ToolError);
}

} // namespace
