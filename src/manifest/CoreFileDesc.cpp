/*
 * Reads the core file, package and resource elements of a manifest into description objects,
 * straight from a forward-only XML reader. Each constructor expects the reader on its element,
 * takes the attributes first and raises an exception naming the required ones that are missing.
 * Core files and packages then walk their child elements, which add digests and, for core files,
 * deltas. Attributes have to come first because reading the deltas uses the file's key and name. A
 * table of type names beside them turns the type attribute into its enum value and back.
 */
#include <qvmanifestsync/CoreFileDesc.h>

#include "core/io/File.h"
#include "core/xml/XmlReader.h"
#include "manifest/RoundTripDateTime.h"

#include <algorithm>
#include <array>
#include <utility>

using QVXml::CXmlAttribute;
using QVXml::CXmlReader;
using QVXml::XmlNodeType;

namespace {

// A size below zero means nothing as a byte count: it is read as unknown, 0, so that no sum or
// unsigned copy of it turns into a huge number.
int64_t KnownSize(int64_t size)
{
    // A size of -1 becomes 0, while 1500 stays 1500. Callers that read a 32-bit attribute pass
    // through here too, widened to 64 bits.
    return std::max<int64_t>(size, 0);
}

// Reads one delta element of a core file's deltas list.
class ParseDeltaFunctor {
public:
    explicit ParseDeltaFunctor(const std::u16string& coreFileKey) : m_coreFileKey(coreFileKey) {}

    // The reader comes in on the delta's start tag and is left on its end tag, or on the element
    // itself when it is empty, so that the list walk goes on with the next sibling.
    fileSynchronization::CPatchDeltaModel operator()(CXmlReader& reader) const
    {
        fileSynchronization::CPatchDeltaModel model(m_coreFileKey);
        // Emptiness and depth are taken while the reader still stands on the element, before the
        // attributes are visited; both decide below how far to read.
        const bool empty = reader.IsEmptyElement();
        const uint32_t depth = reader.GetDepth();
        QVXml::CRequiredAttributes required{u"downloadUri", u"fromVersion", u"size", u"toVersion"};
        QVXml::ReadAttributes(
            reader,
            {
                {u"fromVersion", [&](const CXmlAttribute& a) { model.FromVersion = a.GetValueAs<QVCore::CVersion>(); }},
                {u"toVersion", [&](const CXmlAttribute& a) { model.ToVersion = a.GetValueAs<QVCore::CVersion>(); }},
                {u"size", [&](const CXmlAttribute& a) { model.Size = KnownSize(a.GetValueAs<int64_t>()); }},
                {u"downloadUri", [&](const CXmlAttribute& a) { model.DownloadUri = a.GetValueAs<QVCore::CUri>(); }},
            },
            &required);
        // An empty text means that every required attribute was met. Otherwise the whole manifest
        // read stops here, since a delta without its versions or address can't take its place in
        // the list.
        if (std::u16string missing = required.MissingText(); !missing.empty())
            throw QVCore::CInvalidOperationException(std::move(missing), QV_THROW_SITE);
        reader.MoveToElement();
        if (!empty) {
            // Content of a delta means nothing; pass it up to the delta's own end tag.
            const std::u16string name = reader.GetLocalName();
            // An element nested in the delta may carry the same name, but its end tag lies at a
            // greater depth, so the loop runs on past it. An empty delta never gets here: it has
            // no end tag, and the search would swallow the elements after it.
            for (;;) {
                const XmlNodeType type = reader.Read();
                // Input that ends before the end tag is an error; without this check the loop
                // would never finish.
                if (type == XmlNodeType::None)
                    throw QVXml::CXmlException(QVXml::XmlStatus::InputEnd, name, QV_THROW_SITE);
                if (type == XmlNodeType::EndElement && reader.GetDepth() == depth && reader.IsLocalName(name))
                    break;
            }
        }
        return model;
    }

private:
    // A reference, not a copy: the string has to outlive the functor.
    const std::u16string& m_coreFileKey;
};

// Every digest element inside a digests list, at any depth; both attributes are required.
void ReadDigestList(CXmlReader& reader, std::vector<fileSynchronization::DigestEntry>& digests)
{
    reader.MoveToElement();
    QVXml::ReadListItems(reader, u"digest", [&](CXmlReader& r) {
        fileSynchronization::DigestEntry entry;
        entry.value = r.GetAttributeAs<std::vector<uint8_t>>(u"value");
        entry.algorithm = r.GetAttributeAs<std::u16string>(u"algorithm");
        digests.push_back(std::move(entry));
    });
}

// A digest written straight into its file or package counts only with both parts non-empty.
void ReadDirectDigest(CXmlReader& reader, std::vector<fileSynchronization::DigestEntry>& digests)
{
    // The flags tell an attribute that was written from one that was left out. A digest with an
    // algorithm but an empty value adds nothing and raises no error, unlike an entry of a digests
    // list.
    fileSynchronization::DigestEntry entry;
    bool haveAlgorithm = false;
    bool haveValue = false;
    QVXml::ReadAttributes(reader, {
                                      {u"algorithm",
                                       [&](const CXmlAttribute& a) {
                                           entry.algorithm = a.GetValue();
                                           haveAlgorithm = true;
                                       }},
                                      {u"value",
                                       [&](const CXmlAttribute& a) {
                                           entry.value = a.GetValueAs<std::vector<uint8_t>>();
                                           haveValue = true;
                                       }},
                                  });
    reader.MoveToElement();
    if (haveAlgorithm && haveValue && !entry.algorithm.empty() && !entry.value.empty())
        digests.push_back(std::move(entry));
}

} // namespace

