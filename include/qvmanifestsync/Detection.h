// How a Windows prerequisite is detected as installed.
#pragma once

#include <qvmanifestsync/core/Platform.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace fileSynchronization {

enum class DetectionType : int32_t {
    None = 0, // the attribute was absent
    Registry = 1,
    File = 2,
    Scm = 3,
    VersionedFolder = 4,
};

struct QV_EXPORT DetectionTypeExt {
    // Exact, case-sensitive match of "Registry", "File", "Scm", "VersionedFolder"; any other
    // text raises CArgumentOutOfRangeException for "detectionType" ("Invalid detection type").
    static DetectionType Parse(std::u16string_view text);
};

struct CDetection {
    DetectionType detectionType = DetectionType::None;
    std::u16string context;
    std::u16string path;
    std::u16string name;
    std::u16string value;
};

} // namespace fileSynchronization
