// The process's surroundings: its executable, its environment variables, the system version.
#pragma once

#include <qvmanifestsync/core/Version.h>

#include <optional>
#include <string>
#include <string_view>

namespace QVCore {

class CEnvironment {
public:
    // 10.0, unless the environment variable QV_OS_VERSION holds another version text (a text
    // that is no version is ignored).
    static CVersion GetOSVersion();
    // The running executable (/proc/self/exe resolved); raises QVWin32::CWin32Exception when the
    // system cannot say.
    static std::u16string GetExecutablePath();
    // The variable's value (UTF-8 decoded), or nothing when it is not set.
    static std::optional<std::u16string> GetEnvironmentVariable(std::u16string_view name);
};

} // namespace QVCore
