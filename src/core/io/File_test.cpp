/*
 * Checks the file, path and lock functions against the real file system, with scratch files kept
 * in temporary folders. Refusals are mostly compared by error number, which a helper takes out of
 * the exception, with 0 standing for an action that raised none. Beside the return values, the
 * file tests read contents back and list the folder, so that a damaged source, a half-made target
 * or a leftover temporary file shows up. The path tests are tables of strings, and of these only
 * the full paths depend on the process, through its working directory.
 */
#include "core/io/File.h"
#include "core/io/FileLock.h"
#include "core/io/Stream.h"

#include <qvmanifestsync/core/Exception.h>

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using QVCore::IO::CFile;
using QVCore::IO::CPath;
namespace fs = std::filesystem;

namespace {

// The names in a folder, to show that no temporary file is left behind.
std::vector<std::string> Names(const fs::path& folder)
{
    // Entries of every kind are listed, folders and symbolic links included, but not what lies
    // inside the folders.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // A directory is iterated in no particular order, so the names are sorted to compare equal to
    // a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the action and hands back the code of the CWin32Exception it raises, or 0 when it returns
// normally. An expected code other than 0 therefore also fails the test when the action wrongly
// succeeds. Other exception types pass through and fail the test by themselves.
int32_t ErrorCodeOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const QVWin32::CWin32Exception& e) {
        return e.GetErrorCode();
    }
    return 0;
}

} // namespace

