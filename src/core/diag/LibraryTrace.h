// The library's four process-wide trace sources, made when the library is loaded.
#pragma once

#include "core/diag/Trace.h"

namespace QVTrace {

QVCore::Diagnostics::CTraceSource& ManifestSync(); // "QVN.ManifestSync"
QVCore::Diagnostics::CTraceSource& Security();     // "QVN.Core.Security"
QVCore::Diagnostics::CTraceSource& Core();         // "QVN.Core"
QVCore::Diagnostics::CTraceSource& Net();          // "QVN.Net"

} // namespace QVTrace
