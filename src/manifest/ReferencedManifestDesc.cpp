#include <qvmanifestsync/ReferencedManifestDesc.h>

#include "core/base/Format.h"
#include "core/xml/XmlReader.h"

#include <utility>

using QVXml::CXmlAttribute;
using QVXml::CXmlReader;
using QVXml::XmlNodeType;

namespace fileSynchronization {

namespace {

// Prerequisites and bundles are read by position rather than by name. This cursor moves over
// text, comments and the like to the next element or end tag, and turns every break of the
// expected layout into an error instead of reading on into the elements that follow.
class CPositionalCursor {
public:
    CPositionalCursor(CXmlReader& reader, std::u16string_view kind, const std::u16string& id,
                      const QVCore::CThrowSite& site)
        : m_reader(reader), m_kind(kind), m_id(id), m_site(site), m_elementName(reader.GetLocalName())
    {
    }

    // Element or EndElement; the end of input is an error, never a wait.
    XmlNodeType Next()
    {
        for (;;) {
            const XmlNodeType type = m_reader.Read();
            if (type == XmlNodeType::Element || type == XmlNodeType::EndElement)
                return type;
            if (type == XmlNodeType::None)
                throw QVXml::CXmlException(QVXml::XmlStatus::InputEnd, m_elementName, m_site);
        }
    }

    [[noreturn]] void Fail(const std::u16string& detail) const
    {
        throw QVCore::CInvalidOperationException(QVCore::Format(u"Malformed %s '%s': %s", m_kind, m_id, detail), m_site);
    }

    // Entries that the layout gives no content may not have any: reading them by position
    // would take their children for the next entries.
    void RequireEmpty()
    {
        if (!m_reader.IsEmptyElement())
            Fail(QVCore::Format(u"element '%s' must be empty", m_reader.GetLocalName()));
    }

    void FailUnexpectedElement(std::u16string_view where)
    {
        Fail(QVCore::Format(u"unexpected element '%s' %s", m_reader.GetLocalName(), where));
    }

