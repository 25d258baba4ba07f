/*
 * Pins down what the reader, the value conversions and the shared reading patterns do, by running
 * short in-memory documents and comparing the outcome. StreamOf turns bytes into a stream, Walk
 * flattens a whole document to text, and FailureOf reduces it to one status code, so a table row
 * can hold a document next to its result. Tests of cursor moves first call Read as often as the
 * row says and then make the move in question. Two hand-written streams cover what a memory stream
 * cannot: a node that outgrows the size limit, and a read that throws in mid-document.
 */
#include "core/xml/XmlReader.h"

#include "core/base/String.h"
#include "core/io/Stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using QVXml::CXmlException;
using QVXml::CXmlReader;
using QVXml::XmlNodeType;
using QVXml::XmlReadState;
namespace XmlStatus = QVXml::XmlStatus;

// Copies the bytes by length, not up to a terminator, so documents with embedded null characters
// arrive whole. The shared pointer lets the reader keep the stream alive after the caller's
// temporary is gone.
std::shared_ptr<QVCore::IO::CStream> StreamOf(const std::string& bytes)
{
    return std::make_shared<QVCore::IO::CMemoryStream>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::string U8(const std::u16string& s) { return QVCore::ToUtf8(s); }

// One line per node: type, depth, local name, value; attributes follow their element.
std::string Walk(CXmlReader& reader)
{
    std::string out;
    while (reader.Read() != XmlNodeType::None) {
        // The slash for an empty element is written before the attributes are visited, so it stays
        // on the node's own line: an empty e inside the root gives "1:1:e=/".
        out += std::to_string(static_cast<int>(reader.GetNodeType())) + ":" + std::to_string(reader.GetDepth()) + ":" +
               U8(reader.GetLocalName()) + "=" + U8(reader.GetValue()) + (reader.IsEmptyElement() ? "/" : "") + "\n";
        // Not limited to elements: an XML declaration also answers true here and lists its version
        // and encoding as attributes.
        if (reader.MoveToFirstAttribute()) {
            do {
                out += "  " + std::to_string(static_cast<int>(reader.GetNodeType())) + ":" +
                       std::to_string(reader.GetDepth()) + ":" + U8(reader.GetLocalName()) + "=" +
                       U8(reader.GetValue()) + "\n";
            } while (reader.MoveToNextAttribute());
            // Goes back to the owner, so the next Read starts from the node and not from its last
            // attribute.
            reader.MoveToElement();
        }
    }
    return out;
}

std::string Walk(const std::string& xml)
{
    CXmlReader reader(StreamOf(xml));
    return Walk(reader);
}

// Walks a document to its end and answers the status code of the failure (0 when none).
QVCore::HRESULT FailureOf(const std::string& xml, std::u16string* message = nullptr)
{
    // Only CXmlException becomes a status code. An exception of another type escapes and fails the
    // calling test, so a wrong exception type cannot pass for a parse failure.
    try {
        CXmlReader reader(StreamOf(xml));
        while (reader.Read() != XmlNodeType::None) {
            // CXmlAttributeRange refuses positions other than an element or an attribute, so other
            // nodes are passed by. Values are fetched below so that the conversion of attribute
            // text is exercised too.
            if (reader.GetNodeType() != XmlNodeType::Element)
                continue;
            for (const auto& a : QVXml::CXmlAttributeRange(reader))
                (void)a.GetValue();
            reader.MoveToElement();
        }
        return 0;
    } catch (const CXmlException& e) {
        // Written on failure only; after a clean walk the caller's string keeps what it held.
        if (message)
            *message = e.GetMessage();
        return e.GetErrorCode();
    }
}

TEST(XmlReader, NodeTypesDepthsNamesAndValues)
{
    // In the first row the line break after the declaration yields no node, while the one inside
    // the root comes back as Whitespace (13). The text t and the CDATA section beside it stay two
    // nodes. Attributes sit one level below their owner, so version is at depth 1 although the
    // declaration is at 0. In the second row a declaration of prefix p has the local name p, and
    // the default one has the local name xmlns.
    struct Case {
        const char* xml;
        const char* expected;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c --><r a=\"1\"><?pi data?>t<![CDATA[<x>]]><e/>\n </r>",
         "17:0:xml=\n"
         "  2:1:version=1.0\n"
         "  2:1:encoding=UTF-8\n"
         "8:0:= c \n"
         "1:0:r=\n"
         "  2:1:a=1\n"
         "7:1:pi=data\n"
         "3:1:=t\n"
         "4:1:=<x>\n"
         "1:1:e=/\n"
         "13:1:=\n \n"
         "15:0:r=\n"},
        // Prefixes are not part of local names; namespace declarations are attributes.
        {"<p:r xmlns:p=\"urn:x\" xmlns=\"urn:d\" p:k=\"v\"><p:c/></p:r>",
         "1:0:r=\n"
         "  2:1:p=urn:x\n"
         "  2:1:xmlns=urn:d\n"
         "  2:1:k=v\n"
         "1:1:c=/\n"
         "15:0:r=\n"},
        // Entities and character references are expanded in text and attribute values.
        {"<r v=\"a&amp;b&#x41;\">&lt;&#233;</r>", "1:0:r=\n  2:1:v=a&bA\n3:1:=<\xC3\xA9\n15:0:r=\n"},
        // Text outside ASCII, names included, comes back as written.
        {"<\xC3\xA9l \xE6\x97\xA5=\"\xF0\x9F\x98\x80\"/>", "1:0:\xC3\xA9l=/\n  2:1:\xE6\x97\xA5=\xF0\x9F\x98\x80\n"},
        // No declaration: the first node is the element itself.
        {"<a><b><c/></b></a>", "1:0:a=\n1:1:b=\n1:2:c=/\n15:1:b=\n15:0:a=\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Walk(c.xml), c.expected) << c.xml;
}

TEST(XmlReader, Utf16DocumentsReadLikeUtf8)
{
    const std::u16string text = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r k=\"\u00e9\"/>";
    // The byte order mark for little-endian UTF-16. The loop then puts the low byte of each unit
    // first: U+00E9 becomes E9 00, and comes back from Walk as the UTF-8 pair C3 A9.
    std::string le = "\xFF\xFE";
    for (char16_t c : text) {
        le.push_back(static_cast<char>(c & 0xFF));
        le.push_back(static_cast<char>(c >> 8));
    }
    EXPECT_EQ(Walk(le), "17:0:xml=\n  2:1:version=1.0\n  2:1:encoding=UTF-16\n1:0:r=/\n  2:1:k=\xC3\xA9\n");
}

TEST(XmlReader, ReadStatesAndStickyFailure)
{
    CXmlReader reader(StreamOf("<a><b/></a>"));
    EXPECT_EQ(reader.GetState(), XmlReadState::Initial);
    EXPECT_EQ(reader.GetNodeType(), XmlNodeType::None);
    EXPECT_EQ(reader.Read(), XmlNodeType::Element);
    EXPECT_EQ(reader.GetState(), XmlReadState::Interactive);
    // Drains the document; the state turns to EndOfFile when Read answers None, and a further Read
    // answers None again instead of failing.
    while (reader.Read() != XmlNodeType::None) {
    }
    EXPECT_EQ(reader.GetState(), XmlReadState::EndOfFile);
    EXPECT_EQ(reader.Read(), XmlNodeType::None);

    CXmlReader broken(StreamOf("<a></b>"));
    // The first round reads the element a and then fails on the wrong end tag. The second round
    // fails on its first Read, with the same code and function name, which shows that the failure
    // stays with the reader.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            while (broken.Read() != XmlNodeType::None) {
            }
            FAIL() << "mismatched end tag accepted";
        } catch (const CXmlException& e) {
            EXPECT_EQ(e.GetErrorCode(), XmlStatus::ElementMatch);
            EXPECT_EQ(e.GetFunction(), u"QVXml::CXmlReader::Read");
        }
        EXPECT_EQ(broken.GetState(), XmlReadState::Error);
    }
}

