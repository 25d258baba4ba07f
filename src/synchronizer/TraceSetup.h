// The once-per-process set-up of the library's file trace log, run while a synchronizer is
// constructed.
#pragma once

#include <qvmanifestsync/ManifestSynchronizer.h>

#include <string>

namespace manifestSynchronization {

// The first call of the process gives "QVN.ManifestSync" a "FileLog" listener named
// "QVManifestSync" on the record's log (made absolute and normalized, which rewrites
// config.TraceLogFilePath) with its size limit (0 meaning none) and file count, sets the
// source's level to the record's verbosity, and traces that logging is initialized. Every later
// call only traces a warning and changes nothing: the record's trace fields are ignored.
// Exactly one of several concurrent first calls sets up; the others wait for it. A set-up that
// fails (a log that cannot be opened, say) propagates, adds nothing and leaves the process as
// it found it, so that the same call fails the same way and another call may still set up.
void InitializeTracing(QVManifestSynchronizerConfig& config);

// "QVManifestSynchronizer.log" in the folder of the running executable.
std::u16string DefaultTraceLogFilePath();

} // namespace manifestSynchronization
