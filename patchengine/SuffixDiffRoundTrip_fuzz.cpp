// What method 2 makes, it applies back. Input: the old size (2 bytes, little-endian), the old
// bytes, then the new bytes. Invariant: the patch is a method 2 patch whose apply, in memory
// and through callbacks alone, gives exactly the new bytes.
#include "testing/EngineDriver.h"

#include <algorithm>
#include <cstdlib>

using QVPatchTest::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t oldSize = std::min<size_t>(size - 2, data[0] | (data[1] << 8));
    const Bytes old(data + 2, data + 2 + oldSize), fresh(data + 2 + oldSize, data + size);
    const Bytes patch = QVPatchTest::Create(old, fresh, 1, QVPATCH_METHOD_SUFFIX_DIFF);
    if (QVPatchTest::MethodOf(patch) != QVPATCH_METHOD_SUFFIX_DIFF)
        std::abort();
    for (bool inMemory : {true, false}) {
        if (QVPatchTest::Apply(patch, old, inMemory).output != fresh)
            std::abort();
    }
    return 0;
}
