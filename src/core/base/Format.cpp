/*
 * Turns a printf-style format and a list of typed arguments into a UTF-16 string in one pass. Each
 * conversion is parsed into a Recipe, checked against the kind and size of the next argument,
 * rendered as text and handed to Pad for its width. Arguments are used strictly in order, one for
 * each conversion except "%%". Any mismatch throws, so a caller gets either the whole string or an
 * exception.
 */
#include "core/base/Format.h"

#include "core/base/String.h"

#include <qvmanifestsync/core/Exception.h>

#include <algorithm>

namespace QVCore {
namespace {

// Holds the parsed options of one conversion; a fresh one is made for each, so nothing carries
// over to the next.
struct Recipe {
    bool left = false, plus = false, space = false, zero = false, alt = false;
    int width = -1;
    // -1 means not given, which differs from 0: "%.0s" prints nothing, while "%s" prints the whole
    // string.
    int precision = -1;
    unsigned intBytes = 4; // width of an integer conversion
    bool wideString = true; // %s with no size prefix is wide
    bool explicitNarrow = false;
    bool explicitWide = false;
};

// Builds its message with Format itself. That cannot recurse further, because this format matches
// its own three arguments. The index counts from 0 and is reported from 1.
[[noreturn]] void Fail(std::u16string_view format, size_t index, const char16_t* what)
{
    throw CFormatException(Format(u"Format argument %Iu %s in \"%s\"", index + 1, what, std::u16string(format)),
                           QV_THROW_SITE);
}

// Width counts UTF-16 units and is a minimum: a longer body is never cut. Left alignment wins over
// zero fill.
void Pad(std::u16string& out, std::u16string_view body, const Recipe& recipe, bool numeric)
{
    const size_t len = body.size();
    const size_t width = recipe.width > 0 ? static_cast<size_t>(recipe.width) : 0;
    if (len >= width) {
        out += body;
        return;
    }
    const size_t fill = width - len;
    if (recipe.left) {
        out += body;
        out.append(fill, u' ');
    } else if (recipe.zero && numeric) {
        // Zeros go after any sign or "0x" prefix.
        size_t prefix = 0;
        if (!body.empty() && (body[0] == u'-' || body[0] == u'+' || body[0] == u' '))
            prefix = 1;
        if (body.size() >= prefix + 2 && body[prefix] == u'0' && (body[prefix + 1] == u'x' || body[prefix + 1] == u'X'))
            prefix += 2;
        // "%05d" of -42 has body "-42", fill 2 and prefix 1, which gives "-", "00", "42".
        out += body.substr(0, prefix);
        out.append(fill, u'0');
        out += body.substr(prefix);
    } else {
        out.append(fill, u' ');
        out += body;
    }
}

std::u16string Digits(uint64_t v, unsigned base, bool upper)
{
    const char16_t* set = upper ? u"0123456789ABCDEF" : u"0123456789abcdef";
    std::u16string s;
    // The loop runs at least once, so that zero gives "0" and not an empty string.
    do {
        s.insert(s.begin(), set[v % base]);
        v /= base;
    } while (v);
    return s;
}

uint64_t Truncate(uint64_t bits, unsigned bytes)
{
    // Shifting a 64-bit value by 64 is undefined, so the full width is returned before the mask is
    // built.
    return bytes >= 8 ? bits : (bits & ((uint64_t{1} << (bytes * 8)) - 1));
}

// Moves the sign bit of the narrow value up to bit 63 and shifts back arithmetically. With 4
// bytes, 0x80070057 becomes -2147024809.
int64_t SignExtend(uint64_t bits, unsigned bytes)
{
    if (bytes >= 8)
        return static_cast<int64_t>(bits);
    const unsigned shift = 64 - bytes * 8;
    return static_cast<int64_t>(bits << shift) >> shift;
}

} // namespace

std::u16string FormatArgs(std::u16string_view format, const FormatArg* args, size_t count)
{
    std::u16string out;
    out.reserve(format.size() + 16 * count);
    size_t next = 0;
    const size_t n = format.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = format[i];
        if (c != u'%') {
            out += c;
            continue;
        }
        if (++i >= n)
            throw CFormatException(u"Format ends inside a conversion", QV_THROW_SITE);
        if (format[i] == u'%') {
            out += u'%';
            continue;
        }
        Recipe recipe;
        // Flags may come in any order. A leading 0 is taken here, so "%08X" is the zero flag
        // followed by width 8.
        for (; i < n; ++i) {
            const char16_t f = format[i];
            if (f == u'-') recipe.left = true;
            else if (f == u'+') recipe.plus = true;
            else if (f == u' ') recipe.space = true;
            else if (f == u'0') recipe.zero = true;
            else if (f == u'#') recipe.alt = true;
            else break;
        }
        // Leaves the target as it was when there are no digits. The limit is tested after each
        // digit, so the product stays below 41000 and cannot overflow an int.
        auto number = [&](int& target) {
            if (i < n && format[i] == u'*')
                throw CFormatException(u"Format widths given as arguments are not supported", QV_THROW_SITE);
            while (i < n && format[i] >= u'0' && format[i] <= u'9') {
                target = (target < 0 ? 0 : target) * 10 + (format[i] - u'0');
                if (target > 4096)
                    throw CFormatException(u"Format width out of range", QV_THROW_SITE);
                ++i;
            }
        };
        number(recipe.width);
        if (i < n && format[i] == u'.') {
            ++i;
            // Set before the digits are read, so that a lone "." means precision 0.
            recipe.precision = 0;
            number(recipe.precision);
        }
        // Size prefixes: h, l, ll, I, I32, I64, z, j, t, w.
        if (i < n) {
            // Longer prefixes are tested before their own first letters: I64 before I, ll before
            // l, hh before h. A single l leaves integers at 4 bytes, as long is on Windows.
            const std::u16string_view rest = format.substr(i);
            if (rest.starts_with(u"I64")) { recipe.intBytes = 8; i += 3; }
            else if (rest.starts_with(u"I32")) { recipe.intBytes = 4; i += 3; }
            else if (rest.starts_with(u"ll")) { recipe.intBytes = 8; i += 2; }
            else if (rest.starts_with(u"hh")) { recipe.intBytes = 1; recipe.explicitNarrow = true; i += 2; }
            else if (rest[0] == u'I' || rest[0] == u'z' || rest[0] == u'j' || rest[0] == u't') { recipe.intBytes = 8; ++i; }
            else if (rest[0] == u'l' || rest[0] == u'w') { recipe.explicitWide = true; ++i; }
            else if (rest[0] == u'h') { recipe.intBytes = 2; recipe.explicitNarrow = true; ++i; }
        }
        if (i >= n)
            throw CFormatException(u"Format ends inside a conversion", QV_THROW_SITE);
        const char16_t conv = format[i];
        // Checked before the conversion letter is looked at, so an unknown conversion with no
        // argument left is reported as a missing argument.
        if (next >= count)
            Fail(format, next, u"is missing");
        const FormatArg& arg = args[next];
        switch (conv) {
        case u's':
        case u'S': {
            // %s is wide unless h says narrow; %S is narrow unless l says wide.
            const bool wide = conv == u's' ? !recipe.explicitNarrow : recipe.explicitWide;
            std::u16string text;
            if (wide && arg.kind == FormatArg::Kind::Wide)
                text = arg.wide;
            else if (!wide && arg.kind == FormatArg::Kind::Narrow)
                text = FromUtf8(arg.narrow);
            else
                Fail(format, next, wide ? u"is not a wide string" : u"is not a narrow string");
            // Narrow text is already decoded here, so precision counts UTF-16 units, not UTF-8
            // bytes.
            if (recipe.precision >= 0 && text.size() > static_cast<size_t>(recipe.precision))
                text.resize(static_cast<size_t>(recipe.precision));
            Pad(out, text, recipe, false);
            break;
        }
        case u'c':
        case u'C': {
            if (arg.kind != FormatArg::Kind::Char && arg.kind != FormatArg::Kind::Signed &&
                arg.kind != FormatArg::Kind::Unsigned)
                Fail(format, next, u"is not a character");
            Pad(out, std::u16string(1, static_cast<char16_t>(arg.bits)), recipe, false);
            break;
        }
        case u'd':
        case u'i':
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            if (arg.kind != FormatArg::Kind::Signed && arg.kind != FormatArg::Kind::Unsigned &&
                arg.kind != FormatArg::Kind::Char)
                Fail(format, next, u"is not an integer");
            // The type decides, not the value: an int64_t of 1 is refused by "%d". Narrower
            // arguments are accepted.
            if (arg.size > recipe.intBytes)
                Fail(format, next, u"is wider than its conversion");
            std::u16string body;
            if (conv == u'd' || conv == u'i') {
                // A signed argument arrives already extended to 64 bits. An unsigned one takes its
                // sign from the conversion's width: a uint32_t 0x80070057 is negative through "%d"
                // but 2147942487 through "%I64d".
                const int64_t v = arg.kind == FormatArg::Kind::Signed ? SignExtend(arg.bits, recipe.intBytes)
                                                                      : SignExtend(Truncate(arg.bits, recipe.intBytes), recipe.intBytes);
                // Negating as unsigned keeps the most negative value from overflowing.
                const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                body = Digits(mag, 10, false);
                // Done before the sign is added, so precision counts digits only: "%.3d" of -5
                // gives "-005".
                if (recipe.precision >= 0 && body.size() < static_cast<size_t>(recipe.precision))
                    body.insert(0, static_cast<size_t>(recipe.precision) - body.size(), u'0');
                if (v < 0) body.insert(body.begin(), u'-');
                else if (recipe.plus) body.insert(body.begin(), u'+');
                else if (recipe.space) body.insert(body.begin(), u' ');
            } else {
                // Cuts off the extended sign bits, so an int of -1 through "%X" prints FFFFFFFF,
                // not sixteen digits.
                const uint64_t v = Truncate(arg.bits, recipe.intBytes);
                const unsigned base = conv == u'u' ? 10 : conv == u'o' ? 8 : 16;
                body = Digits(v, base, conv == u'X');
                if (recipe.precision >= 0 && body.size() < static_cast<size_t>(recipe.precision))
                    body.insert(0, static_cast<size_t>(recipe.precision) - body.size(), u'0');
                if (recipe.alt && v != 0) {
                    if (conv == u'x') body.insert(0, u"0x");
                    else if (conv == u'X') body.insert(0, u"0X");
                    else if (conv == u'o') body.insert(0, u"0");
                }
            }
            // A given precision turns zero fill off: "%08.3d" of 5 is five spaces and "005".
            Pad(out, body, recipe, recipe.precision < 0);
            break;
        }
        case u'p': {
            if (arg.kind != FormatArg::Kind::Pointer)
                Fail(format, next, u"is not a pointer");
            std::u16string body = Digits(arg.bits, 16, true);
            // Pointers print as 16 digits; any further width is filled with spaces, even with the
            // 0 flag.
            body.insert(0, 16 - std::min<size_t>(16, body.size()), u'0');
            Pad(out, body, recipe, false);
            break;
        }
        default:
            throw CFormatException(Format(u"Unknown format conversion '%c' in \"%s\"", conv, std::u16string(format)),
                                   QV_THROW_SITE);
        }
        ++next;
    }
    // More conversions than arguments has already thrown above, so a difference here means unused
    // arguments, and next is the first of them.
    if (next != count)
        Fail(format, next, u"has no conversion");
    return out;
}

} // namespace QVCore
