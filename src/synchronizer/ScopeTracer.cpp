/*
 * Writes a start line when constructed and a stop line when destroyed, so that a local object
 * brackets the scope it stands in. Both lines carry the same function, file and line.
 */
#include "synchronizer/ScopeTracer.h"

#include "core/base/String.h"

#include <qvmanifestsync/core/Exception.h>

#include <exception>

namespace manifestSynchronization {

using QVCore::Diagnostics::TraceEventType;

// m_function is made from m_operation, so m_operation must stay declared first. The file pointer
// is kept, not copied, and must outlive the object.
ScopeTracer::ScopeTracer(QVCore::Diagnostics::CTraceSource& source, std::u16string operation, const char* file,
                         int line)
    : m_source(source), m_operation(std::move(operation)), m_function(QVCore::ToUtf8(m_operation)),
      m_file(file ? file : ""), m_line(line)
{
    m_source.TraceEvent(m_function, m_file, m_line, TraceEventType::Start, u"Entering %s.", m_operation);
}

ScopeTracer::ScopeTracer(QVCore::Diagnostics::CTraceSource& source, const char* prettyFunction, const char* file,
                         int line)
    : ScopeTracer(source, QVCore::QualifiedFunctionName(prettyFunction), file, line)
{
}

ScopeTracer::~ScopeTracer()
{
    try {
        // Counts the exceptions in flight on the whole thread: a scope left normally inside a
        // destructor during unwinding is still reported with 1.
        const int inFlight = std::uncaught_exceptions();
        if (inFlight == 0)
            m_source.TraceEvent(m_function, m_file, m_line, TraceEventType::Stop, u"Leaving %s.", m_operation);
        else
            m_source.TraceEvent(m_function, m_file, m_line, TraceEventType::Stop,
                                u"Leaving '%s' with %d uncaught exception(s).", m_operation, inFlight);
    } catch (...) {
        // A destructor that may run during unwinding must not raise.
    }
}

} // namespace manifestSynchronization
