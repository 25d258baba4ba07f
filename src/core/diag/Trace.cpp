/*
 * Carries trace events from a source to its listeners. An event passes the level switch and the
 * check for listeners first, is then formatted if need be, and Dispatch stamps it with time,
 * process and thread before handing it to each listener. The mutex guards only the listener list;
 * the atomic m_hasListeners mirrors whether that list is empty, so the check on each trace call
 * takes no lock.
 */
#include "core/diag/Trace.h"

#include "core/base/String.h"

#include <qvmanifestsync/core/Exception.h>

#include <algorithm>
#include <chrono>
#include <sys/syscall.h>
#include <unistd.h>

namespace QVCore::Diagnostics {
namespace {

// Ticks from 0001-01-01 to 1970-01-01.
constexpr int64_t UnixEpochTicks = 621355968000000000LL;

// Nanoseconds since 1970 become 100-ns ticks: one second is 1000000000 / 100 = 10000000 ticks,
// added to the epoch's own count.
int64_t UtcTicksNow()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return UnixEpochTicks + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

} // namespace

// Matches whole values only, so a mask of flags that has no enumerator of its own comes out as
// "Unknown".
const char16_t* SourceLevelName(SourceLevels level) noexcept
{
    switch (level) {
    case SourceLevels::Off: return u"Off";
    case SourceLevels::Critical: return u"Critical";
    case SourceLevels::Error: return u"Error";
    case SourceLevels::Warning: return u"Warning";
    case SourceLevels::Information: return u"Information";
    case SourceLevels::Verbose: return u"Verbose";
    case SourceLevels::ActivityTracing: return u"ActivityTracing";
    case SourceLevels::All: return u"All";
    }
    return u"Unknown";
}

const char16_t* EventTypeName(TraceEventType type) noexcept
{
    switch (type) {
    case TraceEventType::Critical: return u"Critical";
    case TraceEventType::Error: return u"Error";
    case TraceEventType::Warning: return u"Warning";
    case TraceEventType::Information: return u"Information";
    case TraceEventType::Verbose: return u"Verbose";
    case TraceEventType::Start: return u"Start";
    case TraceEventType::Stop: return u"Stop";
    }
    return u"Unknown";
}

CTraceSource::CTraceSource(std::u16string name, SourceLevels level) : m_name(std::move(name)), m_switch(level) {}

void CTraceSource::AddTraceListener(std::shared_ptr<CTraceListener> listener)
{
    if (!listener)
        return;
    std::lock_guard lock(m_mutex);
    m_listeners.push_back(std::move(listener));
    // Set under the lock together with the list, so that adds and removes on different threads
    // cannot leave the flag at odds with it.
    m_hasListeners = true;
}

// Removes every entry for the listener, even if it was added twice. An event or flush already
// under way on another thread works from its own copy of the list and may still call the listener
// after this returns.
void CTraceSource::RemoveTraceListener(const std::shared_ptr<CTraceListener>& listener)
{
    std::lock_guard lock(m_mutex);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
    m_hasListeners = !m_listeners.empty();
}

void CTraceSource::TraceEventV(std::string_view function, bool decorated, std::string_view file, int line,
                               TraceEventType type, std::u16string_view format, const FormatArg* args, size_t count)
{
    // Tested before FormatArgs, so an event that is filtered out costs no formatting.
    if (!ShouldTrace(type))
        return;
    Dispatch(function, decorated, file, line, type, FormatArgs(format, args, count));
}

void CTraceSource::TraceMessage(std::string_view function, bool decorated, std::string_view file, int line,
                                TraceEventType type, std::u16string_view message)
{
    if (!ShouldTrace(type))
        return;
    // The message does not go through FormatArgs, so any percent signs in it stay as they are.
    Dispatch(function, decorated, file, line, type, message);
}

void CTraceSource::Dispatch(std::string_view function, bool decorated, std::string_view file, int line,
                            TraceEventType type, std::u16string_view message)
{
    // The event holds only a view of this string, so it must live until the last listener has been
    // called. The other text in the event is viewed too: a listener that keeps an event past Write
    // has to copy it.
    const std::u16string functionName =
        decorated ? QualifiedFunctionName(std::string(function).c_str()) : FromUtf8(function);
    Diagnostics::TraceEvent event;
    event.utcTicks = UtcTicksNow();
    event.processId = static_cast<int>(::getpid());
    event.threadId = static_cast<uint64_t>(::syscall(SYS_gettid));
    event.source = m_name;
    event.type = type;
    event.function = functionName;
    event.file = file;
    event.line = line;
    event.message = message;
    // Listeners run on a copy taken under the lock, with the lock released. A slow one does not
    // hold up other threads, one that adds or removes listeners does not deadlock, and the shared
    // pointers keep each alive until its call is done.
    std::vector<std::shared_ptr<CTraceListener>> listeners;
    {
        std::lock_guard lock(m_mutex);
        listeners = m_listeners;
    }
    for (const auto& l : listeners)
        l->Write(event);
}

void CTraceSource::Flush()
{
    // Copied for the same reasons as in Dispatch; the level switch plays no part in flushing.
    std::vector<std::shared_ptr<CTraceListener>> listeners;
    {
        std::lock_guard lock(m_mutex);
        listeners = m_listeners;
    }
    for (const auto& l : listeners)
        l->Flush();
}

} // namespace QVCore::Diagnostics
