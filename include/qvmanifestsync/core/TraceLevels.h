// Levels of a trace source: bit masks over the event types (critical 1, error 2, warning 4,
// information 8, verbose 16, start 256, stop 512).
#pragma once

#include <cstdint>

namespace QVCore::Diagnostics {

enum class SourceLevels : uint32_t {
    Off = 0,
    Critical = 1,
    Error = 3,
    Warning = 7,
    Information = 15,
    Verbose = 31,
    ActivityTracing = 0xFF00,
    All = 0xFFFFFFFF,
};

} // namespace QVCore::Diagnostics
