#include "ZstdPrefixHalves.h"

#include "Beside.h"
#include "Zstd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

namespace QVPatchEngine {

namespace {

// Indexing the old bytes for the deep search is most of the time on large pairs, so each half
// indexes only the stretch of old bytes where a quick pass found its long matches (less the outer
// 1/200 of those matched bytes at each end, plus a MiB either side). That pays for a deeper
// search (32 candidates, not 16), which more than wins back the matches the halves lose: on a
// 9 MB JavaScript file between releases the patch is 2 % smaller, made in 60 % of the time.
constexpr uint32_t kSurveyMatch = 32;
constexpr uint64_t kSurveyTail = 200;
constexpr size_t kStretchMargin = 1024 * 1024;

struct Stretch {
    size_t begin = 0;
    size_t end = 0;
    size_t size() const { return end - begin; }
};

CompressSettings DeepSettings(size_t reach, unsigned windowLogMax)
{
    CompressSettings settings;
    settings.level = QVPATCH_DEFAULT_LEVEL;
    settings.windowLog = WindowLogFor(reach, windowLogMax);
    settings.chainLog = std::min(26u, settings.windowLog);
    settings.searchLog = 5;
    settings.longDistance = true;
    settings.ldmMinMatch = 32;
    settings.checksum = true;
    return settings;
}

// The stretch of old bytes that holds the long matches of each half of the new bytes.
std::array<Stretch, 2> Survey(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes, size_t half,
                              unsigned windowLog)
{
    CompressSettings quick;
    quick.level = 3;
    quick.windowLog = windowLog;
    quick.longDistance = true;
    quick.prefix = oldBytes;
    std::array<std::vector<std::pair<size_t, uint32_t>>, 2> found;
    uint64_t at = 0;
    for (const ZSTD_Sequence& s : Sequences(newBytes, quick)) {
        at += s.litLength;
        if (s.matchLength >= kSurveyMatch && s.offset > at && s.offset - at <= oldBytes.size())
            found[at >= half ? 1 : 0].emplace_back(oldBytes.size() - (s.offset - at), s.matchLength);
        at += s.matchLength;
    }
    std::array<Stretch, 2> stretches;
    for (size_t i = 0; i < 2; ++i) {
        std::vector<std::pair<size_t, uint32_t>>& matches = found[i];
        stretches[i] = {0, oldBytes.size()};
        if (matches.empty())
            continue;
        std::sort(matches.begin(), matches.end());
        uint64_t total = 0;
        for (const auto& m : matches)
            total += m.second;
        const uint64_t tail = total / kSurveyTail;
        size_t first = 0;
        for (uint64_t seen = 0; first + 1 < matches.size() && seen + matches[first].second <= tail; ++first)
            seen += matches[first].second;
        size_t last = matches.size() - 1;
        for (uint64_t seen = 0; last > first && seen + matches[last].second <= tail; --last)
            seen += matches[last].second;
        size_t end = 0;
        for (size_t k = first; k <= last; ++k)
            end = std::max(end, matches[k].first + matches[k].second);
        const size_t begin = matches[first].first;
        stretches[i] = {begin > kStretchMargin ? begin - kStretchMargin : 0,
                        std::min(oldBytes.size(), end + kStretchMargin)};
    }
    return stretches;
}

// A half's sequences, coded against its stretch followed by the half itself, moved to the
// distances of the whole stream (old bytes, then new ones). A match that runs from the end of the
// stretch into the half is cut in two there: the two are not next to each other in the stream.
bool MoveToStream(const std::vector<ZSTD_Sequence>& sequences, Stretch stretch, size_t halfBegin, size_t oldSize,
                  std::vector<ZSTD_Sequence>& out)
{
    uint64_t at = 0;
    uint32_t pending = 0; // bytes that become literals of the next sequence
    for (const ZSTD_Sequence& s : sequences) {
        const uint32_t literals = pending + s.litLength;
        pending = 0;
        if (s.matchLength == 0) {
            out.push_back({0, literals, 0, 0});
            at += s.litLength;
            continue;
        }
        const uint64_t match = at + s.litLength;
        if (s.offset == 0 || s.offset > stretch.size() + match)
            return false;
        const uint64_t from = stretch.size() + match - s.offset;
        if (from >= stretch.size()) {
            out.push_back({s.offset, literals, s.matchLength, 0});
        } else {
            const auto inOld = static_cast<uint32_t>(std::min<uint64_t>(s.matchLength, stretch.size() - from));
            const uint64_t distance = oldSize + halfBegin + match - (stretch.begin + from);
            if (inOld >= ZSTD_MINMATCH_MIN)
                out.push_back({static_cast<unsigned>(distance), literals, inOld, 0});
            else
                pending = literals + inOld;
            // The rest comes from the start of the half, at the same distance.
            const uint32_t rest = s.matchLength - inOld;
            if (rest >= ZSTD_MINMATCH_MIN) {
                out.push_back({s.offset, pending, rest, 0});
                pending = 0;
            } else {
                pending += rest;
            }
        }
        at = match + s.matchLength;
    }
    return pending == 0;
}

// Whether sequences code exactly newSize bytes in whole blocks, every match within the stream.
bool WellFormed(const std::vector<ZSTD_Sequence>& sequences, size_t oldSize, size_t newSize, unsigned windowLog)
{
    uint64_t at = 0;
    uint64_t block = 0;
    for (const ZSTD_Sequence& s : sequences) {
        at += s.litLength;
        block += s.litLength;
        if (s.matchLength == 0) {
            if (s.offset != 0 || block > ZSTD_BLOCKSIZE_MAX)
                return false;
            block = 0;
            continue;
        }
        if (s.matchLength < ZSTD_MINMATCH_MIN || s.offset == 0 || s.offset > oldSize + at ||
            s.offset > (uint64_t{1} << windowLog))
            return false;
        at += s.matchLength;
        block += s.matchLength;
    }
    return at == newSize && block == 0 && !sequences.empty() && sequences.back().matchLength == 0;
}

bool DecodesTo(std::span<const uint8_t> frame, std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes,
               unsigned windowLogMax)
{
    Failure failure;
    const DCtxPtr decoder = NewDecoder(windowLogMax, failure);
    if (!decoder || ZSTD_isError(ZSTD_DCtx_refPrefix(decoder.get(), oldBytes.data(), oldBytes.size())))
        return false;
    std::vector<uint8_t> back(newBytes.size());
    const size_t r = ZSTD_decompressDCtx(decoder.get(), back.data(), back.size(), frame.data(), frame.size());
    return !ZSTD_isError(r) && r == newBytes.size() && std::memcmp(back.data(), newBytes.data(), r) == 0;
}

} // namespace

std::optional<std::vector<uint8_t>> CreateZstdPrefixInHalves(std::span<const uint8_t> oldBytes,
                                                             std::span<const uint8_t> newBytes,
                                                             unsigned windowLogMax)
{
    const unsigned windowLog = WindowLogFor(oldBytes.size() + newBytes.size(), windowLogMax);
    const size_t half = newBytes.size() / 2;
    const std::array<Stretch, 2> stretches = Survey(oldBytes, newBytes, half, windowLog);
    const std::array<std::span<const uint8_t>, 2> halves{newBytes.first(half), newBytes.subspan(half)};
    std::array<std::vector<ZSTD_Sequence>, 2> found;
    std::array<std::exception_ptr, 2> failed;
    auto code = [&](size_t i) {
        try {
            CompressSettings settings = DeepSettings(stretches[i].size() + halves[i].size(), windowLogMax);
            settings.prefix = oldBytes.subspan(stretches[i].begin, stretches[i].size());
            found[i] = Sequences(halves[i], settings);
        } catch (...) {
            failed[i] = std::current_exception();
        }
    };
    auto firstHalf = [&] { code(0); };
    std::thread first = Beside(firstHalf);
    code(1);
    if (first.joinable())
        first.join();
    for (const std::exception_ptr& failure : failed) {
        if (failure)
            std::rethrow_exception(failure);
    }

    std::vector<ZSTD_Sequence> sequences;
    sequences.reserve(found[0].size() + found[1].size() + 64);
    for (size_t i = 0; i < 2; ++i) {
        if (found[i].empty() || !MoveToStream(found[i], stretches[i], i * half, oldBytes.size(), sequences))
            return std::nullopt;
    }
    if (!WellFormed(sequences, oldBytes.size(), newBytes.size(), windowLog))
        return std::nullopt;
    CompressSettings coder;
    coder.level = QVPATCH_DEFAULT_LEVEL;
    coder.windowLog = windowLog;
    coder.checksum = true;
    coder.prefix = oldBytes;
    // No search runs here; the lightest tables keep loading the old bytes cheap.
    coder.strategy = ZSTD_lazy;
    coder.hashLog = ZSTD_HASHLOG_MIN;
    coder.chainLog = ZSTD_CHAINLOG_MIN;
    std::vector<uint8_t> frame = CompressSequences(sequences, newBytes, coder);
    if (!DecodesTo(frame, oldBytes, newBytes, windowLogMax))
        return std::nullopt;
    return frame;
}

} // namespace QVPatchEngine
