/*
 * Wraps libxml2's pull parser in a reader that hands out UTF-16 names and values and raises its
 * own status codes. Bytes flow from the stream through InputCallback into the parser; errors flow
 * back through ErrorCallback and GenericCallback, which only record them, because no exception may
 * cross libxml2's C frames. Read then checks those records in a fixed order, lands on the next
 * node or raises, and repeats a recorded failure on later calls. Names and values are converted on
 * demand and kept until the reader moves. The helpers at the end build loops over attributes and
 * child elements on this single cursor, so each of them depends on where the one before left the
 * reader.
 */
#include "core/xml/XmlReader.h"

#include "core/base/Convert.h"
#include "core/base/Format.h"
#include "core/base/Handle.h"
#include "core/base/String.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

namespace QVXml {

namespace {

using QVCore::HRESULT;
using ReaderHandle = QVCore::Handle<xmlTextReader, xmlFreeTextReader>;

// No network, no DTD loading, no entity substitution, none of libxml2's size limits lifted.
constexpr int kParserOptions = XML_PARSE_NONET;

// Converts UTF-8 from the parser to UTF-16. ASCII, the usual case, is widened sixteen bytes at a
// time; anything else goes through the general conversion.
void AssignUtf16(std::u16string& out, const char* text, size_t size)
{
    // The output gets its full size up front, since ASCII gives one UTF-16 unit per byte. Twenty
    // ASCII bytes, for example, take one block of sixteen and four turns of the plain loop.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    out.resize(size);
    char16_t* dst = out.data();
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= size; i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        // The mask holds the top bit of each byte, so it is nonzero as soon as one byte is not
        // ASCII. The plain loop then starts at this block, meets that byte and converts the whole
        // text again.
        if (_mm_movemask_epi8(chunk) != 0)
            break;
        // Interleaving with zero bytes puts a zero after each character, which is its UTF-16 form
        // in little-endian order: the low eight bytes first, then the high eight.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_unpacklo_epi8(chunk, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 8), _mm_unpackhi_epi8(chunk, zero));
    }
#endif
    for (; i < size; ++i) {
        if (bytes[i] >= 0x80) {
            out = QVCore::FromUtf8(std::string_view(text, size));
            return;
        }
        dst[i] = bytes[i];
    }
}

// Compares without allocating while the name is ASCII. A null pointer counts as the empty text. At
// the first character from 0x80 up, the rest of the UTF-8 text is converted and compared as a
// whole; reaching the end of the name is a match only if the UTF-8 text ends there too.
bool EqualsUtf8(const xmlChar* utf8, std::u16string_view name)
{
    const auto* p = reinterpret_cast<const unsigned char*>(utf8 ? reinterpret_cast<const char*>(utf8) : "");
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        if (c >= 0x80) {
            // Past the ASCII prefix: compare the rest as converted text.
            const std::u16string rest = QVCore::FromUtf8(reinterpret_cast<const char*>(p));
            return rest == name.substr(i);
        }
        if (*p != c)
            return false;
        ++p;
    }
    return *p == 0;
}

// libxml2 ends its messages with a line break, which would otherwise split the text once a
// position is added behind it.
std::u16string TrimMessage(const char* message)
{
    std::u16string text = QVCore::FromUtf8(message ? message : "");
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' '))
        text.pop_back();
    return text;
}

// libxml2 errors that mean the parser ran out of input in the middle of a construct.
bool IsEndOfInputError(int code)
{
    switch (code) {
    case XML_ERR_DOCUMENT_END:
    case XML_ERR_CHARREF_AT_EOF:
    case XML_ERR_ENTITYREF_AT_EOF:
    case XML_ERR_PEREF_AT_EOF:
    case XML_ERR_ENTITYREF_SEMICOL_MISSING:
    case XML_ERR_ENTITY_NOT_FINISHED:
    case XML_ERR_ATTRIBUTE_NOT_STARTED:
    case XML_ERR_ATTRIBUTE_NOT_FINISHED:
    case XML_ERR_ATTRIBUTE_WITHOUT_VALUE:
    case XML_ERR_LITERAL_NOT_STARTED:
    case XML_ERR_LITERAL_NOT_FINISHED:
    case XML_ERR_COMMENT_NOT_FINISHED:
    case XML_ERR_HYPHEN_IN_COMMENT:
    case XML_ERR_PI_NOT_STARTED:
    case XML_ERR_PI_NOT_FINISHED:
    case XML_ERR_XMLDECL_NOT_STARTED:
    case XML_ERR_XMLDECL_NOT_FINISHED:
    case XML_ERR_DOCTYPE_NOT_FINISHED:
    case XML_ERR_CDATA_NOT_FINISHED:
    case XML_ERR_SPACE_REQUIRED:
    case XML_ERR_NAME_REQUIRED:
    case XML_ERR_LT_REQUIRED:
    case XML_ERR_GT_REQUIRED:
    case XML_ERR_LTSLASH_REQUIRED:
    case XML_ERR_EQUAL_REQUIRED:
    case XML_ERR_TAG_NOT_FINISHED:
    case XML_ERR_VERSION_MISSING:
    case XML_ERR_STRING_NOT_STARTED:
    case XML_ERR_STRING_NOT_CLOSED:
        return true;
    default:
        return false;
    }
}

// libxml2's size limits (without XML_PARSE_HUGE) are told only by their text.
bool IsSizeLimitMessage(const std::u16string& message)
{
    for (const char16_t* word : {u"huge", u"Huge", u"too long", u"too big", u"too large"})
        if (message.find(word) != std::u16string::npos)
            return true;
    return false;
}

