/*
 * Turns trace events into lines of a rotating log file that threads and processes can share, keeps
 * them in memory for later inspection, and hands out file listeners by name.
 * CFileTraceListener::Write formats the event, takes the object's mutex, opens the file if none is
 * open, locks it, rotates it if the line would not fit, and writes. The mutex is needed beside the
 * lock, because flock belongs to the open file and does not keep apart threads that use the same
 * m_fd. An m_fd of -1 means that no file is open.
 */
#include "core/diag/TraceListeners.h"

#include "core/base/String.h"

#include <qvmanifestsync/core/Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QVCore::Diagnostics {
namespace {

constexpr int64_t UnixEpochTicks = 621355968000000000LL;
constexpr int64_t TicksPerSecond = 10000000LL;

std::string FormatUtcTicks(int64_t ticks)
{
    const int64_t sinceEpoch = ticks - UnixEpochTicks;
    int64_t seconds = sinceEpoch / TicksPerSecond;
    int64_t fraction = sinceEpoch % TicksPerSecond;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One tick
    // before the epoch gives seconds 0 and fraction -1, which become -1 and 9999999:
    // 1969-12-31T23:59:59.9999999Z.
    if (fraction < 0) {
        fraction += TicksPerSecond;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<long long>(fraction));
    return text;
}

// Works byte by byte on UTF-8, because the bytes of a multi-byte character never equal CR, LF or a
// backslash. The backslash is doubled so that text already holding the two characters \n differs
// from an escaped line feed.
void AppendEscaped(std::string& out, std::string_view text)
{
    for (const char c : text) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        default: out += c; break;
        }
    }
}

std::string RotatedName(const std::string& path, uint32_t index)
{
    return index == 0 ? path : path + "." + std::to_string(index);
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

std::string FormatTraceLine(const TraceEvent& event)
{
    std::string line = FormatUtcTicks(event.utcTicks);
    line += '\t';
    line += std::to_string(event.processId);
    line += '\t';
    line += std::to_string(event.threadId);
    line += '\t';
    AppendEscaped(line, ToUtf8(event.source));
    line += '\t';
    line += ToUtf8(EventTypeName(event.type));
    line += '\t';
    AppendEscaped(line, ToUtf8(event.function));
    line += '\t';
    AppendEscaped(line, event.file);
    line += ':';
    line += std::to_string(event.line);
    line += '\t';
    AppendEscaped(line, ToUtf8(event.message));
    return line;
}

// Opens the file at once, so a bad path is reported here, whereas Write drops lines in silence.
// m_nativePath is converted from m_path, which must therefore be declared before it.
CFileTraceListener::CFileTraceListener(std::u16string name, std::u16string path, int64_t maxSize,
                                       uint32_t maxFileCount)
    : m_name(std::move(name)), m_path(std::move(path)), m_nativePath(ToUtf8(m_path)), m_maxSize(maxSize),
      m_maxFileCount(maxFileCount == 0 ? 1 : maxFileCount)
{
    if (m_path.empty())
        throw CArgumentException(u"path", u"The trace log path is empty.", QV_THROW_SITE);
    if (const int error = Open())
        throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(error),
                                       Format(error == EISDIR ? u"The trace log '%s' is not a regular file."
                                                              : u"Cannot open the trace log '%s'.",
                                              m_path),
                                       QV_THROW_SITE);
}

CFileTraceListener::~CFileTraceListener()
{
    Close();
}

int CFileTraceListener::Open()
{
    // Without O_NONBLOCK a FIFO would hold the open until a reader comes.
    const int fd = ::open(m_nativePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    // ENXIO is the answer for a FIFO that has no reader, so it is reported like other things that
    // are not regular files.
    if (fd < 0)
        return errno == ENXIO ? EISDIR : errno;
    struct stat st {};
    // A FIFO that does have a reader opens without error and is caught here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return EISDIR;
    }
    m_fd = fd;
    return 0;
}

void CFileTraceListener::Close() noexcept
{
    if (m_fd >= 0)
        ::close(m_fd); // and with it the lock
    m_fd = -1;
}

// Sleeps 19 times 100 microseconds and then 380 times 5 milliseconds, about 1.9 seconds in all;
// the 400th failed try gives up. On Failed the file stays open for the next Write.
CFileTraceListener::LockResult CFileTraceListener::LockCurrent()
{
    // A holder writes one line, or renames a few files: waits are short. One that hangs (stopped
    // while it held the lock) costs this process the line after about two seconds, not its progress.
    constexpr int kAttempts = 400;
    int attempt = 0;
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || ++attempt == kAttempts)
            return LockResult::Failed;
        ::usleep(attempt < 20 ? 100 : 5000);
    }
    // Another process may have rotated the file away (or removed it) before the lock was ours.
    struct stat mine {}, named {};
    // Device and inode together identify a file. A path that names nothing also counts as Moved,
    // and the next Open creates the file anew.
    if (::fstat(m_fd, &mine) == 0 && ::stat(m_nativePath.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino)
        return LockResult::Locked;
    Close();
    return LockResult::Moved;
}

