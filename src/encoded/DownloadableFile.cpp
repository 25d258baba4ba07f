/*
 * Finds a file's version and date by searching its decoded text for known attribute names, without
 * parsing the XML. The overload that takes only a path decodes the start of the file and hands it
 * to the other one, which has ToWideText settle the encoding and drop the XML declaration, then
 * looks up the version and after it the date. A result is assigned only when its attribute is
 * found, so the caller's optionals otherwise keep what they held; a date that raises leaves the
 * version already set.
 */
#include "encoded/DownloadableFile.h"

#include "core/base/Convert.h"
#include "core/base/String.h"
#include "core/diag/LibraryTrace.h"
#include "encoded/Encoding.h"

#include <qvmanifestsync/core/Exception.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace fileDownloader {

namespace {

// List order decides, not position in the text: with Version="2.0" ahead of DataVersion="1.5" the
// result is 1.5. The search heeds case, hence both spellings of version.
constexpr std::array<std::u16string_view, 4> kVersionNames = {u"TarvexXMLVersion", u"DataVersion", u"Version", u"version"};
constexpr std::array<std::u16string_view, 5> kDateNames = {u"TarvexXMLLastUpdated", u"LastDataUpdate", u"Date",
                                                           u"LastModified", u"date"};

// The value of the first attribute name whose ` name="` occurs; nothing when none occurs, or
// when the first that occurs has no closing quote or an empty value.
std::optional<std::u16string> FindAttribute(std::u16string_view text, const auto& names)
{
    for (std::u16string_view name : names) {
        // The leading space keeps Version from matching the tail of DataVersion.
        std::u16string search = u" ";
        search += name;
        search += u"=\"";
        const size_t at = text.find(search);
        if (at == std::u16string_view::npos)
            continue;
        // For a match of Version at 4, the 10 characters searched for put the value's start at 14;
        // a closing quote at 17 then gives a value of three characters.
        const size_t start = at + search.size();
        const size_t end = text.find(u'"', start);
        if (end == std::u16string_view::npos || end == start)
            return std::nullopt;
        return std::u16string(text.substr(start, end - start));
    }
    return std::nullopt;
}

bool StartsWith8(const uint8_t* p, size_t n, std::string_view prefix)
{
    return n >= prefix.size() && std::memcmp(p, prefix.data(), prefix.size()) == 0;
}

std::u16string Utf16Units(const uint8_t* p, size_t n)
{
    // Units are little-endian, so 3C 00 becomes '<'; an odd last byte is dropped.
    std::u16string s(n / 2, u'\0');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    return s;
}

} // namespace

std::u16string CDownloadableFile::ToWideText(const uint8_t* bytes, size_t count)
{
    unsigned codePage = 0; // undecided
    bool utf16 = false;
    size_t skip = 0;
    // The mark tests read up to the third byte; shorter input goes straight to UTF-8.
    if (count > 2) {
        if (bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
            codePage = QVCore::CP_UTF8;
            skip = 3;
        } else if (bytes[0] == 0xFF && bytes[1] == 0xFE) {
            utf16 = true;
            skip = 2;
        } else if (bytes[1] == 0) {
            // UTF-16 without a mark: a leading ASCII character such as '<' is stored as 3C 00.
            // Nothing is skipped, as these bytes are text.
            utf16 = true;
        }

        if (utf16) {
            std::u16string text = Utf16Units(bytes + skip, count - skip);
            // The declaration's own version attribute would otherwise match the last of
            // kVersionNames and pass for the file's version.
            if (text.starts_with(u"<?xml")) {
                const size_t end = text.find(u"?>");
                if (end != std::u16string::npos)
                    text.erase(0, end + 2);
            }
            return text;
        }

        const uint8_t* rest = bytes + skip;
        const size_t restCount = count - skip;
        if (StartsWith8(rest, restCount, "<?xml")) {
            const std::string_view view(reinterpret_cast<const char*>(rest), restCount);
            const size_t end = view.find("?>");
            if (end != std::string_view::npos) {
                const std::string_view declaration = view.substr(0, end);
                // end counts from rest, so it adds to the mark already skipped: a 3-byte mark and
                // "?>" at 36 give 3 + 36 + 2 = 41.
                skip += end + 2;
                // A byte order mark outranks the declared encoding, though the declaration is
                // dropped either way.
                if (codePage == 0) {
                    const size_t at = declaration.find("encoding=\"");
                    if (at != std::string_view::npos) {
                        const size_t start = at + 10;
                        const size_t close = declaration.find('"', start);
                        if (close != std::string_view::npos) {
                            const std::u16string name = QVCore::FromUtf8(declaration.substr(start, close - start));
                            using QVCore::StringComparison;
                            if (QVCore::CString::Equals(name, u"utf-8", StringComparison::OrdinalIgnoreCase))
                                codePage = QVCore::CP_UTF8;
                            else if (QVCore::CString::Equals(name, u"utf-7", StringComparison::OrdinalIgnoreCase))
                                codePage = QVCore::CP_UTF7;
                            else if (QVCore::CString::Equals(name, u"utf-16", StringComparison::OrdinalIgnoreCase))
                                return Utf16Units(bytes + skip, count - skip);
                        }
                    }
                }
            }
        }
    }
    // Input with no mark and no declaration, or with an encoding name not handled above, ends here
    // as UTF-8.
    if (codePage == 0)
        codePage = QVCore::CP_UTF8;
    return QVCore::CString::ToWideChar(
        std::string_view(reinterpret_cast<const char*>(bytes) + skip, count - skip), codePage);
}

