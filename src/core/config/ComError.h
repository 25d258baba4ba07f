// The error of the COM wrappers through which configuration values were once read. Nothing on
// Linux raises it by itself; it is kept as a kind of its own so that the call boundary maps it as
// it always has. Like its model it is not a std::exception, so the boundary meets it only after
// the standard library's base.
#pragma once

#include <qvmanifestsync/core/Platform.h>

#include <string>

namespace QVWin32 {

class CComError {
public:
    explicit CComError(QVCore::HRESULT code, std::u16string description = {})
        : m_code(code), m_description(std::move(description))
    {
    }
    QVCore::HRESULT Error() const noexcept { return m_code; }
    const std::u16string& Description() const noexcept { return m_description; }

private:
    QVCore::HRESULT m_code;
    std::u16string m_description;
};

// The error's description, or "COM error 0x%08X." when it carries none.
std::u16string GetComErrorDescription(const CComError& error);

} // namespace QVWin32
