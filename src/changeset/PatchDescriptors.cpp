/*
 * Holds the changeset entries for parts of a package that are patched, added, deleted or renamed.
 * An entry is either built from ready values, which the constructors move in unchecked, or filled
 * by ReadXml from the attributes at the reader's position. Except for deletion, ReadXml hands
 * QVXml::ReadAttributes a table of handlers by attribute name and tests the mandatory values only
 * after that call, so attribute order does not matter. A throw from those tests leaves the entry
 * partly filled.
 */
#include <qvmanifestsync/PatchDeltaManifestParser.h>

#include "core/xml/XmlReader.h"

#include <utility>

using QVXml::CXmlAttribute;
using QVXml::CXmlReader;

namespace fileSynchronization {

namespace {

// The comparison is exact and case-sensitive: any other text, an empty one included, counts as
// Compressed. It therefore cannot report a bad value, and callers note the attribute's presence
// themselves.
CompressionOption ToCompressionOption(const std::u16string& text) noexcept
{
    return text == u"NotCompressed" ? CompressionOption::NotCompressed : CompressionOption::Compressed;
}

// Names separated by blanks (part names written by the producer hold none).
std::vector<std::u16string> SplitNames(const std::u16string& text)
{
    std::vector<std::u16string> names;
    size_t start = 0;
    // Runs one step past the last character so that a name ending the text is stored too; the size
    // test must come first to keep text[i] in range. For "a  b" the blank at 1 stores "a" and sets
    // start to 2, the blank at 2 finds i == start and stores nothing, and the end at 4 stores "b".
    // Empty or blank text gives an empty list.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r') {
            if (i > start)
                names.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return names;
}

} // namespace

CPatchDeltaDescriptor::CPatchDeltaDescriptor(std::u16string packagePartName, std::u16string patchContentPartName,
                                             std::u16string base64Salt, CompressionOption compressionOption)
    : m_packagePartName(std::move(packagePartName)), m_patchContentPartName(std::move(patchContentPartName)),
      m_base64Salt(std::move(base64Salt)), m_compressionOption(compressionOption)
{
}

// Marks the references as present even when the list passed in is empty, which the shorter
// constructor does not do.
CPatchDeltaDescriptor::CPatchDeltaDescriptor(std::u16string packagePartName, std::u16string patchContentPartName,
                                             std::u16string base64Salt, CompressionOption compressionOption,
                                             std::vector<std::u16string> referencePartNames)
    : m_packagePartName(std::move(packagePartName)), m_patchContentPartName(std::move(patchContentPartName)),
      m_base64Salt(std::move(base64Salt)), m_compressionOption(compressionOption), m_hasReferences(true),
      m_referencePartNames(std::move(referencePartNames))
{
}

void CPatchDeltaDescriptor::ReadXml(CXmlReader& reader)
{
    // Without a stated version the entry is read as format 1, so reference names and content size
    // are passed over.
    ReadXml(reader, 1);
}

// The handlers write straight into the members, and an attribute that is absent leaves its member
// as it was. The name test below thus detects a missing attribute only if the name was empty
// before the call. The content part name and the salt are not demanded here, and the salt is
// stored as text without being decoded.
void CPatchDeltaDescriptor::ReadXml(CXmlReader& reader, int32_t formatVersion)
{
    bool compressionMet = false;
    bool sizeMet = false;
    QVXml::ReadAttributes(reader, {
        {u"packagePartName", [this](const CXmlAttribute& a) { m_packagePartName = a.GetValue(); }},
        {u"patchContentPartName", [this](const CXmlAttribute& a) { m_patchContentPartName = a.GetValue(); }},
        {u"base64Salt", [this](const CXmlAttribute& a) { m_base64Salt = a.GetValue(); }},
        {u"compressionOption",
         [&](const CXmlAttribute& a) {
             m_compressionOption = ToCompressionOption(a.GetValue());
             compressionMet = true;
         }},
        {u"referencePartNames",
         [&](const CXmlAttribute& a) {
             // Format 1 knows no such attribute and passes over it, as over any other.
             if (formatVersion < 2)
                 return;
             // Set apart from the list itself, so that an attribute with no names in it still
             // differs from no attribute.
             m_hasReferences = true;
             m_referencePartNames = SplitNames(a.GetValue());
         }},
        {u"contentSize",
         [&](const CXmlAttribute& a) {
             if (formatVersion < 2)
                 return;
             m_contentSize = a.GetValueAs<int64_t>();
             sizeMet = true;
         }},
    });
    // An attribute given as an empty string is reported as missing too.
    if (m_packagePartName.empty())
        throw QVCore::CInvalidOperationException(u"Missing attribute 'packagePartName'", QV_THROW_SITE);
    // The enum has no value that stands for "not read", hence the flag.
    if (!compressionMet)
        throw QVCore::CInvalidOperationException(u"Missing attribute 'compressionOption'", QV_THROW_SITE);
    // Judged only when the attribute was read, so the member's prior value plays no part. Zero is
    // accepted; in format 1 sizeMet stays false and even "-1" raises nothing.
    if (sizeMet && m_contentSize < 0)
        throw QVCore::CInvalidOperationException(u"Attribute 'contentSize' is negative", QV_THROW_SITE);
}

CNewPartDescriptor::CNewPartDescriptor(std::u16string newPartName, std::u16string newContentPartName,
                                       CompressionOption compressionOption)
    : m_newPartName(std::move(newPartName)), m_newContentPartName(std::move(newContentPartName)),
      m_compressionOption(compressionOption)
{
}

// Both names are mandatory here, unlike the content part name of a patch entry.
void CNewPartDescriptor::ReadXml(CXmlReader& reader)
{
    bool compressionMet = false;
    QVXml::ReadAttributes(reader, {
        {u"newPartName", [this](const CXmlAttribute& a) { m_newPartName = a.GetValue(); }},
        {u"newContentPartName", [this](const CXmlAttribute& a) { m_newContentPartName = a.GetValue(); }},
        {u"compressionOption",
         [&](const CXmlAttribute& a) {
             m_compressionOption = ToCompressionOption(a.GetValue());
             compressionMet = true;
         }},
    });
    if (m_newPartName.empty())
        throw QVCore::CInvalidOperationException(u"Missing attribute 'newPartName'", QV_THROW_SITE);
    if (m_newContentPartName.empty())
        throw QVCore::CInvalidOperationException(u"Missing attribute 'newContentPartName'", QV_THROW_SITE);
    if (!compressionMet)
        throw QVCore::CInvalidOperationException(u"Missing attribute 'compressionOption'", QV_THROW_SITE);
}

CDeletePartDescriptor::CDeletePartDescriptor(std::u16string packagePartName)
    : m_packagePartName(std::move(packagePartName))
{
}

void CDeletePartDescriptor::ReadXml(CXmlReader& reader)
{
    // With a single attribute there is no need for a handler table; how a missing one is treated
    // is left to GetAttributeAs.
    m_packagePartName = reader.GetAttributeAs<std::u16string>(u"packagePartName");
}

CRenamePartDescriptor::CRenamePartDescriptor(std::u16string fromPartName, std::u16string toPartName,
                                             CompressionOption compressionOption)
    : m_fromPartName(std::move(fromPartName)), m_toPartName(std::move(toPartName)),
      m_compressionOption(compressionOption)
{
}

void CRenamePartDescriptor::ReadXml(CXmlReader& reader)
{
    bool compressionMet = false;
    QVXml::ReadAttributes(reader, {
        {u"fromPartName", [this](const CXmlAttribute& a) { m_fromPartName = a.GetValue(); }},
        {u"toPartName", [this](const CXmlAttribute& a) { m_toPartName = a.GetValue(); }},
        {u"compressionOption",
         [&](const CXmlAttribute& a) {
             m_compressionOption = ToCompressionOption(a.GetValue());
             compressionMet = true;
         }},
    });
    // The names are tested one by one, so the message tells which end of the rename is absent.
    // Equal names are not refused.
    if (m_fromPartName.empty())
        throw QVCore::CInvalidOperationException(u"Missing attribute 'fromPartName'", QV_THROW_SITE);
    if (m_toPartName.empty())
        throw QVCore::CInvalidOperationException(u"Missing attribute 'toPartName'", QV_THROW_SITE);
    if (!compressionMet)
        throw QVCore::CInvalidOperationException(u"Missing attribute 'compressionOption'", QV_THROW_SITE);
}

} // namespace fileSynchronization
