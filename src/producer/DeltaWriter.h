// Writes the delta container that turns one signed versioned container into the next: deletes,
// adds, renames (a part whose bytes moved to another name) and part patches through the patch
// engine, plus the new version's signature parts, core properties and content types, so that
// the result opens and verifies exactly as the new container does. Every delta is proven before
// it is written: it is applied to a copy of the old container by the library's own container
// patcher and the result is compared with the new container part by part.
#pragma once

#include "producer/SigningIdentity.h"

#include <qvmanifestsync/core/DateTime.h>

#include <cstddef>
#include <cstdint>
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
    // Size of the delta file in bytes.
    int64_t size = 0;
};

// Writes the delta to deltaPath (replacing a file there) only once it is proven. A change whose
// result the library could not make byte for byte (an opaque part without a salt, a part whose
// opaque content type differs between the versions, escaped part names, a version that does not
// rise) raises CInvalidOperationException, as does a failed proof; nothing is left at deltaPath
// then, and the files of the proof are removed.
DeltaSummary WriteDeltaContainer(const std::u16string& deltaPath, const DeltaSpec& recipe);

} // namespace Producer
