#include "core/io/File.h"

#include "core/base/String.h"
#include "core/io/PosixIo.h"
#include "core/io/Stream.h"

#include <qvmanifestsync/core/Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QVCore::IO {
namespace {

using detail::ThrowErrno;

[[noreturn]] void ThrowExists(const std::u16string& path, CThrowSite site)
{
    throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(EEXIST),
                                   Format(u"The file '%s' already exists.", path), std::move(site));
}

// A file descriptor that is closed on every path.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const noexcept { return m_fd; }
    void Reset() noexcept
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // Closes and reports a failure to close (a late write error on some file systems).
    int Close() noexcept
    {
        const int rc = m_fd >= 0 ? ::close(m_fd) : 0;
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

std::string Native(const std::u16string& path)
{
    if (path.empty() || path.find(u'\0') != std::u16string::npos)
        throw CArgumentException(u"path", Format(u"The path '%s' is empty or holds a NUL character.", path),
                                 QV_THROW_SITE);
    return ToUtf8(path);
}

std::string NativeFolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Makes a rename or a new entry in the folder durable.
void SyncFolder(const std::string& folder, const std::u16string& pathForMessage)
{
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0)
        ThrowErrno(u"Could not open the folder of", pathForMessage, errno, QV_THROW_SITE);
    if (::fsync(fd.Get()) != 0 && errno != EINVAL)
        ThrowErrno(u"Could not flush the folder of", pathForMessage, errno, QV_THROW_SITE);
}

// Renames from over to: 0 or the errno of the failure (EEXIST for an existing target that may
// not be replaced). Without overwrite the rename is atomic where the file system supports it, and
// checked first where it does not.
int TryRename(const std::string& from, const std::string& to, bool overwrite)
{
    if (!overwrite) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return errno;
        struct stat st{};
        if (::lstat(to.c_str(), &st) == 0)
            return EEXIST;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void RenameInto(const std::string& from, const std::string& to, bool overwrite, const std::u16string& dst)
{
    const int err = TryRename(from, to, overwrite);
    if (err == EEXIST && !overwrite)
        ThrowExists(dst, QV_THROW_SITE);
    if (err != 0)
        ThrowErrno(u"Could not rename a file to", dst, err, QV_THROW_SITE);
}

// A temporary file beside the target, removed unless it was renamed into place.
class TempBeside {
public:
    // A short hidden name in the target's folder, so that a long target name still leaves room.
    explicit TempBeside(const std::string& target, const std::u16string& dst)
        : m_path(NativeFolderOf(target) + "/.qv-copy-XXXXXX"), m_fd(::mkostemp(m_path.data(), O_CLOEXEC))
    {
        if (m_fd.Get() < 0)
            ThrowErrno(u"Could not create a temporary file beside", dst, errno, QV_THROW_SITE);
    }
    ~TempBeside()
    {
        m_fd.Reset();
        if (!m_kept)
            ::unlink(m_path.c_str());
    }
    TempBeside(const TempBeside&) = delete;
    TempBeside& operator=(const TempBeside&) = delete;
    int Get() const noexcept { return m_fd.Get(); }
    const std::string& Path() const noexcept { return m_path; }
    // Flushes the bytes to disk and closes the file.
    void Finish(const std::u16string& dst)
    {
        if (::fsync(m_fd.Get()) != 0)
            ThrowErrno(u"Could not flush file", dst, errno, QV_THROW_SITE);
        if (m_fd.Close() != 0)
            ThrowErrno(u"Could not close file", dst, errno, QV_THROW_SITE);
    }
    void Keep() noexcept { m_kept = true; }

private:
    std::string m_path;
    Fd m_fd;
    bool m_kept = false;
};

// The source of a copy: a regular file, opened without waiting (a FIFO is refused), and its status.
Fd OpenSource(const std::string& from, const std::u16string& src, struct stat& st)
{
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.Get() < 0)
        ThrowErrno(u"Could not open file", src, errno, QV_THROW_SITE);
    if (::fstat(in.Get(), &st) != 0)
        ThrowErrno(u"Could not examine file", src, errno, QV_THROW_SITE);
    if (!S_ISREG(st.st_mode))
        ThrowErrno(u"Could not copy, not a regular file:", src, EISDIR, QV_THROW_SITE);
    return in;
}