// Existence is judged by what a path leads to: a link to a regular file counts as a file, while a
// link to a folder or to nothing does not.
TEST(File, ExistsOnlyForRegularFiles)
{
    QVTest::TempDir dir;
    QVTest::WriteFile(dir / "file.txt", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file.txt", dir / "link-to-file");
    fs::create_symlink(dir / "folder", dir / "link-to-folder");
    // Nothing is ever made at the target, so the link is an entry of the folder that leads
    // nowhere.
    fs::create_symlink(dir / "gone", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The row "file.txt/below" uses a regular file as if it were a folder, which has to come back
    // as false and not as an exception.
    struct Case {
        std::string name;
        bool exists;
    } cases[] = {
        {"file.txt", true},  {"folder", false},  {"link-to-file", true}, {"link-to-folder", false},
        {"dangling", false}, {"missing", false}, {"fifo", false},        {"file.txt/below", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CFile::Exists(dir.U16(c.name)), c.exists) << c.name;
    EXPECT_FALSE(CFile::Exists(u""));
    // Read as a C string, this path would end at the NUL and name file.txt, which does exist. The
    // full string must be judged, so the answer is false.
    EXPECT_FALSE(CFile::Exists(dir.U16("file.txt") + std::u16string(1, u'\0')));
}

// A move either puts the whole source at the target or raises and changes neither file. Replacing
// an existing target has to be allowed by the third argument.
TEST(File, MoveReplacesAnExistingTarget)
{
    QVTest::TempDir dir;
    QVTest::WriteFile(dir / "work.zip", "new contents");
    QVTest::WriteFile(dir / "pkg.vc", "old");
    CFile::Move(dir.U16("work.zip"), dir.U16("pkg.vc"), true, false);
    EXPECT_EQ(QVTest::ReadFile(dir / "pkg.vc"), QVTest::Bytes("new contents"));
    // One name is left of two: the source is gone, and no temporary file took its place.
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"pkg.vc"});

    // Into another folder, without a target.
    fs::create_directory(dir / "sub");
    CFile::Move(dir.U16("pkg.vc"), dir.U16("sub/moved.vc"));
    EXPECT_EQ(QVTest::ReadFile(dir / "sub/moved.vc"), QVTest::Bytes("new contents"));
    EXPECT_FALSE(fs::exists(dir / "pkg.vc"));

    // Refusals leave both files as they were.
    QVTest::WriteFile(dir / "a", "A");
    QVTest::WriteFile(dir / "b", "B");
    // The "missing" row allows overwriting, so it shows that b survives when there is nothing to
    // replace it with. A target folder that does not exist gives the same code as a missing
    // source.
    struct Refusal {
        std::string from, to;
        bool overwrite;
        int32_t code;
    } refusals[] = {
        {"a", "b", false, QVCore::Win32Error::AlreadyExists},
        {"missing", "b", true, QVCore::Win32Error::FileNotFound},
        {"a", "no/such/b", true, QVCore::Win32Error::FileNotFound},
        {"a", "sub", true, QVCore::Win32Error::AccessDenied}, // a folder is not replaced by a file
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(ErrorCodeOf([&] { CFile::Move(dir.U16(r.from), dir.U16(r.to), r.overwrite, false); }), r.code)
            << r.from << " -> " << r.to;
        // Both files are read again after each row, because the rows share them and damage should
        // be reported under the row that did it.
        EXPECT_EQ(QVTest::ReadFile(dir / "a"), QVTest::Bytes("A"));
        EXPECT_EQ(QVTest::ReadFile(dir / "b"), QVTest::Bytes("B"));
    }
}

// A copy carries contents and permissions over to a new or replaced target, and a refused copy
// creates nothing.
TEST(File, CopyWritesAWholeCopy)
{
    QVTest::TempDir dir;
    std::vector<uint8_t> big(300'000);
    // Cutting i * 31 to a byte gives 0, 31, 62 and so on to 248 at i = 8, then 279 - 256 = 23 at i
    // = 9. As 31 is odd, the pattern repeats only every 256 bytes, so data shifted by less than
    // that does not compare equal.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 31);
    QVTest::WriteFile(dir / "src.bin", big);
    ::chmod((dir / "src.bin").c_str(), 0640);
    QVTest::WriteFile(dir / "dst.bin", "older and different");

    CFile::Copy(dir.U16("src.bin"), dir.U16("dst.bin"), true);
    EXPECT_EQ(QVTest::ReadFile(dir / "dst.bin"), big);
    EXPECT_EQ(QVTest::ReadFile(dir / "src.bin"), big);
    // The target was there before the copy, yet it must end up with the mode 0640 that was set on
    // the source.
    EXPECT_EQ(fs::status(dir / "dst.bin").permissions(), fs::status(dir / "src.bin").permissions());
    CFile::Copy(dir.U16("src.bin"), dir.U16("fresh.bin"), false);
    EXPECT_EQ(QVTest::ReadFile(dir / "fresh.bin"), big);
    // A name as long as the file system allows can still be the target.
    const std::string longName(255, 'n');
    // Linux file systems commonly allow 255 bytes for one name, so a temporary name built by
    // adding a suffix to this one would be too long to create.
    CFile::Copy(dir.U16("src.bin"), dir.U16(longName), false);
    EXPECT_EQ(QVTest::ReadFile(dir / longName), big);
    fs::remove(dir / longName);

    // A file that reports no size still has contents to copy.
    CFile::Copy(u"/proc/self/status", dir.U16("status"), false);
    // Files under /proc report a size of 0, so a copy that trusted the size would come out empty.
    // The text starts with "Name:", the one part that can be compared, as the rest varies between
    // runs.
    const auto status = QVTest::ReadFile(dir / "status");
    // The min keeps the end iterator inside the vector: an empty copy then fails the comparison
    // and is not read out of bounds.
    EXPECT_EQ(std::string(status.begin(), status.begin() + std::min<size_t>(5, status.size())), "Name:");
    fs::remove(dir / "status");

    fs::create_directory(dir / "folder");
    // Two rows aim at new.bin, which does not exist, so the listing at the end can show that a
    // refused copy leaves no target behind.
    struct Refusal {
        std::string from, to;
        bool overwrite;
        int32_t code;
    } refusals[] = {
        {"src.bin", "dst.bin", false, QVCore::Win32Error::AlreadyExists},
        {"missing", "new.bin", true, QVCore::Win32Error::FileNotFound},
        {"folder", "new.bin", true, QVCore::Win32Error::AccessDenied},
        {"src.bin", "folder", true, QVCore::Win32Error::AccessDenied},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(ErrorCodeOf([&] { CFile::Copy(dir.U16(r.from), dir.U16(r.to), r.overwrite); }), r.code)
            << r.from << " -> " << r.to;
    // The row without overwriting was aimed at this file, which must still hold the earlier copy.
    EXPECT_EQ(QVTest::ReadFile(dir / "dst.bin"), big);
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"dst.bin", "folder", "fresh.bin", "src.bin"}));
}

