/*
 * Converts UTF-16 text to and from UTF-8 and UTF-7, and compares, upper-cases, splits and trims it
 * one code unit at a time. The public conversions only pick a coder by code page number and throw
 * for a number they don't know; the UTF-8 coders put U+FFFD where the input is broken and carry
 * on. The one state kept between calls is the locale handle made on first use, which upper-casing,
 * and through it the case-insensitive comparison, needs for non-ASCII units.
 */
#include "core/base/String.h"

#include <qvmanifestsync/core/Exception.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace QVCore {
namespace {

constexpr char32_t Replacement = 0xFFFD;

// The caller must pass at most 0x10FFFF and no surrogate; Utf8ToUtf16 checks both before it
// appends a decoded value.
void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        // U+1F600 leaves 0xF600 here: its top ten bits, 0x3D, give D83D and its low ten, 0x200,
        // give DE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 splits into 3 and 0x29, written as C3 A9. The lead byte's high bits tell a
        // decoder how many bytes follow.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string Utf16ToUtf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // The bound is tested before s[i + 1] is read, so a high surrogate that ends the text
        // falls through to the replacement branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = Replacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view s)
{
    std::u16string out;
    // Enough for any input: a byte yields at most one unit, four bytes yield two, and each
    // replacement uses up at least one byte.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += b;
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        // The smallest code point that needs this length. A smaller result is an overlong form: C0
        // AF decodes to 0x2F, below 0x80, and is refused.
        char32_t min;
        if ((b & 0xE0) == 0xC0) { extra = 1; cp = b & 0x1F; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { extra = 2; cp = b & 0x0F; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { extra = 3; cp = b & 0x07; min = 0x10000; }
        else { AppendUtf16(out, Replacement); ++i; continue; }
        // Counts the bytes used, lead byte included. After a break it stands at the byte that did
        // not fit, which is then decoded afresh: E6 97 'z' gives one U+FFFD and keeps the 'z'.
        size_t j = 1;
        bool ok = true;
        for (; j <= static_cast<size_t>(extra); ++j) {
            if (i + j >= s.size() || (static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3F);
        }
        // A sequence of the right length but with a forbidden value is skipped whole, so ED A0 80
        // becomes one U+FFFD, not three.
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            AppendUtf16(out, Replacement);
            i += ok ? j : std::max<size_t>(j, 1);
            continue;
        }
        AppendUtf16(out, cp);
        i += j;
    }
    return out;
}

// RFC 2152: directly encoded characters, and the modified Base64 alphabet.
constexpr std::string_view Base64Set = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '+' must stay out of this set because it opens a Base64 run; '~' and '\' are out too, so
// Utf16ToUtf7 writes them inside a run.
bool Utf7Direct(char16_t c)
{
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
        return true;
    return std::u16string_view(u"'(),-./:? \t\r\n!\"#$%&*;<=>@[]^_`{|}").find(c) != std::u16string_view::npos;
}

// The -1 is what ends a run in Utf7ToUtf16. Inside a run '+' is an ordinary digit with value 62.
int Base64Value(char c)
{
    const auto at = Base64Set.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::u16string Utf7ToUtf16(std::string_view s)
{
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c != '+') {
            out += static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : static_cast<char16_t>(Replacement);
            ++i;
            continue;
        }
        ++i;
        if (i < s.size() && s[i] == '-') {
            out += u'+';
            ++i;
            continue;
        }
        // Collects six bits per digit and emits a unit once 16 are there. For "+AKM-" the digits
        // 0, 10 and 12 make 18 bits; the top 16 are 0x00A3 and the last two are padding, dropped
        // when the run ends.
        uint32_t bits = 0;
        int count = 0;
        while (i < s.size()) {
            const int v = Base64Value(s[i]);
            if (v < 0)
                break;
            // Bits already emitted may shift out at the top: fewer than 16 are pending before each
            // digit, so 32 bits are enough.
            bits = (bits << 6) | static_cast<uint32_t>(v);
            count += 6;
            if (count >= 16) {
                count -= 16;
                out += static_cast<char16_t>((bits >> count) & 0xFFFF);
            }
            ++i;
        }
        if (i < s.size() && s[i] == '-')
            ++i; // the '-' that ends a shifted run is absorbed
    }
    return out;
}

std::string Utf16ToUtf7(std::u16string_view s)
{
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        const char16_t c = s[i];
        if (c == u'+') {
            out += "+-";
            ++i;
            continue;
        }
        if (Utf7Direct(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        out += '+';
        uint32_t bits = 0;
        int count = 0;
        // One run takes in all neighbouring units that need encoding, so a surrogate pair stays
        // together as two 16-bit values.
        while (i < s.size() && !Utf7Direct(s[i]) && s[i] != u'+') {
            bits = (bits << 16) | s[i];
            count += 16;
            while (count >= 6) {
                count -= 6;
                out += Base64Set[(bits >> count) & 0x3F];
            }
            ++i;
        }
        // Fills the last digit with zero bits on the right. After U+00A3 has given 'A' and 'K',
        // four bits (3) remain; shifted by two they make 12, 'M'.
        if (count > 0)
            out += Base64Set[(bits << (6 - count)) & 0x3F];
        // A '-' ends the run when the next character could be read as Base64 (or always, for clarity).
        out += '-';
    }
    return out;
}

// Created once and kept for the life of the process. It is null when the system has the locale
// under neither name, so callers must test it.
locale_t UnicodeLocale()
{
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l)
            l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f' || c == 0x00A0 ||
           c == 0x2028 || c == 0x2029 || c == 0x3000 || c == 0xFEFF || (c >= 0x2000 && c <= 0x200A) || c == 0x85;
}

} // namespace

