// Forward-only XML reading over a stream, with the node types, read states and status codes
// that the library's document readers rely on, and the reading patterns they share.
//
// The pull parser behind it never loads external entities, DTDs or anything from the network;
// a document type declaration is refused. Text handed out (names, values) is converted to
// UTF-16 on first use and stays valid until the reader moves.
#pragma once

#include <qvmanifestsync/core/Exception.h>
#include <qvmanifestsync/core/Uri.h>
#include <qvmanifestsync/core/Version.h>

#include "core/io/Stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace QVXml {

// Node types, numbered as the readers compare them.
enum class XmlNodeType : int {
    None = 0, // end of input
    Element = 1,
    Attribute = 2,
    Text = 3,
    CDATA = 4,
    ProcessingInstruction = 7,
    Comment = 8,
    DocumentType = 10,
    Whitespace = 13,
    EndElement = 15,
    XmlDeclaration = 17,
};

enum class XmlReadState : int {
    Initial = 0,
    Interactive = 1,
    Error = 2,
    EndOfFile = 3,
    Closed = 4,
};

// Status codes carried by CXmlException.
namespace XmlStatus {
using QVCore::HResult;
inline constexpr QVCore::HRESULT AttributeNotFound = 1;                   // S_FALSE
inline constexpr QVCore::HRESULT BadPosition = HResult(0x80004005);       // E_FAIL
inline constexpr QVCore::HRESULT InputEnd = HResult(0xC00CEE01);          // MX_E_INPUTEND
inline constexpr QVCore::HRESULT Encoding = HResult(0xC00CEE02);          // MX_E_ENCODING
inline constexpr QVCore::HRESULT WellFormedness = HResult(0xC00CEE20);    // any other syntax fault
inline constexpr QVCore::HRESULT Whitespace = HResult(0xC00CEE21);
inline constexpr QVCore::HRESULT Semicolon = HResult(0xC00CEE22);
inline constexpr QVCore::HRESULT GreaterThan = HResult(0xC00CEE23);
inline constexpr QVCore::HRESULT Quote = HResult(0xC00CEE24);
inline constexpr QVCore::HRESULT Equal = HResult(0xC00CEE25);
inline constexpr QVCore::HRESULT LessThan = HResult(0xC00CEE26);
inline constexpr QVCore::HRESULT Syntax = HResult(0xC00CEE2D);            // WC_E_SYNTAX: a character XML does not allow
inline constexpr QVCore::HRESULT Comment = HResult(0xC00CEE2F);
inline constexpr QVCore::HRESULT Name = HResult(0xC00CEE39);
inline constexpr QVCore::HRESULT ElementMatch = HResult(0xC00CEE3B);
inline constexpr QVCore::HRESULT UniqueAttribute = HResult(0xC00CEE3C);
inline constexpr QVCore::HRESULT XmlDecl = HResult(0xC00CEE40);
inline constexpr QVCore::HRESULT UndeclaredEntity = HResult(0xC00CEE47);
inline constexpr QVCore::HRESULT DtdProhibited = HResult(0xC00CEE4F);
inline constexpr QVCore::HRESULT UndeclaredPrefix = HResult(0xC00CEE65);
inline constexpr QVCore::HRESULT MaxElementDepth = HResult(0xC00CEE81);
inline constexpr QVCore::HRESULT MaxEntityExpansion = HResult(0xC00CEE82);
inline constexpr QVCore::HRESULT MaxNodeSize = HResult(0xC00CEE83);      // a node beyond kMaxNodeBytes
} // namespace XmlStatus

// The message of a WC_E_SYNTAX failure.
inline constexpr std::u16string_view kNullCharacterMessage = u"Possible null character in stream";

// Bounds on hostile input. One node (its name, attributes or text) may not take more input
// than kMaxNodeBytes; elements may not nest deeper than kMaxDepth.
inline constexpr size_t kMaxNodeBytes = 16u * 1024u * 1024u;
inline constexpr uint32_t kMaxDepth = 256;

// Conversions of attribute text to the values readers keep.
//   std::u16string: unchanged; bool: "true"/"1", "false"/"0" exactly, else
//   CArgumentOutOfRangeException for "value"; int32_t, int64_t: CConvert; std::vector<uint8_t>:
//   Base64; CVersion, CUri: their text constructors. Failures are the core library's.
struct XmlConvert {
    template <typename T>
    static T To(std::u16string_view text);
};

template <> std::u16string XmlConvert::To<std::u16string>(std::u16string_view text);
template <> bool XmlConvert::To<bool>(std::u16string_view text);
template <> int32_t XmlConvert::To<int32_t>(std::u16string_view text);
template <> int64_t XmlConvert::To<int64_t>(std::u16string_view text);
template <> std::vector<uint8_t> XmlConvert::To<std::vector<uint8_t>>(std::u16string_view text);
template <> QVCore::CVersion XmlConvert::To<QVCore::CVersion>(std::u16string_view text);
template <> QVCore::CUri XmlConvert::To<QVCore::CUri>(std::u16string_view text);

