// One type-checked formatter for printf-style formats with the Windows meaning of each
// conversion: %s and %ls a UTF-16 string, %S and %hs a narrow (UTF-8) string, %d %i %u %x %X %o
// 32-bit integers (%ld %lu too), %I64d %I64u %lld %llu %Iu %zu 64-bit ones, %c a character,
// %p a pointer, %% a percent sign. Flags "-+ 0#", a width and a precision are honoured.
// An argument that does not fit its conversion, or a missing one, raises CFormatException.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace QVCore {

template <typename T, bool IsEnum>
struct Underlying {
    using type = T;
};
template <typename T>
struct Underlying<T, true> {
    using type = std::underlying_type_t<T>;
};

struct FormatArg {
    enum class Kind { Wide, Narrow, Signed, Unsigned, Pointer, Char };
    Kind kind;
    std::u16string_view wide;
    std::string_view narrow;
    uint64_t bits = 0;  // integer value (two's complement for Signed), pointer, or character
    unsigned size = 0;  // byte width of an integer argument

    static FormatArg Of(std::u16string_view s) { return {Kind::Wide, s, {}, 0, 0}; }
    static FormatArg Of(const std::u16string& s) { return {Kind::Wide, s, {}, 0, 0}; }
    static FormatArg Of(const char16_t* s) { return {Kind::Wide, s ? std::u16string_view(s) : u"(null)", {}, 0, 0}; }
    static FormatArg Of(char16_t* s) { return Of(static_cast<const char16_t*>(s)); }
    static FormatArg Of(std::string_view s) { return {Kind::Narrow, {}, s, 0, 0}; }
    static FormatArg Of(const std::string& s) { return {Kind::Narrow, {}, s, 0, 0}; }
    static FormatArg Of(const char* s) { return {Kind::Narrow, {}, s ? std::string_view(s) : "(null)", 0, 0}; }
    static FormatArg Of(char* s) { return Of(static_cast<const char*>(s)); }
    static FormatArg Of(char16_t c) { return {Kind::Char, {}, {}, c, 2}; }
    static FormatArg Of(char c) { return {Kind::Char, {}, {}, static_cast<unsigned char>(c), 1}; }
    static FormatArg Of(bool) = delete;
    template <typename T>
        requires std::is_integral_v<T> || std::is_enum_v<T>
    static FormatArg Of(T v)
    {
        using U = typename Underlying<T, std::is_enum_v<T>>::type;
        const U u = static_cast<U>(v);
        if constexpr (std::is_signed_v<U>)
            return {Kind::Signed, {}, {}, static_cast<uint64_t>(static_cast<int64_t>(u)), sizeof(U)};
        else
            return {Kind::Unsigned, {}, {}, static_cast<uint64_t>(u), sizeof(U)};
    }
    template <typename T>
    static FormatArg Of(T* p)
    {
        return {Kind::Pointer, {}, {}, reinterpret_cast<uintptr_t>(p), sizeof(void*)};
    }
    template <typename T>
    static FormatArg Of(const T* p)
    {
        return {Kind::Pointer, {}, {}, reinterpret_cast<uintptr_t>(p), sizeof(void*)};
    }
};

// Formats with an argument list already converted.
std::u16string FormatArgs(std::u16string_view format, const FormatArg* args, size_t count);

template <typename... Args>
std::u16string Format(std::u16string_view format, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return FormatArgs(format, nullptr, 0);
    } else {
        const FormatArg list[] = {FormatArg::Of(args)...};
        return FormatArgs(format, list, sizeof...(Args));
    }
}

} // namespace QVCore