// Copies everything that in holds from its position to out. The kernel copies (or shares
// extents) up to the size the file reports; read and write take what is left, which also covers
// files that report no size (those of /proc) and file systems that cannot copy in the kernel.
void CopyBytes(int in, int out, int64_t size, const std::u16string& src, const std::u16string& dst)
{
    int64_t copied = 0;
    while (copied < size) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr,
                                            static_cast<size_t>(std::min<int64_t>(size - copied, 1 << 30)), 0);
        if (n > 0) {
            copied += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full disk or a failing device is the write's own fault.
        if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EIO || errno == EFBIG))
            ThrowErrno(u"Could not write file", dst, errno, QV_THROW_SITE);
        if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
            ThrowErrno(u"Could not copy file", src, errno, QV_THROW_SITE);
        break;
    }
    uint8_t chunk[64 * 1024];
    while (true) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno(u"Could not read file", src, errno, QV_THROW_SITE);
        }
        if (n == 0)
            break;
        if (const int err = detail::WriteAll(out, chunk, static_cast<size_t>(n)))
            ThrowErrno(u"Could not write file", dst, err, QV_THROW_SITE);
    }
}

// Gives the open file the owner and group first (which clears set-id bits), then the mode. Only
// a privileged process may give a file away: EPERM keeps the process's own owner and group.
void ApplyOwnership(int fd, const FileOwnership& ownership, const std::u16string& path)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        ThrowErrno(u"Could not examine file", path, errno, QV_THROW_SITE);
    if ((st.st_uid != ownership.owner || st.st_gid != ownership.group) &&
        ::fchown(fd, ownership.owner, ownership.group) != 0) {
        if (errno != EPERM)
            ThrowErrno(u"Could not set the owner of", path, errno, QV_THROW_SITE);
        // Without the privilege a process may still give its file one of its own groups.
        if (st.st_gid != ownership.group && ::fchown(fd, static_cast<uid_t>(-1), ownership.group) != 0 &&
            errno != EPERM)
            ThrowErrno(u"Could not set the group of", path, errno, QV_THROW_SITE);
    }
    if (::fchmod(fd, ownership.mode & 07777) != 0)
        ThrowErrno(u"Could not set the permissions of", path, errno, QV_THROW_SITE);
}

FileOwnership OwnershipOf(const struct stat& st)
{
    return {static_cast<uint32_t>(st.st_mode & 07777), static_cast<uint32_t>(st.st_uid),
            static_cast<uint32_t>(st.st_gid)};
}

} // namespace

bool CFile::Exists(const std::u16string& path) noexcept
{
    if (path.empty() || path.find(u'\0') != std::u16string::npos)
        return false;
    try {
        struct stat st{};
        return ::stat(ToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    } catch (...) {
        return false;
    }
}

void CFile::Copy(const std::u16string& src, const std::u16string& dst, bool overwrite)
{
    const std::string from = Native(src);
    const std::string to = Native(dst);
    struct stat st{};
    Fd in = OpenSource(from, src, st);
    if (!overwrite) {
        struct stat existing{};
        if (::lstat(to.c_str(), &existing) == 0)
            ThrowExists(dst, QV_THROW_SITE);
    }

    // The copy is written beside the target and renamed over it, so a reader never sees half.
    TempBeside temp(to, dst);
    CopyBytes(in.Get(), temp.Get(), st.st_size, src, dst);
    if (::fchmod(temp.Get(), st.st_mode & 07777) != 0)
        ThrowErrno(u"Could not set the permissions of", dst, errno, QV_THROW_SITE);
    temp.Finish(dst);
    RenameInto(temp.Path(), to, overwrite, dst);
    temp.Keep();
    SyncFolder(NativeFolderOf(to), dst);
}

void CFile::Move(const std::u16string& src, const std::u16string& dst, bool overwrite, bool allowCopy)
{
    const std::string from = Native(src);
    const std::string to = Native(dst);
    {
        // The bytes reach the disk before the name does: after a crash the target is the old
        // file or the whole new one.
        Fd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.Get() < 0)
            ThrowErrno(u"Could not open file", src, errno, QV_THROW_SITE);
        if (::fsync(fd.Get()) != 0 && errno != EINVAL)
            ThrowErrno(u"Could not flush file", src, errno, QV_THROW_SITE);
    }
    const int err = TryRename(from, to, overwrite);
    if (err == EXDEV && allowCopy) {
        Copy(src, dst, overwrite);
        if (::unlink(from.c_str()) != 0)
            ThrowErrno(u"Could not remove the moved file", src, errno, QV_THROW_SITE);
        SyncFolder(NativeFolderOf(from), src);
        return;
    }
    if (err == EEXIST && !overwrite)
        ThrowExists(dst, QV_THROW_SITE);
    if (err != 0)
        throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(err),
                                       Format(u"Could not move file '%s' to '%s'.", src, dst), QV_THROW_SITE);
    SyncFolder(NativeFolderOf(to), dst);
    if (NativeFolderOf(from) != NativeFolderOf(to))
        SyncFolder(NativeFolderOf(from), src);
}

