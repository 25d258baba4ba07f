// The change manifest of a delta container ("patchDeltaManifest.obf", decoded): the parts of the
// local container to patch, add, delete and rename on the way from one version to the next.
#pragma once

#include <qvmanifestsync/core/Platform.h>
#include <qvmanifestsync/core/Version.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QVXml {
class CXmlReader;
}

namespace fileSynchronization {

// How a changed, added or renamed part is stored: "NotCompressed" exactly means stored, any
// other text (the empty one included) compressed.
enum class CompressionOption : int32_t {
    NotCompressed = 0,
    Compressed = 1,
};

// A part of the local container whose content changes by a binary patch, or whose salt alone
// changes when there is no patch part.
class QV_EXPORT CPatchDeltaDescriptor {
public:
    CPatchDeltaDescriptor() = default;
    CPatchDeltaDescriptor(std::u16string packagePartName, std::u16string patchContentPartName,
                          std::u16string base64Salt, CompressionOption compressionOption);
    // A row of format 2 whose patch is made from the reference parts, concatenated in this order.
    CPatchDeltaDescriptor(std::u16string packagePartName, std::u16string patchContentPartName,
                          std::u16string base64Salt, CompressionOption compressionOption,
                          std::vector<std::u16string> referencePartNames);

    // Reads the delta row on which the reader stands (its attributes), as format 1 has it.
    void ReadXml(QVXml::CXmlReader& reader);
    // The same for a document of the given format; format 2 adds "referencePartNames".
    void ReadXml(QVXml::CXmlReader& reader, int32_t formatVersion);

    const std::u16string& GetPackagePartName() const noexcept { return m_packagePartName; }
    // Empty when the part's content stays.
    const std::u16string& GetPatchContentPartName() const noexcept { return m_patchContentPartName; }
    // Base64 text of the salt to store with the changed part; empty when absent.
    const std::u16string& GetBase64Salt() const noexcept { return m_base64Salt; }
    CompressionOption GetCompressionOption() const noexcept { return m_compressionOption; }
    // False: the patch applies to the row's own part (format 1). True: it applies to the contents
    // of GetReferencePartNames() joined in order (none: to nothing), each as the part stands when
    // the row is applied, and the row's part need not exist yet.
    bool HasReferencePartNames() const noexcept { return m_hasReferences; }
    const std::vector<std::u16string>& GetReferencePartNames() const noexcept { return m_referencePartNames; }
    // Format 2: the length of the row's content within its patch's output, which rows that stand
    // next to each other and name the same patch part share in row order; -1 when not given.
    int64_t GetContentSize() const noexcept { return m_contentSize; }

private:
    std::u16string m_packagePartName;
    std::u16string m_patchContentPartName;
    std::u16string m_base64Salt;
    CompressionOption m_compressionOption = CompressionOption::Compressed;
    bool m_hasReferences = false;
    std::vector<std::u16string> m_referencePartNames;
    int64_t m_contentSize = -1;
};

// A part to add to the local container, with the delta container's part that holds its content.
class QV_EXPORT CNewPartDescriptor {
public:
    CNewPartDescriptor() = default;
    CNewPartDescriptor(std::u16string newPartName, std::u16string newContentPartName,
                       CompressionOption compressionOption);

    void ReadXml(QVXml::CXmlReader& reader);

    const std::u16string& GetNewPartName() const noexcept { return m_newPartName; }
    const std::u16string& GetNewContentPartName() const noexcept { return m_newContentPartName; }
    CompressionOption GetCompressionOption() const noexcept { return m_compressionOption; }

private:
    std::u16string m_newPartName;
    std::u16string m_newContentPartName;
    CompressionOption m_compressionOption = CompressionOption::Compressed;
};

// A part to delete from the local container; the name may be empty here (applying refuses it).
class QV_EXPORT CDeletePartDescriptor {
public:
    CDeletePartDescriptor() = default;
    explicit CDeletePartDescriptor(std::u16string packagePartName);

    void ReadXml(QVXml::CXmlReader& reader);

    const std::u16string& GetPackagePartName() const noexcept { return m_packagePartName; }

private:
    std::u16string m_packagePartName;
};

// A part of the local container to store under a new name.
class QV_EXPORT CRenamePartDescriptor {
public:
    CRenamePartDescriptor() = default;
    CRenamePartDescriptor(std::u16string fromPartName, std::u16string toPartName, CompressionOption compressionOption);

    void ReadXml(QVXml::CXmlReader& reader);

    const std::u16string& GetFromPartName() const noexcept { return m_fromPartName; }
    const std::u16string& GetToPartName() const noexcept { return m_toPartName; }
    CompressionOption GetCompressionOption() const noexcept { return m_compressionOption; }

private:
    std::u16string m_fromPartName;
    std::u16string m_toPartName;
    CompressionOption m_compressionOption = CompressionOption::Compressed;
};

// Reads a whole change manifest at construction; any failure fails the construction. Rows keep
// document order; a list kind written more than once adds to the same list. Format 1 has the root
// "containerChangeManifest"; later formats have the root "extendedContainerChangeManifest" with a
// "formatVersion", which readers of format 1 refuse as an unknown root and this reader refuses
// above 2, so that a host never applies a change set it does not understand.
class QV_EXPORT CPatchDeltaManifestParser {
public:
    // The document's bytes (XML, as decoded from the delta container).
    explicit CPatchDeltaManifestParser(std::vector<uint8_t> deltaManifestAsXmlFragment);
    ~CPatchDeltaManifestParser();
    CPatchDeltaManifestParser(const CPatchDeltaManifestParser&) = delete;
    CPatchDeltaManifestParser& operator=(const CPatchDeltaManifestParser&) = delete;

    // The root's fromVersion and toVersion.
    const QVCore::CVersion& GetFromVersion() const noexcept { return m_fromVersion; }
    const QVCore::CVersion& GetToVersion() const noexcept { return m_toVersion; }
    // 1, or 2 for a document with reference parts.
    int32_t GetFormatVersion() const noexcept { return m_formatVersion; }

    const std::vector<std::shared_ptr<CPatchDeltaDescriptor>>& GetPatchDeltaDescriptors() const noexcept
    {
        return m_deltas;
    }
    const std::vector<std::shared_ptr<CNewPartDescriptor>>& GetNewPartDescriptors() const noexcept { return m_adds; }
    const std::vector<std::shared_ptr<CDeletePartDescriptor>>& GetDeletePartDescriptors() const noexcept
    {
        return m_deletes;
    }
    const std::vector<std::shared_ptr<CRenamePartDescriptor>>& GetRenamePartDescriptors() const noexcept
    {
        return m_renames;
    }

private:
    void ReadXml(QVXml::CXmlReader& reader);

    QVCore::CVersion m_fromVersion;
    QVCore::CVersion m_toVersion;
    int32_t m_formatVersion = 1;
    std::vector<std::shared_ptr<CPatchDeltaDescriptor>> m_deltas;
    std::vector<std::shared_ptr<CNewPartDescriptor>> m_adds;
    std::vector<std::shared_ptr<CDeletePartDescriptor>> m_deletes;
    std::vector<std::shared_ptr<CRenamePartDescriptor>> m_renames;
};

} // namespace fileSynchronization
