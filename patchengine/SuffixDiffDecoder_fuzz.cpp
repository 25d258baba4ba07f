// Method 2's reader on streams as they stand. Input: the sizes of the old bytes, the control
// stream and the difference stream (one byte each), then those bytes, then the extra stream.
// Invariant: in memory and through callbacks alone the reader stops at the same check with the
// same texts, and where only the new bytes' checksum was wrong, the patch carrying the right
// one applies, to the same bytes.
#include "Format.h"
#include "MethodSuffixDiff.h"
#include "testing/EngineDriver.h"

#include <cstdlib>

using namespace QVPatchEngine;
using QVPatchTest::Apply;
using QVPatchTest::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3 || size < 3u + data[0] + data[1] + data[2])
        return 0;
    const uint8_t* c = data + 3 + data[0];
    const uint8_t* d = c + data[1];
    const uint8_t* x = d + data[2];
    const Bytes old(data + 3, c), control(c, d), difference(d, x), extra(x, data + size);
    const auto patch = [&](uint64_t digest) {
        const Bytes payload = EncodeSuffixDiffPayload(digest, control, difference, extra, 1);
        const uint64_t newSize = difference.size() + extra.size();
        return OneEntryFile({old.size(), newSize, Hash(old.data(), old.size()), kMethodSuffixDiff, payload.size()},
                            payload);
    };
    const auto a = Apply(patch(0), old, true), b = Apply(patch(0), old, false);
    if (a.code != b.code || a.status != b.status)
        std::abort();
    if (!a.status.empty() && a.status[0] == "New file checksum does not match") {
        const auto fixed = Apply(patch(Hash(a.output.data(), a.output.size())), old, false);
        if (!fixed.failedAt.empty() || fixed.output != a.output)
            std::abort();
    }
    return 0;
}
