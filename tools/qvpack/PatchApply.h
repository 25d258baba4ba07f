// `qvpack patch apply`: a one-entry QVPATCH1 patch applied to a file through the patch engine's
// calls. The old file and the patch are mapped, not copied; the new bytes go to a file beside
// OUT as the engine makes them and replace OUT by a flushed rename once the engine has checked
// them, so OUT is never half written and a failed apply leaves it as it was.
#pragma once

#include <cstdint>
#include <string>

namespace qvpack {

// Returns the size of the new file. "-" as outPath writes to standard output; an OUT that exists
// and is no regular file (a device, a FIFO) is written in place. Failures raise ToolError.
uint64_t ApplyPatchFile(const std::string& oldPath, const std::string& patchPath, const std::string& outPath);

} // namespace qvpack
