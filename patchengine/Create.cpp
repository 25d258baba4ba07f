#include "Create.h"

#include "MethodSuffixDiff.h"
#include "MethodZstdPrefix.h"

#include <algorithm>
#include <cstring>

namespace QVPatchEngine {

namespace {

// The automatic choice, measured on the benchmark's pairs and on parts cut from them (the
// numbers are in docs/patch-format.md):
// - text (no NUL byte in the first 64 KiB of the new bytes) and parts below kSmallPart bytes
//   take method 1 alone: method 2 seldom won there, and it would cost a suffix sort per part;
// - other parts below kBothBelow take both methods and keep the smaller: either wins often,
//   and both are cheap at that size;
// - larger ones take method 2, and method 1 as well when more than an eighth of the new bytes
//   matched nothing in the old ones, keeping the smaller: such files share little with their old
//   version, and zstd's exact matches may then code them better.
constexpr size_t kSmallPart = 16 * 1024;
constexpr size_t kBothBelow = 256 * 1024;
constexpr size_t kTextSample = 64 * 1024;
constexpr uint64_t kExtraShare = 8;

bool LooksLikeText(std::span<const uint8_t> bytes)
{
    const size_t sample = std::min(bytes.size(), kTextSample);
    return std::memchr(bytes.data(), 0, sample) == nullptr;
}

std::vector<uint8_t> File(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes, uint32_t method,
                          const std::vector<uint8_t>& payload)
{
    EntryHeader entry;
    entry.oldSize = oldBytes.size();
    entry.newSize = newBytes.size();
    entry.oldDigest = Hash(oldBytes.data(), oldBytes.size());
    entry.method = method;
    entry.payloadSize = payload.size();
    return OneEntryFile(entry, payload);
}

} // namespace

std::vector<uint8_t> CreatePatchFile(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes, int level,
                                     uint32_t method)
{
    if (method == QVPATCH_METHOD_AUTO) {
        const bool methodOneOnly = oldBytes.empty() || newBytes.size() < kSmallPart || LooksLikeText(newBytes);
        if (methodOneOnly) {
            method = QVPATCH_METHOD_ZSTD_PREFIX;
        } else {
            const SuffixDiffPayload second = CreateSuffixDiffPayload(oldBytes, newBytes, level);
            if (newBytes.size() >= kBothBelow && second.extraBytes * kExtraShare <= newBytes.size())
                return File(oldBytes, newBytes, QVPATCH_METHOD_SUFFIX_DIFF, second.bytes);
            const std::vector<uint8_t> first = CreateZstdPrefixPayload(oldBytes, newBytes, level);
            return first.size() <= second.bytes.size() ? File(oldBytes, newBytes, QVPATCH_METHOD_ZSTD_PREFIX, first)
                                                       : File(oldBytes, newBytes, QVPATCH_METHOD_SUFFIX_DIFF, second.bytes);
        }
    }
    if (method == QVPATCH_METHOD_SUFFIX_DIFF)
        return File(oldBytes, newBytes, method, CreateSuffixDiffPayload(oldBytes, newBytes, level).bytes);
    return File(oldBytes, newBytes, QVPATCH_METHOD_ZSTD_PREFIX, CreateZstdPrefixPayload(oldBytes, newBytes, level));
}

} // namespace QVPatchEngine
