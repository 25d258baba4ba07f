/*
 * Holds the exception kinds of three namespaces, built on CException, which carries an error code,
 * a message and the place of the throw. The place is prepared from the compiler's function
 * signature, cut down to a qualified name. The kinds differ in their name, their code and how they
 * word the message; the full text joins these with the place. For system errors, a pair of tables
 * translates between errno values and Win32 codes.
 */
#include <qvmanifestsync/core/Exception.h>

#include "core/base/String.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace QVCore {

CThrowSite::CThrowSite(std::u16string functionName, std::u16string sourceFile, int sourceLine)
    : function(std::move(functionName)), file(std::move(sourceFile)), line(sourceLine)
{
}

// A null file becomes an empty text, since a string must not be made from a null pointer; a null
// function name is handled in QualifiedFunctionName.
CThrowSite CThrowSite::FromCompiler(const char* prettyFunction, const char* file, int line)
{
    return CThrowSite(QualifiedFunctionName(prettyFunction), FromUtf8(file ? file : ""), line);
}

// Reduces a signature to its qualified name by cutting from the right (template notes, then
// parameters) and then from the left (return type). "void A::f(int) const" becomes "A::f". The
// order matters because each cut relies on the earlier ones. Null gives an empty name.
std::u16string QualifiedFunctionName(const char* prettyFunction)
{
    if (!prettyFunction)
        return {};
    std::string text(prettyFunction);
    // clang writes the unnamed namespace with brackets that would pass for a parameter list.
    static constexpr std::string_view clangAnon = "(anonymous namespace)";
    // Has to come before the bracket and blank searches, as this marker contains both. The
    // replacement is the form gcc uses, so one later step serves both compilers, and it does not
    // contain the searched text, so the loop ends.
    for (size_t at; (at = text.find(clangAnon)) != std::string::npos;)
        text.replace(at, clangAnon.size(), "{anonymous}");
    // Template arguments are listed after the signature: "... [with T = int]" (gcc), "... [T = int]" (clang).
    if (const auto with = text.find(" [with "); with != std::string::npos)
        text.erase(with);
    else if (const auto args = text.rfind(") ["); args != std::string::npos && text.back() == ']')
        text.erase(args + 1);
    // The parameter list is the bracket group that closes last.
    size_t end = text.rfind(')');
    // Walks back from the last closing bracket to its partner, counting nested pairs. For "void
    // A::f(void (*)(int))" the depth returns to 0 only at the bracket after "f". Erasing from
    // there also drops a trailing "const".
    if (end != std::string::npos) {
        int depth = 0;
        size_t i = end + 1;
        while (i-- > 0) {
            if (text[i] == ')')
                ++depth;
            else if (text[i] == '(' && --depth == 0)
                break;
        }
        // Without a matching bracket the index runs past 0 and wraps to the largest value; the
        // text is then left whole.
        if (i != static_cast<size_t>(-1))
            text.erase(i);
    }
    // The name starts after the last blank outside template brackets (the return type's end).
    int angle = 0;
    // Stays 0 when no blank is found, as for a constructor, whose signature has no return type.
    size_t start = 0;
    // Going backwards, '>' opens a template list and '<' closes it, so the blank in "A<int,
    // char>::f" is skipped. The '<' of "operator<" takes the count below zero, which is why the
    // blank test accepts negative values.
    for (size_t i = text.size(); i-- > 0;) {
        const char c = text[i];
        if (c == '>')
            ++angle;
        else if (c == '<')
            --angle;
        else if (c == ' ' && angle <= 0) {
            // "operator ++" style names keep their blank.
            if (i >= 8 && text.compare(i - 8, 8, "operator") == 0)
                continue;
            start = i + 1;
            break;
        }
    }
    std::string name = text.substr(start);
    // clang writes a returned pointer or reference apart from its type ("char *f()").
    name.erase(0, name.find_first_not_of("*&"));
    static constexpr std::string_view anon = "{anonymous}";
    for (size_t at; (at = name.find(anon)) != std::string::npos;)
        name.replace(at, anon.size(), "`anonymous-namespace'");
    // Operators are written with a blank before the symbol ("operator ++").
    if (const auto op = name.rfind("::operator"); op != std::string::npos) {
        // 10 is the length of "::operator", so this points at the symbol: "A::operator++" becomes
        // "A::operator ++". A letter here means a longer identifier, which is left alone. The cast
        // is needed because isalpha is undefined for negative values.
        const size_t after = op + 10;
        if (after < name.size() && name[after] != ' ' && !std::isalpha(static_cast<unsigned char>(name[after])))
            name = name.substr(0, after) + " " + name.substr(after);
    }
    return FromUtf8(name);
}

