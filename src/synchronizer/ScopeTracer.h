// Marks entry to and exit from a synchronizer operation with a start and a stop trace line.
#pragma once

#include "core/diag/Trace.h"

#include <string>

namespace manifestSynchronization {

class ScopeTracer {
public:
    // Traces "Entering %s." (start) with the operation's qualified name, reporting the
    // operation at file and line.
    ScopeTracer(QVCore::Diagnostics::CTraceSource& source, std::u16string operation, const char* file, int line);
    // From the compiler's decorated function text.
    ScopeTracer(QVCore::Diagnostics::CTraceSource& source, const char* prettyFunction, const char* file, int line);
    // Traces "Leaving %s." (stop), or "Leaving '%s' with %d uncaught exception(s)." while
    // exceptions are in flight on the thread.
    ~ScopeTracer();
    ScopeTracer(const ScopeTracer&) = delete;
    ScopeTracer& operator=(const ScopeTracer&) = delete;

private:
    QVCore::Diagnostics::CTraceSource& m_source;
    std::u16string m_operation;
    std::string m_function; // the operation's name in UTF-8, as the trace call takes it
    const char* m_file;
    int m_line;
};

} // namespace manifestSynchronization

// QV_SCOPE_TRACER(source): brackets the enclosing function.
#define QV_SCOPE_TRACER(source) \
    ::manifestSynchronization::ScopeTracer qvScopeTracer_((source), __PRETTY_FUNCTION__, __FILE__, __LINE__)
