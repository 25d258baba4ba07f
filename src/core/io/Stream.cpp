/*
 * Moves bytes through files and memory behind one stream interface. The helpers for whole streams
 * are built on the virtual Read and take a result of 0 as the end of the stream. Seeks in files
 * and memory first pass through ResolveSeek, which gives an absolute position or raises, so a
 * refused seek leaves the position alone. System errors of a file stream are raised through
 * ThrowErrno together with its path.
 */
#include "core/io/Stream.h"

#include "core/base/String.h"
#include "core/io/PosixIo.h"

#include <qvmanifestsync/core/Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QVCore::IO {
namespace {

using detail::ThrowErrno;

// Adds the offset to the start, the current position or the length. With a length of 10, -3 from
// the end gives 7 and -11 raises. There is no upper bound, so a position beyond the end is
// allowed.
int64_t ResolveSeek(int64_t offset, SeekOrigin origin, int64_t position, int64_t length)
{
    int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? position : length;
    int64_t target;
    // The builtin reports overflow instead of wrapping, so moving by INT64_MAX from position 20
    // raises.
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        throw CArgumentOutOfRangeException(u"offset", Format(u"%I64d", offset),
                                           u"An attempt was made to move the position before the beginning of the stream.",
                                           QV_THROW_SITE);
    return target;
}

} // namespace

