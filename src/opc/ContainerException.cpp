/*
 * Composes the text of a container failure from its message and status code when it is first asked
 * for, and keeps it for later calls.
 */
#include "opc/ContainerException.h"

#include "core/base/Format.h"

namespace Opc {

CContainerException::CContainerException(QVCore::HRESULT code, std::u16string message, QVCore::CThrowSite site)
    : QVCore::CException(code, std::move(message), std::move(site))
{
}

const char16_t* CContainerException::KindName() const
{
    return u"Opc::CContainerException";
}

std::u16string CContainerException::GetErrorMessage() const
{
    if (!m_composed) {
        const std::u16string codeText =
            GetErrorCode() != 0 ? QVCore::Format(u"Zip error: %lu.", static_cast<uint32_t>(GetErrorCode()))
                                : std::u16string();
        // Message 'm' with code 2 gives 'm: Zip error: 2.', with code 0 just 'm'.
        if (codeText.empty())
            m_errorText = GetMessage();
        else if (GetMessage().empty())
            m_errorText = codeText;
        else
            m_errorText = QVCore::Format(u"%s: %s", GetMessage(), codeText);
        m_composed = true;
    }
    return m_errorText;
}

} // namespace Opc