// The target of CopyToNewFile must not exist in any form. It gets the source's contents and mode,
// and belongs to the user the process runs as.
TEST(File, CopyToNewFileMakesAFileOfItsOwnOrNone)
{
    QVTest::TempDir dir;
    const std::vector<uint8_t> bytes(100'000, 'b');
    QVTest::WriteFile(dir / "src.bin", bytes);
    // Mode 0604 lets others read but not the group, which common umasks do not produce: 022 gives
    // 0644 and 077 gives 0600. Finding it on the copy shows that it was carried over.
    ASSERT_EQ(::chmod((dir / "src.bin").c_str(), 0604), 0);
    CFile::CopyToNewFile(dir.U16("src.bin"), dir.U16("new.bin"));
    EXPECT_EQ(QVTest::ReadFile(dir / "new.bin"), bytes);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "new.bin").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-ID and sticky bits: 0100604 for a
    // regular file becomes 0604.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    // GetOwnership has to agree with stat, with the file type already removed from its mode.
    const auto ownership = CFile::GetOwnership(dir.U16("new.bin"));
    EXPECT_EQ(ownership.mode, 0604u);
    EXPECT_EQ(ownership.owner, ::geteuid());

    // Anything at the name stays as it is, and no copy goes through a link to elsewhere.
    QVTest::WriteFile(dir / "taken.bin", "mine");
    // The link points at a file that does not exist. A copy that followed it would create
    // elsewhere.bin, which is checked for below.
    fs::create_symlink(dir / "elsewhere.bin", dir / "link.bin");
    fs::create_directory(dir / "folder");
    for (const char* taken : {"taken.bin", "link.bin", "folder"})
        EXPECT_EQ(ErrorCodeOf([&] { CFile::CopyToNewFile(dir.U16("src.bin"), dir.U16(taken)); }),
                  QVCore::Win32Error::AlreadyExists)
            << taken;
    EXPECT_EQ(QVTest::ReadFile(dir / "taken.bin"), QVTest::Bytes("mine"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere.bin"));
    // The listing still has link.bin although its target is missing, so the refusal neither
    // removed nor replaced the link.
    EXPECT_EQ(Names(dir.Path()),
              (std::vector<std::string>{"folder", "link.bin", "new.bin", "src.bin", "taken.bin"}));
}

// Resolving follows links to the end and leaves a path that is no link unchanged.
TEST(File, SymbolicLinksResolveToTheFileTheyName)
{
    QVTest::TempDir dir;
    fs::create_directory(dir / "real");
    QVTest::WriteFile(dir / "real" / "f.bin", "x");
    // A relative link target counts from the folder that holds the link, not from the working
    // directory, so the result must lie under the temporary folder.
    fs::create_symlink("real/f.bin", dir / "rel");
    // Two links are followed here: chain leads to rel, and rel to real/f.bin.
    fs::create_symlink(dir / "rel", dir / "chain");
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_EQ(CFile::ResolveSymbolicLink(dir.U16("rel")), dir.U16("real/f.bin"));
    EXPECT_EQ(CFile::ResolveSymbolicLink(dir.U16("chain")), dir.U16("real/f.bin"));
    EXPECT_EQ(CFile::ResolveSymbolicLink(dir.U16("real/f.bin")), dir.U16("real/f.bin"));
    EXPECT_EQ(CFile::ResolveSymbolicLink(dir.U16("missing")), dir.U16("missing"));
    // A name that is not there comes back as it was given, but a link whose target is missing
    // raises.
    EXPECT_EQ(ErrorCodeOf([&] { CFile::ResolveSymbolicLink(dir.U16("dangling")); }),
              QVCore::Win32Error::FileNotFound);
    // GetIdentity tells a link from the file it leads to, so a caller that wants the file's
    // identity has to resolve the link first.
    EXPECT_FALSE(CFile::GetIdentity(dir.U16("rel")) == CFile::GetIdentity(dir.U16("real/f.bin")));
}

// The lock belongs to the object in the optional: it is held while that object lives, and an empty
// optional means that the wait ran out.
TEST(FileLock, OneHolderAtATimeUntilItLetsGo)
{
    QVTest::TempDir dir;
    const std::u16string path = dir.U16(".target.lock");
    auto first = QVCore::IO::CFileLock::TryAcquire(path, std::chrono::milliseconds(0));
    ASSERT_TRUE(first.has_value());
    // A second holder, of the same process even, waits as long as it was told and no longer.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(QVCore::IO::CFileLock::TryAcquire(path, std::chrono::milliseconds(150)).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    // The limit of 30 seconds is far above the 100 ms checked next, so a result within that time
    // could only mean that two holders got in at once. It also bounds the test: were the lock
    // never released, get() would return an empty optional and fail.
    auto waiting = std::async(std::launch::async,
                              [&] { return QVCore::IO::CFileLock::TryAcquire(path, std::chrono::seconds(30)); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Destroying the first holder is what lets the waiting thread in.
    first.reset();
    EXPECT_TRUE(waiting.get().has_value());
    // The lock file stays where it was made.
    EXPECT_TRUE(CFile::Exists(path));

    // Things that are no regular file are refused as lock files with an error, not reported as a
    // lock that is taken.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    for (const char* name : {"fifo", "folder"})
        EXPECT_EQ(ErrorCodeOf([&] { QVCore::IO::CFileLock::TryAcquire(dir.U16(name), std::chrono::seconds(0)); }),
                  QVCore::Win32Error::AccessDenied)
            << name;
}

// Covers whole-file writes and reads, the size limit of a read, and deletion of files that are
// there, missing, or folders.
TEST(File, DeleteReadWriteAndSize)
{
    QVTest::TempDir dir;
    CFile::WriteAllBytes(dir.U16("f.bin"), QVTest::Bytes("twelve bytes"));
    EXPECT_EQ(CFile::GetSize(dir.U16("f.bin")), 12);
    EXPECT_EQ(CFile::ReadAllBytes(dir.U16("f.bin")), QVTest::Bytes("twelve bytes"));
    EXPECT_EQ(CFile::ReadAllBytes(dir.U16("f.bin"), 12), QVTest::Bytes("twelve bytes"));
    // The limit is inclusive: 12 bytes pass a limit of 12 and raise at 11.
    EXPECT_THROW(CFile::ReadAllBytes(dir.U16("f.bin"), 11), QVCore::CInvalidOperationException);
    // The second write is shorter than the first, so the old contents must be cut off. Otherwise
    // the file would read "shorte bytes".
    CFile::WriteAllBytes(dir.U16("f.bin"), QVTest::Bytes("short"));
    EXPECT_EQ(CFile::ReadAllBytes(dir.U16("f.bin")), QVTest::Bytes("short"));

    CFile::Delete(dir.U16("f.bin"), false);
    EXPECT_FALSE(fs::exists(dir / "f.bin"));
    CFile::Delete(dir.U16("f.bin"), false); // a missing file is no error
    // With true as the second argument, the same missing file is an error.
    EXPECT_EQ(ErrorCodeOf([&] { CFile::Delete(dir.U16("f.bin"), true); }), QVCore::Win32Error::FileNotFound);
    fs::create_directory(dir / "folder");
    // Only the failure matters here, not its code: 0 would mean that Delete returned normally.
    EXPECT_NE(ErrorCodeOf([&] { CFile::Delete(dir.U16("folder")); }), 0);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));

    EXPECT_EQ(ErrorCodeOf([&] { CFile::GetSize(dir.U16("missing")); }), QVCore::Win32Error::FileNotFound);
    EXPECT_EQ(ErrorCodeOf([&] { CFile::ReadAllBytes(dir.U16("missing")); }), QVCore::Win32Error::FileNotFound);
    // ErrorCodeOf drops the message, so the exception is caught here to look for the path in it.
    // The checks above have already shown that the call raises.
    try {
        CFile::GetSize(dir.U16("missing"));
    } catch (const QVWin32::CWin32Exception& e) {
        EXPECT_NE(e.GetMessage().find(dir.U16("missing")), std::u16string::npos);
    }
}

// A failed write must not pass for success, and the whole-file function and the stream must report
// it with the same code and text.
TEST(File, AFailedWriteRaisesWithThePath)
{
    // Every write to this device fails as a full disk does.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    const std::u16string full = u"/dev/full";
    const std::vector<uint8_t> bytes(70000, 'x');
    // The stream opens the device without trouble, so its failure comes from Write and not from
    // the constructor.
    const struct {
        const char* name;
        std::function<void()> write;
    } writers[] = {
        {"WriteAllBytes", [&] { CFile::WriteAllBytes(full, bytes); }},
        {"CFileStream::Write",
         [&] {
             QVCore::IO::CFileStream stream(full, QVCore::IO::FileMode::Open, QVCore::IO::FileAccess::Write);
             stream.Write(bytes.data(), bytes.size());
         }},
    };
    for (const auto& w : writers) {
        try {
            w.write();
            ADD_FAILURE() << w.name << " reported success";
        } catch (const QVWin32::CWin32Exception& e) {
            EXPECT_EQ(e.GetErrorCode(), QVWin32::CWin32Exception::FromErrno(ENOSPC)) << w.name;
            EXPECT_EQ(QVTest::U8(e.GetMessage()), "Could not write file '/dev/full'.") << w.name;
        }
    }
}

// Paths are split and joined as text, with '/' as the one separator, so none of these names needs
// to exist.
TEST(Path, CombineAndParts)
{
    struct Combine {
        std::u16string a, b, expected;
    } combines[] = {
        {u"/var/lib", u"a.dll", u"/var/lib/a.dll"},
        {u"/var/lib/", u"a.dll", u"/var/lib/a.dll"},
        {u"/var/lib", u"/etc/x", u"/etc/x"}, // a rooted second part wins
        {u"", u"a.dll", u"a.dll"},
        {u"/var/lib", u"", u"/var/lib"},
        {u"rel", u"sub/a", u"rel/sub/a"},
        {u"C:\\data", u"a.dll", u"C:\\data/a.dll"}, // '\' is an ordinary character
    };
    for (const auto& c : combines)
        EXPECT_EQ(CPath::Combine(c.a, c.b), c.expected) << QVTest::U8(c.a) << " + " << QVTest::U8(c.b);

    // The extension starts at the last dot of the name: "a.tar.gz" gives "a.tar" and ".gz", and
    // ".bashrc" is all extension with an empty stem. A lone dot at the end, as in "b.", belongs to
    // neither part. A path ending in '/' has an empty name, and its directory loses the slash, but
    // the root "/" has no directory at all.
    struct Parts {
        std::u16string path, directory, name, stem, extension;
    } parts[] = {
        {u"/var/lib/app/a.dll", u"/var/lib/app", u"a.dll", u"a", u".dll"},
        {u"/a.tar.gz", u"/", u"a.tar.gz", u"a.tar", u".gz"},
        {u"rel/b", u"rel", u"b", u"b", u""},
        {u"b.", u"", u"b.", u"b", u""},
        {u"/dir.d/file", u"/dir.d", u"file", u"file", u""},
        {u"/var/lib/", u"/var/lib", u"", u"", u""},
        {u"/var//x", u"/var", u"x", u"x", u""},
        {u"/", u"", u"", u"", u""},
        {u"", u"", u"", u"", u""},
        {u".bashrc", u"", u".bashrc", u"", u".bashrc"},
        {u"a%2Fb.vcd", u"", u"a%2Fb.vcd", u"a%2Fb", u".vcd"},
        {u"C:\\data\\pkg.vc", u"", u"C:\\data\\pkg.vc", u"C:\\data\\pkg", u".vc"},
    };
    for (const auto& p : parts) {
        const std::string context = QVTest::U8(p.path);
        EXPECT_EQ(CPath::GetDirectoryName(p.path), p.directory) << context;
        EXPECT_EQ(CPath::GetFileName(p.path), p.name) << context;
        EXPECT_EQ(CPath::GetFileNameWithoutExtension(p.path), p.stem) << context;
        EXPECT_EQ(CPath::GetExtension(p.path), p.extension) << context;
    }
}

// NormalizePath works on the text alone, while GetFullPath first places a relative path under the
// working directory.
TEST(Path, NormalizeAndFullPath)
{
    // Each ".." removes the name before it: in "../a/../../b" the second cancels a, and the first
    // and third stay, which leaves "../../b". Only a part of exactly two dots counts, so "..b" and
    // "c.." are plain names. A slash at the end is kept, and a path that cancels out completely
    // becomes ".", not an empty string.
    struct Case {
        std::u16string path, normalized;
    } cases[] = {
        {u"/var/lib/../log/./x.log", u"/var/log/x.log"},
        {u"/var//lib///x", u"/var/lib/x"},
        {u"/../../etc/passwd", u"/etc/passwd"}, // never above the root
        {u"/a/b/../../..", u"/"},
        {u"/", u"/"},
        {u"/a/b/", u"/a/b/"},
        {u"/a/./", u"/a/"},
        {u"a/../b", u"b"},
        {u"a/..", u"."},
        {u"../a/../../b", u"../../b"}, // a relative path keeps what it cannot resolve
        {u"./x", u"x"},
        {u"/a/..b/c..", u"/a/..b/c.."},
        {u"", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CPath::NormalizePath(c.path), c.normalized) << QVTest::U8(c.path);

    // The expected values are built from the current directory, so the test does not depend on
    // where it is started.
    const std::u16string cwd = QVTest::U16(fs::current_path().string());
    struct Full {
        std::u16string path, expected;
    } fulls[] = {
        {u"x.log", CPath::Combine(cwd, u"x.log")},
        {u"./sub/../x.log", CPath::Combine(cwd, u"x.log")},
        {u"/tmp/./a", u"/tmp/a"},
        {u"..", CPath::GetDirectoryName(cwd)},
    };
    for (const auto& f : fulls)
        EXPECT_EQ(CPath::GetFullPath(f.path), f.expected) << QVTest::U8(f.path);
    // An empty path raises here, although NormalizePath returns it unchanged.
    EXPECT_THROW(CPath::GetFullPath(u""), QVCore::CArgumentException);
}
