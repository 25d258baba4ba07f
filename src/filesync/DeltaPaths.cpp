/*
 * Tells a plain chain of deltas from a branching list, and finds the cheapest route through a list
 * with one shortest-path pass over its versions. Both functions key their maps by version through
 * VersionLess, so versions that compare equal share one entry. CheapestPath works with indices
 * into the caller's list, which therefore must stay in the same order while the result is used.
 */
#include "filesync/DeltaPaths.h"

#include <algorithm>
#include <limits>
#include <map>

namespace fileSynchronization::detail {

namespace {

struct VersionLess {
    bool operator()(const QVCore::CVersion& a, const QVCore::CVersion& b) const { return a.CompareToInternal(b) < 0; }
};

// Sizes come from the manifest: a sum saturates rather than wraps.
int64_t Add(int64_t a, int64_t b)
{
    // Subtracting b from the limit keeps the test itself from overflowing: with a = max - 5 and b
    // = 10, a exceeds max - 10, so the result is max.
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
        return std::numeric_limits<int64_t>::max();
    if (b < 0 && a < std::numeric_limits<int64_t>::min() - b)
        return std::numeric_limits<int64_t>::min();
    return a + b;
}

} // namespace

bool IsDeltaSet(const std::vector<CPatchDeltaModel>& models)
{
    // The maps point into models rather than copy versions. An emplace on a taken key changes
    // nothing and returns the older entry, so 1→2 with 1→3 gives true, while 1→2 listed twice does
    // not.
    std::map<QVCore::CVersion, const QVCore::CVersion*, VersionLess> next, previous;
    for (const auto& model : models) {
        const auto to = next.emplace(model.FromVersion, &model.ToVersion).first;
        if (to->second->CompareToInternal(model.ToVersion) != 0)
            return true;
        const auto from = previous.emplace(model.ToVersion, &model.FromVersion).first;
        if (from->second->CompareToInternal(model.FromVersion) != 0)
            return true;
    }
    return false;
}

std::optional<std::vector<size_t>> CheapestPath(const std::vector<CPatchDeltaModel>& models,
                                                const QVCore::CVersion& from, const QVCore::CVersion& to)
{
    struct Best {
        int64_t bytes = 0;
        size_t steps = 0;
        size_t model = 0; // the last step
        bool start = false;
    };
    // Every step rises, so the versions in ascending order visit each before the steps leaving it.
    std::map<QVCore::CVersion, Best, VersionLess> best;
    best[from].start = true;
    std::map<QVCore::CVersion, std::vector<size_t>, VersionLess> leaving;
    for (size_t i = 0; i < models.size(); ++i)
        if (models[i].FromVersion.CompareToInternal(models[i].ToVersion) < 0)
            leaving[models[i].FromVersion].push_back(i);
    // With 1→2 (10 bytes), 2→3 (10) and 1→3 (15), version 3 is first reached at 15; the later
    // candidate of 20 loses, and the path is the direct delta alone.
    for (const auto& [version, steps] : leaving) {
        const auto reached = best.find(version);
        if (reached == best.end())
            continue;
        const Best here = reached->second;
        for (size_t i : steps) {
            const Best candidate{Add(here.bytes, models[i].Size), here.steps + 1, i, false};
            const auto [at, inserted] = best.emplace(models[i].ToVersion, candidate);
            // The starting entry must stay as it is, since the walk back below ends at it.
            if (inserted || at->second.start)
                continue;
            // A full tie keeps the entry already there.
            if (candidate.bytes < at->second.bytes ||
                (candidate.bytes == at->second.bytes && candidate.steps < at->second.steps))
                at->second = candidate;
        }
    }
    const auto end = best.find(to);
    // Equal from and to also give nothing, as the end is then the start itself.
    if (end == best.end() || end->second.start)
        return std::nullopt;
    std::vector<size_t> path;
    for (auto at = end; !at->second.start; at = best.find(models[at->second.model].FromVersion))
        path.push_back(at->second.model);
    std::reverse(path.begin(), path.end());
    return path;
}

} // namespace fileSynchronization::detail
