// Transfers of local files: the bounds and refusals that every transfer shares, without the
// network (the web ones are driven against a server in tools_end_to_end_test.py).
#include "qvsync/Transfer.h"

#include "qvsync/Cli.h"
#include "qvsync/TestFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace qvsync;
using qvsync::test::TestFolder;
using qvsync::test::WriteText;

// Runs one fetch into a throwaway sink and gives back the text of its ToolError, or an empty
// string when the fetch succeeds. Any other exception type passes through and fails the calling
// test.
std::string Fails(Transfer& transfer, const std::string& uri, uint64_t size, bool exact)
{
    MemorySink sink;
    try {
        transfer.Fetch(uri, size, exact, sink, "t");
    } catch (const qvtool::ToolError& e) {
        return e.what();
    }
    return "";
}

TEST(QvsyncTransfer, LocalPathsOfFileAddresses)
{
    EXPECT_EQ(LocalPathOfFileUri("file:///srv/a%20b.qvd"), "/srv/a b.qvd");
    // The scheme matches in either case, and the query and fragment are cut off: "/x?y#z" leaves
    // "/x".
    EXPECT_EQ(LocalPathOfFileUri("FILE://localhost/x?y#z"), "/x");
    EXPECT_FALSE(LocalPathOfFileUri("file://elsewhere/x"));
    EXPECT_FALSE(LocalPathOfFileUri("file:relative"));
    // A decoded NUL would end the path early in C file calls, so the address is refused.
    EXPECT_FALSE(LocalPathOfFileUri("file:///a%00b"));
    EXPECT_FALSE(LocalPathOfFileUri("https://h/x"));
}

TEST(QvsyncTransfer, LocalFilesAreBoundedAndPlainFilesOnly)
{
    TestFolder dir;
    WriteText(dir / "ten", "0123456789");
    // Opening a FIFO that has no writer normally blocks, so a refusal that came too late would
    // hang this test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    Transfer transfer({std::nullopt, 0, false, false}, [](const std::string&) {});
    const std::string ten = "file://" + (dir / "ten");

    MemorySink sink;
    const auto report = transfer.Fetch(ten, 10, true, sink, "t");
    EXPECT_EQ(sink.Text(), "0123456789");
    EXPECT_EQ(report.received, 10u);
    EXPECT_EQ(report.tries, 1);

    // The file holds 10 bytes, so 9 and 11 miss the exact size by one on either side.
    const struct {
        std::string uri;
        uint64_t size;
        bool exact;
        const char* error;
    } cases[] = {
        {ten, 9, true, "it is larger than the 9 bytes that the manifest announces"},
        {ten, 11, true, "the body ended after 10 of the 11 bytes that the manifest announces"},
        {ten, 4, false, "it is larger than the 4 bytes allowed for it"},
        {"file://" + (dir / "fifo"), 10, true, "is not a regular file"},
        {"file://" + (dir / "none"), 10, true, "No such file or directory"},
    };
    for (const auto& c : cases)
        EXPECT_NE(Fails(transfer, c.uri, c.size, c.exact).find(c.error), std::string::npos) << c.uri << " " << c.size;
    MemorySink some;
    // Without exact, the size is only an upper bound: 10 bytes under a limit of 100 are accepted.
    EXPECT_NO_THROW(transfer.Fetch(ten, 100, false, some, "t"));

    transfer.SetWebOnly(true);
    // The same address was fetched above, so only the switch can cause this refusal.
    EXPECT_NE(Fails(transfer, ten, 10, true), "");
}

} // namespace
