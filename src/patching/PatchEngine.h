// The patch engine's entry points, loaded with dlopen on first use: from the path in
// QV_PATCH_APPLY_LIBRARY when set, else libQVPatchApply.so beside the library holding this code.
#pragma once

#include "QVPatchApply.h"

#include <cstdint>

namespace fileSynchronization::detail {

struct PatchEngine {
    decltype(&ExaPatchApplyOpen) open;
    decltype(&ExaPatchApplyClose) close;
    decltype(&ExaPatchApplyStartFile) startFile;
    decltype(&ExaPatchApplyStartEntry) startEntry;
    decltype(&ExaPatchApplyDoEntryRaw) doEntryRaw;
    decltype(&ExaPatchApplyFinishEntry) finishEntry;
    decltype(&ExaPatchApplyFreeParsedEntry) freeParsedEntry;
    decltype(&ExaPatchApplyFinishFile) finishFile;
};

// Win32 codes of a failed load: the module or one of its functions is missing.
inline constexpr int32_t kModuleNotFound = 126;
inline constexpr int32_t kProcNotFound = 127;

// The engine, or null with errorCode set. A loaded engine stays loaded for the process.
const PatchEngine* LoadPatchEngine(int32_t& errorCode);

} // namespace fileSynchronization::detail
