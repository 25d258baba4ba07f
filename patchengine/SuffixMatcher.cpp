#include "SuffixMatcher.h"

#include "SuffixDiffCoding.h"
#include "Zstd.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>

namespace QVPatchEngine {

namespace {

// A new exact match takes over from the current alignment when it is longer than what the
// current alignment matches over the same bytes by more than this. Measured on the benchmark's
// executables against 4, 5, 8, 12 and 16: 6 is the best on the Go program and within 3 % of
// the best (8) on the C and C++ ones, where 8 misses the size goal on the Go program.
constexpr int64_t kSwitchMargin = 6;

size_t CommonPrefix(const uint8_t* a, const uint8_t* b, size_t limit)
{
    size_t n = 0;
    while (n + 8 <= limit) {
        uint64_t x = 0, y = 0;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y)
            return n + static_cast<size_t>(__builtin_ctzll(x ^ y) / 8);
        n += 8;
    }
    while (n < limit && a[n] == b[n])
        ++n;
    return n;
}

class SuffixIndex {
public:
    explicit SuffixIndex(std::span<const uint8_t> text) : m_text(text), m_suffixes(text.size())
    {
        if (!text.empty() &&
            divsufsort(text.data(), m_suffixes.data(), static_cast<saidx_t>(text.size())) != 0)
            throw CreateError{QVPATCH_E_NO_MEMORY};
    }

    // The longest prefix of pattern found in the text: its length, and where it starts.
    size_t Longest(const uint8_t* pattern, size_t patternSize, int64_t& position) const
    {
        const size_t n = m_suffixes.size();
        position = 0;
        if (n == 0 || patternSize == 0)
            return 0;
        // Binary search for where pattern sorts, skipping the bytes that both bounds share
        // with it (every suffix between two bounds shares them too).
        size_t lo = 0, hi = n, lcpLo = 0, lcpHi = 0;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            const size_t start = static_cast<size_t>(m_suffixes[mid]);
            const size_t suffixSize = m_text.size() - start;
            size_t k = std::min(lcpLo, lcpHi);
            k += CommonPrefix(m_text.data() + start + k, pattern + k, std::min(suffixSize, patternSize) - k);
            if (k == patternSize) {
                position = static_cast<int64_t>(start);
                return k;
            }
            if (k == suffixSize || m_text[start + k] < pattern[k]) {
                lo = mid + 1;
                lcpLo = k;
            } else {
                hi = mid;
                lcpHi = k;
            }
        }
        // The longest match is a neighbour of that place.
        if (lo < n && (lo == 0 || lcpHi > lcpLo)) {
            position = m_suffixes[lo];
            return lcpHi;
        }
        position = m_suffixes[lo - 1];
        return lcpLo;
    }

private:
    std::span<const uint8_t> m_text;
    std::vector<saidx_t> m_suffixes;
};

class StreamWriter {
public:
    StreamWriter(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes, SuffixDiffStreams& out)
        : m_old(oldBytes), m_new(newBytes), m_out(out)
    {
    }

    // The new bytes [newStart, newStart + diffLength) as differences against the old bytes
    // from oldStart, then [.., extraEnd) as extra bytes.
    void Emit(int64_t newStart, int64_t oldStart, int64_t diffLength, int64_t extraEnd)
    {
        const int64_t extraStart = newStart + diffLength;
        if (diffLength == 0 && extraEnd == extraStart)
            return; // nothing to write: the move joins the next instruction's seek
        PutVarint(m_out.control, ZigZag(oldStart - m_oldCursor));
        PutVarint(m_out.control, static_cast<uint64_t>(diffLength));
        PutVarint(m_out.control, static_cast<uint64_t>(extraEnd - extraStart));
        uint8_t previousDiff = 0, previousOld = 0;
        for (int64_t i = 0; i < diffLength; ++i) {
            const uint8_t o = m_old[static_cast<size_t>(oldStart + i)];
            const uint8_t d = static_cast<uint8_t>(m_new[static_cast<size_t>(newStart + i)] - o -
                                                   (i > 0 ? Carry(previousDiff, previousOld) : 0));
            m_out.difference.push_back(d);
            previousDiff = d;
            previousOld = o;
        }
        m_out.extra.insert(m_out.extra.end(), m_new.begin() + extraStart, m_new.begin() + extraEnd);
        m_oldCursor = oldStart + diffLength;
    }

private:
    std::span<const uint8_t> m_old;
    std::span<const uint8_t> m_new;
    SuffixDiffStreams& m_out;
    int64_t m_oldCursor = 0;
};

} // namespace

