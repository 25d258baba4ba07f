#include <qvmanifestsync/core/Uri.h>

#include "core/base/Handle.h"
#include "core/base/String.h"

#include <qvmanifestsync/core/Exception.h>

#include <uriparser/Uri.h>

namespace QVCore {

struct CUri::Parts {
    std::u16string text;
    std::u16string scheme;
    std::u16string host;
    int32_t port = -1;
    std::u16string path;
    std::u16string query;
    std::u16string fragment;
};

namespace {

// The parser's members are freed whatever way the parse ends.
using UriMembers = Handle<UriUriA, uriFreeUriMembersA>;

std::u16string Range(const UriTextRangeA& r)
{
    if (!r.first || !r.afterLast)
        return {};
    return std::u16string(r.first, r.afterLast);
}

[[noreturn]] void ThrowInvalid(const std::u16string& why, CThrowSite site)
{
    throw CFormatException(u"Invalid URI: " + why, std::move(site));
}

} // namespace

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
    parts->host = Range(uri.hostText);
    if (uri.hostData.ip6 || uri.hostData.ipFuture.first)
        parts->host = u"[" + parts->host + u"]";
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
    parts->path = t.substr(at, end - at);
    if (uri.query.first)
        parts->query = Range(uri.query);
    if (uri.fragment.first)
        parts->fragment = Range(uri.fragment);
    m_parts = std::move(parts);
}

bool CUri::IsEmpty() const noexcept { return !m_parts; }
const std::u16string& CUri::ToString() const noexcept { return (m_parts ? *m_parts : EmptyParts()).text; }
const std::u16string& CUri::GetScheme() const noexcept { return (m_parts ? *m_parts : EmptyParts()).scheme; }
const std::u16string& CUri::GetHost() const noexcept { return (m_parts ? *m_parts : EmptyParts()).host; }
int32_t CUri::GetPort() const noexcept { return m_parts ? m_parts->port : -1; }
const std::u16string& CUri::GetPath() const noexcept { return (m_parts ? *m_parts : EmptyParts()).path; }
const std::u16string& CUri::GetQuery() const noexcept { return (m_parts ? *m_parts : EmptyParts()).query; }
const std::u16string& CUri::GetFragment() const noexcept { return (m_parts ? *m_parts : EmptyParts()).fragment; }

} // namespace QVCore
