// The descriptors of a download manifest's resource, file and package elements.
#pragma once

#include <qvmanifestsync/PatchDeltaModel.h>
#include <qvmanifestsync/core/DateTime.h>
#include <qvmanifestsync/core/Platform.h>
#include <qvmanifestsync/core/Uri.h>
#include <qvmanifestsync/core/Version.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace QVXml {
class CXmlReader;
}

namespace fileSynchronization {

// How a core file is stored; the values are not contiguous (8 has no name).
enum class FileType : int32_t {
    Unknown = 0,
    Archive = 1,
    Binary = 2,
    CompressedXml = 3,
    Dmg = 4,
    SignedPackage = 5,
    TarDeb = 6,
    TarRpm = 7,
    VersionedContainer = 9,
    WindowsInstaller = 10,
};

struct QV_EXPORT FileTypeExt {
    // Exact, case-sensitive match of the type names; any other text, the empty one included,
    // is Unknown.
    static FileType Parse(std::u16string_view text) noexcept;
    // The type's name; "Unknown" for a value without one.
    static const char16_t* ToString(FileType type) noexcept;
};

// One digest of a file or package; the algorithm is kept as written, not interpreted.
struct DigestEntry {
    std::u16string algorithm;
    std::vector<uint8_t> value;
};

class QV_EXPORT CResourceDesc {
public:
    // Reads the resource element on which the reader stands (its attributes only).
    explicit CResourceDesc(QVXml::CXmlReader& reader);

    const std::u16string& GetKey() const noexcept { return m_key; }
    const std::u16string& GetDescription() const noexcept { return m_description; }
    const QVCore::CUri& GetUri() const noexcept { return m_uri; }

private:
    std::u16string m_key;
    std::u16string m_description;
    QVCore::CUri m_uri;
};

class QV_EXPORT CPackage {
public:
    // Reads the package element on which the reader stands, with its digests; the reader is
    // left on the element's end tag (or on the element when it is empty).
    explicit CPackage(QVXml::CXmlReader& reader);

    const std::u16string& GetKey() const noexcept { return m_key; }
    const std::u16string& GetName() const noexcept { return m_name; }
    const std::u16string& GetDescription() const noexcept { return m_description; }
    const std::u16string& GetClientRelativePath() const noexcept { return m_clientRelativePath; }
    // In bytes; 0 when unknown (a negative size in the manifest reads as 0).
    int64_t GetSize() const noexcept { return m_size; }
    const QVCore::CUri& GetDownloadUri() const noexcept { return m_downloadUri; }
    // UTC.
    const QVCore::CDateTime& GetDateTime() const noexcept { return m_dateTime; }
    const std::vector<DigestEntry>& GetDigests() const noexcept { return m_digests; }

private:
    std::u16string m_key;
    std::u16string m_name;
    std::u16string m_description;
    std::u16string m_clientRelativePath;
    int64_t m_size = 0;
    QVCore::CUri m_downloadUri;
    QVCore::CDateTime m_dateTime;
    std::vector<DigestEntry> m_digests;
};

class QV_EXPORT CCoreFileDesc {
public:
    // Reads the file element on which the reader stands, with its deltas and digests; the
    // reader is left on the element's end tag (or on the element when it is empty).
    explicit CCoreFileDesc(QVXml::CXmlReader& reader);

    // The lookup key, also stamped into each delta.
    const std::u16string& GetKey() const noexcept { return m_key; }
    // The file's name in the local files folder.
    const std::u16string& GetName() const noexcept { return m_name; }
    const std::u16string& GetDescription() const noexcept { return m_description; }
    const std::u16string& GetClientRelativePath() const noexcept { return m_clientRelativePath; }
    // The clientRelativePath of the deltas child; see the reader for the fallback name.
    const std::u16string& GetDeltasClientRelativePath() const noexcept { return m_deltasClientRelativePath; }
    const QVCore::CVersion& GetVersion() const noexcept { return m_version; }
    // UTC.
    const QVCore::CDateTime& GetDateTime() const noexcept { return m_dateTime; }
    // In bytes; 0 when unknown (a negative size in the manifest reads as 0).
    int64_t GetSize() const noexcept { return m_size; }
    const QVCore::CUri& GetDownloadUri() const noexcept { return m_downloadUri; }
    const std::u16string& GetPackageRef() const noexcept { return m_packageRef; }
    // The package named by packageRef, attached when the manifest is loaded; null when
    // packageRef is empty. Packages never change, so the core files that name one share it.
    const CPackage* GetPackage() const noexcept { return m_package.get(); }
    // Sorted by FromVersion, ascending.
    const std::vector<CPatchDeltaModel>& GetDeltas() const noexcept { return m_deltas; }
    FileType GetType() const noexcept { return m_type; }
    const std::vector<DigestEntry>& GetDigests() const noexcept { return m_digests; }

private:
    friend class CDownloadManifest;
    void ReadDeltas(QVXml::CXmlReader& reader);

    std::u16string m_key;
    std::u16string m_name;
    std::u16string m_description;
    std::u16string m_clientRelativePath;
    std::u16string m_deltasClientRelativePath;
    QVCore::CVersion m_version;
    QVCore::CDateTime m_dateTime;
    int64_t m_size = 0;
    QVCore::CUri m_downloadUri;
    std::u16string m_packageRef;
    std::shared_ptr<const CPackage> m_package;
    std::vector<CPatchDeltaModel> m_deltas;
    FileType m_type = FileType::Unknown;
    std::vector<DigestEntry> m_digests;
};

} // namespace fileSynchronization
