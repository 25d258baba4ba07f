/*
 * Feeds small XML documents to the parser and compares the outcome with tables of expected
 * results. Accepted documents are flattened by Summary into one string, so a single comparison
 * covers versions, lists, row order and format. Refused documents are checked by the exact
 * exception type and, where the table gives them, by message and throwing function. A last test
 * checks which source file an exception names. Root and Root2 wrap list markup in a valid root, so
 * a table row spells out just the part it is about.
 */
#include <qvmanifestsync/PatchDeltaManifestParser.h>
#include <qvmanifestsync/core/Exception.h>

#include "core/xml/XmlReader.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

using fileSynchronization::CompressionOption;
using fileSynchronization::CPatchDeltaManifestParser;
using QVTest::U8;

namespace {

// Shortens the option to one letter, which keeps the expected strings in the tables readable.
std::string Option(CompressionOption option)
{
    // Whatever is not NotCompressed prints as "C", so the tables cannot tell further compressed
    // values apart if the enum has them.
    return option == CompressionOption::NotCompressed ? "N" : "C";
}

// The parsed lists in one line: versions, then each list's rows in order, fields joined by ','.
std::string Summary(const CPatchDeltaManifestParser& p)
{
    std::string s = U8(p.GetFromVersion().ToString()) + ">" + U8(p.GetToVersion().ToString());
    s += " D[";
    // The four lists print in a fixed order, D, A, X, R, wherever they stood in the document.
    // Order within one list is that of the parser's vector.
    for (const auto& d : p.GetPatchDeltaDescriptors()) {
        // An empty field still leaves its comma. A delta with no patch part but with a salt
        // therefore prints as "s.obf,,AAAAAAAAAAA=,C;", and a value that slipped into the
        // neighbouring field would show.
        s += U8(d->GetPackagePartName()) + "," + U8(d->GetPatchContentPartName()) + "," + U8(d->GetBase64Salt()) +
             "," + Option(d->GetCompressionOption());
        // A negative size stands for a row that gave none, so it is left out. In the format 2
        // case, e.js with contentSize 12 ends in ",size=12" while d.js shows no size at all.
        if (d->GetContentSize() >= 0)
            s += ",size=" + std::to_string(d->GetContentSize());
        // Keeps an empty list apart from an absent one: new.js with referencePartNames="" prints
        // ",from()", while d.js, which lacks the attribute, prints nothing here.
        if (d->HasReferencePartNames()) {
            s += ",from(";
            for (const auto& r : d->GetReferencePartNames())
                s += U8(r) + "|";
            // Each name above is closed by its own '|', so three names give
            // "from(a.js|/b.js|c.js|)" and a stray empty name would show up as "||".
            s += ")";
        }
        // The semicolon ends a row rather than separating two. That makes a row with an empty name
        // visible: "X[;]" holds one such row, "X[]" holds none.
        s += ";";
    }
    s += "] A[";
    for (const auto& a : p.GetNewPartDescriptors())
        s += U8(a->GetNewPartName()) + "," + U8(a->GetNewContentPartName()) + "," + Option(a->GetCompressionOption()) +
             ";";
    s += "] X[";
    for (const auto& x : p.GetDeletePartDescriptors())
        s += U8(x->GetPackagePartName()) + ";";
    s += "] R[";
    for (const auto& r : p.GetRenamePartDescriptors())
        s += U8(r->GetFromPartName()) + "," + U8(r->GetToPartName()) + "," + Option(r->GetCompressionOption()) + ";";
    // The format is appended when it differs from 1, which keeps the expectations for the plain
    // root short. A plain document that came out with another format would gain a suffix and fail
    // its comparison.
    return s + "]" + (p.GetFormatVersion() != 1 ? " format " + std::to_string(p.GetFormatVersion()) : "");
}

// Wraps list markup in the first format's root. The versions are fixed, so an expected string for
// such a document begins with "1.0>2.0.1".
std::string Root(const std::string& body)
{
    return "<containerChangeManifest fromVersion=\"1.0\" toVersion=\"2.0.1\">" + body + "</containerChangeManifest>";
}

// A document of the second format, which readers of the first refuse by its root.
std::string Root2(const std::string& body, const std::string& format = "2")
{
    // The format goes in as raw text, which lets the refusal table ask for "3" or "1" under this
    // root without spelling out the whole document.
    return "<extendedContainerChangeManifest formatVersion=\"" + format + "\" fromVersion=\"1.0\" toVersion=\"2.0.1\">" +
           body + "</extendedContainerChangeManifest>";
}

// Covers what the parser accepts, including lenient cases that callers may come to rely on:
// unknown attributes, nested lists, odd letter case and empty delete names. A change that makes
// one of these stricter fails here.
TEST(PatchDeltaManifestParser, ReadsEveryListKindAsWritten)
{
    // Each entry stands alone with its own document. To add one, write the expected text in
    // Summary's notation, with all four brackets present even when their lists are empty.
    const struct {
        const char* name;
        std::string document;
        // Compared as a whole, so a row that lands in the wrong list fails just as a missing one
        // does.
        std::string expected;
    } cases[] = {
        {"root only", "<containerChangeManifest fromVersion=\"1.0\" toVersion=\"2.0\"/>", "1.0>2.0 D[] A[] X[] R[]"},
        {"declaration, comments and namespaces before and on the root",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- made by the producer -->\n<?pi x?>"
         "<m:containerChangeManifest xmlns:m=\"urn:x\" fromVersion=\"3.1.4.15\" toVersion=\"3.2\" extra=\"1\"/>",
         "3.1.4.15>3.2 D[] A[] X[] R[]"},
        {"every list",
         Root("<deltas><delta packagePartName=\"/a.bin\" patchContentPartName=\"/p/a.pat\" base64Salt=\"AQIDBAUGBwg=\" "
              "compressionOption=\"NotCompressed\"/></deltas>"
              "<adds><add newPartName=\"/n.txt\" newContentPartName=\"/c/n.txt\" compressionOption=\"Compressed\"/></adds>"
              "<deletes><delete packagePartName=\"/old.txt\"/></deletes>"
              "<renames><rename fromPartName=\"/f\" toPartName=\"/t\" compressionOption=\"NotCompressed\"/></renames>"),
         "1.0>2.0.1 D[/a.bin,/p/a.pat,AQIDBAUGBwg=,N;] A[/n.txt,/c/n.txt,C;] X[/old.txt;] R[/f,/t,N;]"},
        {"an empty adds element ends only itself; later lists are read",
         Root("<adds/><deletes><delete packagePartName=\"x\"/></deletes>"), "1.0>2.0.1 D[] A[] X[x;] R[]"},
        {"a delta without a patch part but with a salt is accepted",
         Root("<deltas><delta packagePartName=\"s.obf\" base64Salt=\"AAAAAAAAAAA=\" compressionOption=\"\"/></deltas>"),
         "1.0>2.0.1 D[s.obf,,AAAAAAAAAAA=,C;] A[] X[] R[]"},
        {"letter case other than NotCompressed means compressed",
         Root("<renames><rename fromPartName=\"a\" toPartName=\"b\" compressionOption=\"notcompressed\"/>"
              "<rename fromPartName=\"c\" toPartName=\"d\" compressionOption=\"NOTCOMPRESSED\"/></renames>"),
         "1.0>2.0.1 D[] A[] X[] R[a,b,C;c,d,C;]"},
        {"an empty delete name is accepted here",
         Root("<deletes><delete packagePartName=\"\"/></deletes>"), "1.0>2.0.1 D[] A[] X[;] R[]"},
        {"two lists of a kind append, in document order",
         Root("<deletes><delete packagePartName=\"1\"/></deletes><adds/>"
              "<deletes><delete packagePartName=\"2\"/><delete packagePartName=\"3\"/></deletes>"),
         "1.0>2.0.1 D[] A[] X[1;2;3;] R[]"},
        {"rows at any depth in their list; lists inside unknown elements; other rows ignored",
         Root("<wrapper><deletes><group><delete packagePartName=\"deep\"/></group>"
              "<add newPartName=\"n\" newContentPartName=\"c\" compressionOption=\"x\"/></deletes></wrapper>"
              "<unknown packagePartName=\"u\"/>"),
         "1.0>2.0.1 D[] A[] X[deep;] R[]"},
        {"format 2: reference parts in their order, any blanks between them; an empty list; none",
         Root2("<deltas><delta packagePartName=\"c.js\" patchContentPartName=\"p/1\" compressionOption=\"C\" "
               "referencePartNames=\" a.js  /b.js&#9;c.js \"/>"
               "<delta packagePartName=\"new.js\" patchContentPartName=\"p/2\" compressionOption=\"C\" "
               "referencePartNames=\"\"/>"
               "<delta packagePartName=\"d.js\" patchContentPartName=\"p/3\" compressionOption=\"C\"/>"
               "<delta packagePartName=\"e.js\" patchContentPartName=\"p/3\" contentSize=\"12\" compressionOption=\"C\"/></deltas>"),
         "1.0>2.0.1 D[c.js,p/1,,C,from(a.js|/b.js|c.js|);new.js,p/2,,C,from();d.js,p/3,,C;e.js,p/3,,C,size=12;] A[] X[] R[] "
         "format 2"},
        {"format 1 passes over reference parts and content sizes, as over any attribute it does not know",
         Root("<deltas><delta packagePartName=\"c.js\" patchContentPartName=\"p/1\" compressionOption=\"C\" "
              "referencePartNames=\"a.js\" contentSize=\"-4\"/></deltas>"),
         "1.0>2.0.1 D[c.js,p/1,,C;] A[] X[] R[]"},
        {"unknown attributes are ignored; rows with content keep their attributes",
         Root("<adds><add z=\"1\" newPartName=\"n\" newContentPartName=\"c\" compressionOption=\"NotCompressed\">"
              "text<!-- c --></add></adds>"),
         "1.0>2.0.1 D[] A[n,c,N;] X[] R[]"},
    };
    // The checks in the loop are non-fatal, so one bad entry does not hide the results of those
    // after it.
    for (const auto& c : cases) {
        // Adds the entry's name to a failure message; without it, failures from different entries
        // would all point at the same source line.
        SCOPED_TRACE(c.name);
        // Caught inside the loop, because an exception that escaped the test body would end the
        // test and skip the remaining entries.
        try {
            CPatchDeltaManifestParser parser(QVTest::Bytes(c.document));
            EXPECT_EQ(Summary(parser), c.expected);
        } catch (const QVCore::CException& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Fixes how each kind of broken document is refused. Several entries lack more than one attribute
// and so also pin the order of the checks: an add with neither newPartName nor compressionOption
// must complain about newPartName, and a rename with an empty toPartName and no compressionOption
// about toPartName.
TEST(PatchDeltaManifestParser, RefusesBrokenDocumentsWithTheirMessages)
{
    const struct {
        const char* name;
        std::string document;
        // A reference is enough here, since type_info objects live until the program ends.
        const std::type_info& kind;
        // Left empty where the wording is not checked, as for malformed XML or a bad version
        // number.
        std::string message;
        // Left empty where the throwing function is not checked, as in the entries that expect a
        // CXmlException or a CFormatException. The entries for CInvalidOperationException all name
        // theirs, which tells a refusal by the parser from one by a row descriptor.
        std::string function;
    } cases[] = {
        {"empty input", "", typeid(QVCore::CInvalidOperationException),
         "Could not find root element in patch delta manifest.",
         "fileSynchronization::CPatchDeltaManifestParser::ReadXml"},
        {"declaration and comments only", "<?xml version=\"1.0\"?><!-- none -->",
         typeid(QVCore::CInvalidOperationException), "Could not find root element in patch delta manifest.",
         "fileSynchronization::CPatchDeltaManifestParser::ReadXml"},
        {"text before the root", "text<containerChangeManifest fromVersion=\"1.0\" toVersion=\"2.0\"/>",
         typeid(QVCore::CInvalidOperationException), "Could not find root element in patch delta manifest.",
         "fileSynchronization::CPatchDeltaManifestParser::ReadXml"},
        {"other root", "<ContainerChangeManifest fromVersion=\"1.0\" toVersion=\"2.0\"/>",
         typeid(QVCore::CInvalidOperationException),
         "Unexpected root element 'ContainerChangeManifest' in patch delta manifest",
         "fileSynchronization::CPatchDeltaManifestParser::ReadXml"},
        {"a later format", Root2("", "3"), typeid(QVCore::CInvalidOperationException),
         "Patch delta manifest format 3 is not supported (this reader knows formats 1 to 2)",
         "fileSynchronization::CPatchDeltaManifestParser::ReadXml"},
        {"the first format under the extended root", Root2("", "1"), typeid(QVCore::CInvalidOperationException),
         "Patch delta manifest format 1 is not supported (this reader knows formats 1 to 2)",
         "fileSynchronization::CPatchDeltaManifestParser::ReadXml"},
        {"a negative content size",
         Root2("<deltas><delta packagePartName=\"a\" patchContentPartName=\"p\" contentSize=\"-1\" compressionOption=\"C\"/></deltas>"),
         typeid(QVCore::CInvalidOperationException), "Attribute 'contentSize' is negative",
         "fileSynchronization::CPatchDeltaDescriptor::ReadXml"},
        {"no format version", "<extendedContainerChangeManifest fromVersion=\"1.0\" toVersion=\"2.0\"/>",
         typeid(QVXml::CXmlException), "Attribute 'formatVersion' not found", ""},
        {"no fromVersion", "<containerChangeManifest toVersion=\"2.0\"/>", typeid(QVXml::CXmlException),
         "Attribute 'fromVersion' not found", ""},
        {"no toVersion", "<containerChangeManifest fromVersion=\"2.0\"/>", typeid(QVXml::CXmlException),
         "Attribute 'toVersion' not found", ""},
        {"bad version", "<containerChangeManifest fromVersion=\"1\" toVersion=\"2.0\"/>",
         typeid(QVCore::CFormatException), "", ""},
        {"delta without part name",
         Root("<deltas><delta patchContentPartName=\"p\" compressionOption=\"x\"/></deltas>"),
         typeid(QVCore::CInvalidOperationException), "Missing attribute 'packagePartName'",
         "fileSynchronization::CPatchDeltaDescriptor::ReadXml"},
        {"delta with empty part name",
         Root("<deltas><delta packagePartName=\"\" compressionOption=\"x\"/></deltas>"),
         typeid(QVCore::CInvalidOperationException), "Missing attribute 'packagePartName'",
         "fileSynchronization::CPatchDeltaDescriptor::ReadXml"},
        {"delta without compression", Root("<deltas><delta packagePartName=\"a\"/></deltas>"),
         typeid(QVCore::CInvalidOperationException), "Missing attribute 'compressionOption'",
         "fileSynchronization::CPatchDeltaDescriptor::ReadXml"},
        {"add without new name", Root("<adds><add newContentPartName=\"c\"/></adds>"),
         typeid(QVCore::CInvalidOperationException), "Missing attribute 'newPartName'",
         "fileSynchronization::CNewPartDescriptor::ReadXml"},
        {"add with empty content name", Root("<adds><add newPartName=\"n\" newContentPartName=\"\"/></adds>"),
         typeid(QVCore::CInvalidOperationException), "Missing attribute 'newContentPartName'",
         "fileSynchronization::CNewPartDescriptor::ReadXml"},
        {"add without compression", Root("<adds><add newPartName=\"n\" newContentPartName=\"c\"/></adds>"),
         typeid(QVCore::CInvalidOperationException), "Missing attribute 'compressionOption'",
         "fileSynchronization::CNewPartDescriptor::ReadXml"},
        {"rename without from", Root("<renames><rename toPartName=\"t\" compressionOption=\"x\"/></renames>"),
         typeid(QVCore::CInvalidOperationException), "Missing attribute 'fromPartName'",
         "fileSynchronization::CRenamePartDescriptor::ReadXml"},
        {"rename with empty to", Root("<renames><rename fromPartName=\"f\" toPartName=\"\"/></renames>"),
         typeid(QVCore::CInvalidOperationException), "Missing attribute 'toPartName'",
         "fileSynchronization::CRenamePartDescriptor::ReadXml"},
        {"rename without compression", Root("<renames><rename fromPartName=\"f\" toPartName=\"t\"/></renames>"),
         typeid(QVCore::CInvalidOperationException), "Missing attribute 'compressionOption'",
         "fileSynchronization::CRenamePartDescriptor::ReadXml"},
        {"delete without name", Root("<deletes><delete name=\"a\"/></deletes>"), typeid(QVXml::CXmlException),
         "Attribute 'packagePartName' not found", ""},
        {"a good row before a bad one still fails the whole document",
         Root("<deletes><delete packagePartName=\"a\"/></deletes><adds><add/></adds>"),
         typeid(QVCore::CInvalidOperationException), "Missing attribute 'newPartName'",
         "fileSynchronization::CNewPartDescriptor::ReadXml"},
        {"malformed XML", Root("<deletes><delete packagePartName=\"a\"></deletes>"), typeid(QVXml::CXmlException), "",
         ""},
        {"a document type declaration",
         "<!DOCTYPE containerChangeManifest [<!ENTITY e \"x\">]><containerChangeManifest fromVersion=\"1.0\" "
         "toVersion=\"2.0\"/>",
         typeid(QVXml::CXmlException), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Parsing happens in the constructor, so the exception is expected from this line.
            CPatchDeltaManifestParser parser(QVTest::Bytes(c.document));
            // Reached when the document was accepted; the summary then shows what was read from
            // it.
            ADD_FAILURE() << "parsed: " << Summary(parser);
        } catch (const QVCore::CException& e) {
            // Since e is a reference to a polymorphic object, typeid gives the type that was
            // really thrown. The comparison is exact: a CXmlException where a
            // CInvalidOperationException is expected fails, although the handler catches both.
            EXPECT_EQ(typeid(e), c.kind) << e.what();
            if (!c.message.empty()) {
                EXPECT_EQ(U8(e.GetMessage()), c.message);
            }
            if (!c.function.empty()) {
                EXPECT_EQ(U8(e.GetFunction()), c.function);
            }
        }
    }
}

// Checks that an exception names the file that threw it, not the one where parsing began. Both
// documents enter through the same constructor but fail at different depths.
TEST(PatchDeltaManifestParser, ReportsTheSourceFilesOfParserAndRows)
{
    // The first document fails at the root name, before its versions are looked at, so it needs no
    // attributes. The second passes the root and fails inside the descriptor of its one empty row.
    const struct {
        std::string document;
        const char* file;
    } cases[] = {
        {"<other/>", "src/changeset/PatchDeltaManifestParser.cpp"},
        {Root("<adds><add/></adds>"), "src/changeset/PatchDescriptors.cpp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        try {
            CPatchDeltaManifestParser parser(QVTest::Bytes(c.document));
            ADD_FAILURE() << "parsed";
        } catch (const QVCore::CException& e) {
            // The whole string must match, so the reported path has to start at "src/" and use
            // forward slashes. A full build path would fail, and moving either source file means
            // changing this table.
            EXPECT_EQ(U8(e.GetSourceFile()), c.file);
        }
    }
}

} // namespace