// Turns libxml2's domain, code and text into one status. The size limit test comes first because
// such messages arrive under codes that also have other meanings; the domain comes next because
// namespace errors are told apart by codes of their own.
HRESULT MapParserCode(int domain, int code, const std::u16string& message)
{
    if (IsSizeLimitMessage(message))
        return XmlStatus::MaxNodeSize;
    if (domain == XML_FROM_NAMESPACE)
        return code == XML_NS_ERR_UNDEFINED_NAMESPACE ? XmlStatus::UndeclaredPrefix : XmlStatus::WellFormedness;
    switch (code) {
    case XML_ERR_INVALID_CHAR:
    case XML_ERR_INVALID_HEX_CHARREF:
    case XML_ERR_INVALID_DEC_CHARREF:
    case XML_ERR_INVALID_CHARREF:
        // libxml2 may report bytes that are not UTF-8 under an invalid character code, so only the
        // text separates a broken encoding from a forbidden character.
        if (message.find(u"not proper UTF-8") != std::u16string::npos)
            return XmlStatus::Encoding;
        return XmlStatus::Syntax;
    case XML_ERR_INVALID_ENCODING:
    case XML_ERR_UNKNOWN_ENCODING:
    case XML_ERR_UNSUPPORTED_ENCODING:
    case XML_ERR_ENCODING_NAME:
        return XmlStatus::Encoding;
    case XML_ERR_TAG_NAME_MISMATCH:
        return XmlStatus::ElementMatch;
    case XML_ERR_ATTRIBUTE_REDEFINED:
        return XmlStatus::UniqueAttribute;
    case XML_ERR_UNDECLARED_ENTITY:
    case XML_WAR_UNDECLARED_ENTITY:
        return XmlStatus::UndeclaredEntity;
    case XML_ERR_GT_REQUIRED:
        return XmlStatus::GreaterThan;
    case XML_ERR_LT_IN_ATTRIBUTE:
        return XmlStatus::LessThan;
    case XML_ERR_ATTRIBUTE_NOT_STARTED:
    case XML_ERR_ATTRIBUTE_NOT_FINISHED:
    case XML_ERR_LITERAL_NOT_STARTED:
    case XML_ERR_LITERAL_NOT_FINISHED:
        return XmlStatus::Quote;
    case XML_ERR_ATTRIBUTE_WITHOUT_VALUE:
    case XML_ERR_EQUAL_REQUIRED:
        return XmlStatus::Equal;
    case XML_ERR_COMMENT_NOT_FINISHED:
    case XML_ERR_HYPHEN_IN_COMMENT:
        return XmlStatus::Comment;
    case XML_ERR_NAME_REQUIRED:
        return XmlStatus::Name;
    case XML_ERR_ENTITYREF_SEMICOL_MISSING:
        return XmlStatus::Semicolon;
    case XML_ERR_XMLDECL_NOT_STARTED:
    case XML_ERR_XMLDECL_NOT_FINISHED:
    case XML_ERR_VERSION_MISSING:
    case XML_ERR_RESERVED_XML_NAME:
        return XmlStatus::XmlDecl;
    case XML_ERR_ENTITY_LOOP:
        return XmlStatus::MaxEntityExpansion;
    case XML_ERR_INTERNAL_ERROR:
        // Too deep nesting can come as an internal error, and again the text alone tells it from
        // other internal errors.
        if (message.find(u"depth") != std::u16string::npos)
            return XmlStatus::MaxElementDepth;
        return XmlStatus::WellFormedness;
    case XML_ERR_NAME_TOO_LONG:
        return XmlStatus::MaxNodeSize;
    default:
        return XmlStatus::WellFormedness;
    }
}

XmlNodeType MapNodeType(int type)
{
    switch (type) {
    case XML_READER_TYPE_ELEMENT:
        return XmlNodeType::Element;
    case XML_READER_TYPE_ATTRIBUTE:
        return XmlNodeType::Attribute;
    case XML_READER_TYPE_TEXT:
        return XmlNodeType::Text;
    case XML_READER_TYPE_CDATA:
        return XmlNodeType::CDATA;
    case XML_READER_TYPE_PROCESSING_INSTRUCTION:
        return XmlNodeType::ProcessingInstruction;
    case XML_READER_TYPE_COMMENT:
        return XmlNodeType::Comment;
    case XML_READER_TYPE_DOCUMENT_TYPE:
        return XmlNodeType::DocumentType;
    // Both kinds of blank text become one type, so callers need a single test to step over
    // indentation.
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        return XmlNodeType::Whitespace;
    case XML_READER_TYPE_END_ELEMENT:
        return XmlNodeType::EndElement;
    case XML_READER_TYPE_NONE:
        return XmlNodeType::None;
    default:
        // Entity references and the like need a DTD, which is refused; text is the closest.
        return XmlNodeType::Text;
    }
}

} // namespace

// The parser, the stream it reads, and what the reader hands out for the current node.
struct CXmlReader::Impl {
    // A status with its text, kept as a value so that it can be recorded inside a callback and
    // raised later from Read.
    struct Failure {
        HRESULT code = 0;
        std::u16string message;
    };

    // A pseudo-attribute of the XML declaration.
    struct DeclAttribute {
        std::u16string name;
        std::u16string value;
    };

    // What InputCallback reads from, whichever constructor was used. With the reference
    // constructor the caller owns the stream and has to keep it alive as long as the reader.
    QVCore::IO::CStream* stream = nullptr;
    // Set only when the reader shares ownership. It is declared before the parser handle, so the
    // parser is destroyed first.
    std::shared_ptr<QVCore::IO::CStream> ownedStream;
    ReaderHandle reader;

    XmlNodeType nodeType = XmlNodeType::None;
    XmlReadState state = XmlReadState::Initial;
    // Taken when the reader lands on an element and kept while it visits the attributes, so
    // IsEmptyElement can still answer from there.
    bool elementIsEmpty = false;
    uint32_t depth = 0;
    // Depth of the node that Read landed on (the element, while on one of its attributes).
    uint32_t nodeDepth = 0;

    // The XML declaration, reported as a node of its own before the parser's first node.
    bool declarationSeen = false;
    // The reader reports the declaration while the parser already stands on the node behind it.
    // Until the next Read, names, values and attributes come from declAttributes and not from the
    // parser.
    bool onDeclaration = false;
    // Index into declAttributes, or -1 while on the declaration itself.
    int declAttribute = -1;
    std::vector<DeclAttribute> declAttributes;

    mutable std::u16string name;
    // Cleared on each move by Invalidate, so the conversion runs at most once per position, and
    // only if somebody asks.
    mutable bool nameValid = false;
    // What GetLocalName handed out: name, or an entry of the cache of interned names.
    const std::u16string* nameRef = &name;
    // One converted name. The key is the parser's own pointer, so a hit needs no look at the
    // characters.
    struct NameCacheEntry {
        const xmlChar* key = nullptr;
        std::u16string text;
    };
    // A direct-mapped cache: each pointer has one possible slot, and a colliding name replaces
    // what was there.
    std::array<NameCacheEntry, 64> nameCache;
    mutable std::u16string value;
    mutable bool valueValid = false;

    // Input accounting: hostile input may not make one node arbitrarily large.
    uint64_t bytesIn = 0;
    // The value of bytesIn when the reader last landed on a node. The difference between the two
    // is what the parser has consumed since then.
    uint64_t bytesAtLastNode = 0;
    bool inputEnded = false;
    // The first bytes of the input as they came from the stream, before any decoding. Sixteen are
    // enough for a byte order mark and the start of a declaration in UTF-8 or UTF-16.
    unsigned char prefix[16] = {};
    size_t prefixSize = 0;

    // Whether an element was ever reported. It separates input without any root from a document
    // that breaks later.
    bool seenElement = false;

    // The first error the parser reported (structured handler), and our own.
    bool parserErrorSet = false;
    int parserDomain = 0;
    int parserCode = 0;
    std::u16string parserMessage;
    int parserLine = 0;
    int parserColumn = 0;
    // Whether the stream had already ended when the error was recorded, which is what makes an
    // unfinished construct a matter of missing input.
    bool parserErrorAfterInputEnd = false;
    bool parserRootStarted = false;
    // What the parser left unread when it failed: nothing but blanks, markup, a character that
    // XML does not allow (a NUL or another control character), or other text.
    enum class Rest { Blank, Markup, Control, Text } parserRest = Rest::Blank;
    // How many elements were open in the parser when it failed. Anything above zero means the root
    // was not closed.
    int parserOpenElements = 0;
    // Set once the parser has entered or stored a document type declaration. It outranks the
    // parser's own error in ClassifyParserError.
    bool dtdSeen = false;
    // A failure found by the reader itself in InputCallback, such as a node that is too large.
    std::optional<Failure> ownFailure;
    // An exception thrown by the stream, held here while control returns through libxml2 and
    // rethrown unchanged by Read.
    std::exception_ptr streamFailure;
    // Text that reached the thread's generic channel (encoding and I/O layers report there).
    std::string genericText;
    // Whether those channels are routed to this reader while it parses: only input that goes
    // through an encoder can report there once the first node is read.
    bool routeErrors = true;

