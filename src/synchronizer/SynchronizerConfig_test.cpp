/*
 * Tests ParseSynchronizerConfig with small configuration files written to a temporary folder. One
 * table lists contents that are accepted and the whole record each must give; the other lists
 * refused arguments with the exception type and, where fixed, the parameter name and message. Wrap
 * supplies the surrounding elements, so a case shows just the part under test.
 */
#include <qvmanifestsync/ManifestSynchronizer.h>

#include "core/config/Configuration.h"
#include "testsupport/TestSupport.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <typeinfo>

namespace {

using manifestSynchronization::CQVManifestSynchronizer;
using manifestSynchronization::QVManifestSynchronizerConfig;
using QVCore::Diagnostics::SourceLevels;

// Puts the given elements at configuration/qv/qvManifestSynchronizerConfig, the place where the
// parser looks for its section. The text is inserted as it is, so a case can make the file
// malformed through it.
std::string Wrap(const std::string& inner)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n  <qv>\n    <qvManifestSynchronizerConfig>\n" +
           inner + "\n    </qvManifestSynchronizerConfig>\n  </qv>\n</configuration>\n";
}

// Works out the default log path independently of the code under test: the log file beside the
// running executable, found through the /proc link, which is specific to Linux.
std::u16string ExecutableFolderLog()
{
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    return QVTest::U16((exe.parent_path() / "QVManifestSynchronizer.log").string());
}

