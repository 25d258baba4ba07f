// What callers of the object and the flat functions see of manifests that lie about sizes, and of
// manifest paths that name no file.
#define QVMANIFESTSYNC_CINTERFACE
#include <qvmanifestsync/qvmanifestsync.h>

#include "core/io/Stream.h"
#include "encoded/Encoding.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An encoded data file at 1.5, which the deltas 1.5-1.7 and 1.7-2.0 bring to the manifest's 2.0.
class HostileManifests : public ::testing::Test {
protected:
    // Puts a genuine encoded file at version 1.5 in the folder, the starting point of the delta
    // chain. The stream is closed before the buffer is taken, so that the encoder has finished
    // writing into it.
    void SetUp() override
    {
        auto encoded = std::make_shared<QVCore::IO::CMemoryStream>();
        auto stream = crypto::CompressAndEncode(encoded, QVCore::CVersion(1, 5), {});
        stream->Write("<data/>", 7);
        stream->Close();
        QVTest::WriteFile(dir / "data.dat", encoded->GetBuffer());
    }

    // Sizes come in as text so that a row can hold any number, negative ones included. Each call
    // overwrites the same manifest.xml and returns its path.
    std::u16string Manifest(const std::string& fileSize, const std::string& firstDelta, const std::string& secondDelta)
    {
        QVTest::WriteFile(
            dir / "manifest.xml",
            "<manifest schemaVersion=\"1.0\" timestamp=\"2026-12-01T00:00:00Z\"><files>"
            "<file key=\"data\" name=\"data.dat\" type=\"CompressedXml\" version=\"2.0\" "
            "dateTime=\"2026-12-01T00:00:00Z\" size=\"" + fileSize + "\" downloadUri=\"https://cdn.example.com/data.dat\">"
            "<deltas><delta fromVersion=\"1.5\" toVersion=\"1.7\" size=\"" + firstDelta + "\" "
            "downloadUri=\"https://cdn.example.com/d/data_1.5_1.7.dlt\"/>"
            "<delta fromVersion=\"1.7\" toVersion=\"2.0\" size=\"" + secondDelta + "\" "
            "downloadUri=\"https://cdn.example.com/d/data_1.7_2.0.dlt\"/></deltas></file>"
            "</files></manifest>");
        return dir.U16("manifest.xml");
    }

    // gtest builds a new fixture object for each test, so files written by one test are not seen
    // by the other.
    QVTest::TempDir dir;
};

// A negative size must read as 0 and add nothing: -1 and 2 give a sum of 2. Two deltas of 2^63-1
// add up to 2^64-2, which still fits in 64 unsigned bits, so the third row expects the exact sum.
TEST_F(HostileManifests, NegativeSizesCountAsUnknownAndSumsNeverWrap)
{
    struct Case {
        std::string fileSize, first, second;
        uint64_t whole, firstSize, secondSize, sum;
    } cases[] = {
        {"-1", "-1", "2", 0, 0, 2, 2},
        {"-2147483648", "-9223372036854775808", "-5", 0, 0, 0, 0},
        {"7", "9223372036854775807", "9223372036854775807", 7, INT64_MAX, INT64_MAX, UINT64_MAX - 1},
    };
    void* p = nullptr;
    ASSERT_EQ(CreateManifestSynchronizer(&IID_IManifestSynchronizer93, &p), QVMS_S_OK);
    // One object serves all the rows and is initialized again for each. The manifest keeps its
    // path while its content changes, so sizes remembered from an earlier row would show up here.
    auto* o = static_cast<IManifestSynchronizer93*>(p);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileSize + " " + c.first + " " + c.second);
        const std::u16string manifest = Manifest(c.fileSize, c.first, c.second);
        const std::u16string local = dir.U16(), log = dir.U16("sync.log");
        // The structure holds bare pointers into log and local, which therefore have to stay alive
        // across Initialize.
        const ManifestSynchronizerConfigParams93 params = {15, log.c_str(), 1, 0, local.c_str()};
        ASSERT_EQ(o->vtbl->Initialize(o, &params, manifest.c_str()), QVMS_S_OK);
        LocalFileSyncInfoBlock* info = nullptr;
        ASSERT_EQ(o->vtbl->GetLocalFileSyncInfo(o, u"data", nullptr, &info), QVMS_S_OK);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->WholeFileDownloadSize, c.whole);
        // Stops the test before DiffFiles is indexed if the chain does not have its two steps.
        ASSERT_EQ(info->DiffFileCount, 2u);
        EXPECT_EQ(info->DiffFiles[0].Size, c.firstSize);
        EXPECT_EQ(info->DiffFiles[1].Size, c.secondSize);
        EXPECT_EQ(info->DiffFileDownloadsSize, c.sum);
        // The block belongs to the caller and goes back through QVLocalFree, once per row.
        QVLocalFree(info);
    }
    // A count of 0 shows that this was the last reference and that the calls above kept none; o
    // must not be used afterwards.
    EXPECT_EQ(o->vtbl->Release(o), 0u);

    // Three deltas of the largest size: the sum stops at the largest value instead of wrapping.
    QVTest::WriteFile(
        dir / "three.xml",
        "<manifest schemaVersion=\"1.0\" timestamp=\"2026-12-01T00:00:00Z\"><files>"
        "<file key=\"data\" name=\"data.dat\" type=\"CompressedXml\" version=\"2.0\" dateTime=\"2026-12-01T00:00:00Z\" "
        "size=\"1\" downloadUri=\"https://cdn.example.com/data.dat\"><deltas>"
        "<delta fromVersion=\"1.5\" toVersion=\"1.6\" size=\"9223372036854775807\" downloadUri=\"https://h/a\"/>"
        "<delta fromVersion=\"1.6\" toVersion=\"1.7\" size=\"9223372036854775807\" downloadUri=\"https://h/b\"/>"
        "<delta fromVersion=\"1.7\" toVersion=\"2.0\" size=\"9223372036854775807\" downloadUri=\"https://h/c\"/>"
        "</deltas></file></files></manifest>");
    ASSERT_EQ(CreateManifestSynchronizer(&IID_IManifestSynchronizer93, &p), QVMS_S_OK);
    o = static_cast<IManifestSynchronizer93*>(p);
    const std::u16string manifest = dir.U16("three.xml"), local = dir.U16(), log = dir.U16("sync.log");
    const ManifestSynchronizerConfigParams93 params = {15, log.c_str(), 1, 0, local.c_str()};
    ASSERT_EQ(o->vtbl->Initialize(o, &params, manifest.c_str()), QVMS_S_OK);
    LocalFileSyncInfoBlock* info = nullptr;
    ASSERT_EQ(o->vtbl->GetLocalFileSyncInfo(o, u"data", nullptr, &info), QVMS_S_OK);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->DiffFileCount, 3u);
    // Three times 2^63-1 exceeds 64 bits; a wrapped sum would be 9223372036854775805, a believable
    // size that is far too small.
    EXPECT_EQ(info->DiffFileDownloadsSize, UINT64_MAX);
    QVLocalFree(info);
    EXPECT_EQ(o->vtbl->Release(o), 0u);
}

