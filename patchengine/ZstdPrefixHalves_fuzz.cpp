// A pair coded in halves decodes back exactly. Input: the old size (2 bytes, little-endian), the
// old bytes, then the new bytes (2 or more). Invariant: the halves give a frame, and that frame
// decodes with the old bytes as prefix to exactly the new bytes.
#include "Zstd.h"
#include "ZstdPrefixHalves.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const size_t oldSize = std::min<size_t>(size - 4, data[0] | (data[1] << 8));
    const std::vector<uint8_t> old(data + 2, data + 2 + oldSize), fresh(data + 2 + oldSize, data + size);
    const auto frame = QVPatchEngine::CreateZstdPrefixInHalves(old, fresh, 31);
    if (!frame)
        std::abort();
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!old.empty())
        ZSTD_DCtx_refPrefix(dctx, old.data(), old.size());
    std::vector<uint8_t> back(fresh.size() + 1);
    const size_t r = ZSTD_decompressDCtx(dctx, back.data(), back.size(), frame->data(), frame->size());
    ZSTD_freeDCtx(dctx);
    if (ZSTD_isError(r) || r != fresh.size() || std::memcmp(back.data(), fresh.data(), r) != 0)
        std::abort();
    return 0;
}
