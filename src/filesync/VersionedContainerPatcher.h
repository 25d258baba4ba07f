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

class CVersionedContainerPatcher {
public:
    // Opens containerPath for update; the opening checks its signature and every part digest.
    // Patched parts are kept decoded until the container is written, up to heldBytes of them, so
    // that a chain encodes a part once; past that they go to the container, which keeps what it
    // is to write within a bound of its own (the zip archive's memory limit). The part deltas are
    // worked out in batches of bounded size. What the patcher holds is so bounded whatever the
    // container's size, but for a part larger than the bounds, which is worked out alone.
    explicit CVersionedContainerPatcher(std::u16string containerPath, uint64_t heldBytes = 32ull << 20);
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

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

} // namespace fileSynchronization
