// Edits one local versioned container, the working copy of a synchronization, by the change sets
// of a chain of delta models: deletes, adds from the delta container, renames, then part patches.
// The container stays open for the patcher's whole life, so a chain of any length writes the file
// once, when the patcher is closed, and encodes each opaque part once.
#pragma once

#include <qvmanifestsync/PatchDeltaModel.h>

#include "opc/Opc.h"

#include <cstdint>
#include <memory>
#include <string>

namespace fileSynchronization {

// The bytes that a patcher holds in memory, whatever the container's size: a part that needs more
// than a batch may hold is worked out alone (with its old and new content, and its patch).
struct PatcherLimits {
    // Patched parts kept decoded until the container is written, so that a chain encodes each
    // part once; past this they go to the container.
    uint64_t heldBytes = 32ull << 20;
    // What a chain of several deltas holds instead: with a batch and the added parts, still well
    // inside a quarter of a GiB.
    static constexpr uint64_t kChainHeldBytes = 96ull << 20;
    // What one batch of part deltas holds while it is worked out on all cores: the parts read,
    // their patches, the old contents decoded and the new ones.
    uint64_t batchBytes = 64ull << 20;
    // Parts given to the container that wait for its write in memory; the rest wait in a spill
    // file beside it.
    uint64_t addedBytes = 32ull << 20;
};

class CVersionedContainerPatcher {
public:
    // Opens containerPath for update; the opening checks its signature and every part digest.
    explicit CVersionedContainerPatcher(std::u16string containerPath, PatcherLimits limits = {});
    // Closes the delta container and the target container; closing the target writes it.
    ~CVersionedContainerPatcher();
    CVersionedContainerPatcher(const CVersionedContainerPatcher&) = delete;
    CVersionedContainerPatcher& operator=(const CVersionedContainerPatcher&) = delete;

    // Applies the change set of a model whose PatchDeltaManifest is set. A failure stops in the
    // middle of the model: the caller throws the working file away.
    void ApplyPatchDeltaModel(const CPatchDeltaModel& model);

    // Writes the container and closes it; later calls do nothing. A failed write (a full disk, an
    // I/O error) is raised as the system reported it. The destructor closes too, but can only
    // drop such a failure.
    void Close();

    // After Close: the parts of the container whose digests its opening checked and that the
    // chain left as they were, so that the written file's check need not read them again (the
    // write copies their stored bytes as they are).
    Opc::CheckedParts TakeCheckedParts();

    // The most part bytes held at once so far: a batch's, the held parts' and those waiting in
    // the container's memory.
    uint64_t GetPeakHeldBytes() const noexcept;

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

} // namespace fileSynchronization
