// Trace listeners: the rotating file log, an in-memory recorder, and the manager that hands
// listeners out by name and kind.
#pragma once

#include "core/diag/Trace.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace QVCore::Diagnostics {

// One trace line, without its line end: the UTC time (yyyy-MM-ddTHH:mm:ss.fffffffZ), process id,
// thread id, source name, event type, reporting function, "file:line" and the message, separated
// by tabs. The message comes last and unchanged except that CR, LF and backslash are written as
// "\r", "\n" and "\\", so that one event is always one line and the text can be recovered.
std::string FormatTraceLine(const TraceEvent& event);

// Writes each event as one UTF-8 line straight to the file (one write call in append mode, no
// buffering in the process). Before a line would take the file past maxSize bytes, the file is
// rotated: log.(n-2) -> log.(n-1), ..., log -> log.1, so that at most maxFileCount files exist.
// maxSize of zero or less means no limit; a maxFileCount of 0 counts as 1 (the current file
// only, which then starts again). Several processes may share one log: each line is written
// under an advisory lock on the current file, the size is read from the file itself, and a
// writer whose file another process rotated away opens the new one first. So no line is lost
// until the oldest file is dropped, and no file grows past maxSize but by a single line that is
// larger than maxSize alone.
class CFileTraceListener final : public CTraceListener {
public:
    // Opens (creating, appending) the file; raises QVWin32::CWin32Exception when it cannot, or
    // when the path names anything but a regular file (a FIFO is refused without waiting).
    CFileTraceListener(std::u16string name, std::u16string path, int64_t maxSize, uint32_t maxFileCount);
    ~CFileTraceListener() override;
    CFileTraceListener(const CFileTraceListener&) = delete;
    CFileTraceListener& operator=(const CFileTraceListener&) = delete;

    // Never raises: a line that cannot be written is dropped, so tracing cannot fail the caller.
    void Write(const TraceEvent& event) override;
    void Flush() override;
    const std::u16string& GetName() const override { return m_name; }
    const std::u16string& GetPath() const noexcept { return m_path; }
    int64_t GetMaxSize() const noexcept { return m_maxSize; }
    uint32_t GetMaxFileCount() const noexcept { return m_maxFileCount; }

private:
    // 0, or the errno of the failure (EISDIR for anything but a regular file).
    int Open();
    void Close() noexcept;
    enum class LockResult { Locked, Moved, Failed };
    // Locks the open file; Moved (and closed) when it is no longer the file at the path.
    LockResult LockCurrent();
    // Under the lock of the full current file; afterwards no file is open.
    void Rotate();
    void WriteAll(const std::string& bytes);

    std::u16string m_name;
    std::u16string m_path;
    std::string m_nativePath;
    int64_t m_maxSize;
    uint32_t m_maxFileCount;
    std::mutex m_mutex;
    int m_fd = -1;
};

// An event as recorded, owning its text.
struct RecordedTraceEvent {
    std::u16string source;
    TraceEventType type = TraceEventType::Information;
    std::u16string function;
    std::string file;
    int line = 0;
    std::u16string message;
};

// Keeps every event in memory, for tests that assert what was traced.
class CMemoryTraceListener final : public CTraceListener {
public:
    explicit CMemoryTraceListener(std::u16string name = u"Memory") : m_name(std::move(name)) {}

    void Write(const TraceEvent& event) override;
    const std::u16string& GetName() const override { return m_name; }

    std::vector<RecordedTraceEvent> GetEvents() const;
    std::vector<std::u16string> GetMessages() const;
    void Clear();

private:
    std::u16string m_name;
    mutable std::mutex m_mutex;
    std::vector<RecordedTraceEvent> m_events;
};

// Attaches a memory listener to a source and opens its switch for the life of the object, then
// puts the switch back and detaches the listener.
class CScopedTraceCapture {
public:
    explicit CScopedTraceCapture(CTraceSource& source, SourceLevels level = SourceLevels::All);
    ~CScopedTraceCapture();
    CScopedTraceCapture(const CScopedTraceCapture&) = delete;
    CScopedTraceCapture& operator=(const CScopedTraceCapture&) = delete;

    CMemoryTraceListener& Listener() noexcept { return *m_listener; }
    std::vector<RecordedTraceEvent> GetEvents() const { return m_listener->GetEvents(); }
    std::vector<std::u16string> GetMessages() const { return m_listener->GetMessages(); }
    // Some event of that type has exactly that message.
    bool Saw(TraceEventType type, std::u16string_view message) const;
    // Some event's message holds the words.
    bool Contains(std::u16string_view words) const;

private:
    CTraceSource& m_source;
    SourceLevels m_previousLevel;
    std::shared_ptr<CMemoryTraceListener> m_listener;
};

class CTraceListenerManager {
public:
    // The listener of that name, made on first request. Asking again with the same name, kind and
    // path gives the same listener (so two sources share one file and its rotation); a different
    // kind or path makes a new one. kind: u"FileLog" (exact). Any other kind raises
    // CArgumentException for the parameter "listenerKind".
    static std::shared_ptr<CTraceListener> GetTraceListener(const std::u16string& listenerName,
                                                            const std::u16string& listenerKind,
                                                            const std::u16string& path, int64_t maxSize,
                                                            uint32_t maxFileCount);
};

} // namespace QVCore::Diagnostics
