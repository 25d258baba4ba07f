#include <qvmanifestsync/PatchDeltaManifestParser.h>

#include "core/base/Format.h"
#include "core/io/Stream.h"
#include "core/xml/XmlReader.h"

#include <utility>

using QVXml::CXmlReader;
using QVXml::XmlNodeType;

namespace fileSynchronization {

namespace {

// One list element: every row element inside it, at any depth, is read into a new descriptor.
template <typename Descriptor>
void ReadList(CXmlReader& reader, std::u16string_view rowName, std::vector<std::shared_ptr<Descriptor>>& rows)
{
    QVXml::ReadListItems(reader, rowName, [&rows](CXmlReader& r) {
        auto row = std::make_shared<Descriptor>();
        row->ReadXml(r);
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
    QVXml::FindRootElement(reader, u"Could not find root element in patch delta manifest.", QV_THROW_SITE);
    if (!reader.IsLocalName(u"containerChangeManifest"))
        throw QVCore::CInvalidOperationException(
            QVCore::Format(u"Unexpected root element '%s' in patch delta manifest", reader.GetLocalName()),
            QV_THROW_SITE);
    m_fromVersion = reader.GetAttributeAs<QVCore::CVersion>(u"fromVersion");
    m_toVersion = reader.GetAttributeAs<QVCore::CVersion>(u"toVersion");

    // Lists may stand anywhere below the root, also inside elements that mean nothing here.
    for (XmlNodeType type = reader.Read(); type != XmlNodeType::None; type = reader.Read()) {
        if (type != XmlNodeType::Element)
            continue;
        if (reader.IsLocalName(u"deltas"))
            ReadList(reader, u"delta", m_deltas);
        else if (reader.IsLocalName(u"adds"))
            ReadList(reader, u"add", m_adds);
        else if (reader.IsLocalName(u"deletes"))
            ReadList(reader, u"delete", m_deletes);
        else if (reader.IsLocalName(u"renames"))
            ReadList(reader, u"rename", m_renames);
    }
}

} // namespace fileSynchronization