TEST(XmlReader, SkipLeavesTheElementWhole)
{
    // Each row gives the node on which Skip must come to rest. In the third row the skipped a is
    // at depth 1 and another a closes at depth 3, so a match by name alone would stop too early;
    // the right place is the text x at depth 1. Skipping the root leaves nothing to read, hence
    // None with an empty name and depth 0.
    struct Case {
        const char* xml;
        int reads;           // Reads before Skip
        bool onAttribute;    // move to the first attribute first
        XmlNodeType type;    // node after Skip
        const char* name;
        uint32_t depth;
    } cases[] = {
        // An empty element moves exactly one node.
        {"<r><e/><n/></r>", 2, false, XmlNodeType::Element, "n", 1},
        // An element a holding an empty a: stops after the outer end tag.
        {"<r><a><a/></a><n/></r>", 2, false, XmlNodeType::Element, "n", 1},
        {"<r><a><b><a>t</a></b></a>x</r>", 2, false, XmlNodeType::Text, "", 1},
        // From an attribute: back to the element first.
        {"<r><a k=\"v\"><c/></a><n/></r>", 2, true, XmlNodeType::Element, "n", 1},
        // Not an element: one Read.
        {"<r>text<n/></r>", 2, false, XmlNodeType::Element, "n", 1},
        {"<r><a/></r>", 2, false, XmlNodeType::EndElement, "r", 0},
        // The root: to the end of input.
        {"<r><a/></r>", 1, false, XmlNodeType::None, "", 0},
    };
    for (const auto& c : cases) {
        CXmlReader reader(StreamOf(c.xml));
        for (int i = 0; i < c.reads; ++i)
            reader.Read();
        // On the attribute the depth is 2 while its element a is at 1. Skip has to work from the
        // element's level, or it would not recognise the end tag that closes it.
        if (c.onAttribute) {
            ASSERT_TRUE(reader.MoveToFirstAttribute()) << c.xml;
        }
        reader.Skip();
        EXPECT_EQ(reader.GetNodeType(), c.type) << c.xml;
        EXPECT_EQ(U8(reader.GetLocalName()), c.name) << c.xml;
        EXPECT_EQ(reader.GetDepth(), c.depth) << c.xml;
    }
}

TEST(XmlReader, InputEndingInsideAnElementNamesIt)
{
    struct Case {
        const char* xml;
        int reads;
        const char16_t* name;
    } cases[] = {
        {"<r><item><x>", 2, u"item"},
        {"<r><item a=\"1\"><x/>te", 2, u"item"},
        {"<root>", 1, u"root"},
    };
    for (const auto& c : cases) {
        // Both ways of leaving an element must report a cut input alike, so each row runs twice,
        // with a new reader each time because the first failure is final.
        for (bool skip : {true, false}) {
            CXmlReader reader(StreamOf(c.xml));
            for (int i = 0; i < c.reads; ++i)
                reader.Read();
            try {
                skip ? reader.Skip() : reader.ReadToEndElement();
                FAIL() << c.xml;
            } catch (const CXmlException& e) {
                EXPECT_EQ(e.GetErrorCode(), XmlStatus::InputEnd) << c.xml;
                // The message is exactly the local name of the element that was being left, not
                // the parser's own text. In the first row that is item, although the innermost
                // open element is x.
                EXPECT_EQ(e.GetMessage(), c.name) << c.xml;
                EXPECT_EQ(e.GetFunction(), skip ? u"QVXml::CXmlReader::Skip" : u"QVXml::CXmlReader::ReadToEndElement");
            }
        }
    }
}

