/*
 * Turns the bytes of an XML configuration file into a node tree and fills typed sections from it.
 * Opening by path hands the file's bytes to the in-memory entry, so both share one parser and one
 * size limit. The whole document is read before a CConfiguration exists, so a malformed file never
 * yields a partial one. GetSection walks the tree by name, and Deserialize pairs each property
 * with its attribute or child; nested elements repeat that step through the property's Read. Text
 * is converted only then, so a bad value surfaces when a section is read, not when the file is
 * opened.
 */
#include "core/config/Configuration.h"

#include "core/base/Format.h"
#include "core/base/String.h"
#include "core/io/Stream.h"
#include "core/xml/XmlReader.h"

#include <limits>

namespace QVCore::Configuration {
namespace {

bool IsBlank(char16_t c) noexcept
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

template <typename T>
T ParseUnsigned(std::u16string_view text)
{
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    T value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const T digit = static_cast<T>(text[i] - u'0');
        // Tests before multiplying, since an unsigned T would wrap unnoticed. For uint32_t, value
        // 429496729 with digit 5 passes and gives 4294967295; digit 6 lowers the bound to
        // 429496728 and sets the flag. The flag then stays set, whatever later digits do to value.
        if (value > (std::numeric_limits<T>::max() - digit) / 10)
            overflow = true;
        else
            value = static_cast<T>(value * 10 + digit);
    }
    // Comes before the sign, so an oversized negative number gives the maximum too: "-4294967296"
    // reads as 4294967295 in 32 bits.
    if (overflow)
        return std::numeric_limits<T>::max();
    return negative ? static_cast<T>(T{0} - value) : value;
}

// Builds the tree with an explicit stack instead of recursion: a start tag adds a child to the
// innermost open element, an end tag closes that element. The nodes own their strings, so the tree
// outlives the stream.
CConfigurationNode ReadDocument(IO::CStream& stream, const std::u16string& path)
{
    QVXml::CXmlReader reader(stream);
    if (!QVXml::TryFindRootElement(reader))
        throw CConfigurationErrorsException(Format(u"The configuration file '%s' has no root element.", path),
                                            QV_THROW_SITE);

    // Expects the reader on a start tag and returns whether the element stays open. An element
    // like <a/> brings no end tag of its own, so pushing it would leave the stack one level too
    // deep.
    const auto readElement = [&reader](CConfigurationNode& node) {
        node.name = reader.GetLocalName();
        if (reader.MoveToFirstAttribute()) {
            do {
                CConfigurationNode attribute;
                attribute.isAttribute = true;
                attribute.name = reader.GetLocalName();
                attribute.value = reader.GetValue();
                node.attributes.push_back(std::move(attribute));
            } while (reader.MoveToNextAttribute());
            // Steps back from the last attribute, so that IsEmptyElement is asked about the
            // element.
            reader.MoveToElement();
        }
        return !reader.IsEmptyElement();
    };

    CConfigurationNode root;
    // The open elements; a node's address stays fixed while it is open, because only its own
    // children vector grows until it is closed.
    std::vector<CConfigurationNode*> open;
    if (readElement(root))
        open.push_back(&root);
    while (!open.empty()) {
        switch (reader.Read()) {
        case QVXml::XmlNodeType::None:
            throw QVXml::CXmlException(QVXml::XmlStatus::InputEnd, open.back()->name, QV_THROW_SITE);
        case QVXml::XmlNodeType::Element: {
            auto& child = open.back()->children.emplace_back();
            if (readElement(child))
                open.push_back(&child);
            break;
        }
        case QVXml::XmlNodeType::EndElement:
            open.pop_back();
            break;
        case QVXml::XmlNodeType::Text:
        case QVXml::XmlNodeType::CDATA:
            // Appends because text can come in pieces: a<b/>c gives the outer element the value
            // "ac".
            open.back()->value += reader.GetValue();
            break;
        default:
            break;
        }
    }
    // Read to the end, so that a fault after the root element refuses the file as well.
    while (reader.Read() != QVXml::XmlNodeType::None) {
    }
    return root;
}

} // namespace

const char16_t* CConfigurationErrorsException::KindName() const
{
    return u"QVCore::Configuration::CConfigurationErrorsException";
}

CConfigurationErrorsException::CConfigurationErrorsException(std::u16string message, CThrowSite site)
    : CInvalidOperationException(std::move(message), std::move(site))
{
}

const CConfigurationNode* CConfigurationNode::FindAttribute(std::u16string_view localName) const noexcept
{
    for (const auto& a : attributes)
        if (a.name == localName)
            return &a;
    return nullptr;
}

// Of several children with the same name, the first in file order wins.
const CConfigurationNode* CConfigurationNode::FindChild(std::u16string_view localName) const noexcept
{
    for (const auto& c : children)
        if (c.name == localName)
            return &c;
    return nullptr;
}

CConfigurationPropertyBase::CConfigurationPropertyBase(std::u16string name, bool required)
    : m_name(std::move(name)), m_required(required), m_raw(NotParsed)
{
}

