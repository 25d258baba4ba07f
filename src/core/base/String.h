// Text helpers: the library's strings are UTF-16 (std::u16string); narrow text is UTF-8.
#pragma once

#include "core/base/Format.h"

#include <string>
#include <string_view>
#include <vector>

namespace QVCore {

// Comparison kinds, numbered as the platform numbers them.
enum class StringComparison : int {
    Ordinal = 4,
    OrdinalIgnoreCase = 5,
};

enum CodePage : unsigned {
    CP_UTF7 = 65000,
    CP_UTF8 = 65001,
};

class CString {
public:
    // Below, at or above zero, as a code-unit comparison; OrdinalIgnoreCase upper-cases each unit
    // by simple case mapping first.
    static int Compare(std::u16string_view a, std::u16string_view b, StringComparison kind = StringComparison::Ordinal);
    static bool Equals(std::u16string_view a, std::u16string_view b, StringComparison kind = StringComparison::Ordinal)
    {
        return Compare(a, b, kind) == 0;
    }
    static char16_t ToUpper(char16_t c);
    static std::u16string ToUpper(std::u16string_view s);

    template <typename... Args>
    static std::u16string Format(std::u16string_view format, const Args&... args)
    {
        return QVCore::Format(format, args...);
    }

    // Splits at every occurrence of any of the separator characters; empty pieces are kept.
    static std::vector<std::u16string> Split(std::u16string_view s, std::u16string_view separators);
    // Removes trailing characters that occur in trimChars (blanks and line ends when empty).
    static std::u16string TrimEnd(std::u16string_view s, std::u16string_view trimChars = {});
    static std::u16string Trim(std::u16string_view s);

    // UTF-16 to and from UTF-8 (65001) or UTF-7 (65000). Broken input becomes U+FFFD.
    static std::string ToMultiByte(std::u16string_view s, unsigned codePage = CP_UTF8);
    static std::u16string ToWideChar(std::string_view s, unsigned codePage = CP_UTF8);
};

// Map and set order for names compared as OrdinalIgnoreCase (part and entry names).
struct IgnoreCaseLess {
    bool operator()(std::u16string_view a, std::u16string_view b) const
    {
        return CString::Compare(a, b, StringComparison::OrdinalIgnoreCase) < 0;
    }
};

// Shorthands for the conversions every subsystem needs.
inline std::string ToUtf8(std::u16string_view s) { return CString::ToMultiByte(s, CP_UTF8); }
inline std::u16string FromUtf8(std::string_view s) { return CString::ToWideChar(s, CP_UTF8); }

} // namespace QVCore