    // Once failed, every Read raises the same.
    std::optional<Failure> failure;

    void Open();
    void Invalidate() noexcept
    {
        nameValid = false;
        valueValid = false;
    }
    // On the declaration's attribute i (a pseudo-attribute, one level below it).
    bool LandOnDeclarationAttribute(size_t i) noexcept
    {
        Invalidate();
        declAttribute = static_cast<int>(i);
        nodeType = XmlNodeType::Attribute;
        depth = 1;
        return true;
    }
    // On an attribute that the parser moved to: one level below its element.
    bool LandOnAttribute() noexcept
    {
        Invalidate();
        nodeType = XmlNodeType::Attribute;
        depth = nodeDepth + 1;
        return true;
    }
    void Land(int libxmlType);
    [[noreturn]] void Fail(Failure f, const QVCore::CThrowSite& site);
    Failure ClassifyParserError() const;
    void CheckDeclarationPrefix();
    bool NeedsErrorRouting() const;

    static int InputCallback(void* context, char* buffer, int length) noexcept;
    static int CloseCallback(void*) noexcept { return 0; }
    static void ErrorCallback(void* context, xmlErrorPtr error) noexcept;
    static void GenericCallback(void* context, const char* format, ...) noexcept;
};

namespace {

// While one reader parses, the thread's own libxml2 error channels (used by the layers that
// know no parser context: encodings, I/O) report to that reader; afterwards they are restored.
class ErrorRouting {
public:
    // Saves the four slots before overwriting them, so an outer user of libxml2 on the same thread
    // gets its own handlers back. The object has to be destroyed on the thread that made it,
    // because the pointers lead to that thread's slots.
    explicit ErrorRouting(CXmlReader::Impl* impl) noexcept
        : m_generic(&xmlGenericError), m_genericContext(&xmlGenericErrorContext), m_structured(&xmlStructuredError),
          m_structuredContext(&xmlStructuredErrorContext), m_savedGeneric(*m_generic),
          m_savedGenericContext(*m_genericContext), m_savedStructured(*m_structured),
          m_savedStructuredContext(*m_structuredContext)
    {
        *m_generic = &CXmlReader::Impl::GenericCallback;
        *m_genericContext = impl;
        *m_structured = &CXmlReader::Impl::ErrorCallback;
        *m_structuredContext = impl;
    }
    ~ErrorRouting()
    {
        *m_generic = m_savedGeneric;
        *m_genericContext = m_savedGenericContext;
        *m_structured = m_savedStructured;
        *m_structuredContext = m_savedStructuredContext;
    }
    // A copy would restore the slots a second time, possibly over handlers set in between.
    ErrorRouting(const ErrorRouting&) = delete;
    ErrorRouting& operator=(const ErrorRouting&) = delete;

private:
    // The thread's slots, looked up once.
    xmlGenericErrorFunc* m_generic;
    void** m_genericContext;
    xmlStructuredErrorFunc* m_structured;
    void** m_structuredContext;
    xmlGenericErrorFunc m_savedGeneric;
    void* m_savedGenericContext;
    xmlStructuredErrorFunc m_savedStructured;
    void* m_savedStructuredContext;
};

} // namespace

int CXmlReader::Impl::InputCallback(void* context, char* buffer, int length) noexcept
{
    // Failures end the input (0) instead of failing it (-1): the I/O layer would report a failed
    // read to the thread's error channel. Read checks the failures before trusting an end.
    auto* self = static_cast<Impl*>(context);
    // After a failure the stream is not touched again, even if the parser keeps asking for input.
    if (self->ownFailure || self->streamFailure)
        return 0;
    // The budget is checked before a read, so a node can exceed kMaxNodeBytes by what the last
    // read delivered, but then gets nothing more. Land moves the mark forward, so a long document
    // of small nodes does not run into this.
    if (self->bytesIn - self->bytesAtLastNode > kMaxNodeBytes) {
        self->ownFailure = Failure{XmlStatus::MaxNodeSize,
                                   QVCore::Format(u"A node of the document is larger than %I64u bytes",
                                                  static_cast<uint64_t>(kMaxNodeBytes))};
        return 0;
    }
    size_t got = 0;
    try {
        got = self->stream->Read(buffer, static_cast<size_t>(length > 0 ? length : 0));
    } catch (...) {
        // The callback is called from C code and is noexcept, so the exception is stored here and
        // Read rethrows it.
        self->streamFailure = std::current_exception();
        return 0;
    }
    if (got == 0) {
        self->inputEnded = true;
        return 0;
    }
    // Fills the prefix across several reads if need be, since a stream may deliver only a few
    // bytes at a time.
    for (size_t i = 0; i < got && self->prefixSize < sizeof(self->prefix); ++i)
        self->prefix[self->prefixSize++] = static_cast<unsigned char>(buffer[i]);
    self->bytesIn += got;
    return static_cast<int>(got);
}

// Records the first real error and ignores warnings and everything after it, since later errors
// are often consequences of the first. The parser's state is captured here because it may have
// moved on by the time Read looks.
void CXmlReader::Impl::ErrorCallback(void* context, xmlErrorPtr error) noexcept
{
    auto* self = static_cast<Impl*>(context);
    if (!error || error->level < XML_ERR_ERROR || self->parserErrorSet)
        return;
    try {
        // Set before the message is converted, so that an allocation failure there still leaves an
        // error on record.
        self->parserErrorSet = true;
        self->parserDomain = error->domain;
        self->parserCode = error->code;
        self->parserMessage = TrimMessage(error->message);
        self->parserLine = error->line;
        self->parserColumn = error->int2;
        // The parser leaves unfinished constructs alone until it is told that no more input comes.
        self->parserErrorAfterInputEnd = self->inputEnded;
        if (auto* ctxt = static_cast<xmlParserCtxtPtr>(error->ctxt); ctxt && error->domain == XML_FROM_PARSER) {
            if (ctxt->input && ctxt->input->cur && ctxt->input->end) {
                // Looks past blanks at the first unread character. The answer later separates an
                // empty document, an unfinished tag and a forbidden control character, which can
                // all arrive under the same code.
                const xmlChar* p = ctxt->input->cur;
                while (p < ctxt->input->end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
                    ++p;
                self->parserRest = p >= ctxt->input->end ? Rest::Blank
                                   : *p == '<'               ? Rest::Markup
                                   : *p < 0x20               ? Rest::Control
                                                             : Rest::Text;
            }
            self->parserOpenElements = ctxt->nameNr;
            self->parserRootStarted = ctxt->myDoc && xmlDocGetRootElement(ctxt->myDoc) != nullptr;
            // A stored internal subset or a parser still inside one both show that the document
            // has a type declaration, even if the error itself is about something else.
            if (ctxt->myDoc && ctxt->myDoc->intSubset)
                self->dtdSeen = true;
            if (ctxt->inSubset)
                self->dtdSeen = true;
        }
    } catch (...) {
        // Out of memory while recording: the code alone still fails the read.
    }
}

// Collects formatted fragments, as one message may arrive in several calls. Collecting stops once
// 512 characters are reached, which bounds the text whatever the input provokes.
void CXmlReader::Impl::GenericCallback(void* context, const char* format, ...) noexcept
{
    auto* self = static_cast<Impl*>(context);
    if (!self || !format || self->genericText.size() >= 512)
        return;
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n <= 0)
        return;
    try {
        // vsnprintf returns the length the full text would have had, so it is cut to the 511
        // characters that fit beside the terminator.
        self->genericText.append(buffer, std::min(static_cast<size_t>(n), sizeof(buffer) - 1));
    } catch (...) {
    }
}

