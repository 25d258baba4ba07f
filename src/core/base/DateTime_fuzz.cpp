// Any text as a round-trip date: it parses or raises CFormatException, and what parses writes
// back out as a text that parses to the same instant and kind.
#include <qvmanifestsync/core/DateTime.h>
#include <qvmanifestsync/core/Exception.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::u16string text(data, data + size);
    try {
        const auto d = QVCore::CDateTime::ParseExact(text, u"O", QVCore::DateTimeStyles::RoundtripKind);
        const auto back = QVCore::CDateTime::ParseExact(d.ToString(u"O"), u"O", QVCore::DateTimeStyles::RoundtripKind);
        if (back.Ticks() != d.Ticks() || back.Kind() != d.Kind())
            std::abort();
    } catch (const QVCore::CFormatException&) {
    }
    return 0;
}
