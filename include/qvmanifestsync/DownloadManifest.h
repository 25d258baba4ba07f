// The download manifest: the XML document that lists the latest content files, where to get
// them and the delta files that lead to them, loaded into lookup tables.
#pragma once

#include <qvmanifestsync/CoreFileDesc.h>
#include <qvmanifestsync/PatchDeltaModel.h>
#include <qvmanifestsync/ReferencedManifestDesc.h>
#include <qvmanifestsync/core/DateTime.h>
#include <qvmanifestsync/core/Platform.h>
#include <qvmanifestsync/core/Version.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QVXml {
class CXmlReader;
}

namespace fileSynchronization {

// Loaded once, fully or not at all, and never changed; every accessor is const, so a loaded
// manifest may be read from several threads.
class QV_EXPORT CDownloadManifest {
public:
    // Text whose first character is '<' is the manifest itself; anything else is a file path.
    // An empty argument raises CArgumentException ("xmlFileOrFragment"); any load failure
    // leaves the constructor as an exception of the library's family.
    explicit CDownloadManifest(const std::u16string& xmlFileOrFragment);
    // The manifest's own bytes, as read from its file or download: exactly what a detached
    // signature of the manifest covers. Fails as the constructor does.
    static CDownloadManifest FromBytes(const uint8_t* data, size_t size);
    CDownloadManifest(const CDownloadManifest& other);
    CDownloadManifest(CDownloadManifest&& other) noexcept;
    CDownloadManifest& operator=(const CDownloadManifest& other);
    CDownloadManifest& operator=(CDownloadManifest&& other) noexcept;
    ~CDownloadManifest();

    // The root's schemaVersion and timestamp (UTC).
    const QVCore::CVersion& GetSchemaVersion() const noexcept;
    const QVCore::CDateTime& GetTimestamp() const noexcept;
    // The root's optional expires (UTC): after it the publisher no longer vouches for the
    // manifest. Readers that do not know the attribute ignore it.
    const std::optional<QVCore::CDateTime>& GetExpires() const noexcept;

    // Keys compare exactly (case-sensitive, no trimming); an unknown key raises
    // CArgumentOutOfRangeException for "lookupKey" with the key as the offending value.
    const CResourceDesc& GetResourceDescriptor(const std::u16string& lookupKey) const;
    const CCoreFileDesc& GetCoreFileDescriptor(const std::u16string& lookupKey) const;
    const CReferencedManifestDesc& GetReferencedManifestDescriptor(const std::u16string& lookupKey) const;

    // Every key once, in the table's own order (not the document's).
    std::vector<std::u16string> GetResourceLookupKeys() const;
    std::vector<std::u16string> GetCoreFileLookupKeys() const;
    std::vector<std::u16string> GetReferencedManifestLookupKeys() const;

    // In document order; prerequisites with the replacements of windowsPrerequisites2 applied.
    const std::vector<CWindowsPrerequisite>& GetWindowsPrerequisites() const noexcept;
    const std::vector<CWindowsBundle>& GetWindowsBundles() const noexcept;

    // Normalises a date-time text to the round-trip form yyyy-MM-ddTHH:mm:ss.fffffffZ: an offset
    // suffix (+hh:mm, -hh:mm) is folded into the time as UTC, a missing "Z" and a missing
    // fraction are added. Text that still is not in that form raises
    // CInvalidOperationException "Illegal round trip format. Char '%c' not allowed.".
    static std::u16string EnsureDateTimeStringInRoundTripFormat(std::u16string_view text);

    // The tables, opaque to hosts.
    struct Impl;

private:
    CDownloadManifest();
    void ReadXml(QVXml::CXmlReader& reader);

    std::unique_ptr<Impl> m_impl;
};

} // namespace fileSynchronization