// Creates the parser on top of InputCallback. The Impl passes itself as the callback context, so
// its address must not change while the parser lives; the reader holds it through a unique_ptr for
// that.
void CXmlReader::Impl::Open()
{
    // The parser's global tables are set up once, before any thread uses them.
    static const bool initialized = (xmlInitParser(), true);
    (void)initialized;
    // Creating the parser may already read input to detect its encoding, so errors have to be
    // routed here before the first Read.
    ErrorRouting routing(this);
    reader.reset(xmlReaderForIO(&Impl::InputCallback, &Impl::CloseCallback, this, nullptr, nullptr, kParserOptions));
    if (!reader)
        throw CXmlException(QVCore::Status::OutOfMemory, u"Could not create the XML parser", QV_THROW_SITE);
    // This handler belongs to the parser and stays in place when Read stops routing the thread's
    // channels.
    xmlTextReaderSetStructuredErrorHandler(reader.get(), &Impl::ErrorCallback, this);
}

// Decides from the raw bytes whether the document starts with an XML declaration, because
// libxml2's reader does not report one as a node. It runs once, after the first successful read
// has filled the prefix.
void CXmlReader::Impl::CheckDeclarationPrefix()
{
    // UTF-8 (with or without its byte order mark) and UTF-16 in either byte order.
    static constexpr unsigned char utf8[] = {'<', '?', 'x', 'm', 'l'};
    static constexpr unsigned char bom[] = {0xEF, 0xBB, 0xBF};
    const unsigned char* p = prefix;
    size_t n = prefixSize;
    if (n >= 3 && std::memcmp(p, bom, 3) == 0) {
        p += 3;
        n -= 3;
    }
    auto isBlank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // The blank after the five characters matters: "<?xml-stylesheet" starts the same way but is
    // an ordinary processing instruction.
    if (n >= 6 && std::memcmp(p, utf8, 5) == 0 && isBlank(p[5])) {
        declarationSeen = true;
        return;
    }
    // UTF-16: the declaration's characters with a zero byte beside each.
    size_t start = 0;
    if (prefixSize >= 2 && ((prefix[0] == 0xFF && prefix[1] == 0xFE) || (prefix[0] == 0xFE && prefix[1] == 0xFF)))
        start = 2;
    // Five characters of two bytes each need ten bytes after the mark. With the mark FF FE, start
    // is 2, and the second character has its low byte '?' at index 4 and its zero byte at index 5.
    if (prefixSize >= start + 10) {
        const bool little = prefix[start] == '<' && prefix[start + 1] == 0;
        const bool big = prefix[start] == 0 && prefix[start + 1] == '<';
        if (little || big) {
            bool match = true;
            for (size_t i = 0; i < 5 && match; ++i) {
                const unsigned char lo = prefix[start + 2 * i + (little ? 0 : 1)];
                const unsigned char hi = prefix[start + 2 * i + (little ? 1 : 0)];
                match = hi == 0 && lo == utf8[i];
            }
            declarationSeen = match;
        }
    }
}

// Tells whether later reads can still report to the thread's channels. Plain UTF-8 goes through no
// converter, so Read can then save the cost of swapping the handlers for each node. When the
// prefix is too short to judge, the answer is yes.
bool CXmlReader::Impl::NeedsErrorRouting() const
{
    const unsigned char* p = prefix;
    size_t n = prefixSize;
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        p += 3;
        n -= 3;
    }
    // Anything but UTF-8 text that starts with markup or blanks: UTF-16, UCS-4, EBCDIC.
    if (n < 2 || !(p[0] == '<' || p[0] == ' ' || p[0] == '\t' || p[0] == '\r' || p[0] == '\n') || p[1] == 0)
        return true;
    const xmlChar* encoding = xmlTextReaderConstEncoding(reader.get());
    if (!encoding)
        return false;
    // Compares without regard to case and includes the terminator, so "UTF-8" matches, while a
    // longer name fails at the sixth character and a shorter one at its own end.
    static constexpr char utf8[] = "utf-8";
    for (size_t i = 0; i < sizeof(utf8); ++i) {
        const auto c = static_cast<char>(encoding[i]);
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != utf8[i])
            return true;
    }
    return false;
}

// Takes over the parser's current node as the reader's position. Read calls it after the parser
// advanced, or, behind a declaration, for the node that was already waiting.
void CXmlReader::Impl::Land(int libxmlType)
{
    Invalidate();
    onDeclaration = false;
    nodeType = MapNodeType(libxmlType);
    const int d = xmlTextReaderDepth(reader.get());
    // libxml2 gives a negative depth on error, which would turn into a huge number when made
    // unsigned.
    depth = d > 0 ? static_cast<uint32_t>(d) : 0;
    nodeDepth = depth;
    // True for a tag written as <a/>, for which no end element follows; <a></a> gives false and
    // does report one.
    elementIsEmpty = nodeType == XmlNodeType::Element && xmlTextReaderIsEmptyElement(reader.get()) == 1;
    if (nodeType == XmlNodeType::Element)
        seenElement = true;
    // Starts a new byte budget for the next node.
    bytesAtLastNode = bytesIn;
}

