// The frame of every exported entry point: argument refusals, then the structured-exception
// sentry and GuardBoundary, which runs the work and turns any escaping exception into one trace
// line through "QVN.ManifestSync" and a 32-bit status.
#pragma once

#include <qvmanifestsync/core/Platform.h>

#include <memory>
#include <string_view>
#include <type_traits>

namespace QVBoundary {

// Refusal codes of the entry points.
namespace Refusal {
inline constexpr QVCore::HRESULT ObjectMethod = QVCore::Status::Pointer;      // methods of the COM-style object
inline constexpr QVCore::HRESULT CreateObject = QVCore::Status::InvalidArg;   // CreateManifestSynchronizer
inline constexpr QVCore::HRESULT FlatFunction = QVCore::Win32Error::InvalidParameter; // the flat functions: 87
} // namespace Refusal

using WorkFunction = QVCore::HRESULT (*)(void* context);

// Runs work(context) and maps what escapes; see GuardBoundary.
QVCore::HRESULT GuardBoundaryV(std::u16string_view entryName, WorkFunction work, void* context);

// Runs the work (a callable taking nothing and returning an HRESULT). Returns its status when it
// returns; otherwise traces the exception and returns the status of its kind:
//   CArgumentException and derived  "%s argument error: %s"     0x80070057
//   QVXml::CXmlException            "%s XML parsing error: %s"  HRESULT_FROM_WIN32(code)
//   CFormatException                "%s format error: %s"       0x8007000B
//   CInvalidOperationException      "%s invalid operation: %s"  0x800710DD
//   CNotImplementedException        "%s not-implemented: %s"    0x80004001
//   CNotSupportedException          "%s not-supported: %s"      0x80070032
//   CTimeoutException               "%s timeout: %s"            0x800705B4
//   QVWin32::CComException          "%s COM error: %s"          its code
//   QVWin32::CWin32Exception        "%s Win32 error: %s"        HRESULT_FROM_WIN32(code)
//   any other QVCore::CException    "%s QVCore exception: %s"   0x80004005
//   std::exception                  "%s std exception: %S"      0x80004005
//   QVWin32::CComError              "%s ATL COM error: %s"      0x80004005
// all at event type 2 (error). Anything else is traced "%s unknown error" at type 1 (critical)
// and rethrown unchanged.
template <typename Work>
QVCore::HRESULT GuardBoundary(std::u16string_view entryName, Work&& work)
{
    using W = std::remove_reference_t<Work>;
    return GuardBoundaryV(
        entryName, [](void* context) -> QVCore::HRESULT { return (*static_cast<W*>(context))(); },
        const_cast<void*>(static_cast<const void*>(std::addressof(work))));
}

// Steps 2 to 4 of the entry frame: the sentry around GuardBoundary.
template <typename Work>
QVCore::HRESULT RunGuarded(std::u16string_view entryName, Work&& work);

// Traces a refused argument's text as it stands (no formatting) at event type 2 through
// "QVN.ManifestSync", reporting the entry point itself, and returns code.
QVCore::HRESULT RefuseArgument(const char* prettyFunction, const char* file, int line, std::u16string_view text,
                               QVCore::HRESULT code);

} // namespace QVBoundary

#include "boundary/SEException.h"

template <typename Work>
QVCore::HRESULT QVBoundary::RunGuarded(std::u16string_view entryName, Work&& work)
{
    QVWin32::CSEException::CSETranslatorSentry sentry;
    return GuardBoundary(entryName, std::forward<Work>(work));
}

// QV_REFUSE_ARGUMENT(u"text", code): refuse from the enclosing entry point.
#define QV_REFUSE_ARGUMENT(text, code) \
    ::QVBoundary::RefuseArgument(__PRETTY_FUNCTION__, __FILE__, __LINE__, (text), (code))
