// Writes the delta container that turns one signed versioned container into the next: deletes,
// adds, renames (a part whose bytes, or most of whose content, moved to another name) and part
// patches through the patch engine, each made from the old parts that hold most of its content,
// plus the new version's signature parts, core properties and content types, so that the result
// opens and verifies exactly as the new container does. Every delta is proven before it is
// written: it is applied to a copy of the old container by the library's own container patcher
// and the result is compared with the new container part by part.
#pragma once

#include "producer/SigningIdentity.h"

#include <qvmanifestsync/core/DateTime.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Producer {

struct DeltaSpec {
    // Both made by WriteVersionedContainer, the new one at a higher version.
    std::u16string oldContainerPath;
    std::u16string newContainerPath;
    // Signs the delta container; the proof opens it the way the library does, so its chain must
    // reach a trust anchor of QV_TRUSTED_ROOTS.
    SigningIdentity signer;
    QVCore::CDateTime created;
    // zstd level of the part patches (1 to 22); 0: the patch engine's default.
    int32_t patchLevel = 0;
    // 2: a patch may be made from other parts than its own (content that moved between parts),
    // which hosts whose library reads only format 1 of the change manifest refuse. 1: only from
    // its own part, as every host reads it.
    int32_t changeManifestFormat = 2;
    // Cores that make the patches (0: all). The delta is the same whatever the number.
    size_t threads = 0;
    // Called as patches are made, one call at a time: the new bytes patched so far and in all.
    std::function<void(uint64_t done, uint64_t total)> progress;
};

// What the delta holds.
struct DeltaSummary {
    size_t deletes = 0;
    size_t adds = 0;
    size_t renames = 0;
    // Rows that patch a part's content.
    size_t patches = 0;
    // Rows that only re-encode an opaque part with a new salt and version.
    size_t saltOnly = 0;
    // Renames of a part whose content changed on the way (counted among renames too).
    size_t movedAndPatched = 0;
    // Patches made from other parts than their own.
    size_t withReferences = 0;
    // Format of the change manifest: 1, or 2 when a patch has reference parts.
    int32_t format = 1;
    // Size of the delta file in bytes.
    int64_t size = 0;
};

// Writes the delta to deltaPath (replacing a file there) only once it is proven. A change whose
// result the library could not make byte for byte (an opaque part without a salt, escaped part
// names, a version that does not rise) raises CInvalidOperationException, as does a failed proof;
// nothing is left at deltaPath then, and the files of the proof are removed. Parts that change
// content type between the versions, or whose type the old container's content types would get
// wrong, arrive whole.
DeltaSummary WriteDeltaContainer(const std::u16string& deltaPath, const DeltaSpec& recipe);

} // namespace Producer
