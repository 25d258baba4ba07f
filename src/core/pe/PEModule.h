// Version resources of PE images, and the path of the running program.
#pragma once

#include <qvmanifestsync/core/Version.h>

#include <string>

namespace QVWin32 {

class CPEModule {
public:
    // The fixed file version (VS_FIXEDFILEINFO) of the image's RT_VERSION resource, written to
    // version only when found; false for a file that is missing, not a PE image, or has none.
    static bool GetVersion(const std::u16string& path, QVCore::CVersion& version);

    // The full path of the running executable.
    static std::u16string GetModuleFileNameW();
};

} // namespace QVWin32
