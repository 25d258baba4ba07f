/*
 * Turns whatever a piece of work throws into one trace line and a 32-bit status. GuardBoundaryV
 * forwards to the function in the unnamed namespace, whose handlers run from specific kinds to
 * general ones. RefuseArgument is the way out without an exception: it traces a text and hands the
 * caller's code back. Both write through the shared source QVTrace::ManifestSync().
 */
#include "boundary/GuardBoundary.h"

#include "core/config/ComError.h"
#include "core/diag/LibraryTrace.h"

#include <qvmanifestsync/core/Exception.h>

#include <exception>

namespace QVWin32 {

// The code goes in twice: reinterpreted as a signed HRESULT, and as eight hex digits in the text,
// so 0xC0000005 reads "Structured exception 0xC0000005."
CSEException::CSEException(unsigned int code, QVCore::CThrowSite site)
    : CException(static_cast<QVCore::HRESULT>(code), QVCore::Format(u"Structured exception 0x%08X.", code),
                 std::move(site))
{
}

const char16_t* CSEException::KindName() const { return u"QVWin32::CSEException"; }

} // namespace QVWin32

namespace {

using QVCore::HRESULT;
using QVCore::Diagnostics::TraceEventType;

// A failure while a line is written (the message accessor raising, say) is not caught again: it
// leaves the frame in place of the original exception.
HRESULT GuardBoundary(std::u16string_view entryName, QVBoundary::WorkFunction work, void* context)
{
    auto& source = QVTrace::ManifestSync();
    try {
        // A returned status passes through untouched and untraced, failure codes included.
        return work(context);
    } catch (const QVCore::CArgumentException& e) {
        // Handlers are tried from top to bottom, so a kind derived from CException must stand
        // above that handler or it would end as Status::Fail.
        QV_TRACE(source, TraceEventType::Error, u"%s argument error: %s", entryName, e.GetFullMessage());
        return QVCore::Status::InvalidArg;
    } catch (const QVXml::CXmlException& e) {
        QV_TRACE(source, TraceEventType::Error, u"%s XML parsing error: %s", entryName, e.GetFullMessage());
        // A negative code stays as it is, while a positive one keeps its low 16 bits: 0x12345
        // becomes 0x80072345. Zero stays zero, a success status beside an error line.
        return QVCore::HResultFromWin32(e.GetErrorCode());
    } catch (const QVCore::CFormatException& e) {
        QV_TRACE(source, TraceEventType::Error, u"%s format error: %s", entryName, e.GetFullMessage());
        return QVCore::Status::BadFormat;
    } catch (const QVCore::CInvalidOperationException& e) {
        QV_TRACE(source, TraceEventType::Error, u"%s invalid operation: %s", entryName, e.GetFullMessage());
        return QVCore::Status::InvalidOperation;
    } catch (const QVCore::CNotImplementedException& e) {
        QV_TRACE(source, TraceEventType::Error, u"%s not-implemented: %s", entryName, e.GetFullMessage());
        return QVCore::Status::NotImplemented;
    } catch (const QVCore::CNotSupportedException& e) {
        QV_TRACE(source, TraceEventType::Error, u"%s not-supported: %s", entryName, e.GetFullMessage());
        return QVCore::Status::NotSupported;
    } catch (const QVCore::CTimeoutException& e) {
        QV_TRACE(source, TraceEventType::Error, u"%s timeout: %s", entryName, e.GetFullMessage());
        return QVCore::Status::Timeout;
    } catch (const QVWin32::CComException& e) {
        QV_TRACE(source, TraceEventType::Error, u"%s COM error: %s", entryName, e.GetFullMessage());
        return e.GetErrorCode();
    } catch (const QVWin32::CWin32Exception& e) {
        QV_TRACE(source, TraceEventType::Error, u"%s Win32 error: %s", entryName, e.GetFullMessage());
        return QVCore::HResultFromWin32(e.GetErrorCode());
    } catch (const QVCore::CException& e) {
        // CSEException lands here, having no handler of its own: the caller gets Status::Fail and
        // the structured code survives in the traced text alone.
        QV_TRACE(source, TraceEventType::Error, u"%s QVCore exception: %s", entryName, e.GetFullMessage());
        return QVCore::Status::Fail;
    } catch (const std::exception& e) {
        // what() is narrow text, hence %S instead of %s.
        QV_TRACE(source, TraceEventType::Error, u"%s std exception: %S", entryName, e.what());
        return QVCore::Status::Fail;
    } catch (const QVWin32::CComError& e) {
        QV_TRACE(source, TraceEventType::Error, u"%s ATL COM error: %s", entryName,
                 QVWin32::GetComErrorDescription(e));
        return QVCore::Status::Fail;
    } catch (...) {
        QV_TRACE(source, TraceEventType::Critical, u"%s unknown error", entryName);
        throw;
    }
}

} // namespace

namespace QVBoundary {

HRESULT GuardBoundaryV(std::u16string_view entryName, WorkFunction work, void* context)
{
    // Without the leading :: the lookup would stop at the two-argument template in QVBoundary, and
    // this call would not compile.
    return ::GuardBoundary(entryName, work, context);
}

HRESULT RefuseArgument(const char* prettyFunction, const char* file, int line, std::u16string_view text,
                       HRESULT code)
{
    QVTrace::ManifestSync().TraceMessage(prettyFunction, true, file, line, TraceEventType::Error, text);
    return code;
}

} // namespace QVBoundary