CException::CException(HRESULT code, std::u16string message, CThrowSite site)
    : m_code(code), m_message(std::move(message)), m_site(std::move(site))
{
}

CException::~CException() = default;

// The caller owns the copy. This body names CException, so what it creates has that type whatever
// the object's own type is.
CException* CException::Clone() const { return new CException(*this); }

void CException::Throw() const { throw CException(*this); }

std::u16string CException::GetErrorMessage() const { return m_message; }

std::u16string CException::GetFullMessage() const { return BuildExceptionMessage(); }

const char16_t* CException::KindName() const { return u"QVCore::CException"; }

// Gives, for example, "QVCore::CFormatException: bad text (0x80131537) in A::f at a.cpp:7". With
// an empty message the colon is left out too. The code is cast to unsigned so that it prints as
// eight hex digits.
std::u16string CException::BuildExceptionMessage() const
{
    std::u16string text = KindName();
    const std::u16string error = GetErrorMessage();
    if (!error.empty()) {
        text += u": ";
        text += error;
    }
    text += Format(u" (0x%08X) in %s at %s:%d", static_cast<uint32_t>(m_code), m_site.function, m_site.file,
                   m_site.line);
    return text;
}

// Rebuilds the text on every call and keeps it in m_what, so the pointer stays good after the
// return; another call on the same object may invalidate it. Building can run out of memory, and
// an exception leaving a noexcept function would end the program, so a fixed text is the fallback.
const char* CException::what() const noexcept
{
    try {
        m_what = ToUtf8(GetFullMessage());
    } catch (...) {
        return "QVCore::CException";
    }
    return m_what.c_str();
}

// Returns a literal, so the pointer is valid for the whole run. The macro expands to a complete
// function, and its uses need no semicolon.
#define QV_DEFINE_KIND_NAME(Kind, Text) \
    const char16_t* Kind::KindName() const { return Text; }

QV_DEFINE_KIND_NAME(CArgumentException, u"QVCore::CArgumentException")
QV_DEFINE_KIND_NAME(CArgumentNullException, u"QVCore::CArgumentNullException")
QV_DEFINE_KIND_NAME(CArgumentOutOfRangeException, u"QVCore::CArgumentOutOfRangeException")
QV_DEFINE_KIND_NAME(CInvalidOperationException, u"QVCore::CInvalidOperationException")
QV_DEFINE_KIND_NAME(CFormatException, u"QVCore::CFormatException")
QV_DEFINE_KIND_NAME(CNotImplementedException, u"QVCore::CNotImplementedException")
QV_DEFINE_KIND_NAME(CNotSupportedException, u"QVCore::CNotSupportedException")
QV_DEFINE_KIND_NAME(CTimeoutException, u"QVCore::CTimeoutException")

CArgumentException::CArgumentException(std::u16string paramName, std::u16string message, CThrowSite site)
    : CException(Status::InvalidArg, std::move(message), std::move(site)), m_paramName(std::move(paramName))
{
}

// Message "Bad" and parameter "x" give "Bad (Parameter 'x')". Either part may be missing, and the
// blank is added only between two present parts.
std::u16string CArgumentException::GetErrorMessage() const
{
    std::u16string text = GetMessage();
    if (!m_paramName.empty()) {
        if (!text.empty())
            text += u" ";
        text += u"(Parameter '" + m_paramName + u"')";
    }
    return text;
}