class CXmlReader {
public:
    // Reads from a stream that the caller keeps alive as long as the reader.
    explicit CXmlReader(QVCore::IO::CStream& stream);
    // Reads from a stream that the reader keeps alive; a null stream raises
    // CArgumentNullException for "stream".
    explicit CXmlReader(std::shared_ptr<QVCore::IO::CStream> stream);
    ~CXmlReader();
    CXmlReader(const CXmlReader&) = delete;
    CXmlReader& operator=(const CXmlReader&) = delete;

    // Moves to the next node and answers its type; None at the end of input. Malformed input
    // raises CXmlException (see XmlStatus); after that the reader stays in the Error state and
    // every further Read raises the same failure.
    XmlNodeType Read();
    XmlNodeType GetNodeType() const noexcept;
    // Local name (no prefix) of the current element, end tag, attribute or processing
    // instruction; empty for other nodes.
    const std::u16string& GetLocalName();
    // Value of the current node: an attribute's text after entity expansion, a text node's text.
    const std::u16string& GetValue();
    // The local name compared ordinally with name, without converting it.
    bool IsLocalName(std::u16string_view name) const noexcept;
    // Nesting level: 0 for the root element; an attribute is one deeper than its element.
    uint32_t GetDepth() const noexcept;
    // On an attribute: back to its element, true. Elsewhere: nothing, false.
    bool MoveToElement();
    // True for an element written as an empty-element tag (also while on one of its attributes).
    bool IsEmptyElement() const noexcept;
    XmlReadState GetState() const noexcept;
    // Position of the current node in the input (1-based), where the parser knows it.
    int GetLineNumber() const noexcept;
    int GetLinePosition() const noexcept;

    // Leaves the current element and everything inside it, standing on the node after its end
    // tag; an empty element or another node moves one node. Input ending first raises
    // CXmlException InputEnd with the element's local name.
    void Skip();
    // From an element that has content, reads up to the end tag that closes it (same local
    // name, same nesting level) and stays there; on an empty element does nothing. Input ending
    // first raises CXmlException InputEnd with the element's local name.
    void ReadToEndElement();

    // Attribute moves: true when the reader now stands on such an attribute. By name: the
    // attribute with that local name and no namespace. A failed move leaves the reader where
    // it was.
    bool MoveToAttributeByName(std::u16string_view localName);
    bool MoveToFirstAttribute();
    bool MoveToNextAttribute();
    // Number of attributes (namespace declarations included) of the current element. Namespace
    // declarations are visited before the other attributes.
    int GetAttributeCount() const noexcept;

    // Moves to the attribute and converts its value; the reader is left on the attribute.
    // A null name raises CArgumentNullException, an empty one CArgumentException (both for
    // "name"); an absent attribute raises CXmlException with status 1 and "Attribute '%s' not
    // found".
    template <typename T>
    T GetAttributeAs(const char16_t* name)
    {
        MoveToRequiredAttribute(name);
        return XmlConvert::To<T>(GetValue());
    }
    template <typename T>
    T GetAttributeAs(const std::u16string& name)
    {
        return GetAttributeAs<T>(name.c_str());
    }
    // As GetAttributeAs, but an absent attribute gives an empty value (T{}).
    template <typename T>
    T GetOptionalAttributeAs(const char16_t* name)
    {
        if (!MoveToOptionalAttribute(name))
            return T{};
        return XmlConvert::To<T>(GetValue());
    }
    template <typename T>
    T GetOptionalAttributeAs(const std::u16string& name)
    {
        return GetOptionalAttributeAs<T>(name.c_str());
    }

    // The CXmlException for an E_FAIL position fault unless the reader stands on an element
    // or an attribute.
    void ValidateReaderPosition() const;

    // The parser's state; opaque outside the reader's own source.
    struct Impl;

private:
    void MoveToRequiredAttribute(const char16_t* name);
    // Reads to the end tag with that name at that depth; false when the input ends first.
    bool ReadToClosingTag(const std::u16string& name, uint32_t depth);
    bool MoveToOptionalAttribute(const char16_t* name);

    std::unique_ptr<Impl> m_impl;
};

// The attribute on which an iterator stands; its name and value come from the reader, which
// converts them once and keeps them until it moves.
class CXmlAttribute {
public:
    explicit CXmlAttribute(CXmlReader* reader) noexcept : m_reader(reader) {}
    const std::u16string& GetLocalName() const { return m_reader->GetLocalName(); }
    const std::u16string& GetValue() const { return m_reader->GetValue(); }
    bool IsLocalName(std::u16string_view name) const noexcept { return m_reader->IsLocalName(name); }
    template <typename T>
    T GetValueAs() const
    {
        return XmlConvert::To<T>(GetValue());
    }

private:
    CXmlReader* m_reader;
};

