/*
 * Turns the bytes of a patch delta manifest into two versions and four lists of row descriptors.
 * The constructor wraps the bytes in a stream and a reader, then hands the reader to ReadXml,
 * which checks the root and its attributes first and walks the rest of the document once. List
 * elements met on that walk go through ReadList, while each descriptor reads its own attributes. A
 * failure on the way leaves the constructor as an exception, so no partly filled parser reaches
 * the caller.
 */
#include <qvmanifestsync/PatchDeltaManifestParser.h>

#include "core/base/Format.h"
#include "core/io/Stream.h"
#include "core/xml/XmlReader.h"

#include <type_traits>
#include <utility>

using QVXml::CXmlReader;
using QVXml::XmlNodeType;

namespace fileSynchronization {

namespace {

// The format that this reader knows best; later ones are refused.
constexpr int32_t kNewestFormat = 2;

// One list element: every row element inside it, at any depth, is read into a new descriptor.
template <typename Descriptor>
void ReadList(CXmlReader& reader, std::u16string_view rowName, std::vector<std::shared_ptr<Descriptor>>& rows,
              int32_t formatVersion)
{
    QVXml::ReadListItems(reader, rowName, [&](CXmlReader& r) {
        auto row = std::make_shared<Descriptor>();
        // This has to be `if constexpr`: the other descriptors are read without a version, and the
        // branch not chosen is not compiled for them.
        if constexpr (std::is_same_v<Descriptor, CPatchDeltaDescriptor>)
            row->ReadXml(r, formatVersion);
        else
            row->ReadXml(r);
        // A row joins its list after ReadXml returns, so one that throws is not added.
        rows.push_back(std::move(row));
    });
}

} // namespace

CPatchDeltaManifestParser::CPatchDeltaManifestParser(std::vector<uint8_t> deltaManifestAsXmlFragment)
{
    // The stream owns the bytes; the reader keeps the stream alive while it reads.
    auto stream = std::make_shared<QVCore::IO::CMemoryStream>(std::move(deltaManifestAsXmlFragment));
    CXmlReader reader(std::move(stream));
    if (reader.GetState() != QVXml::XmlReadState::Initial)
        throw QVCore::CArgumentException(u"deltaManifestAsXmlFragment", u"", QV_THROW_SITE);
    ReadXml(reader);
}

CPatchDeltaManifestParser::~CPatchDeltaManifestParser() = default;

void CPatchDeltaManifestParser::ReadXml(CXmlReader& reader)
{
    // Leaves the reader on the root, where the name and attribute reads below need it.
    QVXml::FindRootElement(reader, u"Could not find root element in patch delta manifest.", QV_THROW_SITE);
    if (reader.IsLocalName(u"extendedContainerChangeManifest")) {
        m_formatVersion = reader.GetAttributeAs<int32_t>(u"formatVersion");
        if (m_formatVersion < 2 || m_formatVersion > kNewestFormat)
            throw QVCore::CInvalidOperationException(
                QVCore::Format(u"Patch delta manifest format %d is not supported (this reader knows formats 1 to %d)",
                               m_formatVersion, kNewestFormat),
                QV_THROW_SITE);
    } else if (!reader.IsLocalName(u"containerChangeManifest")) {
        throw QVCore::CInvalidOperationException(
            QVCore::Format(u"Unexpected root element '%s' in patch delta manifest", reader.GetLocalName()),
            QV_THROW_SITE);
    }
    // Both roots carry these, and they must be read before the loop's first Read moves the reader
    // off the root.
    m_fromVersion = reader.GetAttributeAs<QVCore::CVersion>(u"fromVersion");
    m_toVersion = reader.GetAttributeAs<QVCore::CVersion>(u"toVersion");

    // Lists may stand anywhere below the root, also inside elements that mean nothing here.
    for (XmlNodeType type = reader.Read(); type != XmlNodeType::None; type = reader.Read()) {
        if (type != XmlNodeType::Element)
            continue;
        if (reader.IsLocalName(u"deltas"))
            ReadList(reader, u"delta", m_deltas, m_formatVersion);
        else if (reader.IsLocalName(u"adds"))
            ReadList(reader, u"add", m_adds, m_formatVersion);
        else if (reader.IsLocalName(u"deletes"))
            ReadList(reader, u"delete", m_deletes, m_formatVersion);
        else if (reader.IsLocalName(u"renames"))
            ReadList(reader, u"rename", m_renames, m_formatVersion);
    }
}

} // namespace fileSynchronization