void CFile::CopyToNewFile(const std::u16string& src, const std::u16string& dst)
{
    const std::string from = Native(src);
    const std::string to = Native(dst);
    struct stat st{};
    Fd in = OpenSource(from, src, st);
    // Only the process can read the copy until it takes the source's owner and mode.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.Get() < 0) {
        if (errno == EEXIST)
            ThrowExists(dst, QV_THROW_SITE);
        ThrowErrno(u"Could not create file", dst, errno, QV_THROW_SITE);
    }
    try {
        CopyBytes(in.Get(), out.Get(), st.st_size, src, dst);
        ApplyOwnership(out.Get(), OwnershipOf(st), dst);
        if (::fsync(out.Get()) != 0)
            ThrowErrno(u"Could not flush file", dst, errno, QV_THROW_SITE);
        if (out.Close() != 0)
            ThrowErrno(u"Could not close file", dst, errno, QV_THROW_SITE);
    } catch (...) {
        out.Reset();
        ::unlink(to.c_str());
        throw;
    }
}

FileOwnership CFile::GetOwnership(const std::u16string& path)
{
    const std::string native = Native(path);
    struct stat st{};
    if (::stat(native.c_str(), &st) != 0)
        ThrowErrno(u"Could not examine file", path, errno, QV_THROW_SITE);
    return OwnershipOf(st);
}

void CFile::SetOwnership(const std::u16string& path, const FileOwnership& ownership)
{
    const std::string native = Native(path);
    Fd fd(::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0)
        ThrowErrno(u"Could not open file", path, errno, QV_THROW_SITE);
    ApplyOwnership(fd.Get(), ownership, path);
}