size_t CStream::GreedyRead(void* buffer, size_t count)
{
    auto* p = static_cast<uint8_t*>(buffer);
    size_t total = 0;
    while (total < count) {
        const size_t n = Read(p + total, count - total);
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

std::vector<uint8_t> CStream::ReadToEnd(size_t maxBytes)
{
    std::vector<uint8_t> out;
    // A seekable stream that is too long is refused before a byte is read. After a seek beyond the
    // end, remaining is negative, and the loop below simply finds nothing.
    if (CanSeek()) {
        const int64_t remaining = GetLength() - GetPosition();
        if (remaining > 0 && static_cast<uint64_t>(remaining) > maxBytes)
            throw CInvalidOperationException(Format(u"Stream holds %I64d bytes, more than the limit of %Iu.", remaining, maxBytes),
                                             QV_THROW_SITE);
        if (remaining > 0)
            out.reserve(static_cast<size_t>(remaining));
    }
    uint8_t chunk[64 * 1024];
    while (true) {
        const size_t n = Read(chunk, sizeof chunk);
        if (n == 0)
            break;
        // The length is not proof enough: a file may grow while it is read, or report a size of 0.
        // The check comes before the insert, so out never exceeds maxBytes.
        if (out.size() + n > maxBytes)
            throw CInvalidOperationException(Format(u"Stream holds more than the limit of %Iu bytes.", maxBytes),
                                             QV_THROW_SITE);
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

void CStream::CopyTo(CStream& target, size_t chunkSize)
{
    // With a chunk size of 0, Read would return 0 at once, and the copy would end as if the stream
    // were empty.
    std::vector<uint8_t> chunk(std::max<size_t>(chunkSize, 1));
    while (true) {
        const size_t n = Read(chunk.data(), chunk.size());
        if (n == 0)
            break;
        target.Write(chunk.data(), n);
    }
}

// The destructor does not run for an object whose constructor raises, so each failure after the
// open has to close the descriptor here.
CFileStream::CFileStream(const std::u16string& path, FileMode mode, FileAccess access) : m_path(path), m_access(access)
{
    // O_CLOEXEC keeps the descriptor from being inherited by programs that this process executes.
    int flags = O_CLOEXEC;
    switch (access) {
    case FileAccess::Read: flags |= O_RDONLY; break;
    case FileAccess::Write: flags |= O_WRONLY; break;
    case FileAccess::ReadWrite: flags |= O_RDWR; break;
    }
    switch (mode) {
    case FileMode::Open: break;
    case FileMode::Create: flags |= O_CREAT | O_TRUNC; break;
    // O_EXCL makes the open fail if the name exists at all, even as a symbolic link.
    case FileMode::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case FileMode::OpenOrCreate: flags |= O_CREAT; break;
    // With O_APPEND the system puts each write at the end of the file, wherever Seek has left the
    // position.
    case FileMode::Append: flags |= O_CREAT | O_APPEND; break;
    }
    const std::string native = ToUtf8(path);
    // Opening a FIFO waits for its other end: the open does not wait, and refuses it after.
    m_fd = ::open(native.c_str(), flags | O_NONBLOCK, 0666);
    if (m_fd < 0 && errno == ENXIO) // a FIFO without a reader, or a device that is not there
        ThrowErrno(u"Not a regular file:", path, EISDIR, QV_THROW_SITE);
    if (m_fd < 0)
        ThrowErrno(u"Could not open file", path, errno, QV_THROW_SITE);
    struct stat st{};
    // A folder opened for reading gets this far, since the system allows that open. If fstat
    // itself fails, st is still zero and the text for non-regular files is used.
    if (::fstat(m_fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        const bool folder = S_ISDIR(st.st_mode);
        ::close(m_fd);
        m_fd = -1;
        ThrowErrno(folder ? u"Could not open file" : u"Not a regular file:", path, EISDIR, QV_THROW_SITE);
    }
    m_regular = S_ISREG(st.st_mode);
    // Left on, O_NONBLOCK could make a device fail with EAGAIN, which Read and Write raise as an
    // error. Only this bit is cleared, so O_APPEND stays.
    const int status = ::fcntl(m_fd, F_GETFL);
    if (status < 0 || ::fcntl(m_fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        // The errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        ThrowErrno(u"Could not open file", path, error, QV_THROW_SITE);
    }
}

CFileStream::~CFileStream()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

size_t CFileStream::Read(void* buffer, size_t count)
{
    while (true) {
        const ssize_t n = ::read(m_fd, buffer, count);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            ThrowErrno(u"Could not read file", m_path, errno, QV_THROW_SITE);
    }
}

void CFileStream::Write(const void* buffer, size_t count)
{
    if (const int err = detail::WriteAll(m_fd, buffer, count))
        ThrowErrno(u"Could not write file", m_path, err, QV_THROW_SITE);
}

int64_t CFileStream::Seek(int64_t offset, SeekOrigin origin)
{
    // The length is fetched only for a seek from the end, which spares the other seeks a system
    // call.
    const int64_t target = ResolveSeek(offset, origin, GetPosition(), origin == SeekOrigin::End ? GetLength() : 0);
    const off_t at = ::lseek(m_fd, static_cast<off_t>(target), SEEK_SET);
    if (at < 0)
        ThrowErrno(u"Could not seek in file", m_path, errno, QV_THROW_SITE);
    return at;
}

int64_t CFileStream::GetPosition() const
{
    const off_t at = ::lseek(m_fd, 0, SEEK_CUR);
    if (at < 0)
        ThrowErrno(u"Could not seek in file", m_path, errno, QV_THROW_SITE);
    return at;
}

int64_t CFileStream::GetLength() const
{
    struct stat st{};
    if (::fstat(m_fd, &st) != 0)
        ThrowErrno(u"Could not read the size of file", m_path, errno, QV_THROW_SITE);
    return st.st_size;
}

void CFileStream::Flush()
{
    // EINVAL is what fsync gives for a descriptor that cannot be synchronised, such as some
    // devices, and does not count as a failure.
    if (CanWrite() && ::fsync(m_fd) != 0 && errno != EINVAL)
        ThrowErrno(u"Could not flush file", m_path, errno, QV_THROW_SITE);
}

size_t CMemoryStream::Read(void* buffer, size_t count)
{
    // Seek may have left the position beyond the end. Without this check the unsigned subtraction
    // below would wrap to a huge count.
    if (m_position >= m_data.size())
        return 0;
    const size_t n = std::min(count, m_data.size() - m_position);
    std::memcpy(buffer, m_data.data() + m_position, n);
    m_position += n;
    return n;
}

void CMemoryStream::Write(const void* buffer, size_t count)
{
    // An empty write must not grow the data when the position lies beyond the end.
    if (count == 0)
        return;
    const size_t end = m_position + count;
    // resize fills a gap with zeros: with 3 bytes held and the position at 5, writing one byte
    // gives a size of 6 with zeros at 3 and 4.
    if (end > m_data.size())
        m_data.resize(end);
    std::memcpy(m_data.data() + m_position, buffer, count);
    m_position = end;
}

int64_t CMemoryStream::Seek(int64_t offset, SeekOrigin origin)
{
    m_position = static_cast<size_t>(ResolveSeek(offset, origin, GetPosition(), GetLength()));
    return GetPosition();
}

size_t CReadOnlyRefMemoryStream::Read(void* buffer, size_t count)
{
    if (m_position >= m_size)
        return 0;
    const size_t n = std::min(count, m_size - m_position);
    std::memcpy(buffer, m_data + m_position, n);
    m_position += n;
    return n;
}

void CReadOnlyRefMemoryStream::Write(const void*, size_t)
{
    throw CNotSupportedException(u"Stream does not support writing.", QV_THROW_SITE);
}

int64_t CReadOnlyRefMemoryStream::Seek(int64_t offset, SeekOrigin origin)
{
    m_position = static_cast<size_t>(ResolveSeek(offset, origin, GetPosition(), GetLength()));
    return GetPosition();
}

} // namespace QVCore::IO
