// Structured exceptions. Linux has none: a fault in the work is a signal, which the frame neither
// catches nor turns into an exception, so the sentry installs nothing. The kind is kept so that
// entry points are written the same way on every platform.
#pragma once

#include <qvmanifestsync/core/Exception.h>

namespace QVWin32 {

class CSEException : public QVCore::CException {
    QV_DECLARE_EXCEPTION_KIND(CSEException)
public:
    using Translator = void (*)(unsigned int code, void* pointers);

    CSEException(unsigned int code, QVCore::CThrowSite site);

    // Lives on the entry point's stack for the duration of the call; does nothing here.
    class CSETranslatorSentry {
    public:
        explicit CSETranslatorSentry(Translator translator = nullptr) noexcept { (void)translator; }
        CSETranslatorSentry(const CSETranslatorSentry&) = delete;
        CSETranslatorSentry& operator=(const CSETranslatorSentry&) = delete;
    };
};

} // namespace QVWin32
