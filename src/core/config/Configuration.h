// The configuration framework: a configuration file is read once into a small tree of its
// elements; a section is found by its element path under the root ("qv/qvManifestSynchronizerConfig")
// and deserialized into typed properties. A simple property is the attribute of its name, an
// element property the first child element of its name.
#pragma once

#include <qvmanifestsync/core/Exception.h>
#include <qvmanifestsync/core/TraceLevels.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace QVCore::Configuration {

// A configuration file that cannot be used as written: a missing required property, no root
// element, a file too large. Derives from CInvalidOperationException, which the call boundary
// reports as an invalid configuration.
class CConfigurationErrorsException : public CInvalidOperationException {
    QV_DECLARE_EXCEPTION_KIND(CConfigurationErrorsException)
public:
    CConfigurationErrorsException(std::u16string message, CThrowSite site);
};

// An element of the file (with its attributes, children and text) or one attribute (name and
// value only).
struct CConfigurationNode {
    bool isAttribute = false;
    std::u16string name;
    std::u16string value; // an attribute's text, or an element's text content
    std::vector<CConfigurationNode> attributes;
    std::vector<CConfigurationNode> children;

    const CConfigurationNode* FindAttribute(std::u16string_view localName) const noexcept;
    const CConfigurationNode* FindChild(std::u16string_view localName) const noexcept;
};

class CConfigurationPropertyBase {
public:
    static constexpr std::u16string_view NotParsed = u"NOT PARSED";

    CConfigurationPropertyBase(std::u16string name, bool required);
    virtual ~CConfigurationPropertyBase();

    // Reads the value from the node found for the property's name; a null node raises
    // CArgumentNullException for "in".
    virtual void Read(const CConfigurationNode* node) = 0;
    // True when the property holds a nested element (found as a child, not an attribute).
    virtual bool IsElement() const noexcept { return false; }

    const std::u16string& GetName() const noexcept { return m_name; }
    bool IsRequired() const noexcept { return m_required; }
    // The text read for the property, "NOT PARSED" until it is read.
    const std::u16string& GetRawValue() const noexcept { return m_raw; }
    bool WasRead() const noexcept { return m_read; }

protected:
    void SetRawValue(std::u16string raw);

private:
    std::u16string m_name;
    bool m_required;
    std::u16string m_raw;
    bool m_read = false;
};

class CConfigurationElement {
public:
    explicit CConfigurationElement(std::u16string elementName);
    virtual ~CConfigurationElement();

    // Reads every property of GetProperties from the element: a missing required property
    // raises CConfigurationErrorsException naming it and the element; a missing optional one
    // keeps its default. Unknown attributes and children are ignored.
    virtual void Deserialize(const CConfigurationNode& element);
    // The element's properties, in their order.
    virtual std::vector<CConfigurationPropertyBase*> GetProperties() = 0;

    const std::u16string& GetElementName() const noexcept { return m_elementName; }

private:
    std::u16string m_elementName;
};

class CConfigurationSection : public CConfigurationElement {
public:
    using CConfigurationElement::CConfigurationElement;
    virtual std::u16string GetTypeName() const = 0;
};

// Conversions of property text. Unsigned integers read like the C library's wide-string
// conversions in base 10: leading blanks and one sign accepted, reading stops at the first
// character that is not a digit, no digits give 0, a minus sign negates modulo 2^N and a value
// too large gives the type's maximum. Source levels are their exact names ("Information");
// anything else raises CArgumentOutOfRangeException for "sourceLevel" with the text.
template <typename T>
struct ConfigurationValue;

template <>
struct ConfigurationValue<std::u16string> {
    static std::u16string Parse(std::u16string_view text) { return std::u16string(text); }
};
template <>
struct ConfigurationValue<uint32_t> {
    static uint32_t Parse(std::u16string_view text);
};
template <>
struct ConfigurationValue<uint64_t> {
    static uint64_t Parse(std::u16string_view text);
};
template <>
struct ConfigurationValue<Diagnostics::SourceLevels> {
    static Diagnostics::SourceLevels Parse(std::u16string_view text);
};

template <typename T>
class CConfigurationProperty final : public CConfigurationPropertyBase {
public:
    static constexpr bool HoldsElement = std::is_base_of_v<CConfigurationElement, T>;

    CConfigurationProperty(std::u16string name, bool required, T defaultValue = T{})
        : CConfigurationPropertyBase(std::move(name), required), m_value(std::move(defaultValue))
    {
    }

    void Read(const CConfigurationNode* node) override
    {
        if (!node)
            throw CArgumentNullException(u"in", u"", QV_THROW_SITE);
        if constexpr (HoldsElement) {
            m_value.Deserialize(*node);
        } else {
            m_value = ConfigurationValue<T>::Parse(node->value);
        }
        SetRawValue(node->value);
    }
    bool IsElement() const noexcept override { return HoldsElement; }

    const T& GetValue() const noexcept { return m_value; }
    T& GetValue() noexcept { return m_value; }
    void SetValue(T value) { m_value = std::move(value); }

private:
    T m_value;
};

class CConfiguration {
public:
    CConfiguration(std::u16string path, CConfigurationNode root);
    CConfiguration(CConfiguration&&) noexcept;
    CConfiguration& operator=(CConfiguration&&) noexcept;
    ~CConfiguration();

    // Finds the element at sectionPath ('/'-separated element names under the root, each the
    // first child of that name) and deserializes it into section. False when there is no such
    // element; what Deserialize raises passes unchanged.
    bool GetSection(std::u16string_view sectionPath, CConfigurationSection& section) const;

    const std::u16string& GetFilePath() const noexcept { return m_path; }
    const CConfigurationNode& GetRoot() const noexcept { return *m_root; }

private:
    std::u16string m_path;
    std::unique_ptr<CConfigurationNode> m_root;
};

class CConfigurationManager {
public:
    // Files larger than this are refused before they are parsed.
    static constexpr int64_t MaxFileBytes = 1024 * 1024;

    // Reads the configuration file at path. A file that cannot be opened raises
    // QVWin32::CWin32Exception; malformed XML (a DTD among it) the XML reader's CXmlException;
    // a file without a root element or beyond MaxFileBytes CConfigurationErrorsException.
    static CConfiguration OpenExeConfiguration(const std::u16string& path);
    // The same from UTF-8 bytes in memory; path names them in messages.
    static CConfiguration OpenConfigurationFromBytes(const void* data, size_t size, const std::u16string& path);
};

} // namespace QVCore::Configuration