// Covers defaults, full settings and lenient number reading: "3 abc" gives 3, "  +77x" gives 77,
// and letters alone or an empty text give 0. Blanks in the folder path are kept. The traceLog
// inside the unknown element has a bad verbosity, yet parsing succeeds because that element is
// passed over whole.
TEST(ParseSynchronizerConfig, ReadsTheRecordFromTheSection)
{
    struct Case {
        const char* name;
        std::string xml;
        // Listed in the record's field order: folder, log file, verbosity, file count, size,
        // signature flag. Cases that leave out the flag expect the record's own default.
        QVManifestSynchronizerConfig expected;
    } cases[] = {
        {"no traceLog element: defaults", Wrap(R"(<localFiles path="/var/lib/app/files"/>)"),
         {u"/var/lib/app/files", ExecutableFolderLog(), SourceLevels::Information, 1, 0}},
        {"every field",
         Wrap(R"(<localFiles path="/data"/>
                 <traceLog logFilePath="/var/log/app/sync.log" verbosity="Verbose" maxFileCount="3" maxSize="1048576"/>)"),
         {u"/data", u"/var/log/app/sync.log", SourceLevels::Verbose, 3, 1048576}},
        {"count with trailing letters, size with a sign and blanks",
         Wrap(R"(<localFiles path=" spaced "/><traceLog maxFileCount="3 abc" maxSize="  +77x" verbosity="All"/>)"),
         {u" spaced ", ExecutableFolderLog(), SourceLevels::All, 3, 77}},
        {"letters only read as 0, an empty log path as the default",
         Wrap(R"(<localFiles path=""/><traceLog logFilePath="" maxFileCount="abc" maxSize="" verbosity="Off"/>)"),
         {u"", ExecutableFolderLog(), SourceLevels::Off, 0, 0}},
        {"a huge size", Wrap(R"(<localFiles path="p"/><traceLog maxSize="18446744073709551615"/>)"),
         {u"p", ExecutableFolderLog(), SourceLevels::Information, 1, 18446744073709551615ull}},
        {"unknown elements and attributes are passed over",
         Wrap(R"(<extra a="1"><traceLog verbosity="bogus"/></extra><localFiles path="q" other="x"/>)"),
         {u"q", ExecutableFolderLog(), SourceLevels::Information, 1, 0}},
        {"signed manifests required",
         Wrap(R"(<localFiles path="q"/><manifestSignature required="true"/>)"),
         {u"q", ExecutableFolderLog(), SourceLevels::Information, 1, 0, true}},
        {"signed manifests not required, said so",
         Wrap(R"(<localFiles path="q"/><manifestSignature required="false"/>)"),
         {u"q", ExecutableFolderLog(), SourceLevels::Information, 1, 0, false}},
        {"a manifestSignature element without the attribute",
         Wrap(R"(<localFiles path="q"/><manifestSignature/>)"),
         {u"q", ExecutableFolderLog(), SourceLevels::Information, 1, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no file carries over.
        QVTest::TempDir dir;
        QVTest::WriteFile(dir / "app.config", c.xml);
        const auto config = CQVManifestSynchronizer::ParseSynchronizerConfig(dir.U16("app.config"));
        EXPECT_EQ(QVTest::U8(config.LocalFilesPath), QVTest::U8(c.expected.LocalFilesPath));
        EXPECT_EQ(QVTest::U8(config.TraceLogFilePath), QVTest::U8(c.expected.TraceLogFilePath));
        EXPECT_EQ(config.TraceVerbosity, c.expected.TraceVerbosity);
        EXPECT_EQ(config.TraceLogMaxFileCount, c.expected.TraceLogMaxFileCount);
        EXPECT_EQ(config.TraceLogMaxSize, c.expected.TraceLogMaxSize);
        EXPECT_EQ(config.RequireSignedManifest, c.expected.RequireSignedManifest);
    }
}

// Each refusal must come with the right exception, so that callers can tell a bad argument, a
// missing section, missing required content and malformed XML apart.
TEST(ParseSynchronizerConfig, RefusesWhatIsNotAUsableConfigurationFile)
{
    QVTest::TempDir dir;
    // Verbosity names are case-sensitive: "Information" is a level and "information" is not.
    QVTest::WriteFile(dir / "lower.config", Wrap(R"(<localFiles path="p"/><traceLog verbosity="information"/>)"));
    QVTest::WriteFile(dir / "nosection.config", std::string("<configuration><qv/></configuration>"));
    QVTest::WriteFile(dir / "misplaced.config",
                      std::string("<configuration><qvManifestSynchronizerConfig><localFiles path=\"p\"/>"
                                  "</qvManifestSynchronizerConfig></configuration>"));
    QVTest::WriteFile(dir / "nolocal.config", Wrap(R"(<traceLog verbosity="Verbose"/>)"));
    // Attribute names are case-sensitive too, so Path does not supply the required path.
    QVTest::WriteFile(dir / "nopath.config", Wrap(R"(<localFiles Path="p"/>)"));
    // The localFiles element is opened but not closed, so the closing tag that follows does not
    // match.
    QVTest::WriteFile(dir / "broken.config", Wrap(R"(<localFiles path="p">)"));
    // A security setting that is neither "true" nor "false" is refused, not read as "false".
    QVTest::WriteFile(dir / "required.config", Wrap(R"(<localFiles path="p"/><manifestSignature required="yes"/>)"));
    // An existing folder must still count as no such file.
    std::filesystem::create_directory(dir / "folder.config");

    const std::u16string missingMessage =
        u"The specified manifest synchronizer configuration file does not exist on the filesystem.";
    struct Case {
        const char* name;
        std::u16string argument;
        // The exact type wanted; held by reference because type_info cannot be copied.
        const std::type_info& kind;
        // An empty optional means that the value is not checked. An optional holding an empty
        // string is checked, as with the empty message of the first case.
        std::optional<std::u16string> param;
        std::optional<std::u16string> message;
    } cases[] = {
        {"empty argument", u"", typeid(QVCore::CArgumentException), u"configurationFilePath", u""},
        {"configuration text in place of a path", QVTest::U16(Wrap(R"(<localFiles path="p"/>)")),
         typeid(QVCore::CArgumentException), u"configurationTextOrFilePath", missingMessage},
        {"no such file", dir.U16("absent.config"), typeid(QVCore::CArgumentException), u"configurationTextOrFilePath",
         missingMessage},
        {"a folder", dir.U16("folder.config"), typeid(QVCore::CArgumentException), u"configurationTextOrFilePath",
         missingMessage},
        {"verbosity in lower case", dir.U16("lower.config"), typeid(QVCore::CArgumentOutOfRangeException),
         u"sourceLevel", std::nullopt},
        {"no section", dir.U16("nosection.config"), typeid(QVCore::CInvalidOperationException), std::nullopt,
         u"QVManifestSynchronizer configuration is invalid."},
        {"section not under qv", dir.U16("misplaced.config"), typeid(QVCore::CInvalidOperationException),
         std::nullopt, u"QVManifestSynchronizer configuration is invalid."},
        {"no localFiles element", dir.U16("nolocal.config"),
         typeid(QVCore::Configuration::CConfigurationErrorsException), std::nullopt,
         u"The required element 'localFiles' of the element 'qvManifestSynchronizerConfig' is missing."},
        {"no path attribute", dir.U16("nopath.config"), typeid(QVCore::Configuration::CConfigurationErrorsException),
         std::nullopt, u"The required attribute 'path' of the element 'localFiles' is missing."},
        {"malformed file", dir.U16("broken.config"), typeid(QVXml::CXmlException), std::nullopt, std::nullopt},
        {"manifestSignature/@required neither true nor false", dir.U16("required.config"),
         typeid(QVCore::CArgumentOutOfRangeException), u"required", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            CQVManifestSynchronizer::ParseSynchronizerConfig(c.argument);
            // Records the failure without leaving the loop, so the other cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const QVCore::CException& e) {
            // typeid on the caught reference gives the thrown object's own type, so a derived
            // exception does not pass for its base. This keeps CArgumentOutOfRangeException apart
            // from CArgumentException.
            EXPECT_EQ(std::string(typeid(e).name()), std::string(c.kind.name())) << QVTest::U8(e.GetFullMessage());
            if (c.param) {
                // The parameter name needs the argument type, so out-of-range exceptions must
                // derive from it for their cases to pass. A failed assertion here ends the whole
                // test.
                const auto* argument = dynamic_cast<const QVCore::CArgumentException*>(&e);
                ASSERT_NE(argument, nullptr);
                EXPECT_EQ(QVTest::U8(argument->GetParamName()), QVTest::U8(*c.param));
            }
            if (c.message) {
                EXPECT_EQ(QVTest::U8(e.GetMessage()), QVTest::U8(*c.message));
            }
        }
    }
}

} // namespace