// Chooses the status for a failed read from what the callbacks recorded. The order matters: the
// reader's own failure comes first, because it feigns an end of input and so causes parser errors
// of its own, and a type declaration comes before whatever went wrong inside it.
CXmlReader::Impl::Failure CXmlReader::Impl::ClassifyParserError() const
{
    if (ownFailure)
        return *ownFailure;
    if (dtdSeen)
        return {XmlStatus::DtdProhibited, u"Document type declarations are not allowed"};
    // Without a structured error only the collected generic text is left to judge by, and without
    // that a fixed sentence.
    if (!parserErrorSet) {
        const std::u16string text = TrimMessage(genericText.c_str());
        if (text.find(u"encod") != std::u16string::npos)
            return {XmlStatus::Encoding, text};
        return {XmlStatus::WellFormedness, text.empty() ? u"The XML parser failed" : text};
    }
    // These errors come from the layers below the parser, so their text is passed on without a
    // line and column.
    if (parserDomain == XML_FROM_I18N || parserDomain == XML_FROM_IO)
        return {parserDomain == XML_FROM_I18N || parserMessage.find(u"encod") != std::u16string::npos
                    ? XmlStatus::Encoding
                    : XmlStatus::WellFormedness,
                parserMessage};
    const auto where = [this](std::u16string text) {
        return QVCore::Format(u"%s (line %d, column %d)", text, parserLine, parserColumn);
    };
    // The stream had ended, so the question is whether something was still open. With <a><b> and
    // nothing more, an error of XML_ERR_DOCUMENT_END finds two open elements and becomes InputEnd.
    // If the root was closed, the same code means something else and goes on to MapParserCode.
    if (parserDomain == XML_FROM_PARSER && parserErrorAfterInputEnd) {
        // The parser reports any construct left open at the end as "extra content".
        const bool endedOpen = parserCode == XML_ERR_DOCUMENT_END
                                   ? parserOpenElements > 0 || (!parserRootStarted && parserRest == Rest::Markup)
                                   : IsEndOfInputError(parserCode);
        if (endedOpen)
            return {XmlStatus::InputEnd, where(u"Unexpected end of input")};
    }
    // Before the root the parser only sees that no element starts: the character is the fault.
    const bool controlBeforeRoot = parserDomain == XML_FROM_PARSER && parserRest == Rest::Control &&
                                   !parserRootStarted && parserOpenElements == 0;
    const HRESULT code = controlBeforeRoot ? XmlStatus::Syntax : MapParserCode(parserDomain, parserCode, parserMessage);
    // Forbidden characters get one fixed text in place of the parser's message, without a
    // position.
    if (code == XmlStatus::Syntax)
        return {code, std::u16string(kNullCharacterMessage)};
    return {code, where(parserMessage)};
}

// Puts the reader into its final error state before throwing. The failure is copied into the
// member first and its message moved into the exception afterwards; the other way round, later
// reads would raise an empty text. The parameter is a value, so Read may pass the stored failure
// itself.
void CXmlReader::Impl::Fail(Failure f, const QVCore::CThrowSite& site)
{
    state = XmlReadState::Error;
    nodeType = XmlNodeType::None;
    onDeclaration = false;
    Invalidate();
    failure = f;
    throw CXmlException(f.code, std::move(f.message), site);
}

// ---- XmlConvert ----

template <>
std::u16string XmlConvert::To<std::u16string>(std::u16string_view text)
{
    return std::u16string(text);
}

// Accepts exactly four spellings, in lower case and without surrounding blanks: "TRUE" and " 1"
// both raise.
template <>
bool XmlConvert::To<bool>(std::u16string_view text)
{
    if (text == u"true" || text == u"1")
        return true;
    if (text == u"false" || text == u"0")
        return false;
    throw QVCore::CArgumentOutOfRangeException(u"value", std::u16string(text), u"", QV_THROW_SITE);
}

template <>
int32_t XmlConvert::To<int32_t>(std::u16string_view text)
{
    return QVCore::CConvert::ToInt32(text);
}

template <>
int64_t XmlConvert::To<int64_t>(std::u16string_view text)
{
    return QVCore::CConvert::ToInt64(text);
}

template <>
std::vector<uint8_t> XmlConvert::To<std::vector<uint8_t>>(std::u16string_view text)
{
    return QVCore::CConvert::FromBase64String(text);
}

template <>
QVCore::CVersion XmlConvert::To<QVCore::CVersion>(std::u16string_view text)
{
    return QVCore::CVersion(text);
}

template <>
QVCore::CUri XmlConvert::To<QVCore::CUri>(std::u16string_view text)
{
    return QVCore::CUri(text, 0);
}

// ---- CXmlReader ----

CXmlReader::CXmlReader(QVCore::IO::CStream& stream) : m_impl(std::make_unique<Impl>())
{
    m_impl->stream = &stream;
    m_impl->Open();
}

// The null check comes before Open, since opening may already read through the pointer.
CXmlReader::CXmlReader(std::shared_ptr<QVCore::IO::CStream> stream) : m_impl(std::make_unique<Impl>())
{
    if (!stream)
        throw QVCore::CArgumentNullException(u"stream", u"", QV_THROW_SITE);
    m_impl->ownedStream = std::move(stream);
    m_impl->stream = m_impl->ownedStream.get();
    m_impl->Open();
}

CXmlReader::~CXmlReader() = default;

// Moves to the next node and returns its type, or None at the end. A recorded failure is raised
// again, and after a normal end further calls keep returning None without touching the parser.
XmlNodeType CXmlReader::Read()
{
    Impl& s = *m_impl;
    if (s.failure)
        s.Fail(*s.failure, QV_THROW_SITE);
    if (s.state == XmlReadState::EndOfFile || s.state == XmlReadState::Closed)
        return XmlNodeType::None;

    // Advancing here would lose a node: the read that found the declaration had already moved the
    // parser to the one behind it.
    if (s.onDeclaration) {
        // The parser already stands on the node after the declaration.
        s.Land(xmlTextReaderNodeType(s.reader.get()));
    } else {
        int ret;
        if (s.routeErrors) {
            // The scope ends right after the call, so the thread's handlers are back in place
            // before anything below can throw.
            ErrorRouting routing(&s);
            ret = xmlTextReaderRead(s.reader.get());
        } else {
            ret = xmlTextReaderRead(s.reader.get());
        }
        // Checked before the parser's result, because InputCallback turned the exception into an
        // end of input and the parser's complaint about that would hide the cause. The stored
        // exception stays set, so a later Read meets it again.
        if (s.streamFailure) {
            s.state = XmlReadState::Error;
            s.nodeType = XmlNodeType::None;
            std::rethrow_exception(s.streamFailure);
        }
        // A zero is trusted as the end only if nothing was recorded, since a failure in
        // InputCallback looks like an end to the parser.
        if (ret == 0 && !s.parserErrorSet && !s.ownFailure) {
            s.Invalidate();
            s.onDeclaration = false;
            s.nodeType = XmlNodeType::None;
            s.depth = 0;
            s.state = XmlReadState::EndOfFile;
            return XmlNodeType::None;
        }
        // A recorded error counts even when the parser still returned a node, so a document is not
        // partly accepted after its first error.
        if (ret < 0 || s.parserErrorSet || s.ownFailure) {
            // Input without any element is a document without a root, not a broken one.
            if (!s.ownFailure && !s.dtdSeen && !s.seenElement && !s.parserRootStarted && s.parserOpenElements == 0 &&
                s.parserDomain == XML_FROM_PARSER && s.parserRest != Impl::Rest::Markup &&
                s.parserRest != Impl::Rest::Control &&
                (s.parserCode == XML_ERR_DOCUMENT_EMPTY || s.parserCode == XML_ERR_DOCUMENT_END)) {
                s.Invalidate();
                s.nodeType = XmlNodeType::None;
                s.depth = 0;
                s.state = XmlReadState::EndOfFile;
                return XmlNodeType::None;
            }
            s.Fail(s.ClassifyParserError(), QV_THROW_SITE);
        }
        // True only for the first successful read, when the prefix is filled and the parser knows
        // the encoding.
        const bool first = s.state == XmlReadState::Initial;
        s.state = XmlReadState::Interactive;
        if (first) {
            s.routeErrors = s.NeedsErrorRouting();
            s.CheckDeclarationPrefix();
            if (s.declarationSeen) {
                s.Invalidate();
                s.onDeclaration = true;
                s.declAttribute = -1;
                s.nodeType = XmlNodeType::XmlDeclaration;
                s.depth = 0;
                s.elementIsEmpty = false;
                s.declAttributes.clear();
                if (const xmlChar* v = xmlTextReaderConstXmlVersion(s.reader.get()))
                    s.declAttributes.push_back({u"version", QVCore::FromUtf8(reinterpret_cast<const char*>(v))});
                if (const xmlChar* e = xmlTextReaderConstEncoding(s.reader.get()))
                    s.declAttributes.push_back({u"encoding", QVCore::FromUtf8(reinterpret_cast<const char*>(e))});
                // Negative means that the declaration has no standalone part, and then no
                // attribute is made up for it.
                const int standalone = xmlTextReaderStandalone(s.reader.get());
                if (standalone >= 0)
                    s.declAttributes.push_back({u"standalone", standalone ? u"yes" : u"no"});
                return s.nodeType;
            }
        }
        s.Land(xmlTextReaderNodeType(s.reader.get()));
    }
    // A declaration that parsed without error arrives as a node; it is refused here, so callers do
    // not meet this type.
    if (s.nodeType == XmlNodeType::DocumentType)
        s.Fail({XmlStatus::DtdProhibited, u"Document type declarations are not allowed"}, QV_THROW_SITE);
    return s.nodeType;
}

