// Arbitrary patches and old buffers through CBufferPatcher. Input: old size (2 bytes, little-
// endian), the old bytes, then the patch. Invariant: either the result has exactly the new size
// that the patch header names, or a library exception; the old bytes are never written to.
#include <qvmanifestsync/BufferPatcher.h>
#include "patching/PatchFuzzInput.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int engine = ::setenv("QV_PATCH_APPLY_LIBRARY", QV_PATCH_ENGINE_PATH, 0);
    (void)engine;
    if (size < 2)
        return 0;
    const size_t oldSize = std::min<size_t>(size - 2, data[0] | (data[1] << 8));
    const std::vector<uint8_t> old(data + 2, data + 2 + oldSize);
    const std::vector<uint8_t> unchanged = old;
    const std::vector<uint8_t> patch(data + 2 + oldSize, data + size);
    if (fileSynchronization::fuzzing::DeclaredNewSize(patch) > fileSynchronization::fuzzing::kLargestNewSize)
        return 0;
    try {
        const std::vector<uint8_t> result = fileSynchronization::CBufferPatcher(patch).ApplyPatches(old);
        // A patch that applied has its entry.
        if (result.size() != fileSynchronization::fuzzing::DeclaredNewSize(patch))
            std::abort();
    } catch (const QVCore::CException&) {
    }
    if (old != unchanged)
        std::abort();
    return 0;
}