// The default wording is stored as the message itself, so GetMessage returns it as well. The
// out-of-range kind instead keeps an empty message and fills in its wording when asked.
CArgumentNullException::CArgumentNullException(std::u16string paramName, std::u16string message, CThrowSite site)
    : CArgumentException(std::move(paramName), message.empty() ? u"Value cannot be null." : std::move(message),
                         std::move(site))
{
}

CArgumentOutOfRangeException::CArgumentOutOfRangeException(std::u16string paramName, std::u16string actualValue,
                                                           std::u16string message, CThrowSite site)
    : CArgumentException(std::move(paramName), std::move(message), std::move(site)),
      m_actualValue(std::move(actualValue))
{
}

// Written out separately from the base version because the default sentence must stand before the
// parameter. An empty message with "month" and "13" gives "Specified argument was out of the range
// of valid values. (Parameter 'month') Actual value was 13."
std::u16string CArgumentOutOfRangeException::GetErrorMessage() const
{
    std::u16string text = GetMessage();
    if (text.empty())
        text = u"Specified argument was out of the range of valid values.";
    if (!GetParamName().empty())
        text += u" (Parameter '" + GetParamName() + u"')";
    text += u" Actual value was " + m_actualValue + u".";
    return text;
}

CInvalidOperationException::CInvalidOperationException(std::u16string message, CThrowSite site)
    : CException(Status::ClrInvalidOperation, std::move(message), std::move(site))
{
}

CFormatException::CFormatException(std::u16string message, CThrowSite site)
    : CException(HResult(0x80131537), std::move(message), std::move(site))
{
}

CNotImplementedException::CNotImplementedException(std::u16string message, CThrowSite site)
    : CException(Status::NotImplemented, std::move(message), std::move(site))
{
}

CNotSupportedException::CNotSupportedException(std::u16string message, CThrowSite site)
    : CException(Status::ClrNotSupported, std::move(message), std::move(site))
{
}

CTimeoutException::CTimeoutException(std::u16string message, CThrowSite site)
    : CException(Status::Timeout, std::move(message), std::move(site))
{
}

} // namespace QVCore

