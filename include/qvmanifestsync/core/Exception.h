// The exception family that every failure inside the library travels as.
#pragma once

#include <qvmanifestsync/core/Platform.h>

#include <exception>
#include <memory>
#include <string>

namespace QVCore {

// Where an exception was raised: the qualified function name, the source file and the line.
struct QV_EXPORT CThrowSite {
    std::u16string function;
    std::u16string file;
    int line = 0;

    CThrowSite() = default;
    CThrowSite(std::u16string functionName, std::u16string sourceFile, int sourceLine);
    // From the compiler's decorated function text (__PRETTY_FUNCTION__) and __FILE__.
    static CThrowSite FromCompiler(const char* prettyFunction, const char* file, int line);
};

// The qualified name of a function from the compiler's decorated text: no return type, no
// parameters; the anonymous namespace is written "`anonymous-namespace'".
QV_EXPORT std::u16string QualifiedFunctionName(const char* prettyFunction);

class QV_EXPORT CException : public std::exception {
public:
    CException(HRESULT code, std::u16string message, CThrowSite site);
    ~CException() override;

    virtual CException* Clone() const;
    [[noreturn]] virtual void Throw() const;
    // The kind's own text: the message, with what the kind adds (a parameter name, a value).
    virtual std::u16string GetErrorMessage() const;
    // The whole text: error message, status code, function and location.
    virtual std::u16string GetFullMessage() const;

    HRESULT GetErrorCode() const noexcept { return m_code; }
    const std::u16string& GetMessage() const noexcept { return m_message; }
    const std::u16string& GetFunction() const noexcept { return m_site.function; }
    const std::u16string& GetSourceFile() const noexcept { return m_site.file; }
    int GetLine() const noexcept { return m_site.line; }
    const CThrowSite& GetThrowSite() const noexcept { return m_site; }

    // Narrow (UTF-8) full message.
    const char* what() const noexcept override;

protected:
    std::u16string BuildExceptionMessage() const;
    // The kind's name as it appears in full messages, for example "QVCore::CFormatException".
    virtual const char16_t* KindName() const;

private:
    HRESULT m_code;
    std::u16string m_message;
    CThrowSite m_site;
    mutable std::string m_what;
};

#define QV_DECLARE_EXCEPTION_KIND(Kind)                                                   \
public:                                                                                   \
    Kind* Clone() const override { return new Kind(*this); }                              \
    [[noreturn]] void Throw() const override { throw Kind(*this); }                       \
                                                                                          \
protected:                                                                                \
    const char16_t* KindName() const override;

class QV_EXPORT CArgumentException : public CException {
    QV_DECLARE_EXCEPTION_KIND(CArgumentException)
public:
    CArgumentException(std::u16string paramName, std::u16string message, CThrowSite site);
    const std::u16string& GetParamName() const noexcept { return m_paramName; }
    std::u16string GetErrorMessage() const override;

private:
    std::u16string m_paramName;
};

class QV_EXPORT CArgumentNullException : public CArgumentException {
    QV_DECLARE_EXCEPTION_KIND(CArgumentNullException)
public:
    CArgumentNullException(std::u16string paramName, std::u16string message, CThrowSite site);
};

class QV_EXPORT CArgumentOutOfRangeException : public CArgumentException {
    QV_DECLARE_EXCEPTION_KIND(CArgumentOutOfRangeException)
public:
    // actualValue: the offending value as text, or "<null>" when there is none.
    CArgumentOutOfRangeException(std::u16string paramName, std::u16string actualValue, std::u16string message,
                                 CThrowSite site);
    const std::u16string& GetActualValue() const noexcept { return m_actualValue; }
    std::u16string GetErrorMessage() const override;

private:
    std::u16string m_actualValue;
};

class QV_EXPORT CInvalidOperationException : public CException {
    QV_DECLARE_EXCEPTION_KIND(CInvalidOperationException)
public:
    CInvalidOperationException(std::u16string message, CThrowSite site);
};

class QV_EXPORT CFormatException : public CException {
    QV_DECLARE_EXCEPTION_KIND(CFormatException)
public:
    CFormatException(std::u16string message, CThrowSite site);
};

class QV_EXPORT CNotImplementedException : public CException {
    QV_DECLARE_EXCEPTION_KIND(CNotImplementedException)
public:
    CNotImplementedException(std::u16string message, CThrowSite site);
};

class QV_EXPORT CNotSupportedException : public CException {
    QV_DECLARE_EXCEPTION_KIND(CNotSupportedException)
public:
    CNotSupportedException(std::u16string message, CThrowSite site);
};

class QV_EXPORT CTimeoutException : public CException {
    QV_DECLARE_EXCEPTION_KIND(CTimeoutException)
public:
    CTimeoutException(std::u16string message, CThrowSite site);
};

} // namespace QVCore

namespace QVWin32 {

class QV_EXPORT CWin32Exception : public QVCore::CException {
    QV_DECLARE_EXCEPTION_KIND(CWin32Exception)
public:
    // code: a Win32 error code, or an HRESULT for failures that carry one.
    CWin32Exception(int32_t code, std::u16string message, QVCore::CThrowSite site);
    // The system's text for the code.
    virtual std::u16string GetSystemMessage() const;
    std::u16string GetErrorMessage() const override;

    // The Win32 code that an errno value corresponds to.
    static int32_t FromErrno(int errnoValue) noexcept;
    // The errno value that a Win32 code of FromErrno stands for, so that hosts can word the
    // failure as the system does (strerror); 0 for a code that no errno value gives.
    static int ToErrno(int32_t win32Code) noexcept;
};

class QV_EXPORT CComException : public QVCore::CException {
    QV_DECLARE_EXCEPTION_KIND(CComException)
public:
    CComException(QVCore::HRESULT code, std::u16string message, QVCore::CThrowSite site);
    std::u16string GetComErrorDescription() const;
};

} // namespace QVWin32

namespace QVXml {

class QV_EXPORT CXmlException : public QVCore::CException {
    QV_DECLARE_EXCEPTION_KIND(CXmlException)
public:
    CXmlException(QVCore::HRESULT code, std::u16string message, QVCore::CThrowSite site);
    std::u16string GetErrorMessage() const override;
};

} // namespace QVXml

// The throw site of the enclosing function: QV_THROW_SITE is the last constructor argument of
// every kind, so that each exception records where it was raised.
#define QV_THROW_SITE ::QVCore::CThrowSite::FromCompiler(__PRETTY_FUNCTION__, __FILE__, __LINE__)