SuffixDiffStreams MatchAgainstOld(std::span<const uint8_t> oldBytes, std::span<const uint8_t> newBytes)
{
    const SuffixIndex index(oldBytes);
    SuffixDiffStreams streams;
    streams.difference.reserve(newBytes.size());
    StreamWriter writer(oldBytes, newBytes, streams);
    const int64_t oldSize = static_cast<int64_t>(oldBytes.size());
    const int64_t newSize = static_cast<int64_t>(newBytes.size());
    const uint8_t* o = oldBytes.data();
    const uint8_t* n = newBytes.data();
    auto sameAt = [&](int64_t newPos, int64_t offset) {
        const int64_t oldPos = newPos + offset;
        return oldPos >= 0 && oldPos < oldSize && o[oldPos] == n[newPos];
    };

    // lastScan/lastPos: where the current alignment starts in the new and old bytes; its
    // offset is lastOffset. scan looks for the next exact match that beats that alignment.
    int64_t scan = 0, length = 0, position = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
    while (scan < newSize) {
        int64_t oldScore = 0; // bytes the current alignment matches in [scan, scan + length)
        scan += length;
        int64_t scored = scan;
        for (; scan < newSize; ++scan) {
            length = static_cast<int64_t>(
                index.Longest(n + scan, static_cast<size_t>(newSize - scan), position));
            for (; scored < scan + length; ++scored)
                oldScore += sameAt(scored, lastOffset) ? 1 : 0;
            if ((length == oldScore && length != 0) || length > oldScore + kSwitchMargin)
                break;
            if (sameAt(scan, lastOffset))
                --oldScore;
        }
        if (length == oldScore && scan != newSize)
            continue;

        // Extend the current alignment forward from lastScan while at least half its bytes match...
        int64_t forward = 0;
        {
            int64_t same = 0, best = 0;
            for (int64_t i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
                same += o[lastPos + i] == n[lastScan + i] ? 1 : 0;
                ++i;
                if (same * 2 - i > best * 2 - forward) {
                    best = same;
                    forward = i;
                }
            }
        }
        // ...and the new match backward from scan in the same way.
        int64_t backward = 0;
        if (scan < newSize) {
            int64_t same = 0, best = 0;
            for (int64_t i = 1; scan >= lastScan + i && position >= i; ++i) {
                same += o[position - i] == n[scan - i] ? 1 : 0;
                if (same * 2 - i > best * 2 - backward) {
                    best = same;
                    backward = i;
                }
            }
        }
        // Where the two extensions overlap, split them where the most bytes match.
        if (lastScan + forward > scan - backward) {
            const int64_t overlap = (lastScan + forward) - (scan - backward);
            int64_t score = 0, bestScore = 0, split = 0;
            for (int64_t i = 0; i < overlap; ++i) {
                if (n[lastScan + forward - overlap + i] == o[lastPos + forward - overlap + i])
                    ++score;
                if (n[scan - backward + i] == o[position - backward + i])
                    --score;
                if (score > bestScore) {
                    bestScore = score;
                    split = i + 1;
                }
            }
            forward += split - overlap;
            backward -= split;
        }
        writer.Emit(lastScan, lastPos, forward, scan - backward);
        lastScan = scan - backward;
        lastPos = position - backward;
        lastOffset = position - scan;
    }
    return streams;
}

} // namespace QVPatchEngine
