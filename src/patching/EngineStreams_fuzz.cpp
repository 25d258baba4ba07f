// Arbitrary patches and old buffers through the patch engine twice: with the streams in memory
// and through the memory-stream callbacks alone. Input as for BufferPatcher_fuzz. Invariant:
// both ways succeed or fail at the same call, and a success writes the same bytes. (A corrupt
// frame may fail with different codes: decoding whole sees a bad block, decoding in chunks may
// first see too many bytes.)
#include "QVPatchApply.h"
#include "patching/PatchFuzzInput.h"
#include "patching/MemoryStream.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

using namespace fileSynchronization::detail;

namespace {
struct Outcome {
    int stage = 0;
    int32_t code = 0;
    std::vector<uint8_t> out;
};

QVPatchStream Descriptor(BufferAccessor& accessor, uint64_t length, void* memory)
{
    QVPatchStream d{};
    d.size = QVPATCH_STREAM_SIZE;
    d.kind = QVPATCH_STREAM_CALLBACKS;
    d.context = &accessor;
    d.read = &ReadStream;
    d.write = &WriteStream;
    d.seek = &SeekStream;
    d.memory = memory;
    d.length = length;
    return d;
}

Outcome Run(std::vector<uint8_t> patch, std::vector<uint8_t> old, bool inMemory)
{
    Outcome o;
    MemoryStream ps{patch.data(), 0, patch.size(), false}, os{old.data(), 0, old.size(), false}, ns{};
    BufferAccessor pa = MakeAccessor(ps), oa = MakeAccessor(os), na = MakeAccessor(ns);
    QVPatchStream pd = Descriptor(pa, patch.size(), inMemory ? patch.data() : nullptr);
    QVPatchStream od = Descriptor(oa, old.size(), inMemory ? old.data() : nullptr);
    QVPatchChannel channel = ExaPatchApplyOpen();
    QVPatchFileHeader header{};
    QVPatchEntry entry{};
    if ((o.code = ExaPatchApplyStartFile(channel, &pd, &header, 128, 128, nullptr, nullptr)) != 0 ||
        header.entryCount != 1) {
        o.stage = 1;
    } else if ((o.code = ExaPatchApplyStartEntry(channel, &pd, &header, &entry, nullptr, nullptr)) != 0) {
        o.stage = 2;
    } else {
        o.out.assign(entry.newFiles->fileSize, 0);
        ns = {o.out.data(), 0, o.out.size(), true};
        QVPatchStream nd = Descriptor(na, o.out.size(), inMemory ? o.out.data() : nullptr);
        o.stage = 3;
        if ((o.code = ExaPatchApplyDoEntryRaw(channel, &pd, &header, &entry, &od, &nd, nullptr, nullptr)) == 0)
            o.code = ExaPatchApplyFinishEntry(channel, &pd, &header, &entry, nullptr, nullptr, 1);
        ExaPatchApplyFreeParsedEntry(&entry);
        if (o.code == 0) {
            o.stage = 4;
            o.code = ExaPatchApplyFinishFile(channel, &header, 1, nullptr, nullptr);
        }
        if (o.code != 0)
            o.out.clear(); // a failed apply leaves partial output that differs by design
    }
    ExaPatchApplyClose(channel);
    return o;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t oldSize = std::min<size_t>(size - 2, data[0] | (data[1] << 8));
    const std::vector<uint8_t> old(data + 2, data + 2 + oldSize);
    const std::vector<uint8_t> patch(data + 2 + oldSize, data + size);
    if (fileSynchronization::fuzzing::DeclaredNewSize(patch) > fileSynchronization::fuzzing::kLargestNewSize)
        return 0;
    const Outcome a = Run(patch, old, true);
    const Outcome b = Run(patch, old, false);
    if (a.stage != b.stage || (a.code == 0) != (b.code == 0) || a.out != b.out)
        std::abort();
    return 0;
}
