// Uses the installed public headers and library: parses and compares versions, catches the
// library's own exception kind.
#include <qvmanifestsync/core/Exception.h>
#include <qvmanifestsync/core/Version.h>

#include <cstdio>

int main()
{
    const QVCore::CVersion a(u"1.2.3");
    const QVCore::CVersion b(1, 10);
    if (!(a < b) || a.ToString(-1) != u"1.2.3") {
        std::puts("version comparison is wrong");
        return 1;
    }
    try {
        QVCore::CVersion bad(u"not a version");
        std::puts("bad version text was accepted");
        return 1;
    } catch (const QVCore::CFormatException& e) {
        if (e.GetErrorCode() >= 0) {
            std::puts("exception carries no failure code");
            return 1;
        }
    }
    std::puts("install-host: ok");
    return 0;
}