void CDownloadableFile::GetXmlVersionAndDate(const std::u16string& path, const uint8_t* decoded, size_t count,
                                             std::optional<QVCore::CVersion>& version,
                                             std::optional<QVCore::CDateTime>& date)
{
    const std::u16string text = ToWideText(decoded, count);
    if (auto value = FindAttribute(text, kVersionNames)) {
        QV_TRACE(QVTrace::Net(), QVCore::Diagnostics::TraceEventType::Verbose, u"Version %s of %s.", *value, path);
        version = QVCore::CVersion(*value);
    }
    if (auto value = FindAttribute(text, kDateNames)) {
        QV_TRACE(QVTrace::Net(), QVCore::Diagnostics::TraceEventType::Verbose, u"Date %s of %s.", *value, path);
        int32_t year, month, day;
        // 2024-03-15 splits on hyphens into year, month, day. 3/15/2024 has none, so it is split
        // on slashes into month, day, year; a value that gives three parts neither way raises.
        auto parts = QVCore::CString::Split(*value, u"-");
        if (parts.size() == 3) {
            year = QVCore::CConvert::ToInt32(parts[0]);
            month = QVCore::CConvert::ToInt32(parts[1]);
            day = QVCore::CConvert::ToInt32(parts[2]);
        } else {
            parts = QVCore::CString::Split(*value, u"/");
            if (parts.size() != 3)
                throw QVCore::CInvalidOperationException(QVCore::Format(u"Invalid date string '%s'", *value),
                                                         QV_THROW_SITE);
            month = QVCore::CConvert::ToInt32(parts[0]);
            day = QVCore::CConvert::ToInt32(parts[1]);
            year = QVCore::CConvert::ToInt32(parts[2]);
        }
        // The fields travel as 16-bit calendar words.
        date = QVCore::CDateTime(static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<uint16_t>(day),
                                 QVCore::DateTimeKind::Utc);
    }
}

void CDownloadableFile::GetXmlVersionAndDate(const std::u16string& path, std::optional<QVCore::CVersion>& version,
                                             std::optional<QVCore::CDateTime>& date)
{
    auto file = std::make_shared<QVCore::IO::CFileStream>(path, QVCore::IO::FileMode::Open, QVCore::IO::FileAccess::Read);
    auto decoded = crypto::DecodeAndExpand(file);
    std::vector<uint8_t> prefix(PrefixSize, 0);
    decoded->Read(prefix.data(), prefix.size());
    // The whole prefix goes on, so a shorter file arrives with zeros behind its text, and
    // attributes past PrefixSize decoded bytes are not found.
    GetXmlVersionAndDate(path, prefix.data(), prefix.size(), version, date);
}

} // namespace fileDownloader