XmlNodeType CXmlReader::GetNodeType() const noexcept { return m_impl->nodeType; }

// Converts the name at most once per position. The reference stays good only until the reader
// moves, so callers that need the name longer copy it. Node types without a name give the empty
// text.
const std::u16string& CXmlReader::GetLocalName()
{
    Impl& s = *m_impl;
    if (s.nameValid)
        return *s.nameRef;
    s.nameRef = &s.name;
    s.name.clear();
    if (s.onDeclaration) {
        if (s.declAttribute >= 0)
            s.name = s.declAttributes[static_cast<size_t>(s.declAttribute)].name;
        else
            s.name = u"xml";
    } else {
        switch (s.nodeType) {
        case XmlNodeType::Element:
        case XmlNodeType::EndElement:
        case XmlNodeType::Attribute:
        case XmlNodeType::ProcessingInstruction:
        case XmlNodeType::DocumentType:
            if (const xmlChar* n = xmlTextReaderConstLocalName(s.reader.get())) {
                // Element and attribute names live in the parser's dictionary for the reader's
                // whole life, so one pointer always names one text; namespace prefixes do not.
                const bool interned = s.nodeType != XmlNodeType::ProcessingInstruction &&
                                      s.nodeType != XmlNodeType::DocumentType &&
                                      !(s.nodeType == XmlNodeType::Attribute &&
                                        xmlTextReaderIsNamespaceDecl(s.reader.get()) == 1);
                const char* text = reinterpret_cast<const char*>(n);
                if (interned) {
                    // Pointers are aligned, so their low bits say little and are shifted out. A
                    // name at 0x1240 gives 584 after the shift, and 584 modulo 64 selects slot 8.
                    auto& entry = s.nameCache[(reinterpret_cast<uintptr_t>(n) >> 3) % s.nameCache.size()];
                    if (entry.key != n) {
                        // The key is cleared while the text is replaced, so if the conversion
                        // throws, the slot does not claim a half-written name.
                        entry.key = nullptr;
                        AssignUtf16(entry.text, text, std::strlen(text));
                        entry.key = n;
                    }
                    s.nameRef = &entry.text;
                } else {
                    AssignUtf16(s.name, text, std::strlen(text));
                }
            }
            break;
        default:
            break;
        }
    }
    s.nameValid = true;
    return *s.nameRef;
}

// Elements, end elements and the state outside any node have no value of their own and give the
// empty text; an element's text arrives as separate nodes.
const std::u16string& CXmlReader::GetValue()
{
    Impl& s = *m_impl;
    if (s.valueValid)
        return s.value;
    s.value.clear();
    if (s.onDeclaration) {
        if (s.declAttribute >= 0)
            s.value = s.declAttributes[static_cast<size_t>(s.declAttribute)].value;
    } else {
        switch (s.nodeType) {
        case XmlNodeType::Element:
        case XmlNodeType::EndElement:
        case XmlNodeType::None:
            break;
        default:
            if (const xmlChar* v = xmlTextReaderConstValue(s.reader.get())) {
                const char* text = reinterpret_cast<const char*>(v);
                AssignUtf16(s.value, text, std::strlen(text));
            }
            break;
        }
    }
    s.valueValid = true;
    return s.value;
}

// Answers without converting or filling the cache, which keeps matching against many candidate
// names cheap. If GetLocalName has already run at this position, its result is used. A conversion
// that fails counts as no match, because the method is noexcept.
bool CXmlReader::IsLocalName(std::u16string_view name) const noexcept
{
    const Impl& s = *m_impl;
    if (s.nameValid)
        return *s.nameRef == name;
    if (s.onDeclaration) {
        if (s.declAttribute >= 0)
            return s.declAttributes[static_cast<size_t>(s.declAttribute)].name == name;
        return name == u"xml";
    }
    switch (s.nodeType) {
    case XmlNodeType::Element:
    case XmlNodeType::EndElement:
    case XmlNodeType::Attribute:
    case XmlNodeType::ProcessingInstruction:
        try {
            return EqualsUtf8(xmlTextReaderConstLocalName(s.reader.get()), name);
        } catch (...) {
            return false;
        }
    default:
        return name.empty();
    }
}

uint32_t CXmlReader::GetDepth() const noexcept { return m_impl->depth; }

// Returns from an attribute to its owner and restores the owner's depth; anywhere else it changes
// nothing and returns false. The loops below call it first, because reading attributes leaves the
// cursor on one of them.
bool CXmlReader::MoveToElement()
{
    Impl& s = *m_impl;
    if (s.nodeType != XmlNodeType::Attribute)
        return false;
    s.Invalidate();
    if (s.onDeclaration) {
        s.declAttribute = -1;
        s.nodeType = XmlNodeType::XmlDeclaration;
        s.depth = 0;
        return true;
    }
    // The parser has a cursor of its own, which has to move along with the reader's state.
    xmlTextReaderMoveToElement(s.reader.get());
    s.nodeType = XmlNodeType::Element;
    s.depth = s.nodeDepth;
    return true;
}