// Both flat functions must answer with a status for paths that exist but are not regular files,
// instead of blocking on them.
TEST_F(HostileManifests, AManifestPathThatIsNoRegularFileIsRefusedWithoutWaiting)
{
    Manifest("1", "1", "1");
    // Opening a FIFO for reading blocks until a writer comes, and none does here, so a plain open
    // would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo.xml").c_str(), 0600), 0);
    // A valid data file, which leaves the manifest path as the only thing to refuse.
    const std::u16string target = dir.U16("data.dat");
    // The lambdas hide the different signatures, so one loop can drive both functions.
    struct Case {
        const char* name;
        std::function<uint32_t(const char16_t* manifest)> call;
    } cases[] = {
        {"QVSelectedDeltaDownloadUris",
         [&](const char16_t* manifest) {
             UriBlockEntry* data = nullptr;
             uint64_t count = 0;
             DeltaResult result = 0;
             return QVSelectedDeltaDownloadUris(u"data", manifest, target.c_str(), &data, &count, &result);
         }},
        {"QVDeltaFileSyncToLatestVersion",
         [&](const char16_t* manifest) {
             DeltaResult result = 0;
             return QVDeltaFileSyncToLatestVersion(u"data", manifest, target.c_str(), nullptr, &result);
         }},
    };
    for (const auto& c : cases) {
        // The two paths fail in different ways: the FIFO would block in open, while /dev/zero
        // opens at once but never reaches an end, so reading it whole would not finish.
        for (const std::u16string& manifest : {dir.U16("fifo.xml"), std::u16string(u"/dev/zero")}) {
            SCOPED_TRACE(std::string(c.name) + " " + QVTest::U8(manifest));
            // Runs on its own thread so that this one can time the wait. The captured references
            // stay valid because get() below waits for the call within the same round.
            auto status = std::async(std::launch::async, [&] { return c.call(manifest.c_str()); });
            if (status.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
                // The failure is recorded without leaving the loop, because the future's
                // destructor would wait for the stuck call anyway. O_NONBLOCK keeps the rescuing
                // open from blocking in its turn when no reader is there.
                ADD_FAILURE() << "the call waits in open";
                // A writer lets the waiting open go on, so that the test can end.
                const int writer = ::open((dir / "fifo.xml").c_str(), O_WRONLY | O_NONBLOCK);
                ::close(writer);
            }
            EXPECT_EQ(status.get(), 0x80070005u); // access denied, as for a folder
        }
    }
}

} // namespace
