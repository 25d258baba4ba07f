/*
 * Exercises the configuration code from raw text to typed values. Three small element types form a
 * section with one required and one optional child, and most tests fill it from XML held in
 * memory. The conversions and the property's null check are also called directly, which separates
 * their rules from those of the tree. The last test goes through real files, because the length
 * check before reading and the error for a file that cannot be opened exist only on that path.
 */
#include "core/config/Configuration.h"

#include "testsupport/TestSupport.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

namespace {

using namespace QVCore::Configuration;
using QVCore::Diagnostics::SourceLevels;

class CEndpointElement : public CConfigurationElement {
public:
    CEndpointElement() : CConfigurationElement(u"endpoint") {}
    // The list is built anew on each call from this object's own members. CConfigurationProperty
    // copies its default element into place, so a list stored at construction would still point
    // into the temporary it was copied from.
    std::vector<CConfigurationPropertyBase*> GetProperties() override { return {&address, &retries, &limit}; }

    CConfigurationProperty<std::u16string> address{u"address", true};
    // The default 5 differs from the 0 that empty text converts to, so the tests can tell a
    // missing attribute from an empty one.
    CConfigurationProperty<uint32_t> retries{u"retries", false, 5};
    CConfigurationProperty<uint64_t> limit{u"limit", false, 0};
};

class CLoggingElement : public CConfigurationElement {
public:
    CLoggingElement() : CConfigurationElement(u"logging") {}
    std::vector<CConfigurationPropertyBase*> GetProperties() override { return {&level, &file}; }

    CConfigurationProperty<SourceLevels> level{u"level", false, SourceLevels::Information};
    CConfigurationProperty<std::u16string> file{u"file", false};
};

class CTestSection : public CConfigurationSection {
public:
    // The name given here plays no part in finding the section: GetSection goes by its path
    // argument, and a later test reads this same type from an element called s.
    CTestSection() : CConfigurationSection(u"service") {}
    std::vector<CConfigurationPropertyBase*> GetProperties() override { return {&endpoint, &logging}; }
    std::u16string GetTypeName() const override { return u"CTestSection"; }