TEST(XmlReader, ReadingOnFromAnAttributeGoesPastItsElement)
{
    CXmlReader reader(StreamOf("<r a=\"1\"><c k=\"2\"/>t</r>"));
    reader.Read();
    // The lookup leaves the reader on the attribute a. The Read that follows must go on to the
    // first child, not return to r or visit it again.
    EXPECT_EQ(reader.GetAttributeAs<int32_t>(u"a"), 1);
    EXPECT_EQ(reader.Read(), XmlNodeType::Element);
    EXPECT_EQ(reader.GetLocalName(), u"c");
    EXPECT_EQ(reader.GetAttributeAs<std::u16string>(u"k"), u"2");
    // The reader stands on the attribute k here, and the answer still speaks of its element c. On
    // the text node below, both element questions answer false.
    EXPECT_TRUE(reader.IsEmptyElement());
    EXPECT_EQ(reader.Read(), XmlNodeType::Text);
    EXPECT_EQ(reader.GetValue(), u"t");
    EXPECT_FALSE(reader.IsEmptyElement());
    EXPECT_FALSE(reader.MoveToFirstAttribute());
}

TEST(XmlReader, ReadToEndElementStopsOnTheClosingTag)
{
    // Three elements are named d. The empty one at depth 2 and the one closing at depth 3 must
    // both be passed over; only the end tag at depth 1 closes the element where reading began. The
    // reader stops on that tag and not behind it, so one more Read reaches n.
    CXmlReader reader(StreamOf("<r><d k=\"1\"><d/><x><d>t</d></x></d><n/></r>"));
    reader.Read();
    reader.Read();
    ASSERT_TRUE(reader.MoveToFirstAttribute());
    reader.ReadToEndElement();
    EXPECT_EQ(reader.GetNodeType(), XmlNodeType::EndElement);
    EXPECT_EQ(reader.GetDepth(), 1u);
    EXPECT_EQ(reader.Read(), XmlNodeType::Element);
    EXPECT_EQ(reader.GetLocalName(), u"n");
}

TEST(XmlReader, RootSearch)
{
    // Text ahead of the root counts as no root, even when an element follows, as in the row with
    // text before r. A UTF-8 byte order mark is not text, so the last row finds its root. Input
    // without a root ends in CInvalidOperationException; a CXmlException from one of these rows
    // would escape and fail the test.
    struct Case {
        const char* xml;
        bool found;
    } cases[] = {
        {"<?xml version=\"1.0\"?><!-- one --><!-- two -->", false},
        {"<?xml version=\"1.0\"?>\n<!-- one -->\n", false},
        {"", false},
        {"   \n", false},
        {"hello", false},
        {"<!-- c --> text <r/>", false},
        {"<?xml version=\"1.0\"?>\n<!-- c -->\n<?pi x?>\n<root k=\"v\"><c/></root>", true},
        {"\xEF\xBB\xBF<root/>", true},
    };
    for (const auto& c : cases) {
        CXmlReader reader(StreamOf(c.xml));
        bool found = false;
        try {
            // The function name comes from the site given here, so the exception names the
            // document reader that asked and not the shared helper.
            QVXml::FindRootElement(reader, u"Could not find root element in manifest",
                                   QVCore::CThrowSite(u"fileSynchronization::CDownloadManifest::ReadXml", u"f", 7));
            found = true;
            EXPECT_EQ(reader.GetNodeType(), XmlNodeType::Element) << c.xml;
            EXPECT_EQ(reader.GetLocalName(), u"root") << c.xml;
        } catch (const QVCore::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetMessage(), u"Could not find root element in manifest");
            EXPECT_EQ(e.GetFunction(), u"fileSynchronization::CDownloadManifest::ReadXml");
        }
        EXPECT_EQ(found, c.found) << c.xml;
    }
}

TEST(XmlReader, GetAttributeAsMatchesLocalNamesExactly)
{
    // One attribute for each way a lookup can miss: Size differs from size in case, p:other lies
    // in a namespace, and xmlns:p is a declaration and not a plain attribute.
    CXmlReader reader(StreamOf("<r name=\"n\" Size=\"5\" xmlns:p=\"urn:p\" p:other=\"o\" flag=\"True\"/>"));
    ASSERT_EQ(reader.Read(), XmlNodeType::Element);

    EXPECT_EQ(reader.GetAttributeAs<std::u16string>(u"name"), u"n");
    // The reader now stands on the attribute.
    EXPECT_EQ(reader.GetNodeType(), XmlNodeType::Attribute);
    EXPECT_EQ(reader.GetDepth(), 1u);
    EXPECT_TRUE(reader.MoveToElement());
    // The second call finds the reader already on the element, so it has nothing to do and answers
    // false.
    EXPECT_FALSE(reader.MoveToElement());

    struct Absent {
        const char16_t* name;
    } absent[] = {{u"Name"}, {u"size"}, {u"other"}, {u"p"}, {u"xmlns"}, {u"missing"}};
    for (const auto& a : absent) {
        // An absent optional attribute gives the empty value of the type asked for, "" or 0, so a
        // caller cannot tell it from an attribute that holds just that value.
        EXPECT_EQ(reader.GetOptionalAttributeAs<std::u16string>(a.name), u"") << U8(a.name);
        EXPECT_EQ(reader.GetOptionalAttributeAs<int32_t>(a.name), 0) << U8(a.name);
        try {
            reader.GetAttributeAs<std::u16string>(a.name);
            FAIL() << U8(a.name);
        } catch (const CXmlException& e) {
            EXPECT_EQ(e.GetErrorCode(), 1);
            EXPECT_EQ(e.GetMessage(), u"Attribute '" + std::u16string(a.name) + u"' not found");
            EXPECT_EQ(e.GetFunction(), u"QVXml::CXmlReader::GetAttributeAs");
        }
        // A failed lookup leaves the reader where it was.
        EXPECT_EQ(reader.GetNodeType(), XmlNodeType::Element);
    }
    EXPECT_EQ(reader.GetAttributeAs<int32_t>(u"Size"), 5);
    // The attribute exists, so the lookup succeeds and the conversion is what refuses: only
    // lower-case true and false, or 1 and 0, are taken.
    EXPECT_THROW(reader.GetAttributeAs<bool>(u"flag"), QVCore::CArgumentOutOfRangeException);

    try {
        // The cast selects the pointer overload, the one that can be given a null; a
        // std::u16string cannot be built from a null pointer.
        reader.GetAttributeAs<std::u16string>(static_cast<const char16_t*>(nullptr));
        FAIL();
    } catch (const QVCore::CArgumentNullException& e) {
        EXPECT_EQ(e.GetParamName(), u"name");
    }
    try {
        reader.GetOptionalAttributeAs<std::u16string>(u"");
        // This handler stands first so that an empty name reported as a null one is caught here
        // and fails the test, instead of being accepted by the handler below.
        FAIL();
    } catch (const QVCore::CArgumentNullException&) {
        FAIL() << "empty is not null";
    } catch (const QVCore::CArgumentException& e) {
        EXPECT_EQ(e.GetParamName(), u"name");
    }
}

