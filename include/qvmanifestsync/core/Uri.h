// An absolute RFC 3986 URI that keeps its text exactly as written.
#pragma once

#include <qvmanifestsync/core/Platform.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace QVCore {

class QV_EXPORT CUri {
public:
    // The empty URI (IsEmpty true; every part empty).
    CUri() noexcept;
    // text must be an absolute URI (a scheme and an RFC 3986 hierarchical or opaque part);
    // anything else raises CFormatException "Invalid URI: ...". flags are reserved (0).
    explicit CUri(std::u16string_view text, uint32_t flags = 0);
    // Copies share the parsed parts, which never change. The parts are views into the text, valid
    // while a copy of this URI lives.
    CUri(const CUri&) noexcept;
    CUri(CUri&&) noexcept;
    CUri& operator=(const CUri&) noexcept;
    CUri& operator=(CUri&&) noexcept;
    ~CUri();

    bool IsEmpty() const noexcept;
    // The text as written.
    const std::u16string& ToString() const noexcept;
    const std::u16string& GetText() const noexcept { return ToString(); }

    const std::u16string& GetScheme() const noexcept;
    std::u16string_view GetHost() const noexcept;
    // The port as written, or -1 when the URI names none.
    int32_t GetPort() const noexcept;
    // The path as written (still percent-encoded), without query or fragment; for a URI with an
    // authority it starts with "/" unless empty.
    std::u16string_view GetPath() const noexcept;
    // The query as written, without its "?"; empty when there is none.
    std::u16string_view GetQuery() const noexcept;
    // The fragment as written, without its "#"; empty when there is none.
    std::u16string_view GetFragment() const noexcept;

    // By text, code unit for code unit.
    friend bool operator==(const CUri& a, const CUri& b) noexcept { return a.ToString() == b.ToString(); }

private:
    struct Parts;
    static const Parts& EmptyParts() noexcept;
    std::shared_ptr<const Parts> m_parts;
};

} // namespace QVCore
