// System-call steps that the file functions and the file stream share.
#pragma once

#include <qvmanifestsync/core/Exception.h>

#include <cstddef>
#include <string>

namespace QVCore::IO::detail {

// Raises QVWin32::CWin32Exception with the Win32 form of err and the text "<what> '<path>'.".
[[noreturn]] void ThrowErrno(const char16_t* what, const std::u16string& path, int err, CThrowSite site);

// Writes every byte, through short and interrupted writes: 0, or the errno of the failure.
int WriteAll(int fd, const void* data, size_t count) noexcept;

} // namespace QVCore::IO::detail
