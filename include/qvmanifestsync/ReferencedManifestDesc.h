// The descriptors of referenced manifests, Windows prerequisites and Windows bundles. The
// library only reads and keeps them; a host acts on them.
#pragma once

#include <qvmanifestsync/CoreFileDesc.h>
#include <qvmanifestsync/Detection.h>
#include <qvmanifestsync/core/Platform.h>
#include <qvmanifestsync/core/Version.h>

#include <string>
#include <vector>

namespace QVXml {
class CXmlReader;
}

namespace fileSynchronization {

class QV_EXPORT CReferencedManifestDesc {
public:
    // Reads the referencedManifest element on which the reader stands (its attributes only).
    explicit CReferencedManifestDesc(QVXml::CXmlReader& reader);

    const std::u16string& GetKey() const noexcept { return m_key; }
    const std::u16string& GetXmlName() const noexcept { return m_xmlName; }
    const std::u16string& GetXmlSource() const noexcept { return m_xmlSource; }
    const std::u16string& GetCabName() const noexcept { return m_cabName; }
    const std::u16string& GetCabSource() const noexcept { return m_cabSource; }
    const std::u16string& GetDescription() const noexcept { return m_description; }

private:
    std::u16string m_key;
    std::u16string m_xmlName;
    std::u16string m_xmlSource;
    std::u16string m_cabName;
    std::u16string m_cabSource;
    std::u16string m_description;
};

// Operating-system or product versions with the names they apply to.
struct VersionRange {
    std::vector<std::u16string> names;
    QVCore::CVersion minVersion{0, 0};
    QVCore::CVersion maxVersion{65535, 65535, 65535};
};

struct PrerequisiteDownload : VersionRange {
    std::u16string url;
};

struct PrerequisiteCommand {
    QVCore::CVersion maxOSVersion{65535, 65535, 65535};
    QVCore::CVersion minOSVersion{0, 0};
    std::u16string command;
    std::u16string uninstall;
};

class QV_EXPORT CWindowsPrerequisite {
public:
    // Reads the windowsPrerequisite element on which the reader stands; the reader is left on
    // its end tag. Content that breaks the expected order (osRequirement, detection, downloads,
    // commands) raises CInvalidOperationException "Malformed windowsPrerequisite '<id>': ...".
    explicit CWindowsPrerequisite(QVXml::CXmlReader& reader);

    const std::u16string& GetId() const noexcept { return m_id; }
    const std::u16string& GetName() const noexcept { return m_name; }
    const std::u16string& GetInstallFallbackLocale() const noexcept { return m_installFallbackLocale; }
    bool IsRemovable() const noexcept { return m_removable; }
    const CDetection& GetDetection() const noexcept { return m_detection; }
    const VersionRange& GetOsRequirement() const noexcept { return m_osRequirement; }
    const std::vector<PrerequisiteCommand>& GetCommands() const noexcept { return m_commands; }
    const std::vector<PrerequisiteDownload>& GetDownloads() const noexcept { return m_downloads; }
    FileType GetType() const noexcept { return m_type; }

private:
    std::u16string m_id;
    std::u16string m_name;
    std::u16string m_installFallbackLocale;
    bool m_removable = false;
    CDetection m_detection;
    VersionRange m_osRequirement;
    std::vector<PrerequisiteCommand> m_commands;
    std::vector<PrerequisiteDownload> m_downloads;
    FileType m_type = FileType::Unknown;
};

class QV_EXPORT CWindowsBundle {
public:
    // Reads the windowsBundle element on which the reader stands; the reader is left on its end
    // tag (or on the element when it is empty).
    explicit CWindowsBundle(QVXml::CXmlReader& reader);

    const std::u16string& GetId() const noexcept { return m_id; }
    const std::u16string& GetFileKey() const noexcept { return m_fileKey; }
    const std::vector<std::u16string>& GetPrerequisiteIds() const noexcept { return m_prerequisiteIds; }

private:
    std::u16string m_id;
    std::u16string m_fileKey;
    std::vector<std::u16string> m_prerequisiteIds;
};

} // namespace fileSynchronization