TEST(XmlConvert, Conversions)
{
    using QVXml::XmlConvert;
    // The refused texts cover other capitals, a leading blank, an extra digit and the empty
    // string, so neither trimming nor a numeric reading may creep in.
    struct BoolCase {
        const char16_t* text;
        int expected; // 1 true, 0 false, -1 refused
    } bools[] = {{u"true", 1}, {u"1", 1}, {u"false", 0}, {u"0", 0},     {u"True", -1},
                 {u"FALSE", -1}, {u"yes", -1}, {u"", -1},  {u" true", -1}, {u"01", -1}};
    for (const auto& c : bools) {
        if (c.expected >= 0) {
            EXPECT_EQ(XmlConvert::To<bool>(c.text), c.expected == 1) << U8(c.text);
            continue;
        }
        try {
            XmlConvert::To<bool>(c.text);
            FAIL() << U8(c.text);
        } catch (const QVCore::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParamName(), u"value");
            // The exception carries the refused text itself, so a caller can show what the
            // attribute held.
            EXPECT_EQ(e.GetActualValue(), c.text);
        }
    }

    // Strings pass through with their outer blanks; the conversion does not trim.
    EXPECT_EQ(XmlConvert::To<std::u16string>(u" a b "), u" a b ");
    // The lowest int32_t is accepted here, and 2147483648, one above the highest, is refused
    // below.
    EXPECT_EQ(XmlConvert::To<int32_t>(u"-2147483648"), INT32_MIN);
    EXPECT_EQ(XmlConvert::To<int64_t>(u"9223372036854775807"), INT64_MAX);
    // The first four characters give the bytes 0, 1 and 2; the second group, with its two padding
    // marks, gives the single byte 255.
    EXPECT_EQ(XmlConvert::To<std::vector<uint8_t>>(u"AAEC/w=="), (std::vector<uint8_t>{0, 1, 2, 255}));
    EXPECT_EQ(XmlConvert::To<QVCore::CVersion>(u"1.2.3.4"), QVCore::CVersion(1, 2, 3, 4));
    EXPECT_EQ(XmlConvert::To<QVCore::CUri>(u"https://h.example/a/b.cab?x=1").GetPath(), u"/a/b.cab");

    // Malformed text raises CFormatException in all five of these types: a number out of range or
    // with trailing letters, bad Base64, a version of one part, and a URI that is not absolute.
    EXPECT_THROW(XmlConvert::To<int32_t>(u"2147483648"), QVCore::CFormatException);
    EXPECT_THROW(XmlConvert::To<int64_t>(u"12x"), QVCore::CFormatException);
    EXPECT_THROW(XmlConvert::To<std::vector<uint8_t>>(u"A*=="), QVCore::CFormatException);
    EXPECT_THROW(XmlConvert::To<QVCore::CVersion>(u"1"), QVCore::CFormatException);
    EXPECT_THROW(XmlConvert::To<QVCore::CUri>(u"relative/path"), QVCore::CFormatException);
}

