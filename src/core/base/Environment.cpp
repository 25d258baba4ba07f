/*
 * Answers questions about the running process from its environment variables and the /proc link to
 * its executable, converting between UTF-8 bytes and UTF-16 text. The system version is read
 * through the same variable lookup, so that lookup's rules apply to it too.
 */
#include "core/base/Environment.h"

#include "core/base/String.h"

#include <qvmanifestsync/core/Exception.h>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace QVCore {

CVersion CEnvironment::GetOSVersion()
{
    if (const auto text = GetEnvironmentVariable(u"QV_OS_VERSION")) {
        if (const auto version = CVersion::TryParse(*text))
            return *version;
    }
    return CVersion(10, 0);
}

std::u16string CEnvironment::GetExecutablePath()
{
    std::vector<char> buffer(256);
    while (true) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(errno),
                                           u"Could not read the executable's path from '/proc/self/exe'.", QV_THROW_SITE);
        // readlink neither ends the text with a zero nor reports cutting it. A result that fills
        // the buffer, such as 256 of 256 bytes, therefore counts as cut.
        if (static_cast<size_t>(n) < buffer.size())
            return FromUtf8(std::string_view(buffer.data(), static_cast<size_t>(n)));
        // The link may have been cut short: try again with more room (paths stay well below this).
        if (buffer.size() >= 1 << 20)
            throw QVWin32::CWin32Exception(QVCore::Win32Error::FilenameTooLong,
                                           u"The executable's path is too long.", QV_THROW_SITE);
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::u16string> CEnvironment::GetEnvironmentVariable(std::u16string_view name)
{
    // A zero inside the name would end it early for getenv, and "A\0B" would wrongly find "A".
    if (name.empty() || name.find(u'=') != std::u16string_view::npos || name.find(u'\0') != std::u16string_view::npos)
        return std::nullopt;
    const char* value = std::getenv(ToUtf8(name).c_str());
    if (!value)
        return std::nullopt;
    return FromUtf8(value);
}

} // namespace QVCore