namespace fileSynchronization {

namespace {

struct FileTypeName {
    FileType type;
    std::u16string_view name;
};

// Both directions of the conversion search this table, so a new type needs just one row and a
// higher count. A count above the number of rows would add entries with an empty name, which an
// empty text would then match.
constexpr std::array<FileTypeName, 10> kFileTypeNames{{
    {FileType::Unknown, u"Unknown"},
    {FileType::Archive, u"Archive"},
    {FileType::Binary, u"Binary"},
    {FileType::CompressedXml, u"CompressedXml"},
    {FileType::Dmg, u"Dmg"},
    {FileType::SignedPackage, u"SignedPackage"},
    {FileType::TarDeb, u"TarDeb"},
    {FileType::TarRpm, u"TarRpm"},
    {FileType::VersionedContainer, u"VersionedContainer"},
    {FileType::WindowsInstaller, u"WindowsInstaller"},
}};

} // namespace

// The match is exact, case included: "Archive" gives Archive, but "archive" gives Unknown. A type
// that the table lacks therefore doesn't stop the manifest from being read.
FileType FileTypeExt::Parse(std::u16string_view text) noexcept
{
    for (const auto& entry : kFileTypeNames) {
        if (entry.name == text)
            return entry.type;
    }
    return FileType::Unknown;
}

// The returned pointer is null-terminated and stays valid for the whole run, because each name in
// the table views a string literal. Keep it so when adding rows.
const char16_t* FileTypeExt::ToString(FileType type) noexcept
{
    for (const auto& entry : kFileTypeNames) {
        if (entry.type == type)
            return entry.name.data();
    }
    return u"Unknown";
}

// Only the description may be missing. The reader is left on the element, and any content is for
// the caller to pass over.
CResourceDesc::CResourceDesc(CXmlReader& reader)
{
    QVXml::CRequiredAttributes required{u"key", u"uri"};
    QVXml::ReadAttributes(reader,
                          {
                              {u"key", [this](const CXmlAttribute& a) { m_key = a.GetValue(); }},
                              {u"uri", [this](const CXmlAttribute& a) { m_uri = a.GetValueAs<QVCore::CUri>(); }},
                              {u"description", [this](const CXmlAttribute& a) { m_description = a.GetValue(); }},
                          },
                          &required);
    if (std::u16string missing = required.MissingText(); !missing.empty())
        throw QVCore::CInvalidOperationException(std::move(missing), QV_THROW_SITE);
    reader.MoveToElement();
}

CPackage::CPackage(CXmlReader& reader)
{
    reader.MoveToElement();
    const bool empty = reader.IsEmptyElement();
    QVXml::CRequiredAttributes required{u"dateTime", u"downloadUri", u"key", u"name", u"size"};
    QVXml::ReadAttributes(
        reader,
        {
            {u"key", [this](const CXmlAttribute& a) { m_key = a.GetValue(); }},
            {u"name", [this](const CXmlAttribute& a) { m_name = a.GetValue(); }},
            {u"description", [this](const CXmlAttribute& a) { m_description = a.GetValue(); }},
            {u"clientRelativePath", [this](const CXmlAttribute& a) { m_clientRelativePath = a.GetValue(); }},
            {u"size", [this](const CXmlAttribute& a) { m_size = KnownSize(a.GetValueAs<int32_t>()); }},
            {u"downloadUri", [this](const CXmlAttribute& a) { m_downloadUri = a.GetValueAs<QVCore::CUri>(); }},
            {u"dateTime", [this](const CXmlAttribute& a) { m_dateTime = ParseRoundTripDateTime(a.GetValue()); }},
        },
        &required);
    if (std::u16string missing = required.MissingText(); !missing.empty())
        throw QVCore::CInvalidOperationException(std::move(missing), QV_THROW_SITE);
    reader.MoveToElement();
    // An empty element has no children and no end tag to stop at, so a walk from here would run
    // into the elements that follow.
    if (empty)
        return;
    // Both forms append to the same list, so a package that mixes them keeps its digests in
    // document order.
    QVXml::ReadChildren(reader, {
                                    {u"digests", [this](CXmlReader& r) { ReadDigestList(r, m_digests); }},
                                    {u"digest", [this](CXmlReader& r) { ReadDirectDigest(r, m_digests); }},
                                });
}

// Type and version are required here, yet a type text that isn't known passes as Unknown; only its
// absence is an error.
CCoreFileDesc::CCoreFileDesc(CXmlReader& reader)
{
    reader.MoveToElement();
    const bool empty = reader.IsEmptyElement();
    QVXml::CRequiredAttributes required{u"dateTime", u"downloadUri", u"key", u"name", u"size", u"type", u"version"};
    QVXml::ReadAttributes(
        reader,
        {
            {u"key", [this](const CXmlAttribute& a) { m_key = a.GetValue(); }},
            {u"name", [this](const CXmlAttribute& a) { m_name = a.GetValue(); }},
            {u"type", [this](const CXmlAttribute& a) { m_type = FileTypeExt::Parse(a.GetValue()); }},
            {u"version", [this](const CXmlAttribute& a) { m_version = a.GetValueAs<QVCore::CVersion>(); }},
            {u"dateTime", [this](const CXmlAttribute& a) { m_dateTime = ParseRoundTripDateTime(a.GetValue()); }},
            {u"size", [this](const CXmlAttribute& a) { m_size = KnownSize(a.GetValueAs<int32_t>()); }},
            {u"downloadUri", [this](const CXmlAttribute& a) { m_downloadUri = a.GetValueAs<QVCore::CUri>(); }},
            {u"description", [this](const CXmlAttribute& a) { m_description = a.GetValue(); }},
            {u"packageRef", [this](const CXmlAttribute& a) { m_packageRef = a.GetValue(); }},
            {u"clientRelativePath", [this](const CXmlAttribute& a) { m_clientRelativePath = a.GetValue(); }},
        },
        &required);
    if (std::u16string missing = required.MissingText(); !missing.empty())
        throw QVCore::CInvalidOperationException(std::move(missing), QV_THROW_SITE);
    reader.MoveToElement();
    if (empty)
        return;
    QVXml::ReadChildren(reader, {
                                    {u"deltas", [this](CXmlReader& r) { ReadDeltas(r); }},
                                    {u"digests", [this](CXmlReader& r) { ReadDigestList(r, m_digests); }},
                                    {u"digest", [this](CXmlReader& r) { ReadDirectDigest(r, m_digests); }},
                                });
}

// May run more than once for a file: deltas pile up in one list, while the folder is set anew by
// each element.
void CCoreFileDesc::ReadDeltas(CXmlReader& reader)
{
    const bool empty = reader.IsEmptyElement();
    m_deltasClientRelativePath = reader.GetOptionalAttributeAs<std::u16string>(u"clientRelativePath");
    if (m_deltasClientRelativePath.empty() && !m_deltas.empty()) {
        // A later deltas element without a folder of its own gets one named after the file.
        std::u16string stem = QVCore::IO::CPath::GetFileName(m_name);
        if (const auto dot = stem.rfind(u'.'); dot != std::u16string::npos)
            stem.erase(dot);
        // For a file named "tool.v2.msi" only the last extension goes, which gives
        // "tool.v2_deltas". The first deltas element without a folder leaves the path empty
        // instead.
        m_deltasClientRelativePath = stem + u"_deltas";
    }
    reader.MoveToElement();
    if (empty)
        return;
    const ParseDeltaFunctor parseDelta(m_key);
    QVXml::ReadListItems(reader, u"delta", [&](CXmlReader& r) { m_deltas.push_back(parseDelta(r)); });
    // Sorts the whole list, including deltas from earlier elements: 1 and 3 followed by 2 become
    // 1, 2, 3. The stable sort keeps deltas with the same starting version in document order.
    std::stable_sort(m_deltas.begin(), m_deltas.end(),
                     [](const CPatchDeltaModel& a, const CPatchDeltaModel& b) { return a.FromVersion < b.FromVersion; });
}

} // namespace fileSynchronization
