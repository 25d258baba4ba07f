// The failure kind of containers: a status code (0, or a zip-style code such as 2 or 223) and a
// message, composed into "message: Zip error: code." on first use.
#pragma once

#include <qvmanifestsync/core/Exception.h>

namespace Opc {

class CContainerException : public QVCore::CException {
    QV_DECLARE_EXCEPTION_KIND(CContainerException)
public:
    CContainerException(QVCore::HRESULT code, std::u16string message, QVCore::CThrowSite site);
    CContainerException(std::u16string message, QVCore::CThrowSite site)
        : CContainerException(0, std::move(message), std::move(site))
    {
    }
    // "Zip error: %lu." for a non-zero code, joined to the message by ": " when both are there.
    std::u16string GetErrorMessage() const override;

private:
    mutable std::u16string m_errorText;
    mutable bool m_composed = false;
};

} // namespace Opc