namespace QVWin32 {

using QVCore::CThrowSite;

const char16_t* CWin32Exception::KindName() const { return u"QVWin32::CWin32Exception"; }
const char16_t* CComException::KindName() const { return u"QVWin32::CComException"; }

// The code is a Win32 error number, not an errno value; a caller holding errno converts it with
// FromErrno first.
CWin32Exception::CWin32Exception(int32_t code, std::u16string message, CThrowSite site)
    : CException(code, std::move(message), std::move(site))
{
}

// The wording is fixed here and does not depend on the system's language. A code without an entry
// is shown in hex, so 1359 reads "Unknown error 0x0000054F."
std::u16string CWin32Exception::GetSystemMessage() const
{
    using namespace QVCore::Win32Error;
    switch (GetErrorCode()) {
    case 0: return u"The operation completed successfully.";
    case FileNotFound: return u"The system cannot find the file specified.";
    case PathNotFound: return u"The system cannot find the path specified.";
    case AccessDenied: return u"Access is denied.";
    case InvalidHandle: return u"The handle is invalid.";
    case NotEnoughMemory: return u"Not enough memory resources are available to process this command.";
    case BadFormat: return u"An attempt was made to load a program with an incorrect format.";
    case InvalidData: return u"The data is invalid.";
    case OutOfMemory: return u"Not enough memory resources are available to complete this operation.";
    case WriteFault: return u"The system cannot write to the specified device.";
    case ReadFault: return u"The system cannot read from the specified device.";
    case SharingViolation: return u"The process cannot access the file because it is being used by another process.";
    case HandleEof: return u"Reached the end of the file.";
    case NotSupported: return u"The request is not supported.";
    case FileExists: return u"The file exists.";
    case InvalidParameter: return u"The parameter is incorrect.";
    case DiskFull: return u"There is not enough space on the disk.";
    case InsufficientBuffer: return u"The data area passed to a system call is too small.";
    case DirNotEmpty: return u"The directory is not empty.";
    case AlreadyExists: return u"Cannot create a file when that file already exists.";
    case FilenameTooLong: return u"The filename or extension is too long.";
    case Directory: return u"The directory name is invalid.";
    default: return QVCore::Format(u"Unknown error 0x%08X.", static_cast<uint32_t>(GetErrorCode()));
    }
}

// The system's wording follows the caller's message, or stands alone, so the result is never
// empty.
std::u16string CWin32Exception::GetErrorMessage() const
{
    const std::u16string& message = GetMessage();
    return message.empty() ? GetSystemMessage() : message + u" " + GetSystemMessage();
}

// Several errno values share one code, so the distinction between them is lost. An unlisted value
// becomes 1359 and not 0, which keeps a failure from looking like success.
int32_t CWin32Exception::FromErrno(int e) noexcept
{
    using namespace QVCore::Win32Error;
    switch (e) {
    case 0: return 0;
    case ENOENT: return FileNotFound;
    case ENOTDIR: return PathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return AccessDenied;
    case EBADF: return InvalidHandle;
    case ENOMEM: return OutOfMemory;
    case EIO: return ReadFault;
    case EBUSY:
    case ETXTBSY: return SharingViolation;
    case EEXIST: return AlreadyExists;
    case EINVAL: return InvalidParameter;
    case ENOSPC:
    case EDQUOT: return DiskFull;
    case ENOTEMPTY: return DirNotEmpty;
    case ENAMETOOLONG: return FilenameTooLong;
    // Windows also reports access denied when a directory is opened as a file. On the way back
    // this becomes EACCES, not EISDIR.
    case EISDIR: return AccessDenied;
    case EXDEV:
    case ENOTSUP: return NotSupported;
    default: return 1359; // ERROR_INTERNAL_ERROR
    }
}

// Not an exact inverse of FromErrno: EPERM becomes AccessDenied and returns as EACCES, and EXDEV
// returns as ENOTSUP. A code without an entry gives 0, so a caller must not read 0 as proof of
// success.
int CWin32Exception::ToErrno(int32_t code) noexcept
{
    using namespace QVCore::Win32Error;
    // Where several errno values share a code, the most usual one stands for it.
    switch (code) {
    case FileNotFound: return ENOENT;
    case PathNotFound: return ENOTDIR;
    case AccessDenied: return EACCES;
    case InvalidHandle: return EBADF;
    case OutOfMemory: return ENOMEM;
    case ReadFault: return EIO;
    case SharingViolation: return EBUSY;
    case AlreadyExists: return EEXIST;
    case InvalidParameter: return EINVAL;
    case DiskFull: return ENOSPC;
    case DirNotEmpty: return ENOTEMPTY;
    case FilenameTooLong: return ENAMETOOLONG;
    case NotSupported: return ENOTSUP;
    default: return 0;
    }
}

CComException::CComException(QVCore::HRESULT code, std::u16string message, CThrowSite site)
    : CException(code, std::move(message), std::move(site))
{
}

// The hex code appears only when no message was given.
std::u16string CComException::GetComErrorDescription() const
{
    const std::u16string& message = GetMessage();
    return message.empty() ? QVCore::Format(u"COM error 0x%08X", static_cast<uint32_t>(GetErrorCode())) : message;
}

} // namespace QVWin32

namespace QVXml {

const char16_t* CXmlException::KindName() const { return u"QVXml::CXmlException"; }

CXmlException::CXmlException(QVCore::HRESULT code, std::u16string message, QVCore::CThrowSite site)
    : CException(code, std::move(message), std::move(site))
{
}

// A given message replaces the code's text, unlike CWin32Exception, which joins the two.
std::u16string CXmlException::GetErrorMessage() const
{
    if (!GetMessage().empty())
        return GetMessage();
    return QVCore::Format(u"XML error 0x%08X", static_cast<uint32_t>(GetErrorCode()));
}

} // namespace QVXml