// A position in the attributes of one element: the reader and an index, -1 being the end.
class CXmlAttributeIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = CXmlAttribute;
    using difference_type = std::ptrdiff_t;
    using pointer = const CXmlAttribute*;
    using reference = const CXmlAttribute&;

    CXmlAttributeIterator(CXmlReader* reader, int index) noexcept : m_reader(reader), m_index(index), m_attribute(reader) {}

    reference operator*() const noexcept { return m_attribute; }
    pointer operator->() const noexcept { return &m_attribute; }
    // Moves to the next attribute; past the last one the iterator becomes the end.
    CXmlAttributeIterator& operator++();
    int GetIndex() const noexcept { return m_index; }

    friend bool operator==(const CXmlAttributeIterator& a, const CXmlAttributeIterator& b) noexcept
    {
        return a.m_reader == b.m_reader && a.m_index == b.m_index;
    }

private:
    CXmlReader* m_reader;
    int m_index;
    CXmlAttribute m_attribute;
};

// The attributes of the element on which the reader stands (or of the element of the attribute
// on which it stands). Construction checks the position (ValidateReaderPosition); begin()
// moves to the first attribute. Iterating leaves the reader on the last attribute visited.
class CXmlAttributeRange {
public:
    explicit CXmlAttributeRange(CXmlReader& reader);
    CXmlAttributeIterator begin();
    CXmlAttributeIterator end() noexcept { return CXmlAttributeIterator(m_reader, -1); }

private:
    CXmlReader* m_reader;
};

// ---- Reading patterns shared by the document readers ----

// Root search: passes over the declaration, comments, processing instructions and whitespace
// to the first element. True when the reader stands on it; false when the input holds none or
// its first content is not an element.
bool TryFindRootElement(CXmlReader& reader);
// As TryFindRootElement; no root raises CInvalidOperationException with notFoundText at site
// (the document reader's own).
void FindRootElement(CXmlReader& reader, std::u16string_view notFoundText, const QVCore::CThrowSite& site);

// The table of a descriptor's required attribute names, kept in code-unit order.
class CRequiredAttributes {
public:
    CRequiredAttributes(std::initializer_list<std::u16string_view> names);
    explicit CRequiredAttributes(const std::vector<std::u16string_view>& names);
    // Marks name as met when the table holds it; answers whether it does.
    bool Mark(std::u16string_view name) noexcept;
    bool IsMet(std::u16string_view name) const noexcept;
    // "Missing required attributes:" and " 'name'" for each name not met, in table order;
    // empty when every name was met.
    std::u16string MissingText() const;
    // Raises CInvalidOperationException with MissingText at site when a name was not met.
    void Check(const QVCore::CThrowSite& site) const;

private:
    struct Entry {
        std::u16string name;
        bool met = false;
    };
    std::vector<Entry> m_entries;
};

// One known attribute of a descriptor and what to do with its value.
struct AttributeHandler {
    std::u16string_view name;
    std::function<void(const CXmlAttribute&)> read;
};

// Walks the attributes of the element once: each attribute whose local name equals a handler's
// name (exactly) is handed to it at once, so a repeated name's last value wins; each name met is
// marked in required when one is given. Unknown attributes, namespace declarations among them,
// are ignored. Leaves the reader on the last attribute, or on the element when it has none.
void ReadAttributes(CXmlReader& reader, std::initializer_list<AttributeHandler> handlers,
                    CRequiredAttributes* required = nullptr);

// One known child element and its reader. The reader is called standing on the child element;
// when it returns, the loop reads on.
struct ChildHandler {
    std::u16string_view name;
    std::function<void(CXmlReader&)> read;
};

// The children loop of an owner element, starting on it: an empty owner has no children;
// otherwise an end tag or an empty element bearing the owner's name ends the loop (the reader
// stays on it), known elements go to their handler, unknown elements are skipped whole, other
// nodes are passed over. Answers false when the input ended before the owner's end tag.
bool ReadChildren(CXmlReader& reader, std::initializer_list<ChildHandler> children);

// The list loop of a list element L, starting on it: an empty L has no items; otherwise an end
// tag or an empty element named L ends the loop (the reader stays on it); every element named
// itemName at any depth inside goes to item; other nodes are passed over with Read. Answers
// false when the input ended before L's end tag.
bool ReadListItems(CXmlReader& reader, std::u16string_view itemName, const std::function<void(CXmlReader&)>& item);

} // namespace QVXml
