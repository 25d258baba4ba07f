/*
 * Supplies the text for a COM error, falling back to its code when the description is empty.
 */
#include "core/config/ComError.h"

#include "core/base/Format.h"

namespace QVWin32 {

std::u16string GetComErrorDescription(const CComError& error)
{
    if (!error.Description().empty())
        return error.Description();
    return QVCore::Format(u"COM error 0x%08X.", static_cast<uint32_t>(error.Error()));
}

} // namespace QVWin32
