// The version and date stamps of compressed XML data files, read from the first decoded bytes.
#pragma once

#include <qvmanifestsync/core/DateTime.h>
#include <qvmanifestsync/core/Version.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace fileDownloader {

class CDownloadableFile {
public:
    // How many decoded bytes are examined.
    static constexpr size_t PrefixSize = 2000;

    // Decodes the start of the file and looks for the version and date attributes; each result
    // stays empty when its attribute is not there. Undecodable files, malformed versions and
    // dates raise.
    static void GetXmlVersionAndDate(const std::u16string& path, std::optional<QVCore::CVersion>& version,
                                     std::optional<QVCore::CDateTime>& date);

    // The same search over decoded bytes; path only names the file in traces.
    static void GetXmlVersionAndDate(const std::u16string& path, const uint8_t* decoded, size_t count,
                                     std::optional<QVCore::CVersion>& version, std::optional<QVCore::CDateTime>& date);

    // The text of XML bytes: byte-order marks, the UTF-16 guess by a zero second byte, and the
    // declaration's encoding (UTF-8, UTF-7, UTF-16) decide; the declaration itself is dropped.
    static std::u16string ToWideText(const uint8_t* bytes, size_t count);
};

} // namespace fileDownloader
