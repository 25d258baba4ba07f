/*
 * Turns errno values into Win32 exceptions, and carries a write on to its last byte, reporting
 * failure as a plain errno so that callers can add the path.
 */
#include "core/io/PosixIo.h"

#include "core/base/Format.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace QVCore::IO::detail {

void ThrowErrno(const char16_t* what, const std::u16string& path, int err, CThrowSite site)
{
    throw QVWin32::CWin32Exception(QVWin32::CWin32Exception::FromErrno(err), Format(u"%s '%s'.", what, path),
                                   std::move(site));
}

int WriteAll(int fd, const void* data, size_t count) noexcept
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (count > 0) {
        const ssize_t n = ::write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A short write is no failure: if 4 of 10 bytes were taken, the loop goes on with the
        // other 6.
        p += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace QVCore::IO::detail
