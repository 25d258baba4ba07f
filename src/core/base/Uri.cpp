#include <qvmanifestsync/core/Uri.h>

#include "core/base/Handle.h"
#include "core/base/String.h"

#include <qvmanifestsync/core/Exception.h>

#include <uriparser/Uri.h>

namespace QVCore {



namespace {

// The parser's members are freed whatever way the parse ends.
using UriMembers = Handle<UriUriA, uriFreeUriMembersA>;

std::u16string Range(const UriTextRangeA& r)
{
    if (!r.first || !r.afterLast)
        return {};
    return std::u16string(r.first, r.afterLast);
}

struct TextSpan {
    uint32_t begin = 0;
    uint32_t size = 0;
};

// The parser may point empty ranges at a static empty string, outside the text.
TextSpan SpanOf(const UriTextRangeA& r, const std::string& text)
{
    const char* base = text.data();
    if (!r.first || !r.afterLast || r.first < base || r.afterLast > base + text.size() || r.afterLast < r.first)
        return {};
    return {static_cast<uint32_t>(r.first - base), static_cast<uint32_t>(r.afterLast - r.first)};
}

[[noreturn]] void ThrowInvalid(const std::u16string& why, CThrowSite site)
{
    throw CFormatException(u"Invalid URI: " + why, std::move(site));
}

} // namespace

// The text and where each part lies in it: a manifest holds several URIs per file, so parts are
// offsets, not copies.
struct CUri::Parts {
    using Span = TextSpan;
    std::u16string text;
    std::u16string scheme; // lower case, short enough to stay inside the string object
    int32_t port = -1;
    Span host, path, query, fragment;

    std::u16string_view View(Span s) const noexcept { return std::u16string_view(text).substr(s.begin, s.size); }
};

const CUri::Parts& CUri::EmptyParts() noexcept
{
    static const Parts empty{};
    return empty;
}

CUri::CUri() noexcept = default;
CUri::CUri(const CUri&) noexcept = default;
CUri::CUri(CUri&&) noexcept = default;
CUri& CUri::operator=(const CUri&) noexcept = default;
CUri& CUri::operator=(CUri&&) noexcept = default;
CUri::~CUri() = default;

CUri::CUri(std::u16string_view text, uint32_t)
{
    if (text.empty())
        ThrowInvalid(u"The URI is empty.", QV_THROW_SITE);
    if (text.size() > UINT32_MAX / 2)
        ThrowInvalid(u"The URI is too long.", QV_THROW_SITE);
    // RFC 3986 text is printable ASCII; anything else (blanks, controls, raw non-ASCII) is refused
    // before the parser sees it, so that byte offsets equal character offsets below.
    std::string narrow;
    narrow.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c <= 0x20 || c >= 0x7F)
            ThrowInvalid(Format(u"The URI '%s' holds a character that a URI does not allow at position %Iu.",
                                std::u16string(text), i),
                         QV_THROW_SITE);
        narrow.push_back(static_cast<char>(c));
    }

    UriUriA uri{};
    const char* errorPos = nullptr;
    const int rc = uriParseSingleUriExA(&uri, narrow.data(), narrow.data() + narrow.size(), &errorPos);
    UriMembers members(&uri);
    if (rc != URI_SUCCESS) {
        const size_t at = errorPos ? static_cast<size_t>(errorPos - narrow.data()) : 0;
        ThrowInvalid(Format(u"The URI '%s' is malformed at position %Iu.", std::u16string(text), at), QV_THROW_SITE);
    }
    if (!uri.scheme.first)
        ThrowInvalid(Format(u"The format of the URI '%s' could not be determined; an absolute URI is required.",
                            std::u16string(text)),
                     QV_THROW_SITE);

    auto parts = std::make_shared<Parts>();
    parts->text = std::u16string(text);
    parts->scheme = Range(uri.scheme);
    // Schemes compare without case; their canonical form is lower case.
    for (char16_t& c : parts->scheme)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    parts->host = SpanOf(uri.hostText, narrow);
    // An IP literal's brackets belong to the host as written.
    if ((uri.hostData.ip6 || uri.hostData.ipFuture.first) && parts->host.begin > 0 &&
        parts->host.begin + parts->host.size < narrow.size()) {
        parts->host.begin -= 1;
        parts->host.size += 2;
    }
    const std::u16string port = Range(uri.portText);
    if (!port.empty()) {
        int64_t value = 0;
        for (char16_t c : port) {
            value = value * 10 + (c - u'0');
            if (value > 65535)
                ThrowInvalid(Format(u"Invalid port specified in '%s'.", std::u16string(text)), QV_THROW_SITE);
        }
        parts->port = static_cast<int32_t>(value);
    }

    // The text is a valid URI now, so the generic split of RFC 3986 (its appendix B) finds the
    // path exactly as written: after the scheme and any authority, up to "?" or "#".
    const std::u16string& t = parts->text;
    size_t at = static_cast<size_t>(uri.scheme.afterLast - narrow.data()) + 1;
    if (t.compare(at, 2, u"//") == 0) {
        at += 2;
        while (at < t.size() && t[at] != u'/' && t[at] != u'?' && t[at] != u'#')
            ++at;
    }
    size_t end = at;
    while (end < t.size() && t[end] != u'?' && t[end] != u'#')
        ++end;
    parts->path = {static_cast<uint32_t>(at), static_cast<uint32_t>(end - at)};
    if (uri.query.first)
        parts->query = SpanOf(uri.query, narrow);
    if (uri.fragment.first)
        parts->fragment = SpanOf(uri.fragment, narrow);
    m_parts = std::move(parts);
}

bool CUri::IsEmpty() const noexcept { return !m_parts; }
const std::u16string& CUri::ToString() const noexcept { return (m_parts ? *m_parts : EmptyParts()).text; }
const std::u16string& CUri::GetScheme() const noexcept { return (m_parts ? *m_parts : EmptyParts()).scheme; }
std::u16string_view CUri::GetHost() const noexcept { return m_parts ? m_parts->View(m_parts->host) : std::u16string_view(); }
int32_t CUri::GetPort() const noexcept { return m_parts ? m_parts->port : -1; }
std::u16string_view CUri::GetPath() const noexcept { return m_parts ? m_parts->View(m_parts->path) : std::u16string_view(); }
std::u16string_view CUri::GetQuery() const noexcept { return m_parts ? m_parts->View(m_parts->query) : std::u16string_view(); }
std::u16string_view CUri::GetFragment() const noexcept
{
    return m_parts ? m_parts->View(m_parts->fragment) : std::u16string_view();
}

} // namespace QVCore
