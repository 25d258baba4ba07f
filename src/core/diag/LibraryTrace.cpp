#include "core/diag/LibraryTrace.h"

namespace QVTrace {
namespace {

// Constructed when the library loads, destroyed when it unloads; nothing traces from static
// initializers, so no other object depends on their order.
QVCore::Diagnostics::CTraceSource g_manifestSync(u"QVN.ManifestSync");
QVCore::Diagnostics::CTraceSource g_security(u"QVN.Core.Security");
QVCore::Diagnostics::CTraceSource g_core(u"QVN.Core");
QVCore::Diagnostics::CTraceSource g_net(u"QVN.Net");

} // namespace

QVCore::Diagnostics::CTraceSource& ManifestSync() { return g_manifestSync; }
QVCore::Diagnostics::CTraceSource& Security() { return g_security; }
QVCore::Diagnostics::CTraceSource& Core() { return g_core; }
QVCore::Diagnostics::CTraceSource& Net() { return g_net; }

} // namespace QVTrace
