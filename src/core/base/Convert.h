// Number, hexadecimal digit and Base64 conversions of text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QVCore {

class CConvert {
public:
    // Optional blanks and one sign around decimal digits; anything else, overflow included,
    // raises CFormatException.
    static int32_t ToInt32(std::u16string_view text);
    static int64_t ToInt64(std::u16string_view text);
    // The value of one hexadecimal digit of either case; -1 for any other character.
    static constexpr int HexDigitValue(char c) noexcept
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    // Standard Base64; blanks are ignored; bad text raises CFormatException.
    static std::vector<uint8_t> FromBase64String(std::u16string_view text);
    static std::vector<uint8_t> FromBase64String(std::string_view text);
    static std::u16string ToBase64String(const uint8_t* data, size_t size);
    static std::u16string ToBase64String(const std::vector<uint8_t>& data)
    {
        return ToBase64String(data.data(), data.size());
    }
    static std::string ToBase64Narrow(const uint8_t* data, size_t size);
};

} // namespace QVCore
