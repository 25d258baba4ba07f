// A one-entry QVPATCH1 patch applied to a file through the patch engine's calls, what `qvpack
// patch apply` and `qvpatch apply` do. The old file and the patch are mapped, not copied; the new
// bytes go to a file beside OUT as the engine makes them and replace OUT by a flushed rename once
// the engine has checked them, so OUT is never half written and a failed apply leaves it as it
// was. The engine's calls are resolved by whoever links this: its shared library or its code.
#pragma once

#include <cstdint>
#include <string>

namespace qvtool {

// Returns the size of the new file. "-" as outPath writes to standard output; an OUT that exists
// and is no regular file (a device, a FIFO) is written in place. Failures raise ToolError.
uint64_t ApplyPatchFile(const std::string& oldPath, const std::string& patchPath, const std::string& outPath);

} // namespace qvtool
