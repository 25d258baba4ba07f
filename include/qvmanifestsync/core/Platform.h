// Basic definitions shared by every public header of the library.
#pragma once

#include <cstdint>

#if defined(__GNUC__)
#define QV_EXPORT __attribute__((visibility("default")))
#else
#define QV_EXPORT
#endif

namespace QVCore {

// Status codes are 32-bit, as on the platform whose interface this library keeps.
using HRESULT = int32_t;

constexpr HRESULT HResult(uint32_t value) noexcept { return static_cast<HRESULT>(value); }

// The standard HRESULT_FROM_WIN32 rule: zero and negative values pass unchanged.
constexpr HRESULT HResultFromWin32(int32_t code) noexcept
{
    return code <= 0 ? code : static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(code) & 0xFFFFu));
}

namespace Status {
inline constexpr HRESULT Ok = 0;
inline constexpr HRESULT False = 1;
inline constexpr HRESULT NotImplemented = HResult(0x80004001);
inline constexpr HRESULT NoInterface = HResult(0x80004002);
inline constexpr HRESULT Pointer = HResult(0x80004003);
inline constexpr HRESULT Fail = HResult(0x80004005);
inline constexpr HRESULT OutOfMemory = HResult(0x8007000E);
inline constexpr HRESULT BadFormat = HResult(0x8007000B);
inline constexpr HRESULT NotSupported = HResult(0x80070032);
inline constexpr HRESULT InvalidArg = HResult(0x80070057);
inline constexpr HRESULT Timeout = HResult(0x800705B4);
inline constexpr HRESULT InvalidOperation = HResult(0x800710DD);
inline constexpr HRESULT ClrInvalidOperation = HResult(0x80131509);
inline constexpr HRESULT ClrNotSupported = HResult(0xF3351BB6);
} // namespace Status

// Win32 error codes that the library reports.
namespace Win32Error {
inline constexpr int32_t FileNotFound = 2;
inline constexpr int32_t PathNotFound = 3;
inline constexpr int32_t AccessDenied = 5;
inline constexpr int32_t InvalidHandle = 6;
inline constexpr int32_t NotEnoughMemory = 8;
inline constexpr int32_t BadFormat = 11;
inline constexpr int32_t InvalidData = 13;
inline constexpr int32_t OutOfMemory = 14;
inline constexpr int32_t WriteFault = 29;
inline constexpr int32_t ReadFault = 30;
inline constexpr int32_t SharingViolation = 32;
inline constexpr int32_t HandleEof = 38;
inline constexpr int32_t NotSupported = 50;
inline constexpr int32_t FileExists = 80;
inline constexpr int32_t InvalidParameter = 87;
inline constexpr int32_t DiskFull = 112;
inline constexpr int32_t InsufficientBuffer = 122;
inline constexpr int32_t DirNotEmpty = 145;
inline constexpr int32_t AlreadyExists = 183;
inline constexpr int32_t FilenameTooLong = 206;
inline constexpr int32_t Directory = 267;
} // namespace Win32Error

} // namespace QVCore