char16_t CString::ToUpper(char16_t c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    // Half of a surrogate pair is no character by itself, so it has no case mapping.
    if (c >= 0xD800 && c <= 0xDFFF)
        return c;
    if (locale_t loc = UnicodeLocale()) {
        const wint_t up = towupper_l(static_cast<wint_t>(c), loc);
        // Simple case mapping that stays within one code unit.
        if (up <= 0xFFFF)
            return static_cast<char16_t>(up);
    }
    return c;
}

std::u16string CString::ToUpper(std::u16string_view s)
{
    std::u16string out(s);
    for (auto& c : out)
        c = ToUpper(c);
    return out;
}

// The first differing unit decides; if there is none, the shorter text sorts first. Ignoring case,
// "abcd" against "ABC" matches for three units and then gives 1 by length.
int CString::Compare(std::u16string_view a, std::u16string_view b, StringComparison kind)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        // Equal units need no case mapping: names that share long prefixes compare at the speed
        // of the plain comparison.
        if (kind == StringComparison::OrdinalIgnoreCase && x != y) {
            x = ToUpper(x);
            y = ToUpper(y);
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::vector<std::u16string> CString::Split(std::u16string_view s, std::u16string_view separators)
{
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (separators.find(s[i]) != std::u16string_view::npos) {
            parts.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // The piece after the last separator. When the text ends in a separator, start equals
    // s.size(), which substr accepts and answers with an empty piece.
    parts.emplace_back(s.substr(start));
    return parts;
}

// trimChars is a set, not a suffix: trimming ".0" from "10.0" leaves "1".
std::u16string CString::TrimEnd(std::u16string_view s, std::u16string_view trimChars)
{
    size_t end = s.size();
    while (end > 0 && (trimChars.empty() ? IsBlank(s[end - 1]) : trimChars.find(s[end - 1]) != std::u16string_view::npos))
        --end;
    return std::u16string(s.substr(0, end));
}

std::u16string CString::Trim(std::u16string_view s)
{
    size_t start = 0;
    while (start < s.size() && IsBlank(s[start]))
        ++start;
    return TrimEnd(s.substr(start));
}

std::string CString::ToMultiByte(std::u16string_view s, unsigned codePage)
{
    switch (codePage) {
    case CP_UTF8: return Utf16ToUtf8(s);
    case CP_UTF7: return Utf16ToUtf7(s);
    default:
        throw CNotSupportedException(Format(u"Code page %u is not supported", codePage), QV_THROW_SITE);
    }
}

std::u16string CString::ToWideChar(std::string_view s, unsigned codePage)
{
    switch (codePage) {
    case CP_UTF8: return Utf8ToUtf16(s);
    case CP_UTF7: return Utf7ToUtf16(s);
    default:
        throw CNotSupportedException(Format(u"Code page %u is not supported", codePage), QV_THROW_SITE);
    }
}

} // namespace QVCore
