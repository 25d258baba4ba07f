// Any text as a URI: it parses or raises CFormatException, and a parsed URI keeps its text, the
// path ending where the first "?" or "#" starts and the query and fragment exactly as written.
#include <qvmanifestsync/core/Exception.h>
#include <qvmanifestsync/core/Uri.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::u16string text(data, data + size);
    try {
        const QVCore::CUri uri(text, 0);
        const size_t cut = text.find_first_of(u"?#");
        const std::u16string before = text.substr(0, cut), after = cut == text.npos ? u"" : text.substr(cut);
        const size_t hash = after.find(u'#');
        const std::u16string query = after.rfind(u"?", 0) == 0 ? after.substr(1, hash - 1) : u"";
        const std::u16string fragment = hash == after.npos ? u"" : after.substr(hash + 1);
        if (uri.ToString() != text || !before.ends_with(uri.GetPath()) || uri.GetQuery() != query ||
            uri.GetFragment() != fragment)
            std::abort();
    } catch (const QVCore::CFormatException&) {
    }
    return 0;
}