bool CXmlReader::IsEmptyElement() const noexcept
{
    const Impl& s = *m_impl;
    return (s.nodeType == XmlNodeType::Element || (s.nodeType == XmlNodeType::Attribute && !s.onDeclaration)) &&
           s.elementIsEmpty;
}

XmlReadState CXmlReader::GetState() const noexcept { return m_impl->state; }

// After a failure this gives the place recorded with the parser's error, not where the parser
// stands now. Before the first read and after the end it is 0.
int CXmlReader::GetLineNumber() const noexcept
{
    const Impl& s = *m_impl;
    if (s.failure)
        return s.parserLine;
    return s.state == XmlReadState::Interactive ? xmlTextReaderGetParserLineNumber(s.reader.get()) : 0;
}

int CXmlReader::GetLinePosition() const noexcept
{
    const Impl& s = *m_impl;
    if (s.failure)
        return s.parserColumn;
    return s.state == XmlReadState::Interactive ? xmlTextReaderGetParserColumnNumber(s.reader.get()) : 0;
}

// Reads on until the end tag with this name at this depth. The depth keeps a nested element of the
// same name from ending the search: in <a><a>x</a></a> the inner end tag is at depth 1 and the
// outer one at 0. Input that ends too early gives false, while other errors pass through.
bool CXmlReader::ReadToClosingTag(const std::u16string& name, uint32_t depth)
{
    try {
        for (;;) {
            const XmlNodeType type = Read();
            if (type == XmlNodeType::None)
                return false;
            if (type == XmlNodeType::EndElement && GetDepth() == depth && IsLocalName(name))
                return true;
        }
    } catch (const CXmlException& e) {
        // The parser reports input that ends inside the element; the caller names the element.
        if (e.GetErrorCode() == XmlStatus::InputEnd)
            return false;
        throw;
    }
}

// Leaves the reader on the closing tag of the current element. An empty element has no closing tag
// to find, so the reader stays where it is.
void CXmlReader::ReadToEndElement()
{
    MoveToElement();
    if (GetNodeType() != XmlNodeType::Element || IsEmptyElement())
        return;
    // A copy, because the reference from GetLocalName would change as the search moves on.
    const std::u16string name = GetLocalName();
    if (!ReadToClosingTag(name, GetDepth()))
        throw CXmlException(XmlStatus::InputEnd, name, QV_THROW_SITE);
}

// Unlike ReadToEndElement this ends one node further, on whatever follows the element, so a loop
// must not call Read again before looking at the current node. On anything but an element with
// content it is a single Read.
void CXmlReader::Skip()
{
    MoveToElement();
    if (GetNodeType() != XmlNodeType::Element || IsEmptyElement()) {
        Read();
        return;
    }
    const std::u16string name = GetLocalName();
    if (!ReadToClosingTag(name, GetDepth()))
        throw CXmlException(XmlStatus::InputEnd, name, QV_THROW_SITE);
    Read();
}

// Moves to the named attribute, from the element or from another of its attributes. When there is
// no such attribute it returns false.
bool CXmlReader::MoveToAttributeByName(std::u16string_view localName)
{
    Impl& s = *m_impl;
    if (s.onDeclaration) {
        for (size_t i = 0; i < s.declAttributes.size(); ++i) {
            if (s.declAttributes[i].name == localName)
                return s.LandOnDeclarationAttribute(i);
        }
        return false;
    }
    if (s.nodeType != XmlNodeType::Element && s.nodeType != XmlNodeType::Attribute)
        return false;
    // A local name has no colon (nor NUL); "xmlns" alone names a namespace declaration.
    if (localName.empty() || localName.find_first_of(std::u16string_view(u":\0", 2)) != std::u16string_view::npos ||
        localName == u"xmlns")
        return false;
    // The check above matters for this call: libxml2 takes a qualified name and would split it at
    // a colon, and a NUL would cut the C string short.
    const std::string utf8 = QVCore::ToUtf8(localName);
    const int ret = xmlTextReaderMoveToAttribute(s.reader.get(), reinterpret_cast<const xmlChar*>(utf8.c_str()));
    if (ret < 0)
        throw CXmlException(XmlStatus::WellFormedness, u"", QV_THROW_SITE);
    return ret > 0 && s.LandOnAttribute();
}

bool CXmlReader::MoveToFirstAttribute()
{
    Impl& s = *m_impl;
    if (s.onDeclaration) {
        return !s.declAttributes.empty() && s.LandOnDeclarationAttribute(0);
    }
    if (s.nodeType != XmlNodeType::Element && s.nodeType != XmlNodeType::Attribute)
        return false;
    const int ret = xmlTextReaderMoveToFirstAttribute(s.reader.get());
    if (ret < 0)
        throw CXmlException(XmlStatus::WellFormedness, u"", QV_THROW_SITE);
    return ret > 0 && s.LandOnAttribute();
}

// From the element, or the declaration itself, this goes to the first attribute, so a loop can
// start with it. On the last attribute it returns false and stays there.
bool CXmlReader::MoveToNextAttribute()
{
    Impl& s = *m_impl;
    if (s.onDeclaration) {
        if (s.nodeType != XmlNodeType::Attribute)
            return MoveToFirstAttribute();
        if (static_cast<size_t>(s.declAttribute + 1) >= s.declAttributes.size())
            return false;
        // Type and depth are already those of a declaration attribute; only the index and the
        // cached texts change.
        s.Invalidate();
        ++s.declAttribute;
        return true;
    }
    if (s.nodeType == XmlNodeType::Element)
        return MoveToFirstAttribute();
    if (s.nodeType != XmlNodeType::Attribute)
        return false;
    const int ret = xmlTextReaderMoveToNextAttribute(s.reader.get());
    if (ret < 0)
        throw CXmlException(XmlStatus::WellFormedness, u"", QV_THROW_SITE);
    if (ret == 0)
        return false;
    s.Invalidate();
    return true;
}

int CXmlReader::GetAttributeCount() const noexcept
{
    const Impl& s = *m_impl;
    if (s.onDeclaration)
        return static_cast<int>(s.declAttributes.size());
    if (s.nodeType != XmlNodeType::Element && s.nodeType != XmlNodeType::Attribute)
        return 0;
    const int n = xmlTextReaderAttributeCount(s.reader.get());
    return n > 0 ? n : 0;
}

// Lets an attribute range fail with a clear status at a wrong position, where it would otherwise
// just look empty.
void CXmlReader::ValidateReaderPosition() const
{
    const XmlNodeType type = m_impl->nodeType;
    if (type != XmlNodeType::Element && type != XmlNodeType::Attribute)
        throw CXmlException(XmlStatus::BadPosition, u"Reader must be positioned on an element or attribute",
                            QV_THROW_SITE);
}

// Same search as the optional form, but a missing attribute raises. The throw site is built by
// hand so that it names GetAttributeAs and not this helper.
void CXmlReader::MoveToRequiredAttribute(const char16_t* name)
{
    if (!MoveToOptionalAttribute(name))
        throw CXmlException(XmlStatus::AttributeNotFound, QVCore::Format(u"Attribute '%s' not found", name),
                            QVCore::CThrowSite(u"QVXml::CXmlReader::GetAttributeAs", QVCore::FromUtf8(__FILE__),
                                               __LINE__));
}

