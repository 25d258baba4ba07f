/*
 * Holds the different streams to one contract by running the same checks over a table of
 * factories, one for each way of making a stream over given bytes. A separate stream that returns
 * short reads and cannot seek drives the helpers down the paths that the others do not take.
 * Writing, open modes and the refusal of FIFOs and folders are tested on the concrete classes,
 * since they differ there.
 */
#include "core/io/Stream.h"

#include <qvmanifestsync/core/Exception.h>

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

using namespace QVCore::IO;

namespace {

// Hands out at most a few bytes per Read, as pipes and decoders do.
class TrickleStream final : public CStream {
public:
    // The step has to be above 0, since a Read that returns 0 would be taken for the end of the
    // stream.
    TrickleStream(std::vector<uint8_t> data, size_t step) : m_data(std::move(data)), m_step(step) {}
    size_t Read(void* buffer, size_t count) override
    {
        // m_at never passes the size, so the subtraction cannot wrap, and at the end it makes n 0.
        const size_t n = std::min({count, m_step, m_data.size() - m_at});
        std::copy_n(m_data.data() + m_at, n, static_cast<uint8_t*>(buffer));
        m_at += n;
        return n;
    }
    void Write(const void*, size_t) override {}
    int64_t Seek(int64_t, SeekOrigin) override { return 0; }
    int64_t GetPosition() const override { return static_cast<int64_t>(m_at); }
    int64_t GetLength() const override { return static_cast<int64_t>(m_data.size()); }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return false; }
    // Answering false makes ReadToEnd skip its check of the length, so the limit can only take
    // effect during the reads.
    bool CanSeek() const override { return false; }

private:
    std::vector<uint8_t> m_data;
    size_t m_step;
    size_t m_at = 0;
};

// Makes a byte pattern of 3, 10, 17 and so on, reaching 255 at i = 36 and going on with 6. As 7 is
// odd, it repeats only every 256 bytes, so a read from the wrong offset shows up.
std::vector<uint8_t> Sequence(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// Each kind of stream over the same ten bytes, so that one table checks them all alike.
struct StreamKind {
    const char* name;
    // The vector has to outlive the stream, because the borrowed kind points straight into it. The
    // folder is used by the file kind alone.
    std::function<std::unique_ptr<CStream>(const std::vector<uint8_t>&, const QVTest::TempDir&)> make;
};

const StreamKind kinds[] = {
    {"memory", [](const std::vector<uint8_t>& d, const QVTest::TempDir&) { return std::make_unique<CMemoryStream>(d); }},
    {"borrowed",
     [](const std::vector<uint8_t>& d, const QVTest::TempDir&) {
         return std::make_unique<CReadOnlyRefMemoryStream>(d.data(), d.size());
     }},
    {"owned",
     [](const std::vector<uint8_t>& d, const QVTest::TempDir&) { return std::make_unique<CReadOnlySharedMemoryStream>(d); }},
    // The maker's own reference is gone once it returns: the stream alone keeps the bytes.
    {"shared",
     [](const std::vector<uint8_t>& d, const QVTest::TempDir&) {
         const auto bytes = std::make_shared<const std::vector<uint8_t>>(d);
         return std::make_unique<CReadOnlySharedMemoryStream>(bytes->data(), bytes->size(), bytes);
     }},
    {"file",
     [](const std::vector<uint8_t>& d, const QVTest::TempDir& dir) {
         QVTest::WriteFile(dir / "s.bin", d);
         return std::make_unique<CFileStream>(dir.U16("s.bin"), FileMode::Open, FileAccess::Read);
     }},
};

} // namespace

// GreedyRead has to go on after a short read and stop only at the requested count or at a read of
// 0.
TEST(Stream, GreedyReadCollectsShortReads)
{
    // In the row {10, 4, 64, 10} the reads return 4, 4, 2 and then 0, which ends the loop short of
    // the 64 requested. The last row requests nothing although there is data.
    struct Case {
        size_t size, step, request, expected;
    } cases[] = {
        {100, 3, 100, 100}, {100, 1, 50, 50}, {10, 4, 64, 10}, {0, 4, 8, 0}, {5, 100, 0, 0},
    };
    for (const auto& c : cases) {
        const auto data = Sequence(c.size);
        TrickleStream s(data, c.step);
        // One spare byte beyond the request gives the marker 0xEE a place even when the request is
        // met in full.
        std::vector<uint8_t> out(c.request + 1, 0xEE);
        EXPECT_EQ(s.GreedyRead(out.data(), c.request), c.expected);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.expected), data.begin()));
        EXPECT_EQ(out[c.expected], 0xEE); // nothing written beyond what was read
    }
}

