// An exclusive advisory lock on a lock file, between threads and processes alike.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace QVCore::IO {

// Holds flock(2) on a lock file: one holder at a time, whether it is another thread or another
// process, and the system lets go when the holder ends, however it ends. The lock file is made
// when missing (never through a symbolic link) and never removed: a removed lock file would let
// a second holder lock a second file of the same name.
class CFileLock {
public:
    // Waits at most timeout for the lock; nullopt when another holder kept it that long. A lock
    // file that cannot be opened, or that is not a regular file, raises QVWin32::CWin32Exception.
    static std::optional<CFileLock> TryAcquire(const std::u16string& path, std::chrono::milliseconds timeout);

    ~CFileLock();
    CFileLock(CFileLock&& other) noexcept;
    CFileLock& operator=(CFileLock&& other) noexcept;
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    const std::u16string& GetPath() const noexcept { return m_path; }

private:
    CFileLock(std::u16string path, int fd) noexcept : m_path(std::move(path)), m_fd(fd) {}

    std::u16string m_path;
    int m_fd = -1;
};

} // namespace QVCore::IO