TEST(XmlAttributeRange, WalksEveryAttributeOnce)
{
    struct Case {
        const char* xml;
        int reads;
        bool fromAttribute;
        const char* expected;
    } cases[] = {
        // Namespace declarations come first.
        {"<r a=\"1\" xmlns:q=\"u\" b=\"2\"/>", 1, false, "q=u;a=1;b=2;"},
        {"<r a=\"1\" b=\"2\"/>", 1, true, "a=1;b=2;"},
        {"<r/>", 1, false, ""},
    };
    for (const auto& c : cases) {
        CXmlReader reader(StreamOf(c.xml));
        for (int i = 0; i < c.reads; ++i)
            reader.Read();
        if (c.fromAttribute) {
            // Starting on b must not shorten the walk: the expected text still begins with a,
            // because begin goes to the element's first attribute wherever the reader stood.
            ASSERT_TRUE(reader.MoveToAttributeByName(u"b"));
        }
        std::string seen;
        std::string last;
        QVXml::CXmlAttributeRange range(reader);
        int index = 0;
        // Advancing the iterator moves the shared reader, so the current attribute has to be used
        // before the increment. The index counts up from 0 and turns to -1 at the end, which is
        // what makes it equal to end().
        for (auto it = range.begin(); it != range.end(); ++it, ++index) {
            EXPECT_EQ(it.GetIndex(), index);
            seen += U8(it->GetLocalName()) + "=" + U8((*it).GetValue()) + ";";
            // A copy, because the name belongs to the reader and holds only until it moves.
            last = U8(it->GetLocalName());
        }
        EXPECT_EQ(seen, c.expected) << c.xml;
        if (!last.empty()) {
            // Iterating leaves the reader on the last attribute visited.
            EXPECT_EQ(reader.GetNodeType(), XmlNodeType::Attribute);
            EXPECT_EQ(U8(reader.GetLocalName()), last);
        }
    }

    // Only an element or an attribute has a range.
    struct Position {
        const char* xml;
        // The counts lead to a text node, an end tag, the XML declaration and the end of input.
        // The declaration is refused although MoveToFirstAttribute works on it, so the range is
        // the stricter of the two.
        int reads;
    } positions[] = {{"<r>text</r>", 2}, {"<r></r>", 2}, {"<?xml version=\"1.0\"?><r/>", 1}, {"<r/>", 2}};
    for (const auto& [xml, reads] : positions) {
        CXmlReader reader(StreamOf(xml));
        for (int i = 0; i < reads; ++i)
            reader.Read();
        try {
            // The constructor alone has to throw; begin is not called.
            QVXml::CXmlAttributeRange range(reader);
            FAIL() << xml;
        } catch (const CXmlException& e) {
            // The code has its top bit set and is negative as a signed value, so it is compared as
            // unsigned.
            EXPECT_EQ(static_cast<uint32_t>(e.GetErrorCode()), 0x80004005u);
            EXPECT_EQ(e.GetMessage(), u"Reader must be positioned on an element or attribute");
        }
    }
}

TEST(XmlRequiredAttributes, MissingNamesListedAtOnceInCodeUnitOrder)
{
    const QVCore::CThrowSite site(u"fileSynchronization::CCoreFileDesc::CCoreFileDesc", u"src/manifest/x.cpp", 12);
    // In the first row fromVersion and downloadUri are present, which leaves size and toVersion;
    // they are listed in table order, s before t, not in the order given. In the third row Z
    // (0x5A) comes before a (0x61). The fourth row has Key but needs key, and its empty name is
    // still met.
    struct Case {
        const char* xml;
        std::vector<std::u16string_view> required;
        const char16_t* expected; // empty: nothing missing
    } cases[] = {
        {"<delta fromVersion=\"1.0\" downloadUri=\"u\"/>",
         {u"fromVersion", u"toVersion", u"size", u"downloadUri"},
         u"Missing required attributes: 'size' 'toVersion'"},
        {"<file/>",
         {u"version", u"type", u"size", u"name", u"key", u"downloadUri", u"dateTime"},
         u"Missing required attributes: 'dateTime' 'downloadUri' 'key' 'name' 'size' 'type' 'version'"},
        // Code units: capitals sort before small letters.
        {"<x/>", {u"b", u"a", u"Z"}, u"Missing required attributes: 'Z' 'a' 'b'"},
        // Present with an empty value counts as met; other cases do not.
        {"<x Key=\"k\" name=\"\"/>", {u"key", u"name"}, u"Missing required attributes: 'key'"},
        {"<x key=\"k\" name=\"n\" extra=\"e\"/>", {u"key", u"name"}, u""},
    };
    for (const auto& c : cases) {
        CXmlReader reader(StreamOf(c.xml));
        reader.Read();
        // The table takes its names in any order.
        QVXml::CRequiredAttributes required(c.required);
        std::vector<std::u16string> handled;
        // Most names have an empty function. Such an attribute is still marked as met and its
        // value is passed over, as the rows with key and name show; calling the empty function
        // would throw. The attribute extra has no handler and changes nothing.
        QVXml::ReadAttributes(reader,
                              {{u"fromVersion", [&](const QVXml::CXmlAttribute& a) { handled.push_back(a.GetValue()); }},
                               {u"downloadUri", [&](const QVXml::CXmlAttribute& a) { handled.push_back(a.GetValue()); }},
                               {u"toVersion", {}}, {u"size", {}}, {u"key", {}}, {u"name", {}}, {u"version", {}},
                               {u"type", {}}, {u"dateTime", {}}, {u"a", {}}, {u"b", {}}, {u"Z", {}}},
                              &required);
        EXPECT_EQ(required.MissingText(), c.expected) << c.xml;
        if (std::u16string_view(c.expected).empty()) {
            EXPECT_NO_THROW(required.Check(site));
            continue;
        }
        try {
            required.Check(site);
            FAIL() << c.xml;
        } catch (const QVCore::CInvalidOperationException& e) {
            // The exception has the same text as MissingText, while its function and line come
            // from the site passed to Check.
            EXPECT_EQ(e.GetMessage(), c.expected);
            EXPECT_EQ(e.GetFunction(), u"fileSynchronization::CCoreFileDesc::CCoreFileDesc");
            EXPECT_EQ(e.GetLine(), 12);
        }
    }
}

TEST(XmlReadAttributes, RepeatedKnownNameKeepsTheLastValue)
{
    // Repeated attributes are refused by the parser, so repetition can only come from prefixes.
    CXmlReader reader(StreamOf("<x xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" a:v=\"1\" b:v=\"2\" w=\"3\"/>"));
    reader.Read();
    std::u16string v;
    std::u16string w;
    int calls = 0;
    // The two prefixes stand for different namespaces, so a:v and b:v are distinct to the parser
    // but share the local name v. Its handler runs twice and 2 replaces 1; with w that makes three
    // calls. The two namespace declarations have the local names a and b, match no handler and add
    // nothing.
    QVXml::ReadAttributes(reader, {{u"v", [&](const QVXml::CXmlAttribute& a) { v = a.GetValue(), ++calls; }},
                                   {u"w", [&](const QVXml::CXmlAttribute& a) { w = a.GetValue(), ++calls; }}});
    EXPECT_EQ(v, u"2");
    EXPECT_EQ(w, u"3");
    EXPECT_EQ(calls, 3);
}

