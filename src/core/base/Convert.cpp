/*
 * Turns text into integers, and Base64 into bytes and back. Both integer widths share one parser
 * that is given the bounds, and both text widths share one decoding template, so a change there
 * reaches each public overload. Encoding is written once for narrow text and widened for UTF-16.
 * Malformed text raises CFormatException.
 */
#include "core/base/Convert.h"

#include "core/base/String.h"

#include <qvmanifestsync/core/Exception.h>

namespace QVCore {
namespace {

bool IsSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

int64_t ParseInteger(std::u16string_view text, int64_t min, uint64_t maxMagnitude, const char16_t* kind)
{
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    const size_t digitsStart = i;
    uint64_t magnitude = 0;
    // The negative side reaches one further than the positive. Negating min directly would
    // overflow for INT64_MIN, so 1 is added before and given back in unsigned arithmetic:
    // INT32_MIN yields 2147483647 + 1 = 2147483648.
    const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : maxMagnitude;
    bool overflow = false;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
        const unsigned d = text[i] - u'0';
        // Tests before multiplying, so magnitude itself cannot wrap. With limit 2147483647 and
        // magnitude 214748364, digit 7 allows up to 214748364 and is taken, while digit 8 allows
        // only 214748363 and is refused. Scanning goes on after that, so that trailing junk is
        // still reported as a format error.
        if (magnitude > (limit - d) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + d;
        ++i;
    }
    const bool noDigits = i == digitsStart;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    if (noDigits || i != text.size())
        throw CFormatException(Format(u"Input string '%s' was not in a correct format.", std::u16string(text)),
                               QV_THROW_SITE);
    if (overflow)
        throw CFormatException(Format(u"Value '%s' was either too large or too small for %s.", std::u16string(text), kind),
                               QV_THROW_SITE);
    // Unsigned subtraction wraps to the right bit pattern, which yields INT64_MIN without a signed
    // overflow.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <typename Char>
std::vector<uint8_t> DecodeBase64(std::basic_string_view<Char> text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    size_t symbols = 0;
    size_t padding = 0;
    auto fail = [&]() -> std::vector<uint8_t> {
        throw CFormatException(u"The input is not a valid Base-64 string.", QV_THROW_SITE);
    };
    for (const Char ch : text) {
        const auto c = static_cast<char32_t>(ch);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            ++padding;
            ++symbols;
            continue;
        }
        if (padding)
            return fail(); // data after padding
        int v;
        if (c >= 'A' && c <= 'Z') v = static_cast<int>(c - 'A');
        else if (c >= 'a' && c <= 'z') v = static_cast<int>(c - 'a') + 26;
        else if (c >= '0' && c <= '9') v = static_cast<int>(c - '0') + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else return fail();
        // At most 6 bits are pending before a symbol is added, so older bits may fall off the top
        // unharmed. "Zg" gives 25 and 32, joined as 1632; shifted right by the 4 spare bits that
        // is 102, the letter 'f'.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        ++symbols;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Padding counts as symbols: "Zg=" fails with three, and "Z===" has four but too much padding.
    if (symbols % 4 != 0 || padding > 2)
        return fail();
    return out;
}

} // namespace

int32_t CConvert::ToInt32(std::u16string_view text)
{
    return static_cast<int32_t>(ParseInteger(text, INT32_MIN, INT32_MAX, u"an Int32"));
}

int64_t CConvert::ToInt64(std::u16string_view text)
{
    return ParseInteger(text, INT64_MIN, INT64_MAX, u"an Int64");
}

std::vector<uint8_t> CConvert::FromBase64String(std::u16string_view text) { return DecodeBase64(text); }

std::vector<uint8_t> CConvert::FromBase64String(std::string_view text) { return DecodeBase64(text); }

std::string CConvert::ToBase64Narrow(const uint8_t* data, size_t size)
{
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += Alphabet[(v >> 6) & 63];
        out += Alphabet[v & 63];
    }
    // The missing low bits are zero: 0x66 becomes symbols 25 and 32, hence "Zg==".
    if (size - i == 1) {
        const uint32_t v = uint32_t{data[i]} << 16;
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::u16string CConvert::ToBase64String(const uint8_t* data, size_t size)
{
    return FromUtf8(ToBase64Narrow(data, size));
}

} // namespace QVCore