// All kinds must agree on positions, short reads at the end and refused seeks. The steps build on
// one another, as each starts from the position that the last one left.
TEST(Stream, SeekLimitsAndReadsAlike)
{
    const auto data = Sequence(10);
    for (const auto& kind : kinds) {
        QVTest::TempDir dir;
        auto s = kind.make(data, dir);
        EXPECT_EQ(s->GetLength(), 10) << kind.name;
        // From a length of 10, -3 leads to position 7, so the read of 4 below gets just the bytes
        // 7, 8 and 9.
        EXPECT_EQ(s->Seek(-3, SeekOrigin::End), 7) << kind.name;
        uint8_t b[4] = {};
        EXPECT_EQ(s->Read(b, 4), 3u) << kind.name;
        EXPECT_EQ(b[0], data[7]) << kind.name;
        EXPECT_EQ(s->Read(b, 4), 0u) << kind.name;
        EXPECT_EQ(s->Seek(2, SeekOrigin::Begin), 2) << kind.name;
        EXPECT_EQ(s->Seek(3, SeekOrigin::Current), 5) << kind.name;
        // Beyond the end is allowed and reads nothing.
        EXPECT_EQ(s->Seek(20, SeekOrigin::Begin), 20) << kind.name;
        EXPECT_EQ(s->Read(b, 4), 0u) << kind.name;
        // Before the start, or past what a position can hold, is refused and keeps the position.
        EXPECT_THROW(s->Seek(-1, SeekOrigin::Begin), QVCore::CArgumentOutOfRangeException) << kind.name;
        // 10 - 11 = -1 lies before the start, as -1 from the beginning does.
        EXPECT_THROW(s->Seek(-11, SeekOrigin::End), QVCore::CArgumentOutOfRangeException) << kind.name;
        // The position is still 20 here, and 20 + INT64_MAX does not fit in 64 bits.
        EXPECT_THROW(s->Seek(INT64_MAX, SeekOrigin::Current), QVCore::CArgumentOutOfRangeException) << kind.name;
        EXPECT_EQ(s->GetPosition(), 20) << kind.name;
    }
}

// The limit applies to the bytes still to be read, not to the whole stream, and is inclusive: from
// position 100 of 1000, 900 bytes pass a limit of 900 and raise at 899.
TEST(Stream, ReadToEndKeepsToItsLimit)
{
    const auto data = Sequence(1000);
    for (const auto& kind : kinds) {
        QVTest::TempDir dir;
        auto s = kind.make(data, dir);
        s->Seek(100, SeekOrigin::Begin);
        EXPECT_THROW(s->ReadToEnd(899), QVCore::CInvalidOperationException) << kind.name;
        s->Seek(100, SeekOrigin::Begin);
        const auto rest = s->ReadToEnd(900);
        EXPECT_EQ(rest, std::vector<uint8_t>(data.begin() + 100, data.end())) << kind.name;
    }
    // A stream that cannot say its length is cut off as it reads.
    TrickleStream trickle(Sequence(300), 7);
    // With 7 bytes per read, 42 reads give 294, and the last 6 bring the total to 300, which is
    // the first to exceed 299.
    EXPECT_THROW(trickle.ReadToEnd(299), QVCore::CInvalidOperationException);
    // The first stream has been used up and cannot seek back, so the passing case needs a new one.
    TrickleStream whole(Sequence(300), 7);
    EXPECT_EQ(whole.ReadToEnd(300), Sequence(300));
}