TEST(XmlReadChildren, KnownChildrenInOrderUnknownSkippedWhole)
{
    // In the first row x is unknown and skipped with its contents, so the deltas and digest inside
    // it are not handed over. The last deltas has content that its handler leaves unread; the loop
    // passes over the text and the end tag by itself. In the second row the empty file stops the
    // loop, so the digest after it is not reached.
    struct Case {
        const char* xml;
        const char* expected; // children handed over, then where the loop stopped
        bool ended;
    } cases[] = {
        {"<file a=\"1\"><deltas/><x><deltas/><digest/></x><digest k=\"2\"/>t<!--c--><deltas>in</deltas></file>",
         "deltas,digest,deltas,|15:file", true},
        // An empty element bearing the owner's name ends the loop; inside an unknown one it is skipped.
        {"<file><deltas/><file/><digest/></file>", "deltas,|1:file", true},
        {"<file><deltas/><y><file/></y><digest/></file>", "deltas,digest,|15:file", true},
        {"<file/>", "|1:file", true},
    };
    for (const auto& c : cases) {
        CXmlReader reader(StreamOf(c.xml));
        reader.Read();
        std::string seen;
        // The handler only looks at the name and does not move the reader, which is allowed: the
        // loop reads on from the child element either way.
        auto record = [&](CXmlReader& r) { seen += U8(r.GetLocalName()) + ","; };
        const bool ended = QVXml::ReadChildren(reader, {{u"deltas", record}, {u"digest", record}});
        // Records where the loop stopped: 15:file is the owner's end tag, 1:file an empty element
        // with the owner's name.
        seen += "|" + std::to_string(static_cast<int>(reader.GetNodeType())) + ":" + U8(reader.GetLocalName());
        EXPECT_EQ(seen, c.expected) << c.xml;
        EXPECT_EQ(ended, c.ended) << c.xml;
    }
}

TEST(XmlReadListItems, ItemsAtAnyDepthUntilTheListEnds)
{
    // The first row takes items at two depths, passes over other, and leaves the delta after the
    // closing tag alone. In the second row the list is empty, so the reader stays on it and the
    // delta beside it is not an item. In the last row the inner empty deltas ends the list before
    // the delta is reached.
    struct Case {
        const char* xml;
        const char* expected;
    } cases[] = {
        {"<f><deltas><delta v=\"1\"/><x><delta v=\"2\"/></x><other v=\"9\"/><delta v=\"3\"></delta></deltas><delta v=\"4\"/></f>",
         "1,2,3,|15"},
        {"<f><deltas/><delta v=\"1\"/></f>", "|1"},
        // An empty element named as the list ends it, at any depth.
        {"<f><deltas><x><deltas/></x><delta v=\"1\"/></deltas></f>", "|1"},
    };
    for (const auto& c : cases) {
        CXmlReader reader(StreamOf(c.xml));
        // The first Read reaches f and the second the list element, where ReadListItems has to
        // begin.
        reader.Read();
        reader.Read();
        std::string seen;
        QVXml::ReadListItems(reader, u"delta", [&](CXmlReader& r) {
            seen += U8(r.GetAttributeAs<std::u16string>(u"v")) + ",";
            // Fetching v left the reader on the attribute; this puts it back on the item before
            // the loop goes on.
            r.MoveToElement();
        });
        seen += "|" + std::to_string(static_cast<int>(reader.GetNodeType()));
        EXPECT_EQ(seen, c.expected) << c.xml;
    }
}

// Builds depth elements inside one another. The innermost is at level depth - 1, since the root
// counts as 0.
std::string Nested(int depth)
{
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<a>";
    for (int i = 0; i < depth; ++i)
        s += "</a>";
    return s;
}

// Each entity repeats the one before it ten times, so lol9 would grow to 10^9 copies of a
// three-letter word, about 3 GB. The expected failure is the refusal of the document type
// declaration, which comes before any of this is expanded.
const char kBillionLaughs[] = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
                              " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
                              " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
                              " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
                              " <!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
                              " <!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
                              " <!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
                              " <!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
                              " <!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
                              " <!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n"
                              "]>\n<lolz a=\"&lol9;\">&lol9;</lolz>";

