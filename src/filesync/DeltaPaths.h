// The ways through a core file's deltas when they are more than one plain chain: a publisher
// may add direct deltas beside the chain, so that a host many versions behind downloads less.
#pragma once

#include <qvmanifestsync/PatchDeltaModel.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace fileSynchronization::detail {

// True when some version has deltas to two different versions, or from two different versions:
// the list is then a set of ways, not one chain.
bool IsDeltaSet(const std::vector<CPatchDeltaModel>& models);

// Among the ways from `from` to `to`, each step a model of the list (whose versions must rise),
// the one of the fewest announced bytes, then of the fewest steps, then the first met in list
// order: the indices of its models in order. Nothing when no way leads there.
std::optional<std::vector<size_t>> CheapestPath(const std::vector<CPatchDeltaModel>& models,
                                                const QVCore::CVersion& from, const QVCore::CVersion& to);

} // namespace fileSynchronization::detail