// Memory writes fill gaps and overwrite in place, read-only streams refuse to write, and a file
// returns what was written to it.
TEST(Stream, MemoryAndFileWrites)
{
    CMemoryStream m;
    m.Write("abc", 3);
    // Position 5 is two beyond the three bytes written, so the next write leaves zeros at 3 and 4.
    m.Seek(5, SeekOrigin::Begin);
    m.Write("z", 1);
    EXPECT_EQ(m.GetBuffer(), (std::vector<uint8_t>{'a', 'b', 'c', 0, 0, 'z'}));
    // Writing inside the data replaces bytes 1 and 2 without changing the length, and the position
    // ends at 1 + 2 = 3.
    m.Seek(1, SeekOrigin::Begin);
    m.Write("XY", 2);
    EXPECT_EQ(m.GetPosition(), 3);
    EXPECT_EQ(m.TakeBuffer(), (std::vector<uint8_t>{'a', 'X', 'Y', 0, 0, 'z'}));

    CReadOnlyRefMemoryStream borrowed("abc", 3);
    EXPECT_THROW(borrowed.Write("x", 1), QVCore::CNotSupportedException);
    CReadOnlySharedMemoryStream owned(QVTest::Bytes("abc"));
    EXPECT_FALSE(owned.CanWrite());
    EXPECT_THROW(owned.Write("x", 1), QVCore::CNotSupportedException);

    QVTest::TempDir dir;
    {
        CFileStream f(dir.U16("w.bin"), FileMode::CreateNew, FileAccess::ReadWrite);
        f.Write("hello", 5);
        f.Flush();
        // Reading and writing share one position, so without this seek ReadToEnd would start after
        // "hello" and return nothing.
        f.Seek(0, SeekOrigin::Begin);
        EXPECT_EQ(f.ReadToEnd(), QVTest::Bytes("hello"));
    }
    // The block above has closed the stream, so this reads the file through an open of its own.
    EXPECT_EQ(QVTest::ReadFile(dir / "w.bin"), QVTest::Bytes("hello"));
    // CreateNew is refused because the block above has already made w.bin. The other names fail on
    // a missing file, a missing folder and a folder in place of a file.
    struct Refusal {
        std::string name;
        FileMode mode;
        int32_t code;
    } refusals[] = {
        {"w.bin", FileMode::CreateNew, QVCore::Win32Error::AlreadyExists},
        {"missing.bin", FileMode::Open, QVCore::Win32Error::FileNotFound},
        {"no/such/folder.bin", FileMode::Create, QVCore::Win32Error::FileNotFound},
        {"", FileMode::Open, QVCore::Win32Error::AccessDenied}, // the folder itself
    };
    for (const auto& r : refusals) {
        try {
            CFileStream f(dir.U16(r.name), r.mode, FileAccess::ReadWrite);
            ADD_FAILURE() << "opened " << r.name;
        } catch (const QVWin32::CWin32Exception& e) {
            EXPECT_EQ(e.GetErrorCode(), r.code) << r.name;
            EXPECT_NE(e.GetMessage().find(dir.U16(r.name)), std::u16string::npos) << r.name;
        }
    }
}

TEST(FileStream, NeverWaitsInOpenAndRefusesFifosAndFolders)
{
    QVTest::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    // A FIFO opened for reading succeeds at first and is refused by its type, while one opened for
    // writing without a reader already fails in the open. Both must end in the same code and text.
    const struct {
        const char* name;
        FileAccess access;
        const char* message;
    } refused[] = {
        {"fifo", FileAccess::Read, "Not a regular file: '"},
        {"fifo", FileAccess::Write, "Not a regular file: '"}, // without a reader
        {"folder", FileAccess::Read, "Could not open file '"},
    };
    for (const auto& r : refused) {
        try {
            CFileStream stream(dir.U16(r.name), FileMode::Open, r.access);
            ADD_FAILURE() << r.name << " opened";
        } catch (const QVWin32::CWin32Exception& e) {
            EXPECT_EQ(e.GetErrorCode(), QVCore::Win32Error::AccessDenied) << r.name;
            EXPECT_EQ(QVTest::U8(e.GetMessage()), r.message + (dir / r.name).string() + "'.") << r.name;
        }
    }
    // A device opens, and says that it is no regular file; a file does.
    CFileStream device(u"/dev/null", FileMode::Open, FileAccess::Write);
    EXPECT_FALSE(device.IsRegularFile());
    QVTest::WriteFile(dir / "file", "content");
    CFileStream file(dir.U16("file"), FileMode::Open, FileAccess::Read);
    // The flag follows the type of the opened file, not the access asked for.
    EXPECT_TRUE(file.IsRegularFile());
    // The descriptor is a blocking one again.
    EXPECT_EQ(::fcntl(file.GetDescriptor(), F_GETFL) & O_NONBLOCK, 0);
}