TEST(XmlReader, MalformedInputRaisesXmlException)
{
    struct Case {
        // Rows with null characters pass an explicit length, since a plain literal would be cut at
        // the first null. In the UTF-16 row for the Encoding code, the bytes 00 D8 form the unit
        // D800, half of a surrogate pair, followed by a plain a. The literal is split after \xD8
        // because the letter a would otherwise be read as another hex digit.
        std::string xml;
        QVCore::HRESULT code;
        const char16_t* message; // exact when set, else only the position is checked
    } cases[] = {
        {"<r><a>", XmlStatus::InputEnd, nullptr},
        {"<r><a k=\"1", XmlStatus::InputEnd, nullptr},
        {"<r><!-- c", XmlStatus::InputEnd, nullptr},
        {std::string("<r>a\0b</r>", 10), XmlStatus::Syntax, u"Possible null character in stream"},
        {std::string("<r k=\"a\0b\"/>", 12), XmlStatus::Syntax, u"Possible null character in stream"},
        {"<r>&#0;</r>", XmlStatus::Syntax, u"Possible null character in stream"},
        {"<r>\x01</r>", XmlStatus::Syntax, u"Possible null character in stream"},
        // Before the root, such a character is no missing root but the character it is.
        {std::string("\0<r/>", 5), XmlStatus::Syntax, u"Possible null character in stream"},
        {"\x01<r/>", XmlStatus::Syntax, u"Possible null character in stream"},
        {" \n\x1F<r/>", XmlStatus::Syntax, u"Possible null character in stream"},
        {std::string("<?xml version=\"1.0\"?>\0<r/>", 22), XmlStatus::Syntax, u"Possible null character in stream"},
        {"<!-- c -->\x02<r/>", XmlStatus::Syntax, u"Possible null character in stream"},
        {std::string("\xFF\xFE\0\0<\0r\0/\0>\0", 12), XmlStatus::Syntax, u"Possible null character in stream"},
        {std::string("\x01", 1), XmlStatus::Syntax, u"Possible null character in stream"},
        {"<r>\xFF</r>", XmlStatus::Encoding, nullptr},
        {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r>ab\xFA\xD9\xFA\xFA</r>", XmlStatus::Encoding, nullptr},
        {std::string("\xFF\xFE<\0r\0>\0\0\xD8" "a\0<\0/\0r\0>\0", 18), XmlStatus::Encoding, nullptr},
        {"<r></s>", XmlStatus::ElementMatch, nullptr},
        {"<r k=\"1\" k=\"2\"/>", XmlStatus::UniqueAttribute, nullptr},
        {"<r>&undefined;</r>", XmlStatus::UndeclaredEntity, nullptr},
        {"<p:r/>", XmlStatus::UndeclaredPrefix, nullptr},
        {"<r/>junk", XmlStatus::WellFormedness, nullptr},
        {"<r/><s/>", XmlStatus::WellFormedness, nullptr},
        {"<!DOCTYPE r><r/>", XmlStatus::DtdProhibited, u"Document type declarations are not allowed"},
        {"<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>", XmlStatus::DtdProhibited, nullptr},
        {"<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>", XmlStatus::DtdProhibited, nullptr},
        {kBillionLaughs, XmlStatus::DtdProhibited, nullptr},
        {Nested(100000), XmlStatus::MaxElementDepth, nullptr},
    };
    for (const auto& c : cases) {
        // New for each case, so a document accepted by mistake cannot be judged by the message of
        // the one before.
        std::u16string message;
        // Parser errors go to the reader that met them, never to the process's error output.
        testing::internal::CaptureStderr();
        const QVCore::HRESULT code = FailureOf(c.xml, &message);
        // Ends the capture before the next round starts another. The document is cut to 60
        // characters in failure output, because the deeply nested one is 700,000 characters long.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.xml.substr(0, 60);
        EXPECT_EQ(static_cast<uint32_t>(code), static_cast<uint32_t>(c.code)) << c.xml.substr(0, 60);
        // Rows without an exact text only need to mention a line. Refused declarations and
        // encoding faults are exempt from that as well.
        if (c.message) {
            EXPECT_EQ(message, c.message) << c.xml.substr(0, 60);
        } else if (code != XmlStatus::DtdProhibited && code != XmlStatus::Encoding) {
            EXPECT_NE(message.find(u"(line "), std::u16string::npos) << U8(message);
        }
    }
}

TEST(XmlReader, NestingUpToTheLimitIsRead)
{
    // Exactly 256 nested elements are accepted, the last of them at depth 255; the table above
    // holds the counterpart far beyond the limit.
    EXPECT_EQ(FailureOf(Nested(static_cast<int>(QVXml::kMaxDepth))), 0);
}

TEST(XmlReader, EveryTruncationEndsEarlyOrHasNoRoot)
{
    const std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- manifest -->\n"
                            "<manifest schemaVersion=\"1.0\"><files><file name=\"a&amp;b.dll\" size=\"12\">"
                            "<deltas><delta fromVersion=\"1.0\"/></deltas><![CDATA[x]]><?pi d?>text</file>"
                            "</files></manifest>";
    // Finds the root's tag and not the word in the comment, which has no bracket before it. The
    // next line takes the first "?>", the end of the declaration, although a processing
    // instruction further on has one too.
    const size_t rootStart = doc.find("<manifest");
    const size_t declarationEnd = doc.find("?>") + 2;
    // The uncut document has to be accepted first; otherwise the failures of its prefixes would
    // prove nothing.
    ASSERT_EQ(FailureOf(doc), 0);
    // Tries each proper prefix. Once the first character of the root's tag is in, at n = rootStart
    // + 1, the one correct answer is InputEnd. With n = 0 or a cut between complete constructs
    // there is merely no root, which FailureOf reports as 0.
    for (size_t n = 0; n < doc.size(); ++n) {
        const QVCore::HRESULT code = FailureOf(doc.substr(0, n));
        if (n > rootStart) {
            EXPECT_EQ(static_cast<uint32_t>(code), static_cast<uint32_t>(XmlStatus::InputEnd)) << doc.substr(0, n);
        } else if (n > 0 && n < declarationEnd) {
            // A cut declaration is a broken declaration (its encoding name included).
            EXPECT_TRUE(code == XmlStatus::XmlDecl || code == XmlStatus::Encoding || code == XmlStatus::InputEnd)
                << std::hex << code << " " << doc.substr(0, n);
        } else {
            // Before the root: no root at all, or a construct that ends early.
            EXPECT_TRUE(code == 0 || code == XmlStatus::InputEnd) << std::hex << code << " " << doc.substr(0, n);
        }
    }
}

// A stream that opens a node and then never closes it: bytes are made as they are read.
class EndlessNodeStream final : public QVCore::IO::CStream {
public:
    // The total bounds the stream, so a reader without a size limit would finish reading and fail
    // the test instead of running on without end.
    EndlessNodeStream(std::string head, uint64_t total) : m_head(std::move(head)), m_total(total) {}
    size_t Read(void* buffer, size_t count) override
    {
        auto* out = static_cast<char*>(buffer);
        size_t n = 0;
        // Gives the opening text first and then the letter x until the total is reached. After
        // that it returns 0, the end of input. No byte is stored, so 100 MiB of input costs no
        // memory.
        while (n < count && m_position < m_total) {
            out[n++] = m_position < m_head.size() ? m_head[m_position] : 'x';
            ++m_position;
        }
        return n;
    }
    void Write(const void*, size_t) override {}
    // Seeking does nothing and CanSeek answers false: the stream is for reading forward.
    int64_t Seek(int64_t, QVCore::IO::SeekOrigin) override { return 0; }
    int64_t GetPosition() const override { return static_cast<int64_t>(m_position); }
    int64_t GetLength() const override { return static_cast<int64_t>(m_total); }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return false; }
    bool CanSeek() const override { return false; }
    // The number of bytes handed out so far, from which the test sees how far the reader went.
    uint64_t Position() const { return m_position; }

private:
    std::string m_head;
    uint64_t m_total;
    uint64_t m_position = 0;
};