FileIdentity CFile::GetIdentity(const std::u16string& path)
{
    const std::string native = Native(path);
    struct stat st{};
    if (::lstat(native.c_str(), &st) != 0)
        ThrowErrno(u"Could not examine file", path, errno, QV_THROW_SITE);
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::u16string CFile::ResolveSymbolicLink(const std::u16string& path)
{
    const std::string native = Native(path);
    struct stat st{};
    if (::lstat(native.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(native.c_str(), nullptr), &std::free);
    if (!resolved)
        ThrowErrno(u"Could not follow the symbolic link", path, errno, QV_THROW_SITE);
    return FromUtf8(resolved.get());
}

void CFile::Delete(const std::u16string& path, bool throwIfMissing)
{
    const std::string native = Native(path);
    if (::unlink(native.c_str()) == 0)
        return;
    if (errno == ENOENT && !throwIfMissing)
        return;
    ThrowErrno(u"Could not delete file", path, errno, QV_THROW_SITE);
}

std::vector<uint8_t> CFile::ReadAllBytes(const std::u16string& path, size_t maxBytes)
{
    CFileStream stream(path, FileMode::Open, FileAccess::Read);
    const int64_t length = stream.GetLength();
    if (length > 0 && static_cast<uint64_t>(length) > maxBytes)
        throw CInvalidOperationException(
            Format(u"File '%s' holds %I64d bytes, more than the limit of %Iu.", path, length, maxBytes), QV_THROW_SITE);
    // The file may still grow while it is read; the stream keeps to the limit.
    return stream.ReadToEnd(maxBytes);
}

void CFile::WriteAllBytes(const std::u16string& path, const void* data, size_t size)
{
    const std::string native = Native(path);
    Fd fd(::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.Get() < 0)
        ThrowErrno(u"Could not open file", path, errno, QV_THROW_SITE);
    if (const int err = detail::WriteAll(fd.Get(), data, size))
        ThrowErrno(u"Could not write file", path, err, QV_THROW_SITE);
    if (::fsync(fd.Get()) != 0)
        ThrowErrno(u"Could not flush file", path, errno, QV_THROW_SITE);
    if (fd.Close() != 0)
        ThrowErrno(u"Could not close file", path, errno, QV_THROW_SITE);
}

int64_t CFile::GetSize(const std::u16string& path)
{
    const std::string native = Native(path);
    struct stat st{};
    if (::stat(native.c_str(), &st) != 0)
        ThrowErrno(u"Could not examine file", path, errno, QV_THROW_SITE);
    if (!S_ISREG(st.st_mode))
        ThrowErrno(u"Not a regular file:", path, EISDIR, QV_THROW_SITE);
    return st.st_size;
}

std::u16string CPath::Combine(std::u16string_view a, std::u16string_view b)
{
    if (b.empty())
        return std::u16string(a);
    if (a.empty() || IsRooted(b))
        return std::u16string(b);
    std::u16string out(a);
    if (out.back() != Separator)
        out += Separator;
    out += b;
    return out;
}

std::u16string CPath::GetDirectoryName(std::u16string_view path)
{
    size_t slash = path.rfind(Separator);
    if (slash == std::u16string_view::npos)
        return {};
    // Repeated separators before the name belong to neither part.
    while (slash > 0 && path[slash - 1] == Separator)
        --slash;
    if (slash == 0)
        return path.size() > 1 && path.find_first_not_of(Separator) != std::u16string_view::npos ? u"/" : u"";
    return std::u16string(path.substr(0, slash));
}

std::u16string CPath::GetFileName(std::u16string_view path)
{
    const size_t slash = path.rfind(Separator);
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string CPath::GetFileNameWithoutExtension(std::u16string_view path)
{
    std::u16string name = GetFileName(path);
    const size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos)
        name.erase(dot);
    return name;
}

std::u16string CPath::GetExtension(std::u16string_view path)
{
    const std::u16string name = GetFileName(path);
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos || dot + 1 == name.size())
        return {};
    return name.substr(dot);
}

std::u16string CPath::GetFullPath(std::u16string_view path)
{
    if (path.empty())
        throw CArgumentException(u"path", u"The path is empty.", QV_THROW_SITE);
    if (path.find(u'\0') != std::u16string_view::npos)
        throw CArgumentException(u"path", u"Illegal characters in path.", QV_THROW_SITE);
    if (IsRooted(path))
        return NormalizePath(path);
    std::vector<char> buffer(4096);
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE || buffer.size() >= (1u << 20))
            ThrowErrno(u"Could not read the working directory to complete", std::u16string(path), errno,
                       QV_THROW_SITE);
        buffer.resize(buffer.size() * 2);
    }
    return NormalizePath(Combine(FromUtf8(buffer.data()), path));
}

std::u16string CPath::NormalizePath(std::u16string_view path)
{
    if (path.empty())
        return {};
    const bool rooted = IsRooted(path);
    const bool trailing = path.back() == Separator;
    std::vector<std::u16string_view> segments;
    size_t at = 0;
    while (at <= path.size()) {
        size_t next = path.find(Separator, at);
        if (next == std::u16string_view::npos)
            next = path.size();
        const std::u16string_view segment = path.substr(at, next - at);
        at = next + 1;
        if (segment.empty() || segment == u".")
            continue;
        if (segment == u"..") {
            if (!segments.empty() && segments.back() != u"..")
                segments.pop_back();
            else if (!rooted)
                segments.push_back(segment); // a relative path keeps what it cannot resolve
            continue;
        }
        segments.push_back(segment);
    }
    std::u16string out;
    if (rooted)
        out += Separator;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i)
            out += Separator;
        out += segments[i];
    }
    if (out.empty())
        return u".";
    if (trailing && !segments.empty())
        out += Separator;
    return out;
}

} // namespace QVCore::IO