void CFileTraceListener::Rotate()
{
    // Truncation leaves m_fd open and locked, and O_APPEND puts the next write at the new end,
    // offset 0.
    if (m_maxFileCount <= 1) {
        // Only the current file is kept: it starts again, under the lock every writer takes.
        if (::ftruncate(m_fd, 0) != 0)
            Close();
        return;
    }
    // Shift only the files that exist, so that a huge file count costs nothing.
    uint32_t highest = 0;
    // With a count of 3 and log.1 present, highest becomes 1, so log.1 replaces log.2 and log
    // becomes log.1. The search stops at the first missing index.
    while (highest + 1 < m_maxFileCount - 1 && Exists(RotatedName(m_nativePath, highest + 1)))
        ++highest;
    // log.(highest) moves to log.(highest + 1), which is at most log.(count - 1) and replaced;
    // the current file goes last, so that a writer that finds the new one finds the shift done.
    for (uint32_t i = highest + 1; i >= 1; --i)
        ::rename(RotatedName(m_nativePath, i - 1).c_str(), RotatedName(m_nativePath, i).c_str());
    // The descriptor still refers to the renamed file, which must get no more lines from here;
    // closing it also drops the lock.
    Close();
}

void CFileTraceListener::WriteAll(const std::string& bytes)
{
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(m_fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void CFileTraceListener::Write(const TraceEvent& event)
{
    try {
        std::string line = FormatTraceLine(event);
        line += '\n';
        std::lock_guard lock(m_mutex);
        // A few rounds: each one that fails found the file rotated by another writer.
        for (int round = 0; round < 8; ++round) {
            if (m_fd < 0 && Open() != 0)
                return;
            const LockResult locked = LockCurrent();
            if (locked == LockResult::Failed)
                return;
            if (locked == LockResult::Moved)
                continue;
            struct stat st {};
            if (::fstat(m_fd, &st) != 0) {
                Close();
                continue;
            }
            // A line longer than the limit goes alone into a fresh file rather than being lost.
            if (m_maxSize > 0 && st.st_size > 0 && st.st_size + static_cast<int64_t>(line.size()) > m_maxSize) {
                Rotate();
                // With several files Rotate has closed the old one, and the next round opens and
                // locks the file at the path. With a single file it is still open and locked, so
                // the line is written in this round.
                if (m_fd < 0)
                    continue;
            }
            WriteAll(line);
            ::flock(m_fd, LOCK_UN);
            return;
        }
    } catch (...) {
        // Tracing never fails the traced operation.
    }
}

void CFileTraceListener::Flush()
{
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0)
        ::fdatasync(m_fd);
}

void CMemoryTraceListener::Write(const TraceEvent& event)
{
    RecordedTraceEvent copy;
    copy.source = std::u16string(event.source);
    copy.type = event.type;
    copy.function = std::u16string(event.function);
    copy.file = std::string(event.file);
    copy.line = event.line;
    copy.message = std::u16string(event.message);
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(copy));
}

std::vector<RecordedTraceEvent> CMemoryTraceListener::GetEvents() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<std::u16string> CMemoryTraceListener::GetMessages() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::u16string> messages;
    messages.reserve(m_events.size());
    for (const auto& e : m_events)
        messages.push_back(e.message);
    return messages;
}

void CMemoryTraceListener::Clear()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

// The old level is read in the initializer list, before SetLevel changes it. The source is held by
// reference and must outlive the capture.
CScopedTraceCapture::CScopedTraceCapture(CTraceSource& source, SourceLevels level)
    : m_source(source), m_previousLevel(source.GetSourceSwitch().GetLevel()),
      m_listener(std::make_shared<CMemoryTraceListener>())
{
    m_source.AddTraceListener(m_listener);
    m_source.GetSourceSwitch().SetLevel(level);
}

CScopedTraceCapture::~CScopedTraceCapture()
{
    m_source.GetSourceSwitch().SetLevel(m_previousLevel);
    m_source.RemoveTraceListener(m_listener);
}

bool CScopedTraceCapture::Saw(TraceEventType type, std::u16string_view message) const
{
    const auto events = m_listener->GetEvents();
    return std::any_of(events.begin(), events.end(),
                       [&](const RecordedTraceEvent& e) { return e.type == type && e.message == message; });
}

bool CScopedTraceCapture::Contains(std::u16string_view words) const
{
    const auto events = m_listener->GetEvents();
    return std::any_of(events.begin(), events.end(),
                       [&](const RecordedTraceEvent& e) { return e.message.find(words) != std::u16string::npos; });
}

// The map holds weak pointers, so a listener lives only as long as its users; after that the same
// name makes a new one. A match does not compare maxSize and maxFileCount: the listener keeps the
// limits it was made with.
std::shared_ptr<CTraceListener> CTraceListenerManager::GetTraceListener(const std::u16string& listenerName,
                                                                        const std::u16string& listenerKind,
                                                                        const std::u16string& path, int64_t maxSize,
                                                                        uint32_t maxFileCount)
{
    if (listenerKind != u"FileLog")
        throw CArgumentException(u"listenerKind", Format(u"Unknown trace listener kind '%s'.", listenerKind),
                                 QV_THROW_SITE);

    struct Entry {
        std::u16string kind;
        std::u16string path;
        std::weak_ptr<CTraceListener> listener;
    };
    static std::mutex mutex;
    static std::map<std::u16string, Entry> listeners;

    std::lock_guard lock(mutex);
    auto& entry = listeners[listenerName];
    if (auto existing = entry.listener.lock(); existing && entry.kind == listenerKind && entry.path == path)
        return existing;
    auto made = std::make_shared<CFileTraceListener>(listenerName, path, maxSize, maxFileCount);
    // Set only after construction succeeds: if the constructor raises, the entry keeps its former
    // content. A replaced listener goes on working for those who hold it.
    entry = Entry{listenerKind, path, made};
    return made;
}

} // namespace QVCore::Diagnostics