    CXmlReader& Reader() noexcept { return m_reader; }

private:
    CXmlReader& m_reader;
    std::u16string_view m_kind;
    const std::u16string& m_id;
    QVCore::CThrowSite m_site;
    std::u16string m_elementName;
};

// A version-range element: attributes minVersion and maxVersion; empty, only text, or one
// wrapper holding empty name elements. Leaves the reader on the range's end tag (or on the
// range when it is empty).
void ReadVersionRange(CPositionalCursor& cursor, VersionRange& range)
{
    CXmlReader& reader = cursor.Reader();
    const bool empty = reader.IsEmptyElement();
    QVXml::ReadAttributes(reader, {
                                      {u"minVersion",
                                       [&](const CXmlAttribute& a) { range.minVersion = a.GetValueAs<QVCore::CVersion>(); }},
                                      {u"maxVersion",
                                       [&](const CXmlAttribute& a) { range.maxVersion = a.GetValueAs<QVCore::CVersion>(); }},
                                  });
    reader.MoveToElement();
    if (empty)
        return;
    if (cursor.Next() == XmlNodeType::EndElement)
        return;
    // The wrapper; an empty one simply holds no names.
    if (!reader.IsEmptyElement() && cursor.Next() == XmlNodeType::Element) {
        for (;;) {
            cursor.RequireEmpty();
            if (reader.MoveToAttributeByName(u"name"))
                range.names.push_back(reader.GetValue());
            reader.MoveToElement();
            if (cursor.Next() == XmlNodeType::EndElement)
                break;
        }
    }
    if (cursor.Next() != XmlNodeType::EndElement)
        cursor.FailUnexpectedElement(u"in a version range");
}

void ReadDetection(CXmlReader& reader, CDetection& detection)
{
    QVXml::ReadAttributes(
        reader, {
                    {u"detectionType",
                     [&](const CXmlAttribute& a) { detection.detectionType = DetectionTypeExt::Parse(a.GetValue()); }},
                    {u"context", [&](const CXmlAttribute& a) { detection.context = a.GetValue(); }},
                    {u"path", [&](const CXmlAttribute& a) { detection.path = a.GetValue(); }},
                    {u"name", [&](const CXmlAttribute& a) { detection.name = a.GetValue(); }},
                    {u"value", [&](const CXmlAttribute& a) { detection.value = a.GetValue(); }},
                });
    reader.MoveToElement();
}

} // namespace

CReferencedManifestDesc::CReferencedManifestDesc(CXmlReader& reader)
{
    QVXml::CRequiredAttributes required{u"cabName", u"cabSource", u"description", u"key", u"xmlName", u"xmlSource"};
    QVXml::ReadAttributes(reader,
                          {
                              {u"key", [this](const CXmlAttribute& a) { m_key = a.GetValue(); }},
                              {u"xmlName", [this](const CXmlAttribute& a) { m_xmlName = a.GetValue(); }},
                              {u"xmlSource", [this](const CXmlAttribute& a) { m_xmlSource = a.GetValue(); }},
                              {u"cabName", [this](const CXmlAttribute& a) { m_cabName = a.GetValue(); }},
                              {u"cabSource", [this](const CXmlAttribute& a) { m_cabSource = a.GetValue(); }},
                              {u"description", [this](const CXmlAttribute& a) { m_description = a.GetValue(); }},
                          },
                          &required);
    if (std::u16string missing = required.MissingText(); !missing.empty())
        throw QVCore::CInvalidOperationException(std::move(missing), QV_THROW_SITE);
    reader.MoveToElement();
}

CWindowsPrerequisite::CWindowsPrerequisite(CXmlReader& reader)
{
    reader.MoveToElement();
    const QVCore::CThrowSite site = QV_THROW_SITE;
    const bool empty = reader.IsEmptyElement();
    // id and name are the element's required set, but an element without them has always been
    // accepted with empty fields, so the set is not enforced.
    QVXml::ReadAttributes(
        reader, {
                    {u"id", [this](const CXmlAttribute& a) { m_id = a.GetValue(); }},
                    {u"name", [this](const CXmlAttribute& a) { m_name = a.GetValue(); }},
                    {u"type", [this](const CXmlAttribute& a) { m_type = FileTypeExt::Parse(a.GetValue()); }},
                    {u"removable", [this](const CXmlAttribute& a) { m_removable = a.GetValueAs<bool>(); }},
                    {u"installFallbackLocale",
                     [this](const CXmlAttribute& a) { m_installFallbackLocale = a.GetValue(); }},
                });
    reader.MoveToElement();
    CPositionalCursor cursor(reader, u"windowsPrerequisite", m_id, site);
    if (empty)
        cursor.Fail(u"no detection element");

    // 1. Optional osRequirement, 2. the detection element.
    if (cursor.Next() == XmlNodeType::EndElement)
        cursor.Fail(u"no detection element");
    if (reader.IsLocalName(u"osRequirement")) {
        ReadVersionRange(cursor, m_osRequirement);
        if (cursor.Next() == XmlNodeType::EndElement)
            cursor.Fail(u"no detection element");
    }
    cursor.RequireEmpty();
    ReadDetection(reader, m_detection);

    // 3. Optional download list: entries with a url and a version range as first child.
    if (cursor.Next() == XmlNodeType::EndElement)
        return;
    if (!reader.IsEmptyElement() && cursor.Next() == XmlNodeType::Element) {
        for (;;) {
            PrerequisiteDownload download;
            const bool entryEmpty = reader.IsEmptyElement();
            const std::u16string entryName = reader.GetLocalName();
            QVXml::ReadAttributes(reader, {{u"url", [&](const CXmlAttribute& a) { download.url = a.GetValue(); }}});
            reader.MoveToElement();
            if (entryEmpty || cursor.Next() == XmlNodeType::EndElement)
                cursor.Fail(QVCore::Format(u"download entry '%s' has no version range", entryName));
            ReadVersionRange(cursor, download);
            if (cursor.Next() != XmlNodeType::EndElement)
                cursor.FailUnexpectedElement(u"in a download entry");
            m_downloads.push_back(std::move(download));
            if (cursor.Next() == XmlNodeType::EndElement)
                break;
        }
    }

    // 4. Optional command list, only after a download list: empty entries.
    if (cursor.Next() == XmlNodeType::EndElement)
        return;
    if (!reader.IsEmptyElement() && cursor.Next() == XmlNodeType::Element) {
        for (;;) {
            cursor.RequireEmpty();
            PrerequisiteCommand command;
            QVXml::ReadAttributes(
                reader,
                {
                    {u"maxOSVersion",
                     [&](const CXmlAttribute& a) { command.maxOSVersion = a.GetValueAs<QVCore::CVersion>(); }},
                    {u"minOSVersion",
                     [&](const CXmlAttribute& a) { command.minOSVersion = a.GetValueAs<QVCore::CVersion>(); }},
                    {u"command", [&](const CXmlAttribute& a) { command.command = a.GetValue(); }},
                    {u"uninstall", [&](const CXmlAttribute& a) { command.uninstall = a.GetValue(); }},
                });
            reader.MoveToElement();
            m_commands.push_back(std::move(command));
            if (cursor.Next() == XmlNodeType::EndElement)
                break;
        }
    }

    // Nothing may follow the command list but the prerequisite's own end tag.
    if (cursor.Next() != XmlNodeType::EndElement)
        cursor.FailUnexpectedElement(u"after the command list");
}

CWindowsBundle::CWindowsBundle(CXmlReader& reader)
{
    reader.MoveToElement();
    const QVCore::CThrowSite site = QV_THROW_SITE;
    const bool empty = reader.IsEmptyElement();
    QVXml::ReadAttributes(reader, {
                                      {u"id", [this](const CXmlAttribute& a) { m_id = a.GetValue(); }},
                                      {u"fileKey", [this](const CXmlAttribute& a) { m_fileKey = a.GetValue(); }},
                                  });
    reader.MoveToElement();
    if (empty)
        return;
    CPositionalCursor cursor(reader, u"windowsBundle", m_id, site);
    XmlNodeType type = reader.Read();
    while (type != XmlNodeType::None) {
        const bool isElement = type == XmlNodeType::Element;
        if ((type == XmlNodeType::EndElement || (isElement && reader.IsEmptyElement())) &&
            reader.IsLocalName(u"windowsBundle"))
            return;
        if (isElement && reader.IsLocalName(u"prerequisites")) {
            // Entries by position; an empty list holds no ids.
            if (!reader.IsEmptyElement() && cursor.Next() == XmlNodeType::Element) {
                for (;;) {
                    cursor.RequireEmpty();
                    if (reader.MoveToAttributeByName(u"id"))
                        m_prerequisiteIds.push_back(reader.GetValue());
                    reader.MoveToElement();
                    if (cursor.Next() == XmlNodeType::EndElement)
                        break;
                }
            }
            type = reader.Read();
        } else if (isElement && !reader.IsEmptyElement()) {
            reader.Skip();
            type = reader.GetNodeType();
        } else {
            type = reader.Read();
        }
    }
}

} // namespace fileSynchronization