CConfigurationPropertyBase::~CConfigurationPropertyBase() = default;

// CConfigurationProperty::Read calls this last, so a conversion that throws leaves the raw text
// and the read flag as they were.
void CConfigurationPropertyBase::SetRawValue(std::u16string raw)
{
    m_raw = std::move(raw);
    m_read = true;
}

CConfigurationElement::CConfigurationElement(std::u16string elementName) : m_elementName(std::move(elementName)) {}

CConfigurationElement::~CConfigurationElement() = default;

// Stops at the first failure without undoing anything: properties read before it keep their new
// values, so a section whose reading threw may be partly filled.
void CConfigurationElement::Deserialize(const CConfigurationNode& element)
{
    for (CConfigurationPropertyBase* property : GetProperties()) {
        const CConfigurationNode* node =
            property->IsElement() ? element.FindChild(property->GetName()) : element.FindAttribute(property->GetName());
        if (!node) {
            if (property->IsRequired())
                throw CConfigurationErrorsException(
                    Format(u"The required %s '%s' of the element '%s' is missing.",
                           property->IsElement() ? u"element" : u"attribute", property->GetName(), element.name),
                    QV_THROW_SITE);
            // The read flag stays unset too, so in a fresh element WasRead tells a default from a
            // configured value.
            continue;
        }
        property->Read(node);
    }
}

uint32_t ConfigurationValue<uint32_t>::Parse(std::u16string_view text) { return ParseUnsigned<uint32_t>(text); }

uint64_t ConfigurationValue<uint64_t>::Parse(std::u16string_view text) { return ParseUnsigned<uint64_t>(text); }

Diagnostics::SourceLevels ConfigurationValue<Diagnostics::SourceLevels>::Parse(std::u16string_view text)
{
    using Diagnostics::SourceLevels;
    static constexpr struct {
        std::u16string_view name;
        SourceLevels level;
    } levels[] = {
        {u"Off", SourceLevels::Off},
        {u"Critical", SourceLevels::Critical},
        {u"Error", SourceLevels::Error},
        {u"Warning", SourceLevels::Warning},
        {u"Information", SourceLevels::Information},
        {u"Verbose", SourceLevels::Verbose},
        {u"ActivityTracing", SourceLevels::ActivityTracing},
        {u"All", SourceLevels::All},
    };
    for (const auto& l : levels)
        if (l.name == text)
            return l.level;
    throw CArgumentOutOfRangeException(u"sourceLevel", std::u16string(text), u"", QV_THROW_SITE);
}

// The tree sits behind a pointer, so references from GetRoot survive a move of the configuration.
// The moved-from object has no tree and must not be queried.
CConfiguration::CConfiguration(std::u16string path, CConfigurationNode root)
    : m_path(std::move(path)), m_root(std::make_unique<CConfigurationNode>(std::move(root)))
{
}

CConfiguration::CConfiguration(CConfiguration&&) noexcept = default;
CConfiguration& CConfiguration::operator=(CConfiguration&&) noexcept = default;
CConfiguration::~CConfiguration() = default;

bool CConfiguration::GetSection(std::u16string_view sectionPath, CConfigurationSection& section) const
{
    const CConfigurationNode* node = m_root.get();
    bool any = false;
    for (const auto& name : CString::Split(sectionPath, u"/")) {
        // Empty names are skipped, so "/app//service/" finds the same element as "app/service".
        if (name.empty())
            continue;
        // Takes the first match and never goes back: if the first app has no service, a second app
        // is not tried.
        node = node->FindChild(name);
        if (!node)
            return false;
        any = true;
    }
    // Without this check a path with no names would deserialize the root itself.
    if (!any)
        return false;
    section.Deserialize(*node);
    return true;
}

CConfiguration CConfigurationManager::OpenExeConfiguration(const std::u16string& path)
{
    IO::CFileStream file(path, IO::FileMode::Open, IO::FileAccess::Read);
    if (file.GetLength() > MaxFileBytes)
        throw CConfigurationErrorsException(
            Format(u"The configuration file '%s' is larger than %I64d bytes.", path, MaxFileBytes), QV_THROW_SITE);
    const auto bytes = file.ReadToEnd(static_cast<size_t>(MaxFileBytes));
    return OpenConfigurationFromBytes(bytes.data(), bytes.size(), path);
}

CConfiguration CConfigurationManager::OpenConfigurationFromBytes(const void* data, size_t size,
                                                                 const std::u16string& path)
{
    // Covers callers that pass bytes directly; exactly 1048576 bytes are accepted, one more is
    // refused.
    if (size > static_cast<size_t>(MaxFileBytes))
        throw CConfigurationErrorsException(
            Format(u"The configuration file '%s' is larger than %I64d bytes.", path, MaxFileBytes), QV_THROW_SITE);
    IO::CReadOnlyRefMemoryStream stream(data, size);
    return CConfiguration(path, ReadDocument(stream, path));
}

} // namespace QVCore::Configuration