    // This name, not the one in CEndpointElement's constructor, selects the child element.
    CConfigurationProperty<CEndpointElement> endpoint{u"endpoint", true};
    CConfigurationProperty<CLoggingElement> logging{u"logging", false};
};

CConfiguration FromText(const std::string& text)
{
    return CConfigurationManager::OpenConfigurationFromBytes(text.data(), text.size(), u"test.config");
}

// The document holds decoys: a service under another parent, an unknown attribute, a second
// endpoint, and a child element named like a simple property. Each would change a checked value if
// lookup went by anything but the exact path, the first match and the property's kind.
TEST(Configuration, DeserializesSectionsFromAttributesAndChildElements)
{
    const auto config = FromText(R"(<?xml version="1.0"?>
<configuration>
  <!-- comments and unknown elements are passed over -->
  <other><service><endpoint address="wrong"/></service></other>
  <app>
    <service>
      <endpoint address="  https://a/b  " retries="3 abc" limit="18446744073709551615" unknown="x"/>
      <logging level="Verbose"><file>ignored: a simple property is an attribute</file></logging>
      <endpoint address="second is ignored"/>
    </service>
  </app>
</configuration>)");
    CTestSection section;
    EXPECT_EQ(section.endpoint.GetValue().address.GetRawValue(), u"NOT PARSED");
    ASSERT_TRUE(config.GetSection(u"app/service", section));
    const auto& endpoint = section.endpoint.GetValue();
    EXPECT_EQ(endpoint.address.GetValue(), u"  https://a/b  "); // not trimmed
    EXPECT_EQ(endpoint.address.GetRawValue(), u"  https://a/b  ");
    // Conversion stops at the blank after 3, while the raw value below keeps the whole attribute
    // text.
    EXPECT_EQ(endpoint.retries.GetValue(), 3u);
    EXPECT_EQ(endpoint.retries.GetRawValue(), u"3 abc");
    // The text is exactly 2^64 - 1, the largest value that fits without clamping.
    EXPECT_EQ(endpoint.limit.GetValue(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(section.logging.GetValue().level.GetValue(), SourceLevels::Verbose);
    // The file child element is passed over, because a simple property is looked up among the
    // attributes only; the property keeps its empty default and stays unread.
    EXPECT_EQ(section.logging.GetValue().file.GetValue(), u"");
    EXPECT_EQ(section.logging.GetValue().file.GetRawValue(), u"NOT PARSED");
    EXPECT_FALSE(section.logging.GetValue().file.WasRead());
    EXPECT_EQ(section.GetTypeName(), u"CTestSection");

    CTestSection absent;
    EXPECT_FALSE(config.GetSection(u"app/missing", absent));
    EXPECT_FALSE(config.GetSection(u"service", absent)); // only under the root's own children
    // A path without names finds nothing, rather than the root.
    EXPECT_FALSE(config.GetSection(u"", absent));
    // The failed lookups above returned before Deserialize, so the section was never touched.
    EXPECT_EQ(absent.endpoint.GetValue().address.GetRawValue(), u"NOT PARSED");
}

// Presence decides, not content: address="" satisfies the required property, and retries=""
// replaces the default 5 with 0. Names are matched with their case, so Address does not count as
// address.
TEST(Configuration, OptionalPropertiesKeepDefaultsAndRequiredOnesAreDemanded)
{
    struct Case {
        const char* xml;
        // The message names the innermost element being read. A missing address is therefore
        // reported for endpoint, not for s, since the nested Deserialize raises it.
        const char16_t* missingText; // nullptr: the section reads
        uint32_t retries;
        SourceLevels level;
    } cases[] = {
        {R"(<c><s><endpoint address=""/></s></c>)", nullptr, 5, SourceLevels::Information},
        {R"(<c><s><endpoint address="a" retries=""/><logging/></s></c>)", nullptr, 0, SourceLevels::Information},
        {R"(<c><s><endpoint address="a" retries="-1"/><logging level="All"/></s></c>)", nullptr, 4294967295u,
         SourceLevels::All},
        {R"(<c><s/></c>)", u"The required element 'endpoint' of the element 's' is missing.", 0, {}},
        {R"(<c><s><endpoint retries="1"/></s></c>)", u"The required attribute 'address' of the element 'endpoint' is missing.",
         0, {}},
        {R"(<c><s><endpoint Address="a"/></s></c>)", u"The required attribute 'address' of the element 'endpoint' is missing.",
         0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        const auto config = FromText(c.xml);
        CTestSection section;
        // The expected values are compared only when the section reads; in the failing cases
        // retries and level are mere fillers.
        if (!c.missingText) {
            ASSERT_TRUE(config.GetSection(u"s", section));
            EXPECT_EQ(section.endpoint.GetValue().retries.GetValue(), c.retries);
            EXPECT_EQ(section.logging.GetValue().level.GetValue(), c.level);
            continue;
        }
        try {
            config.GetSection(u"s", section);
            ADD_FAILURE() << "a missing required property was accepted";
        } catch (const CConfigurationErrorsException& e) {
            EXPECT_EQ(QVTest::U8(e.GetMessage()), QVTest::U8(c.missingText));
        }
    }
}

// Each text runs through both widths, because wrapping and clamping depend on the type.
// "4294967296" is clamped to 4294967295 in 32 bits but fits in 64. "-4294967295" wraps to 2^32 -
// 4294967295 = 1 in 32 bits and to 2^64 - 4294967295 = 18446744069414584321 in 64. In "+-5" only
// the first sign is taken, so the minus ends the number before any digit and the result is 0.
TEST(ConfigurationValue, UnsignedTextReadsLikeTheCLibraryConversion)
{
    struct Case {
        const char16_t* text;
        uint32_t u32;
        uint64_t u64;
    } cases[] = {
        {u"3 abc", 3, 3},
        {u"abc", 0, 0},
        {u"", 0, 0},
        {u"  \t\r\n+12", 12, 12},
        {u"-1", 4294967295u, 18446744073709551615ull},
        {u"-0", 0, 0},
        {u"+-5", 0, 0},
        {u"0x10", 0, 0},
        {u"007", 7, 7},
        {u"4294967295", 4294967295u, 4294967295ull},
        {u"4294967296", 4294967295u, 4294967296ull},
        {u"-4294967295", 1, 18446744069414584321ull},
        {u"99999999999999999999999", 4294967295u, 18446744073709551615ull},
        {u"1\u0663", 1, 1}, // a digit of another script ends the number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QVTest::U8(c.text));
        EXPECT_EQ(ConfigurationValue<uint32_t>::Parse(c.text), c.u32);
        EXPECT_EQ(ConfigurationValue<uint64_t>::Parse(c.text), c.u64);
    }
}

TEST(ConfigurationValue, SourceLevelsAreTheirExactNames)
{
    struct Case {
        const char16_t* text;
        SourceLevels level;
    } named[] = {
        {u"Off", SourceLevels::Off},           {u"Critical", SourceLevels::Critical},
        {u"Error", SourceLevels::Error},       {u"Warning", SourceLevels::Warning},
        {u"Information", SourceLevels::Information}, {u"Verbose", SourceLevels::Verbose},
        {u"ActivityTracing", SourceLevels::ActivityTracing}, {u"All", SourceLevels::All},
    };
    for (const auto& c : named)
        EXPECT_EQ(ConfigurationValue<SourceLevels>::Parse(c.text), c.level);
    // Unlike the integers, levels have no lenient reading: other case, surrounding blanks, digits
    // and empty text are all refused.
    for (const char16_t* text : {u"information", u"VERBOSE", u" Verbose", u"Verbose ", u"15", u""}) {
        SCOPED_TRACE(QVTest::U8(text));
        try {
            ConfigurationValue<SourceLevels>::Parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const QVCore::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParamName(), u"sourceLevel");
            // The exception carries the refused text unaltered, blanks included.
            EXPECT_EQ(e.GetActualValue(), text);
        }
    }
}

// Read checks the node before it converts or stores anything, so after the exception the default 9
// and the unread marker are still in place.
TEST(ConfigurationProperty, NullNodeIsRefused)
{
    CConfigurationProperty<uint32_t> property(u"count", false, 9);
    try {
        property.Read(nullptr);
        ADD_FAILURE() << "a null node was read";
    } catch (const QVCore::CArgumentNullException& e) {
        EXPECT_EQ(e.GetParamName(), u"in");
    }
    EXPECT_EQ(property.GetValue(), 9u);
    EXPECT_EQ(property.GetRawValue(), u"NOT PARSED");
}

// Any: refused by the XML reader or as a file without a root (libxml2 may report content after
// the root before it hands out the root itself).
enum class Refusal { Xml, Configuration, Win32, Any };

// Each case writes one file and states which kind of exception must refuse it. The kind matters as
// much as the refusal: it shows whether opening, the size limit, the root check or the XML reader
// stopped the file.
TEST(ConfigurationManager, HostileFilesAreRefusedWithAClearError)
{
    QVTest::TempDir dir;
    const std::string valid = R"(<c><s><endpoint address="a"/></s></c>)";
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> write;
        Refusal expected;
    } cases[] = {
        {"not well-formed", [](auto& p) { QVTest::WriteFile(p, std::string("<c><s></c></s>")); }, Refusal::Xml},
        {"truncated",
         [&](auto& p) { QVTest::WriteFile(p, valid.substr(0, valid.size() / 2)); }, Refusal::Xml},
        {"truncated after the root's start", [](auto& p) { QVTest::WriteFile(p, std::string("<c><s>")); },
         Refusal::Xml},
        {"document type declaration",
         [](auto& p) {
             // If expanded, the entity b would become four copies of the ten characters of a; the
             // declaration has to be refused instead.
             QVTest::WriteFile(p, std::string(R"(<!DOCTYPE c [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>)"
                                              "<c><s><endpoint address=\"&b;\"/></s></c>"));
         },
         Refusal::Xml},
        {"external entity",
         [](auto& p) {
             QVTest::WriteFile(p, std::string(R"(<!DOCTYPE c SYSTEM "file:///etc/passwd"><c/>)"));
         },
         Refusal::Xml},
        {"NUL byte", [](auto& p) { QVTest::WriteFile(p, std::string("<c><s>\0</s></c>", 16)); }, Refusal::Xml},
        {"content after the root", [&](auto& p) { QVTest::WriteFile(p, valid + "<d/>"); }, Refusal::Any},
        {"deep nesting",
         [](auto& p) {
             // The text is well-formed, with 5000 start tags matched by 5000 end tags, so depth
             // alone is the ground for refusal.
             std::string text;
             for (int i = 0; i < 5000; ++i)
                 text += "<a>";
             for (int i = 0; i < 5000; ++i)
                 text += "</a>";
             QVTest::WriteFile(p, text);
         },
         Refusal::Xml},
        {"empty file", [](auto& p) { QVTest::WriteFile(p, std::string()); }, Refusal::Configuration},
        {"declaration and comments only",
         [](auto& p) { QVTest::WriteFile(p, std::string("<?xml version=\"1.0\"?><!-- nothing -->")); },
         Refusal::Configuration},
        {"100 MB of attribute",
         [](auto& p) {
             // Writes 100 chunks of 2^20 bytes, about a hundred times MaxFileBytes, without
             // holding them all in memory. The markup is otherwise well-formed, so only the size
             // limit can give the expected refusal.
             std::ofstream out(p, std::ios::binary);
             out << "<c><s><endpoint address=\"";
             const std::string chunk(1 << 20, 'x');
             for (int i = 0; i < 100; ++i)
                 out << chunk;
             out << "\"/></s></c>";
         },
         Refusal::Configuration},
        {"no such file", [](auto&) {}, Refusal::Win32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / "hostile.config").string();
        // All cases share one path. Without the removal, the case that writes nothing would open
        // the file left by the case before it.
        std::filesystem::remove(path);
        c.write(path);
        try {
            auto config = CConfigurationManager::OpenExeConfiguration(QVTest::U16(path));
            CTestSection section;
            // Reached only if opening succeeded; a refusal while the section is read would count
            // as well.
            config.GetSection(u"s", section);
            ADD_FAILURE() << "the file was accepted";
        } catch (const QVXml::CXmlException& e) {
            EXPECT_TRUE(c.expected == Refusal::Xml || c.expected == Refusal::Any) << QVTest::U8(e.GetFullMessage());
            // Failure codes of the HRESULT kind are negative.
            EXPECT_LT(e.GetErrorCode(), 0);
        } catch (const CConfigurationErrorsException& e) {
            EXPECT_TRUE(c.expected == Refusal::Configuration || c.expected == Refusal::Any)
                << QVTest::U8(e.GetFullMessage());
            // The message must name the file, so that a user can tell which one was refused.
            EXPECT_NE(e.GetMessage().find(u"hostile.config"), std::u16string::npos);
        } catch (const QVWin32::CWin32Exception& e) {
            EXPECT_EQ(c.expected, Refusal::Win32) << QVTest::U8(e.GetFullMessage());
            EXPECT_EQ(e.GetErrorCode(), 2);
        }
    }
}

} // namespace
