#include "synchronizer/TraceSetup.h"

#include "core/base/Environment.h"
#include "core/diag/LibraryTrace.h"
#include "core/diag/TraceListeners.h"
#include "core/io/File.h"

#include <qvmanifestsync/core/Exception.h>

#include <mutex>

namespace manifestSynchronization {
namespace {

// Set by the first trace set-up of the process that succeeds, and never cleared; set-ups run one
// at a time, so that a failing one cannot make a concurrent one skip its work.
std::mutex g_setUpMutex;
bool g_tracingInitialized = false;

} // namespace

std::u16string DefaultTraceLogFilePath()
{
    using QVCore::IO::CPath;
    const std::u16string executable = CPath::NormalizePath(QVCore::CEnvironment::GetExecutablePath());
    return CPath::Combine(CPath::GetDirectoryName(executable), u"QVManifestSynchronizer.log");
}

void InitializeTracing(QVManifestSynchronizerConfig& config)
{
    using QVCore::Diagnostics::TraceEventType;
    auto& source = QVTrace::ManifestSync();
    std::unique_lock setUp(g_setUpMutex);
    if (g_tracingInitialized) {
        setUp.unlock();
        QV_TRACE(source, TraceEventType::Warning,
                 u"Tracing configuration already initialized. Keeping existing settings.");
        return;
    }

    try {
        config.TraceLogFilePath =
            QVCore::IO::CPath::NormalizePath(QVCore::IO::CPath::GetFullPath(config.TraceLogFilePath));
    } catch (const QVWin32::CWin32Exception& e) {
        if (e.GetErrorCode() != QVCore::Win32Error::FileNotFound)
            throw;
    }

    // Sizes beyond the signed range read as no limit too.
    const int64_t maxSize = config.TraceLogMaxSize == 0 ? -1 : static_cast<int64_t>(config.TraceLogMaxSize);
    auto listener = QVCore::Diagnostics::CTraceListenerManager::GetTraceListener(
        u"QVManifestSync", u"FileLog", config.TraceLogFilePath, maxSize, config.TraceLogMaxFileCount);
    source.AddTraceListener(std::move(listener));
    source.GetSourceSwitch().SetLevel(config.TraceVerbosity);
    g_tracingInitialized = true;
    setUp.unlock();

    QV_TRACE(source, TraceEventType::Information,
             u"QVManifestSynchronizer trace logging initialized. TraceVerbosity=='%s'.",
             QVCore::Diagnostics::SourceLevelName(config.TraceVerbosity));
}

} // namespace manifestSynchronization
