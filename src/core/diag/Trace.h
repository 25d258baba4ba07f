// Trace sources, switches and listeners. A source formats an event only when its switch lets the
// event type through, then hands one finished line to each of its listeners.
#pragma once

#include "core/base/Format.h"

#include <qvmanifestsync/core/TraceLevels.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace QVCore::Diagnostics {

enum class TraceEventType : uint32_t {
    Critical = 1,
    Error = 2,
    Warning = 4,
    Information = 8,
    Verbose = 16,
    Start = 256,
    Stop = 512,
};

// The level's name ("Information"), or "Unknown" for a value that is not a named level.
const char16_t* SourceLevelName(SourceLevels level) noexcept;
const char16_t* EventTypeName(TraceEventType type) noexcept;

struct TraceEvent {
    int64_t utcTicks = 0; // 100-ns ticks since 0001-01-01 UTC
    int processId = 0;
    uint64_t threadId = 0;
    std::u16string_view source;
    TraceEventType type = TraceEventType::Information;
    std::u16string_view function;
    std::string_view file;
    int line = 0;
    std::u16string_view message;
};

class CTraceListener {
public:
    virtual ~CTraceListener() = default;
    // Called from any thread; a listener serializes its own output.
    virtual void Write(const TraceEvent& event) = 0;
    virtual void Flush() {}
    virtual const std::u16string& GetName() const = 0;
};

class CSourceSwitch {
public:
    explicit CSourceSwitch(SourceLevels level = SourceLevels::Off) : m_level(static_cast<uint32_t>(level)) {}
    SourceLevels GetLevel() const noexcept { return static_cast<SourceLevels>(m_level.load(std::memory_order_relaxed)); }
    void SetLevel(SourceLevels level) noexcept { m_level.store(static_cast<uint32_t>(level), std::memory_order_relaxed); }
    bool ShouldTrace(TraceEventType type) const noexcept
    {
        return (m_level.load(std::memory_order_relaxed) & static_cast<uint32_t>(type)) != 0;
    }

private:
    std::atomic<uint32_t> m_level;
};

class CTraceSource {
public:
    explicit CTraceSource(std::u16string name, SourceLevels level = SourceLevels::Off);
    CTraceSource(const CTraceSource&) = delete;
    CTraceSource& operator=(const CTraceSource&) = delete;

    const std::u16string& GetName() const noexcept { return m_name; }
    CSourceSwitch& GetSourceSwitch() noexcept { return m_switch; }
    void AddTraceListener(std::shared_ptr<CTraceListener> listener);
    void RemoveTraceListener(const std::shared_ptr<CTraceListener>& listener);
    bool ShouldTrace(TraceEventType type) const noexcept { return m_switch.ShouldTrace(type) && m_hasListeners.load(); }

    // function: a qualified name, or the compiler's decorated text when decorated is true.
    void TraceEventV(std::string_view function, bool decorated, std::string_view file, int line, TraceEventType type,
                     std::u16string_view format, const FormatArg* args, size_t count);
    // A message already formed, written as text.
    void TraceMessage(std::string_view function, bool decorated, std::string_view file, int line, TraceEventType type,
                      std::u16string_view message);

    template <typename... Args>
    void TraceEvent(std::string_view function, std::string_view file, int line, TraceEventType type,
                    std::u16string_view format, const Args&... args)
    {
        if (!ShouldTrace(type))
            return;
        if constexpr (sizeof...(Args) == 0) {
            TraceEventV(function, false, file, line, type, format, nullptr, 0);
        } else {
            const FormatArg list[] = {FormatArg::Of(args)...};
            TraceEventV(function, false, file, line, type, format, list, sizeof...(Args));
        }
    }

    void Flush();

private:
    void Dispatch(std::string_view function, bool decorated, std::string_view file, int line, TraceEventType type,
                  std::u16string_view message);

    std::u16string m_name;
    CSourceSwitch m_switch;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<CTraceListener>> m_listeners;
    std::atomic<bool> m_hasListeners{false};
};

// Formats and writes one event through source, reporting the enclosing function by its
// qualified name (worked out only when the event is written).
template <typename... Args>
void Trace(CTraceSource& source, const char* prettyFunction, const char* file, int line, TraceEventType type,
           std::u16string_view format, const Args&... args)
{
    if (!source.ShouldTrace(type))
        return;
    if constexpr (sizeof...(Args) == 0) {
        source.TraceEventV(prettyFunction, true, file, line, type, format, nullptr, 0);
    } else {
        const FormatArg list[] = {FormatArg::Of(args)...};
        source.TraceEventV(prettyFunction, true, file, line, type, format, list, sizeof...(Args));
    }
}

} // namespace QVCore::Diagnostics

// QV_TRACE(source, type, format, args...): trace from the enclosing function.
#define QV_TRACE(source, type, ...) \
    ::QVCore::Diagnostics::Trace((source), __PRETTY_FUNCTION__, __FILE__, __LINE__, (type), __VA_ARGS__)