// A null or empty name is a mistake of the caller and raises; false is kept for an attribute that
// is not there.
bool CXmlReader::MoveToOptionalAttribute(const char16_t* name)
{
    if (!name)
        throw QVCore::CArgumentNullException(u"name", u"", QV_THROW_SITE);
    if (*name == 0)
        throw QVCore::CArgumentException(u"name", u"", QV_THROW_SITE);
    return MoveToAttributeByName(name);
}

// ---- attribute range ----

CXmlAttributeIterator& CXmlAttributeIterator::operator++()
{
    if (m_index < 0)
        return *this;
    if (m_reader->MoveToNextAttribute())
        ++m_index;
    else
        m_index = -1;
    return *this;
}

CXmlAttributeRange::CXmlAttributeRange(CXmlReader& reader) : m_reader(&reader)
{
    reader.ValidateReaderPosition();
}

// Goes back to the first attribute even if the reader stood on a later one, so each loop sees the
// full set.
CXmlAttributeIterator CXmlAttributeRange::begin()
{
    if (m_reader->MoveToFirstAttribute())
        return CXmlAttributeIterator(m_reader, 0);
    return end();
}

// ---- shared reading patterns ----

bool TryFindRootElement(CXmlReader& reader)
{
    reader.MoveToElement();
    XmlNodeType type = reader.GetNodeType();
    for (;;) {
        if (type == XmlNodeType::Element || type == XmlNodeType::Text || type == XmlNodeType::CDATA ||
            type == XmlNodeType::EndElement)
            break;
        // Without this test a reader that is already at its end would be asked to read again.
        if (type == XmlNodeType::None && reader.GetState() == XmlReadState::EndOfFile)
            return false;
        type = reader.Read();
        if (type == XmlNodeType::None)
            break;
    }
    return type == XmlNodeType::Element;
}

// Turns a missing root into an exception with the caller's wording and throw site. Errors in the
// XML itself come through as CXmlException.
void FindRootElement(CXmlReader& reader, std::u16string_view notFoundText, const QVCore::CThrowSite& site)
{
    if (!TryFindRootElement(reader))
        throw QVCore::CInvalidOperationException(std::u16string(notFoundText), site);
}

CRequiredAttributes::CRequiredAttributes(std::initializer_list<std::u16string_view> names)
    : CRequiredAttributes(std::vector<std::u16string_view>(names))
{
}

CRequiredAttributes::CRequiredAttributes(const std::vector<std::u16string_view>& names)
{
    m_entries.reserve(names.size());
    for (const auto n : names)
        m_entries.push_back({std::u16string(n), false});
    // Sorted so that the text about missing names does not depend on the order in which a caller
    // listed them.
    std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

// Returns false for a name that is not in the list, which is how a caller can tell required
// attributes from others.
bool CRequiredAttributes::Mark(std::u16string_view name) noexcept
{
    for (auto& e : m_entries) {
        if (e.name == name) {
            e.met = true;
            return true;
        }
    }
    return false;
}

bool CRequiredAttributes::IsMet(std::u16string_view name) const noexcept
{
    for (const auto& e : m_entries)
        if (e.name == name)
            return e.met;
    return false;
}

// Lists what was not marked, in sorted order. With "name" and "version" required and only "name"
// met, the result is: Missing required attributes: 'version'. When all are met it is empty, which
// Check takes as success.
std::u16string CRequiredAttributes::MissingText() const
{
    std::u16string text;
    for (const auto& e : m_entries) {
        if (e.met)
            continue;
        if (text.empty())
            text = u"Missing required attributes:";
        text += u" '";
        text += e.name;
        text += u"'";
    }
    return text;
}

void CRequiredAttributes::Check(const QVCore::CThrowSite& site) const
{
    std::u16string text = MissingText();
    if (!text.empty())
        throw QVCore::CInvalidOperationException(std::move(text), site);
}

// Offers each attribute to the handlers in their order; the first one with a matching name gets
// it, and attributes without a handler are passed over. Required names are only marked here, so
// the caller still has to call Check. The loop goes on from wherever the reader stands, so a
// handler must leave it on the same attribute.
void ReadAttributes(CXmlReader& reader, std::initializer_list<AttributeHandler> handlers,
                    CRequiredAttributes* required)
{
    for (const CXmlAttribute& attribute : CXmlAttributeRange(reader)) {
        for (const auto& h : handlers) {
            if (attribute.IsLocalName(h.name)) {
                // Marked before the handler runs and even if it has no function, so presence alone
                // satisfies the requirement.
                if (required)
                    required->Mark(h.name);
                if (h.read)
                    h.read(attribute);
                break;
            }
        }
    }
}

// Walks the content of the current element and calls the handler that matches each child. True
// means the element was empty or its end was reached, false that the document ended first. A
// handler has to leave the reader on the last node of its child, since the loop reads on from
// there.
bool ReadChildren(CXmlReader& reader, std::initializer_list<ChildHandler> children)
{
    reader.MoveToElement();
    if (reader.IsEmptyElement())
        return true;
    // Copied for the comparison with the end tag, as the reader's own text changes with each move.
    const std::u16string owner = reader.GetLocalName();
    XmlNodeType type = reader.Read();
    for (;;) {
        if (type == XmlNodeType::None)
            return false;
        if ((type == XmlNodeType::EndElement || (type == XmlNodeType::Element && reader.IsEmptyElement())) &&
            reader.IsLocalName(owner))
            return true;
        if (type == XmlNodeType::Element) {
            const ChildHandler* known = nullptr;
            for (const auto& c : children) {
                if (reader.IsLocalName(c.name)) {
                    known = &c;
                    break;
                }
            }
            if (!known) {
                reader.Skip();
                // Skip has already moved to the node behind the unknown child, so its type is
                // taken as it is; another Read here would lose that node.
                type = reader.GetNodeType();
                continue;
            }
            // Without a function the loop simply reads on into the child, so elements inside it
            // are matched against the same handlers.
            if (known->read)
                known->read(reader);
        }
        type = reader.Read();
    }
}

// Calls item for each element with the given name until the list closes. Other elements are not
// skipped but read through, so an item wrapped in one of them is found too. As in ReadChildren,
// the callback must not read past the end of its own element.
bool ReadListItems(CXmlReader& reader, std::u16string_view itemName, const std::function<void(CXmlReader&)>& item)
{
    reader.MoveToElement();
    if (reader.IsEmptyElement())
        return true;
    const std::u16string list = reader.GetLocalName();
    for (;;) {
        const XmlNodeType type = reader.Read();
        if (type == XmlNodeType::None)
            return false;
        if ((type == XmlNodeType::EndElement || (type == XmlNodeType::Element && reader.IsEmptyElement())) &&
            reader.IsLocalName(list))
            return true;
        if (type == XmlNodeType::Element && reader.IsLocalName(itemName) && item)
            item(reader);
    }
}

} // namespace QVXml