TEST(XmlReader, HugeNodesAreRefusedWithBoundedInput)
{
    const uint64_t total = 100ull * 1024 * 1024;
    // One opening for each kind of node that can grow: attribute value, text, comment, CDATA
    // section, processing instruction and attribute name. The limit must hold for all of them.
    for (const char* head : {"<r k=\"", "<r>", "<r><!--", "<r><![CDATA[", "<r><?pi ", "<r a=\"1\" xx"}) {
        // Shared with the reader, so the test can still ask the stream for its position after the
        // failure.
        auto stream = std::make_shared<EndlessNodeStream>(head, total);
        CXmlReader reader(stream);
        testing::internal::CaptureStderr();
        try {
            while (reader.Read() != XmlNodeType::None) {
            }
            // The capture has to be ended on this path too, before FAIL returns from the test.
            testing::internal::GetCapturedStderr();
            FAIL() << head << ": a 100 MB node was accepted";
        } catch (const CXmlException& e) {
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << head;
            EXPECT_EQ(static_cast<uint32_t>(e.GetErrorCode()), static_cast<uint32_t>(XmlStatus::MaxNodeSize))
                << head << " " << U8(e.GetMessage());
            EXPECT_FALSE(e.GetMessage().empty());
        }
        // The reader stopped long before the end of the input.
        EXPECT_LE(stream->Position(), QVXml::kMaxNodeBytes + 1024 * 1024) << head;
    }
}

class FailingStream final : public QVCore::IO::CStream {
public:
    size_t Read(void* buffer, size_t count) override
    {
        // The first call delivers two open elements and later calls throw, so the failure strikes
        // in the middle of a document that was well-formed up to there.
        if (m_calls++ == 0) {
            static const char head[] = "<r><a>";
            // Gives no more than the caller's buffer takes, and leaves out the terminating null of
            // the literal.
            const size_t n = std::min(count, sizeof(head) - 1);
            std::memcpy(buffer, head, n);
            return n;
        }
        throw QVWin32::CWin32Exception(QVCore::Win32Error::ReadFault, u"disk", QV_THROW_SITE);
    }
    void Write(const void*, size_t) override {}
    int64_t Seek(int64_t, QVCore::IO::SeekOrigin) override { return 0; }
    int64_t GetPosition() const override { return 0; }
    int64_t GetLength() const override { return 0; }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return false; }
    bool CanSeek() const override { return false; }

private:
    int m_calls = 0;
};

TEST(XmlReader, StreamFailureEscapesAsItself)
{
    // Passed by reference, so the reader does not own it; it is declared first in order to outlive
    // the reader.
    FailingStream stream;
    CXmlReader reader(stream);
    testing::internal::CaptureStderr();
    try {
        while (reader.Read() != XmlNodeType::None) {
        }
        testing::internal::GetCapturedStderr();
        // Reached if the loop ended normally, which would mean that a read error had been taken
        // for the end of the document.
        FAIL() << "the stream's failure was lost";
    } catch (const QVWin32::CWin32Exception& e) {
        // The caller gets the stream's own exception with its error code, not a CXmlException
        // around it, and nothing is printed on the way.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(e.GetErrorCode(), QVCore::Win32Error::ReadFault);
    }
    EXPECT_EQ(reader.GetState(), XmlReadState::Error);
    // The failure stays: the reader never reports a clean end after it.
    EXPECT_THROW(reader.Read(), QVWin32::CWin32Exception);
}

TEST(XmlReader, NullStreamIsRefused)
{
    try {
        // The braces make the argument an expression; with empty parentheses the line could be
        // read as the declaration of a function.
        CXmlReader reader(std::shared_ptr<QVCore::IO::CStream>{});
        FAIL();
    } catch (const QVCore::CArgumentNullException& e) {
        EXPECT_EQ(e.GetParamName(), u"stream");
    }
}

TEST(XmlReader, IsLocalNameComparesWithoutConverting)
{
    // The name takes five bytes in UTF-8 but three UTF-16 units, so a comparison of raw lengths
    // would go wrong. The cases add a shorter name, a longer one, the empty name and the same
    // letters without accents.
    CXmlReader reader(StreamOf("<\xC3\xA9t\xC3\xA9 a=\"1\"/>"));
    reader.Read();
    struct Case {
        const char16_t* name;
        bool expected;
    } cases[] = {{u"\u00e9t\u00e9", true}, {u"\u00e9t", false}, {u"\u00e9t\u00e9x", false}, {u"", false},
                 {u"ete", false}};
    for (const auto& c : cases)
        EXPECT_EQ(reader.IsLocalName(c.name), c.expected) << U8(c.name);
    // From here on the name compared is the attribute's, while IsEmptyElement still answers for
    // the element that holds it.
    ASSERT_TRUE(reader.MoveToFirstAttribute());
    EXPECT_TRUE(reader.IsLocalName(u"a"));
    EXPECT_FALSE(reader.IsLocalName(u"A"));
    EXPECT_TRUE(reader.IsEmptyElement());
}

} // namespace
