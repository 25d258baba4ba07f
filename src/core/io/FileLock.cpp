#include "core/io/FileLock.h"

#include "core/base/String.h"
#include "core/io/PosixIo.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace QVCore::IO {

std::optional<CFileLock> CFileLock::TryAcquire(const std::u16string& path, std::chrono::milliseconds timeout)
{
    const std::string native = ToUtf8(path);
    // flock needs no write access: a lock file that another user made is still locked read-only.
    constexpr int kFlags = O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(native.c_str(), O_RDWR | kFlags, 0644);
    if (fd < 0 && errno == EACCES)
        fd = ::open(native.c_str(), O_RDONLY | kFlags, 0644);
    if (fd < 0)
        detail::ThrowErrno(u"Could not open the lock file", path, errno, QV_THROW_SITE);
    CFileLock lock(path, fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        detail::ThrowErrno(u"Could not examine the lock file", path, errno, QV_THROW_SITE);
    if (!S_ISREG(st.st_mode))
        detail::ThrowErrno(u"Not a regular file:", path, EISDIR, QV_THROW_SITE);

    // flock has no timeout of its own: ask again, soon at first and then every 50 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            detail::ThrowErrno(u"Could not lock the lock file", path, errno, QV_THROW_SITE);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return lock;
}

CFileLock::~CFileLock()
{
    // Closing the only descriptor of the open file releases its lock.
    if (m_fd >= 0)
        ::close(m_fd);
}

CFileLock::CFileLock(CFileLock&& other) noexcept : m_path(std::move(other.m_path)), m_fd(other.m_fd)
{
    other.m_fd = -1;
}

CFileLock& CFileLock::operator=(CFileLock&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_path = std::move(other.m_path);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

} // namespace QVCore::IO
