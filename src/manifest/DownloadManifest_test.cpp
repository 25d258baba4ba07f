/*
 * Checks how CDownloadManifest turns an XML manifest into objects, and which exception it raises
 * when it can't. One large document, kFullManifest, is loaded as text, from a file and from bytes,
 * and CheckFullManifest holds the values expected from it, so the two have to change together. The
 * other documents are small strings put together by Doc, File, Delta and Prereq and run from
 * tables: a LoadCase pairs a document with a check on the loaded manifest, a FailureCase pairs a
 * deferred action with the exception expected from it. LoadDoc delays a load until ExpectFailure
 * runs it inside its try block. The tests share only constants, so they can run in any order.
 */
#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/core/Exception.h>

#include "core/xml/XmlReader.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

using fileSynchronization::CDownloadManifest;
using fileSynchronization::DetectionType;
using fileSynchronization::FileType;
using QVCore::CDateTime;
using QVCore::CVersion;
using QVCore::DateTimeKind;
using QVTest::U16;
using QVTest::U8;

namespace {

// Every element and attribute the manifest knows, with some it must pass over; names match by
// local name, whatever their prefix.
constexpr const char* kFullManifest = R"(<?xml version="1.0" encoding="utf-8"?>
<!-- a manifest as a server writes it -->
<manifest xmlns="urn:qv:manifest" xmlns:x="urn:other" schemaVersion="2.1.7" timestamp="2014-05-01T10:20:30.5+02:00" x:extra="ignored">
  <resources>
    <resource key="eula" uri="https://cdn.example.com/eula.html" description="License"/>
    <x:resource key="logo" x:uri="https://cdn.example.com/logo.png"/>
  </resources>
  <packages>
    <package key="pkgA" name="Package A" description="First package" clientRelativePath="pkg/a" size="4096"
             downloadUri="https://cdn.example.com/pkgA.zip" dateTime="2014-04-30T08:00:00Z" colour="blue">
      <digests><digest algorithm="SHA256" value="AAECAw=="/></digests>
      <digest algorithm="SHA1" value="BAUG"/>
      <unknown><digest algorithm="MD5" value="AAAA"/></unknown>
    </package>
  </packages>
  <files>
    <file key="core" name="bin/core.dll" type="VersionedContainer" version="3.0.0.0" dateTime="2014-05-01T10:20:30"
          size="123456" downloadUri="https://cdn.example.com/core.dll" description="Core" packageRef="pkgA"
          clientRelativePath="bin">
      <deltas clientRelativePath="deltas/core">
        <delta fromVersion="2.0.0.0" toVersion="3.0.0.0" size="200" downloadUri="https://cdn.example.com/d/core_2_3.dlt"/>
        <delta fromVersion="1.0.0.0" toVersion="2.0.0.0" size="5000000000" downloadUri="https://cdn.example.com/d/core_1_2.dlt"/>
      </deltas>
      <digests><digest algorithm="SHA256" value="CAkK"/></digests>
      <digest algorithm="MD5" value="CwwN"/>
      <notes>free text <b>here</b></notes>
    </file>
    <file key="data" name="data.bin" type="Binary" version="1.5" dateTime="2014-05-01T10:20:30.1234567Z" size="-1"
          downloadUri="https://cdn.example.com/data.bin"/>
  </files>
  <referencedManifests>
    <referencedManifest key="other" xmlName="other.xml" xmlSource="https://cdn.example.com/other.xml"
                        cabName="other.cab" cabSource="https://cdn.example.com/other.cab" description="Other manifest"/>
  </referencedManifests>
  <windowsPrerequisites>
    <windowsPrerequisite id="vcredist" name="VC Runtime" type="WindowsInstaller" removable="true" installFallbackLocale="en-US">
      <osRequirement minVersion="6.1" maxVersion="10.0.19045">
        <names><os name="Windows 7"/><!-- nameless --><os/><os name="Windows 10"/></names>
      </osRequirement>
      <detection detectionType="Registry" context="HKLM" path="SOFTWARE\Vc" name="Installed" value="1"/>
      <downloads>
        <download url="https://cdn.example.com/vc_x64.exe">
          <range minVersion="6.1" maxVersion="6.3"><names><arch name="x64"/></names></range>
        </download>
        <download url="https://cdn.example.com/vc_any.exe"><range>any</range></download>
      </downloads>
      <commands>
        <command minOSVersion="6.1" maxOSVersion="6.3" command="vc.exe /q" uninstall="vc.exe /u"/>
        <command command="vc.exe /quiet"/>
      </commands>
    </windowsPrerequisite>
    <windowsPrerequisite id="dotnet" name=".NET">
      <detection detectionType="File" path="C:\dotnet\dotnet.exe"/>
    </windowsPrerequisite>
    <windowsPrerequisite id="svc" name="Service">
      <detection detectionType="Scm" name="QvSvc"/>
    </windowsPrerequisite>
  </windowsPrerequisites>
  <windowsPrerequisites2>
    <windowsPrerequisite id="dotnet" name=".NET 8" removable="0">
      <detection detectionType="VersionedFolder" path="dotnet"/>
    </windowsPrerequisite>
  </windowsPrerequisites2>
  <windowsBundles>
    <windowsBundle id="bundle1" fileKey="core">
      <prerequisites><prerequisite id="vcredist"/><prerequisite/><prerequisite id="dotnet"/></prerequisites>
      <other><prerequisite id="ignored"/></other>
    </windowsBundle>
    <windowsBundle/>
  </windowsBundles>
  <future><files><file key="hidden"/></files></future>
</manifest>
)";

// Lets a byte list stand inside EXPECT_EQ: the preprocessor splits macro arguments at commas
// within bare braces, but not at those within the parentheses of a call.
std::vector<uint8_t> B(std::initializer_list<uint8_t> bytes) { return bytes; }

// For comparisons that must not depend on the order in which a manifest returns its keys.
// Duplicates collapse in the set, so a test that cares about repeated keys has to compare the
// vector's size as well.
std::set<std::u16string> AsSet(const std::vector<std::u16string>& keys) { return {keys.begin(), keys.end()}; }

// A manifest root around the given sections.
std::string Doc(const std::string& body)
{
    // Supplies both attributes the root must have, so a failing case fails on its body and not on
    // the root. The result starts with '<', which the text constructor needs in order to take its
    // argument for XML instead of a path. The body goes in unescaped and has to be well-formed
    // unless the case wants it broken.
    return R"(<manifest schemaVersion="1.0" timestamp="2014-05-01T10:20:30Z">)" + body + "</manifest>";
}

// Goes through the constructor that accepts either a document or a path, so the text must begin
// with '<' to be parsed as XML. One leading blank is enough to turn it into a path, as a case in
// DocumentFailures shows.
CDownloadManifest Load(const std::string& text) { return CDownloadManifest(U16(text)); }

// Holds what kFullManifest must yield, whichever way it was loaded or copied. A failed ASSERT
// leaves only this function, so the calling test carries on with its next check.
void CheckFullManifest(const CDownloadManifest& m)
{
    EXPECT_EQ(m.GetSchemaVersion(), CVersion(2, 1, 7));
    // The attribute says 10:20:30.5 at +02:00. Taking off the two hours gives 08:20:30 and 500
    // milliseconds in UTC.
    EXPECT_EQ(m.GetTimestamp(), CDateTime(2014, 5, 1, 8, 20, 30, 500, DateTimeKind::Utc));
    EXPECT_EQ(m.GetTimestamp().Kind(), DateTimeKind::Utc);

    // The logo entry is written with a prefix on both the element and its uri attribute, so
    // finding it here proves the matching by local name.
    EXPECT_EQ(AsSet(m.GetResourceLookupKeys()), (std::set<std::u16string>{u"eula", u"logo"}));
    const auto& eula = m.GetResourceDescriptor(u"eula");
    EXPECT_EQ(eula.GetKey(), u"eula");
    EXPECT_EQ(eula.GetDescription(), u"License");
    EXPECT_EQ(eula.GetUri().ToString(), u"https://cdn.example.com/eula.html");
    // A missing optional attribute reads as an empty string and is no error.
    EXPECT_EQ(m.GetResourceDescriptor(u"logo").GetDescription(), u"");

    // The file with key "hidden" sits in a files element below the unknown future element. It must
    // not turn up here, because a section counts only directly under the root.
    EXPECT_EQ(AsSet(m.GetCoreFileLookupKeys()), (std::set<std::u16string>{u"core", u"data"}));
    const auto& core = m.GetCoreFileDescriptor(u"core");
    EXPECT_EQ(core.GetKey(), u"core");
    EXPECT_EQ(core.GetName(), u"bin/core.dll");
    EXPECT_EQ(core.GetDescription(), u"Core");
    EXPECT_EQ(core.GetClientRelativePath(), u"bin");
    EXPECT_EQ(core.GetDeltasClientRelativePath(), u"deltas/core");
    EXPECT_EQ(core.GetVersion(), CVersion(3, 0, 0, 0));
    // This dateTime has neither Z nor an offset in the document, and is then taken as UTC with its
    // digits unchanged.
    EXPECT_EQ(core.GetDateTime(), CDateTime(2014, 5, 1, 10, 20, 30, DateTimeKind::Utc));
    EXPECT_EQ(core.GetSize(), 123456);
    EXPECT_EQ(core.GetDownloadUri().ToString(), u"https://cdn.example.com/core.dll");
    EXPECT_EQ(core.GetPackageRef(), u"pkgA");
    EXPECT_EQ(core.GetType(), FileType::VersionedContainer);
    // Digests come from two places, the digests list and a digest element directly under the file,
    // and both end up in one vector in document order. The size is asserted first because the
    // indexing below would otherwise read past the end.
    ASSERT_EQ(core.GetDigests().size(), 2u);
    EXPECT_EQ(core.GetDigests()[0].algorithm, u"SHA256");
    EXPECT_EQ(core.GetDigests()[0].value, B({8, 9, 10}));
    EXPECT_EQ(core.GetDigests()[1].algorithm, u"MD5");
    EXPECT_EQ(core.GetDigests()[1].value, B({11, 12, 13}));

    // Deltas come sorted by FromVersion, whatever the document order.
    ASSERT_EQ(core.GetDeltas().size(), 2u);
    const auto& d0 = core.GetDeltas()[0];
    EXPECT_EQ(d0.CoreFileKey, u"core");
    EXPECT_EQ(d0.FromVersion, CVersion(1, 0, 0, 0));
    EXPECT_EQ(d0.ToVersion, CVersion(2, 0, 0, 0));
    // Does not fit in 32 bits, whose unsigned maximum is 4294967295. Delta sizes are read as
    // 64-bit numbers, unlike file and package sizes, which are refused beyond the signed 32-bit
    // range.
    EXPECT_EQ(d0.Size, 5000000000LL);
    EXPECT_EQ(d0.DownloadUri.ToString(), u"https://cdn.example.com/d/core_1_2.dlt");
    // Nothing in the manifest supplies these two members, so a load must leave the path empty and
    // the pointer null.
    EXPECT_EQ(d0.PatchDataFilePath, u"");
    EXPECT_EQ(d0.PatchDeltaManifest, nullptr);
    const auto& d1 = core.GetDeltas()[1];
    EXPECT_EQ(d1.CoreFileKey, u"core");
    EXPECT_EQ(d1.FromVersion, CVersion(2, 0, 0, 0));
    EXPECT_EQ(d1.ToVersion, CVersion(3, 0, 0, 0));
    EXPECT_EQ(d1.Size, 200);
    EXPECT_EQ(d1.DownloadUri.ToString(), u"https://cdn.example.com/d/core_2_3.dlt");

    // The packageRef attribute has been resolved to the package itself. The pointer is asserted
    // before it is dereferenced, since a file without a packageRef has a null package, as "data"
    // shows below.
    ASSERT_NE(core.GetPackage(), nullptr);
    const auto& pkg = *core.GetPackage();
    EXPECT_EQ(pkg.GetKey(), u"pkgA");
    EXPECT_EQ(pkg.GetName(), u"Package A");
    EXPECT_EQ(pkg.GetDescription(), u"First package");
    EXPECT_EQ(pkg.GetClientRelativePath(), u"pkg/a");
    EXPECT_EQ(pkg.GetSize(), 4096);
    EXPECT_EQ(pkg.GetDownloadUri().ToString(), u"https://cdn.example.com/pkgA.zip");
    EXPECT_EQ(pkg.GetDateTime(), CDateTime(2014, 4, 30, 8, 0, 0, DateTimeKind::Utc));
    // Two and not three: the package also holds a digest inside an element named unknown, and the
    // content of unknown elements is passed over.
    ASSERT_EQ(pkg.GetDigests().size(), 2u);
    EXPECT_EQ(pkg.GetDigests()[0].algorithm, u"SHA256");
    EXPECT_EQ(pkg.GetDigests()[0].value, B({0, 1, 2, 3}));
    EXPECT_EQ(pkg.GetDigests()[1].algorithm, u"SHA1");
    EXPECT_EQ(pkg.GetDigests()[1].value, B({4, 5, 6}));

    const auto& data = m.GetCoreFileDescriptor(u"data");
    EXPECT_EQ(data.GetName(), u"data.bin");
    EXPECT_EQ(data.GetType(), FileType::Binary);
    EXPECT_EQ(data.GetVersion(), CVersion(1, 5));
    // The fraction .1234567 is finer than the milliseconds used in the constructor call above, so
    // it is added as ticks. Ten million ticks make a second, hence seven fraction digits are
    // exactly 1234567 ticks.
    EXPECT_EQ(data.GetDateTime().Ticks(), CDateTime(2014, 5, 1, 10, 20, 30, DateTimeKind::Utc).Ticks() + 1234567);
    EXPECT_EQ(data.GetSize(), 0); // written as -1: a size below zero is unknown
    EXPECT_EQ(data.GetDescription(), u"");
    EXPECT_EQ(data.GetPackageRef(), u"");
    // No packageRef means no package, and the load does not complain. Only a reference that names
    // an unknown package makes it fail.
    EXPECT_EQ(data.GetPackage(), nullptr);
    EXPECT_TRUE(data.GetDeltas().empty());
    EXPECT_EQ(data.GetDeltasClientRelativePath(), u"");
    EXPECT_TRUE(data.GetDigests().empty());

    // With a single key there is no order to vary, so the vector can be compared directly.
    EXPECT_EQ(m.GetReferencedManifestLookupKeys(), std::vector<std::u16string>{u"other"});
    const auto& other = m.GetReferencedManifestDescriptor(u"other");
    EXPECT_EQ(other.GetKey(), u"other");
    EXPECT_EQ(other.GetXmlName(), u"other.xml");
    EXPECT_EQ(other.GetXmlSource(), u"https://cdn.example.com/other.xml");
    EXPECT_EQ(other.GetCabName(), u"other.cab");
    EXPECT_EQ(other.GetCabSource(), u"https://cdn.example.com/other.cab");
    EXPECT_EQ(other.GetDescription(), u"Other manifest");

    // windowsPrerequisites2 took dotnet out of its place and appended its own.
    const auto& prereqs = m.GetWindowsPrerequisites();
    // The first section lists vcredist, dotnet and svc, the second one dotnet again. Dropping the
    // first dotnet leaves vcredist and svc, and the new one goes to the end, which gives the
    // positions 0, 1 and 2 used below.
    ASSERT_EQ(prereqs.size(), 3u);
    const auto& vc = prereqs[0];
    EXPECT_EQ(vc.GetId(), u"vcredist");
    EXPECT_EQ(vc.GetName(), u"VC Runtime");
    EXPECT_EQ(vc.GetInstallFallbackLocale(), u"en-US");
    EXPECT_TRUE(vc.IsRemovable());
    EXPECT_EQ(vc.GetType(), FileType::WindowsInstaller);
    // The list in the document has three os elements and a comment. The os without a name adds no
    // entry, not even an empty one.
    EXPECT_EQ(vc.GetOsRequirement().names, (std::vector<std::u16string>{u"Windows 7", u"Windows 10"}));
    EXPECT_EQ(vc.GetOsRequirement().minVersion, CVersion(6, 1));
    EXPECT_EQ(vc.GetOsRequirement().maxVersion, CVersion(10, 0, 19045));
    EXPECT_EQ(vc.GetDetection().detectionType, DetectionType::Registry);
    EXPECT_EQ(vc.GetDetection().context, u"HKLM");
    EXPECT_EQ(vc.GetDetection().path, u"SOFTWARE\\Vc");
    EXPECT_EQ(vc.GetDetection().name, u"Installed");
    EXPECT_EQ(vc.GetDetection().value, u"1");
    ASSERT_EQ(vc.GetDownloads().size(), 2u);
    EXPECT_EQ(vc.GetDownloads()[0].url, u"https://cdn.example.com/vc_x64.exe");
    EXPECT_EQ(vc.GetDownloads()[0].names, std::vector<std::u16string>{u"x64"});
    EXPECT_EQ(vc.GetDownloads()[0].minVersion, CVersion(6, 1));
    EXPECT_EQ(vc.GetDownloads()[0].maxVersion, CVersion(6, 3));
    EXPECT_EQ(vc.GetDownloads()[1].url, u"https://cdn.example.com/vc_any.exe");
    // This download's range holds only text and no attributes. Text in a range is ignored, and the
    // version limits fall back to the widest ones, 0.0 up to 65535.65535.65535.
    EXPECT_TRUE(vc.GetDownloads()[1].names.empty());
    EXPECT_EQ(vc.GetDownloads()[1].minVersion, CVersion(0, 0));
    EXPECT_EQ(vc.GetDownloads()[1].maxVersion, CVersion(65535, 65535, 65535));
    ASSERT_EQ(vc.GetCommands().size(), 2u);
    EXPECT_EQ(vc.GetCommands()[0].minOSVersion, CVersion(6, 1));
    EXPECT_EQ(vc.GetCommands()[0].maxOSVersion, CVersion(6, 3));
    EXPECT_EQ(vc.GetCommands()[0].command, u"vc.exe /q");
    EXPECT_EQ(vc.GetCommands()[0].uninstall, u"vc.exe /u");
    // Each entry starts from the defaults, not from the entry before it.
    EXPECT_EQ(vc.GetCommands()[1].minOSVersion, CVersion(0, 0));
    EXPECT_EQ(vc.GetCommands()[1].maxOSVersion, CVersion(65535, 65535, 65535));
    EXPECT_EQ(vc.GetCommands()[1].command, u"vc.exe /quiet");
    EXPECT_EQ(vc.GetCommands()[1].uninstall, u"");

    const auto& svc = prereqs[1];
    EXPECT_EQ(svc.GetId(), u"svc");
    EXPECT_EQ(svc.GetDetection().detectionType, DetectionType::Scm);
    EXPECT_EQ(svc.GetDetection().name, u"QvSvc");
    EXPECT_FALSE(svc.IsRemovable());
    // A prerequisite without a type attribute gets Unknown, the same value an unrecognized type
    // text gives.
    EXPECT_EQ(svc.GetType(), FileType::Unknown);
    // Without an osRequirement element the requirement still exists, with no names and the widest
    // version limits, so callers have nothing to test for null.
    EXPECT_TRUE(svc.GetOsRequirement().names.empty());
    EXPECT_EQ(svc.GetOsRequirement().minVersion, CVersion(0, 0));
    EXPECT_EQ(svc.GetOsRequirement().maxVersion, CVersion(65535, 65535, 65535));
    EXPECT_TRUE(svc.GetDownloads().empty());
    EXPECT_TRUE(svc.GetCommands().empty());

    const auto& dotnet = prereqs[2];
    EXPECT_EQ(dotnet.GetId(), u"dotnet");
    // The name proves that the entry from windowsPrerequisites2 survived, since both entries share
    // the id.
    EXPECT_EQ(dotnet.GetName(), u".NET 8");
    EXPECT_FALSE(dotnet.IsRemovable());
    EXPECT_EQ(dotnet.GetDetection().detectionType, DetectionType::VersionedFolder);
    EXPECT_EQ(dotnet.GetDetection().path, u"dotnet");

    const auto& bundles = m.GetWindowsBundles();
    ASSERT_EQ(bundles.size(), 2u);
    EXPECT_EQ(bundles[0].GetId(), u"bundle1");
    EXPECT_EQ(bundles[0].GetFileKey(), u"core");
    // The middle entry of the list has no id and is skipped. The id "ignored" stands under a
    // different element than prerequisites and is not collected.
    EXPECT_EQ(bundles[0].GetPrerequisiteIds(), (std::vector<std::u16string>{u"vcredist", u"dotnet"}));
    // A bundle element with no attributes and no content still makes a bundle, with an empty id
    // and an empty list.
    EXPECT_EQ(bundles[1].GetId(), u"");
    EXPECT_TRUE(bundles[1].GetPrerequisiteIds().empty());
}

// Runs the same expectations over each way to obtain a manifest: parsed from text, read from a
// path, copied and moved. A table left out of the copy or the move would show up as a failed check
// in the second half.
TEST(DownloadManifest, LoadsEveryElementAndAttributeFromTextAndFromFile)
{
    CheckFullManifest(Load(kFullManifest));

    QVTest::TempDir dir;
    QVTest::WriteFile(dir / "manifest.xml", std::string(kFullManifest));
    // The argument does not begin with '<', so the same constructor that parsed the text above now
    // opens a file.
    const CDownloadManifest fromFile(dir.U16("manifest.xml"));
    CheckFullManifest(fromFile);

    // Copies own their tables; a moved-from manifest answers as an empty one.
    CDownloadManifest moved(fromFile);
    CheckFullManifest(moved);
    // The earlier copy is moved from, while fromFile stays untouched.
    const CDownloadManifest taken(std::move(moved));
    CheckFullManifest(taken);
    EXPECT_TRUE(moved.GetCoreFileLookupKeys().empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_THROW(moved.GetCoreFileDescriptor(u"core"), QVCore::CArgumentOutOfRangeException);
}

// Loads a bare root element with and without an expires attribute. An absent attribute gives an
// empty optional and no default date, so a caller can tell a manifest that doesn't expire from one
// that does.
TEST(DownloadManifest, ExpiresIsAnOptionalRootDateTime)
{
    const struct {
        const char* attribute; // the root's expires attribute, as written; null: none
        std::optional<CDateTime> expected;
    } cases[] = {
        {nullptr, std::nullopt},
        {"2030-01-02T03:04:05Z", CDateTime(2030, 1, 2, 3, 4, 5, DateTimeKind::Utc)},
        {"2030-01-02T03:04:05.1234567Z", CDateTime(2030, 1, 2, 3, 4, 5, DateTimeKind::Utc).AddTicks(1234567)},
        {"2030-01-02T03:04:05+02:00", CDateTime(2030, 1, 2, 1, 4, 5, DateTimeKind::Utc)},
    };
    // Three cases carry a date. The seven-digit fraction must survive down to the last tick, and
    // 03:04:05 at +02:00 must come out as 01:04:05 UTC.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute ? c.attribute : "none");
        // Builds its own root instead of using Doc, because the attribute under test belongs to
        // the root element.
        const std::string root = std::string(R"(<manifest schemaVersion="1.0" timestamp="2014-05-01T10:20:30Z")") +
                                 (c.attribute ? std::string(" expires=\"") + c.attribute + "\"" : "") + "/>";
        const CDownloadManifest m = Load(root);
        // Compares whole optionals, so the null case passes only if the manifest holds no value at
        // all.
        EXPECT_EQ(m.GetExpires(), c.expected);
        // The guard keeps the empty case from dereferencing an empty optional. The kind is checked
        // separately, so the test does not rely on date comparison to cover it.
        if (c.expected) {
            EXPECT_EQ(m.GetExpires()->Kind(), DateTimeKind::Utc);
        }
    }
    // A value that is no date fails the load as a bad timestamp does.
    EXPECT_THROW(Load(R"(<manifest schemaVersion="1.0" timestamp="2014-05-01T10:20:30Z" expires="next week"/>)"),
                 QVCore::CInvalidOperationException);
}

// FromBytes takes a pointer and a length and does not look for a path, so a document may start
// with something other than '<', as the byte-order mark here does.
TEST(DownloadManifest, FromBytesReadsTheBytesAsTheyStand)
{
    // A byte-order mark and an encoding declaration are the XML reader's business; the text
    // constructor would take such bytes for a path.
    const std::string text = std::string("\xEF\xBB\xBF") + kFullManifest;
    const auto bytes = QVTest::Bytes(text);
    CheckFullManifest(CDownloadManifest::FromBytes(bytes.data(), bytes.size()));

    // Two kinds of failure are told apart: no input at all raises the manifest's invalid-operation
    // error, while input that breaks off in the middle of an element tree raises the XML reader's
    // own exception.
    EXPECT_THROW(CDownloadManifest::FromBytes(nullptr, 0), QVCore::CInvalidOperationException);
    // The first 400 bytes end long before the root's closing tag, so the reader is bound to run
    // out of input.
    const auto cut = QVTest::Bytes(std::string(kFullManifest).substr(0, 400));
    EXPECT_THROW(CDownloadManifest::FromBytes(cut.data(), cut.size()), QVXml::CXmlException);
}

// What a failed load or lookup must raise.
struct FailureCase {
    // Goes into the trace, so a failure report says which row of a table it came from.
    const char* name;
    // Held as a function because the throwing expression must not run while the table is being
    // built, only inside the try block of ExpectFailure.
    std::function<void()> action;
    // The exact dynamic type, not a base class. A reference is enough, since type_info objects
    // live until the program ends.
    const std::type_info& kind;
    // Null and u"" mean different things: null skips the comparison, while u"" demands an empty
    // message, as the "empty argument" case does.
    const char16_t* message;      // GetMessage(); null: the core library's own text
    // Rows are filled by position, so a row that gives a code but no function has to pass {} here.
    std::u16string function = {}; // checked when given
    // Since zero means "don't check", a row cannot demand that the code is zero.
    QVCore::HRESULT code = 0;     // checked when non-zero
};

// Runs the action and compares the exception with the row. The catch takes the library's base
// class by reference, so typeid sees the real type, and a class derived from the expected one
// fails as well. An exception from outside that family isn't caught here and ends the calling
// test.
void ExpectFailure(const FailureCase& c)
{
    SCOPED_TRACE(c.name);
    try {
        c.action();
        // Reached only when the action returned normally. It records the failure without throwing,
        // so the remaining rows of the table still run.
        ADD_FAILURE() << "no exception";
    } catch (const QVCore::CException& e) {
        EXPECT_EQ(typeid(e), c.kind) << typeid(e).name() << ": " << e.what();
        // Both sides are converted to UTF-8 so that a mismatch prints as readable text instead of
        // a list of UTF-16 units.
        if (c.message) {
            EXPECT_EQ(U8(e.GetMessage()), U8(c.message)) << e.what();
        }
        if (!c.function.empty()) {
            EXPECT_EQ(U8(e.GetFunction()), U8(c.function));
        }
        if (c.code != 0) {
            EXPECT_EQ(e.GetErrorCode(), c.code) << e.what();
        }
    }
}

// The lambda owns a copy of the text. The strings in the tables are temporaries that are gone by
// the time ExpectFailure calls it, so a capture by reference would dangle. The loaded manifest is
// dropped, as only the exception matters.
std::function<void()> LoadDoc(std::string text)
{
    return [text] { Load(text); };
}

// Short names for the exception types that the tables use most. Binding references to typeid
// results is sound because those objects have static lifetime.
const std::type_info& kInvalidOperation = typeid(QVCore::CInvalidOperationException);
const std::type_info& kOutOfRange = typeid(QVCore::CArgumentOutOfRangeException);
const std::type_info& kFormat = typeid(QVCore::CFormatException);
const std::type_info& kXml = typeid(QVXml::CXmlException);

// Goes from the constructor's argument through the root element down to single attributes. Where a
// message is given, its exact wording is part of what is tested, and so is the function name where
// one is given.
TEST(DownloadManifest, DocumentFailures)
{
    // Failures of the root element and of package references are reported by this function, while
    // missing attributes are reported by the constructor of the class being read.
    const std::u16string readXml = u"fileSynchronization::CDownloadManifest::ReadXml";
    // The attributes a file must have, without the element around them. A row can thus put another
    // attribute in front of them, or close the tag and add content, and fail for that reason
    // alone.
    const std::string okFile =
        R"(key="f" name="f.dll" type="Binary" version="1.0" dateTime="2014-05-01T10:20:30Z" size="1" downloadUri="https://h/f")";
    // Missing attributes are collected and reported together in alphabetical order, which is why
    // 'dateTime' comes first when a file has none. The size 2147483648 is one more than a signed
    // 32-bit number holds. A fraction may have seven digits: with eight, 12345678, the message
    // names '1', and with nine, 123456789, it names '2', the eighth digit counted from the end. A
    // duplicate file that will be dropped still has its package looked up.
    const FailureCase cases[] = {
        {"empty argument", [] { CDownloadManifest m(u""); }, typeid(QVCore::CArgumentException), u"",
         u"fileSynchronization::CDownloadManifest::CDownloadManifest"},
        {"blank before the document makes it a path", LoadDoc(" " + Doc("")), typeid(QVWin32::CWin32Exception), nullptr},
        {"declaration and comments only", LoadDoc(R"(<?xml version="1.0"?><!-- nothing -->)"), kInvalidOperation,
         u"Could not find root element in manifest", readXml},
        {"wrong root", LoadDoc(R"(<manifests schemaVersion="1.0" timestamp="2014-05-01T10:20:30Z"/>)"),
         kInvalidOperation, u"Unexpected document element 'manifests' in manifest", readXml},
        {"root name differs in case", LoadDoc(R"(<Manifest schemaVersion="1.0" timestamp="2014-05-01T10:20:30Z"/>)"),
         kInvalidOperation, u"Unexpected document element 'Manifest' in manifest"},
        {"neither root attribute", LoadDoc("<manifest/>"), kInvalidOperation, u"Missing 'schemaVersion'", readXml},
        {"no timestamp", LoadDoc(R"(<protectManifest schemaVersion="1.0"/>)"), kInvalidOperation,
         u"Missing 'timestamp'", readXml},
        {"attribute in another case", LoadDoc(R"(<manifest SchemaVersion="1.0" timestamp="2014-05-01T10:20:30Z"/>)"),
         kInvalidOperation, u"Missing 'schemaVersion'"},
        {"a bad value fails before a missing one",
         LoadDoc(R"(<manifest timestamp="2014-05-01T10:20:30.12345678Z"/>)"), kInvalidOperation,
         u"Illegal round trip format. Char '1' not allowed."},
        {"timestamp that is no date", LoadDoc(R"(<manifest schemaVersion="1.0" timestamp="yesterday"/>)"),
         kInvalidOperation, u"Illegal round trip format. Char 'y' not allowed."},
        {"schemaVersion that is no version", LoadDoc(R"(<manifest schemaVersion="one" timestamp="2014-05-01T10:20:30Z"/>)"),
         kFormat, nullptr},
        {"malformed XML", LoadDoc(Doc("<files><file></files>")), kXml, nullptr},
        {"truncated document", LoadDoc(R"(<manifest schemaVersion="1.0" timestamp="2014-05-01T10:20:30Z"><files>)"),
         kXml, nullptr, {}, QVXml::XmlStatus::InputEnd},
        {"delta cut off by the end of the document",
         LoadDoc(R"(<manifest schemaVersion="1.0" timestamp="2014-05-01T10:20:30Z"><files><file )" + okFile +
                 R"(><deltas><delta fromVersion="1.0" toVersion="2.0" size="1" downloadUri="https://h/d"><x>)"),
         kXml, nullptr, {}, QVXml::XmlStatus::InputEnd},
        {"file without size and type",
         LoadDoc(Doc(R"(<files><file key="f" name="f" version="1.0" dateTime="2014-05-01T10:20:30Z" downloadUri="https://h/f"/></files>)")),
         kInvalidOperation, u"Missing required attributes: 'size' 'type'",
         u"fileSynchronization::CCoreFileDesc::CCoreFileDesc"},
        {"file without any attribute", LoadDoc(Doc("<files><file/></files>")), kInvalidOperation,
         u"Missing required attributes: 'dateTime' 'downloadUri' 'key' 'name' 'size' 'type' 'version'"},
        {"file size beyond 32 bits",
         LoadDoc(Doc(R"(<files><file key="f" name="f" type="Binary" version="1.0" dateTime="2014-05-01T10:20:30Z" size="2147483648" downloadUri="https://h/f"/></files>)")),
         kFormat, nullptr},
        {"file dateTime with too many fraction digits",
         LoadDoc(Doc(R"(<files><file key="f" name="f" type="Binary" version="1.0" dateTime="2014-05-01T10:20:30.123456789Z" size="1" downloadUri="https://h/f"/></files>)")),
         kInvalidOperation, u"Illegal round trip format. Char '2' not allowed."},
        {"file downloadUri that is not absolute",
         LoadDoc(Doc(R"(<files><file key="f" name="f" type="Binary" version="1.0" dateTime="2014-05-01T10:20:30Z" size="1" downloadUri="f.dll"/></files>)")),
         kFormat, nullptr},
        {"delta without size and toVersion",
         LoadDoc(Doc("<files><file " + okFile +
                     R"(><deltas><delta fromVersion="1.0" downloadUri="https://h/d"/></deltas></file></files>)")),
         kInvalidOperation, u"Missing required attributes: 'size' 'toVersion'",
         u"`anonymous-namespace'::ParseDeltaFunctor::operator ()"},
        {"digest in a digests list without value",
         LoadDoc(Doc("<files><file " + okFile + R"(><digests><digest algorithm="SHA256"/></digests></file></files>)")),
         kXml, u"Attribute 'value' not found", {}, 1},
        {"digest value that is no Base64",
         LoadDoc(Doc("<files><file " + okFile + R"(><digest algorithm="SHA256" value="*"/></file></files>)")), kFormat,
         nullptr},
        {"package without key and size",
         LoadDoc(Doc(R"(<packages><package name="p" dateTime="2014-05-01T10:20:30Z" downloadUri="https://h/p"/></packages>)")),
         kInvalidOperation, u"Missing required attributes: 'key' 'size'", u"fileSynchronization::CPackage::CPackage"},
        {"packageRef differs from the package key in case",
         LoadDoc(Doc(R"(<packages><package key="Pkg" name="p" size="1" dateTime="2014-05-01T10:20:30Z" downloadUri="https://h/p"/></packages><files><file packageRef="pkg" )" +
                     okFile + "/></files>")),
         kInvalidOperation, u"Missing package named 'pkg' for core file named 'f.dll'.", readXml},
        {"a dropped duplicate still needs its package",
         LoadDoc(Doc("<files><file " + okFile + R"(/><file packageRef="none" )" + okFile + "/></files>")),
         kInvalidOperation, u"Missing package named 'none' for core file named 'f.dll'."},
        {"resource without uri", LoadDoc(Doc(R"(<resources><resource key="r"/></resources>)")), kInvalidOperation,
         u"Missing required attributes: 'uri'", u"fileSynchronization::CResourceDesc::CResourceDesc"},
        {"referenced manifest without attributes",
         LoadDoc(Doc(R"(<referencedManifests><referencedManifest key="m" xmlName="x"/></referencedManifests>)")),
         kInvalidOperation, u"Missing required attributes: 'cabName' 'cabSource' 'description' 'xmlSource'",
         u"fileSynchronization::CReferencedManifestDesc::CReferencedManifestDesc"},
        {"detection type in lower case",
         LoadDoc(Doc(R"(<windowsPrerequisites><windowsPrerequisite id="p"><detection detectionType="registry"/></windowsPrerequisite></windowsPrerequisites>)")),
         kOutOfRange, u"Invalid detection type"},
        {"removable written True",
         LoadDoc(Doc(R"(<windowsPrerequisites><windowsPrerequisite id="p" removable="True"><detection/></windowsPrerequisite></windowsPrerequisites>)")),
         kOutOfRange, nullptr},
        {"command version that is no version",
         LoadDoc(Doc(R"(<windowsPrerequisites><windowsPrerequisite id="p"><detection/><d><e url="u"><r/></e></d><c><x minOSVersion="6"/></c></windowsPrerequisite></windowsPrerequisites>)")),
         kFormat, nullptr},
    };
    // Each row is independent of the others, so one that fails does not hide the results of those
    // after it.
    for (const auto& c : cases)
        ExpectFailure(c);
}

// A path that can't be opened surfaces as the Win32 exception with its error code, not wrapped in
// an error of the manifest. Another exception type is not caught here and fails the test.
TEST(DownloadManifest, MissingFileIsTheStreamsError)
{
    QVTest::TempDir dir;
    try {
        // The directory is new and nothing was written to it, so the name cannot exist.
        CDownloadManifest m(dir.U16("absent.xml"));
        ADD_FAILURE() << "no exception";
    } catch (const QVWin32::CWin32Exception& e) {
        EXPECT_EQ(e.GetErrorCode(), QVCore::Win32Error::FileNotFound) << e.what();
    }
}

// Looking up an unknown key throws instead of returning null or a default object. Case, trailing
// blanks and the empty string all count as differences.
TEST(DownloadManifest, UnknownLookupKeys)
{
    const CDownloadManifest m = Load(kFullManifest);
    // The actions capture the manifest by reference, which holds because they run before this
    // function returns.
    const FailureCase cases[] = {
        {"resource", [&] { m.GetResourceDescriptor(u"EULA"); }, kOutOfRange, u"Bad resource lookup key"},
        {"core file", [&] { m.GetCoreFileDescriptor(u"core "); }, kOutOfRange, u"Bad core file lookup key"},
        {"referenced manifest", [&] { m.GetReferencedManifestDescriptor(u""); }, kOutOfRange,
         u"Bad referenced manifest lookup key"},
    };
    for (const auto& c : cases)
        ExpectFailure(c);
    // Checked by hand because a FailureCase has no room for the parameter name and the rejected
    // value. The value must be the key exactly as the caller passed it.
    try {
        m.GetCoreFileDescriptor(u"Core");
        ADD_FAILURE() << "no exception";
    } catch (const QVCore::CArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.GetParamName(), u"lookupKey");
        EXPECT_EQ(e.GetActualValue(), u"Core");
    }
}

// Small documents that load, each with what must hold afterwards.
struct LoadCase {
    const char* name;
    // A complete document including its root, in most rows made by Doc.
    std::string text;
    // Gets a manifest that lives only for the duration of the call, so a check must not keep
    // references into it.
    std::function<void(const CDownloadManifest&)> check;
};

// A file element with every required attribute; overrides replace or add attributes.
std::string File(const std::string& key, const std::vector<std::pair<std::string, std::string>>& overrides = {},
                 const std::string& content = "")
{
    // Default values that load without error. With the key "f" the name becomes "f.dll", which
    // cases about names and delta folders rely on.
    std::vector<std::pair<std::string, std::string>> attrs = {
        {"key", key},       {"name", key + ".dll"}, {"type", "Binary"},
        {"version", "3.0"}, {"size", "10"},         {"dateTime", "2014-05-01T10:20:30Z"},
        {"downloadUri", "https://h/file"},
    };
    // An override can change or add an attribute but not remove one, so the cases with missing
    // attributes write their elements out by hand.
    for (const auto& override : overrides) {
        // A plain reference because the lambda below uses it, and C++17 does not let a lambda
        // capture a structured binding. The later loop has no lambda and can use one.
        const auto& name = override.first;
        // Replacing in place instead of appending keeps an attribute from occurring twice, which
        // XML forbids and the parser would reject before the case reached its point.
        auto at = std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == name; });
        if (at != attrs.end())
            at->second = override.second;
        else
            attrs.emplace_back(name, override.second);
    }
    std::string s = "<file";
    // Values are written as they are, so they must not contain quotes, '<' or '&'.
    for (const auto& [name, value] : attrs)
        s += " " + name + "=\"" + value + "\"";
    // An element without content is self-closed, so both the empty and the open form of a file are
    // exercised, depending on the arguments.
    return content.empty() ? s + "/>" : s + ">" + content + "</file>";
}

std::string Delta(const std::string& from, const std::string& to, const std::string& content = "")
{
    // The versions also form the end of the URI: from "1.0" to "2.0" it ends in 1.0_2.0, which
    // keeps the deltas of one test apart.
    std::string s = R"(<delta fromVersion=")" + from + R"(" toVersion=")" + to + R"(" size="1" downloadUri="https://h/)" +
                    from + "_" + to + "\"";
    return content.empty() ? s + "/>" : s + ">" + content + "</delta>";
}

std::string Prereq(const std::string& id, const std::string& name = "")
{
    // Includes a detection element because a prerequisite without one does not load. The name
    // attribute is written even when it is empty.
    return R"(<windowsPrerequisite id=")" + id + R"(" name=")" + name +
           R"("><detection detectionType="File"/></windowsPrerequisite>)";
}

// Flattens the list to entries like "x=x3", so one comparison covers order, ids and which of
// several same-id entries survived.
std::vector<std::u16string> PrereqIdsAndNames(const CDownloadManifest& m)
{
    std::vector<std::u16string> out;
    for (const auto& p : m.GetWindowsPrerequisites())
        out.push_back(p.GetId() + u"=" + p.GetName());
    return out;
}

// Writes each delta as "1.0>2.0" in stored order, so a comparison with a plain list also checks
// the sorting.
std::vector<std::u16string> DeltaSteps(const CDownloadManifest& m, const std::u16string& key)
{
    std::vector<std::u16string> out;
    for (const auto& d : m.GetCoreFileDescriptor(key).GetDeltas())
        out.push_back(d.FromVersion.ToString() + u">" + d.ToVersion.ToString());
    return out;
}

// Documents that are unusual but accepted. The rows fix what the loader does with duplicates,
// repeated sections, unknown elements, empty lists and missing optional parts, so a change in any
// of these shows up under the name of its row.
TEST(DownloadManifest, EdgeCasesThatLoad)
{
    const LoadCase cases[] = {
        {"empty root with both attributes", Doc(""),
         [](const CDownloadManifest& m) {
             EXPECT_EQ(m.GetSchemaVersion(), CVersion(1, 0));
             EXPECT_EQ(m.GetTimestamp(), CDateTime(2014, 5, 1, 10, 20, 30, DateTimeKind::Utc));
             EXPECT_TRUE(m.GetResourceLookupKeys().empty());
             EXPECT_TRUE(m.GetCoreFileLookupKeys().empty());
             EXPECT_TRUE(m.GetReferencedManifestLookupKeys().empty());
             EXPECT_TRUE(m.GetWindowsPrerequisites().empty());
             EXPECT_TRUE(m.GetWindowsBundles().empty());
         }},
        {"partnerManifest root, self-closed",
         R"(<partnerManifest schemaVersion="4.2" timestamp="2014-05-01T23:30:00-01:00"/>)",
         [](const CDownloadManifest& m) {
             EXPECT_EQ(m.GetSchemaVersion(), CVersion(4, 2));
             // Half past eleven at night, one hour behind UTC, is half past midnight on the
             // following day, so the conversion has to carry into the date.
             EXPECT_EQ(m.GetTimestamp(), CDateTime(2014, 5, 2, 0, 30, 0, DateTimeKind::Utc));
         }},
        {"first of two keys wins",
         Doc(R"(<resources><resource key="r" uri="https://h/first"/><resource key="r" uri="https://h/second"/></resources>)"
             "<files>" + File("f", {{"description", "first"}}) + File("f", {{"description", "second"}}) + "</files>"
             R"(<referencedManifests><referencedManifest key="m" xmlName="1" xmlSource="s" cabName="c" cabSource="s" description="d"/>)"
             R"(<referencedManifest key="m" xmlName="2" xmlSource="s" cabName="c" cabSource="s" description="d"/></referencedManifests>)"),
         [](const CDownloadManifest& m) {
             // The second element with a known key is dropped without an error. The three sections
             // are each tested, because their entries are kept in separate tables.
             EXPECT_EQ(m.GetResourceLookupKeys().size(), 1u);
             EXPECT_EQ(m.GetResourceDescriptor(u"r").GetUri().ToString(), u"https://h/first");
             EXPECT_EQ(m.GetCoreFileLookupKeys().size(), 1u);
             EXPECT_EQ(m.GetCoreFileDescriptor(u"f").GetDescription(), u"first");
             EXPECT_EQ(m.GetReferencedManifestDescriptor(u"m").GetXmlName(), u"1");
         }},
        {"keys differing in case are distinct",
         Doc("<files>" + File("a") + File("A") + File("a ") + "</files>"),
         [](const CDownloadManifest& m) {
             EXPECT_EQ(AsSet(m.GetCoreFileLookupKeys()), (std::set<std::u16string>{u"a", u"A", u"a "}));
         }},
        {"sections occurring twice add up, packages found across sections",
         Doc("<files>" + File("a", {{"packageRef", "p"}}) + "</files><files>" + File("b") + "</files>" +
             R"(<packages><package key="p" name="one" size="1" dateTime="2014-05-01T10:20:30Z" downloadUri="https://h/p"/></packages>)"
             R"(<packages><package key="p" name="two" size="1" dateTime="2014-05-01T10:20:30Z" downloadUri="https://h/p"/></packages>)"),
         [](const CDownloadManifest& m) {
             EXPECT_EQ(AsSet(m.GetCoreFileLookupKeys()), (std::set<std::u16string>{u"a", u"b"}));
             // The file stands before the packages section in the document. The reference can
             // therefore be resolved only after all sections have been read, and not while the
             // file itself is parsed.
             ASSERT_NE(m.GetCoreFileDescriptor(u"a").GetPackage(), nullptr);
             // Both package sections define the key "p", and the first definition wins, as it does
             // for the other keyed entries.
             EXPECT_EQ(m.GetCoreFileDescriptor(u"a").GetPackage()->GetName(), u"one");
         }},
        {"windowsPrerequisites2 replaces every same-id prerequisite once, at the end",
         Doc("<windowsPrerequisites>" + Prereq("x", "x1") + Prereq("y", "y") +
             Prereq("x", "x2") + "</windowsPrerequisites><windowsPrerequisites2>" +
             Prereq("x", "x3") + Prereq("z", "z") + "</windowsPrerequisites2>"
             "<windowsPrerequisites>" + Prereq("w", "w") + "</windowsPrerequisites>"),
         [](const CDownloadManifest& m) {
             // The first section gives x1, y, x2. Reading x3 removes both earlier x entries and
             // appends itself, leaving y, x3, and z follows. The last section is an ordinary one,
             // so w is simply added at the end.
             EXPECT_EQ(PrereqIdsAndNames(m), (std::vector<std::u16string>{u"y=y", u"x=x3", u"z=z", u"w=w"}));
         }},
        {"out-of-order deltas are sorted",
         Doc("<files>" +
             File("f", {}, "<deltas>" + Delta("2.0", "3.0") + Delta("1.0", "2.0") + Delta("1.5", "2.0") + "</deltas>") +
             "</files>"),
         [](const CDownloadManifest& m) {
             // The document order is 2.0, 1.0, 1.5. Ordering by the starting version gives 1.0,
             // 1.5, 2.0.
             EXPECT_EQ(DeltaSteps(m, u"f"), (std::vector<std::u16string>{u"1.0>2.0", u"1.5>2.0", u"2.0>3.0"}));
         }},
        {"deltas lists add up and sort together; a second list without folder names one",
         Doc("<files>" +
             File("f", {}, "<deltas>" + Delta("2.0", "3.0") + "</deltas><deltas>" + Delta("1.0", "2.0") + "</deltas>") +
             File("g", {{"name", "sub/lib.v2.so"}}, "<deltas/><deltas>" + Delta("1.0", "2.0") + "</deltas>") +
             File("h", {{"name", "noext"}},
                  R"(<deltas clientRelativePath="d">)" + Delta("1.0", "2.0") + "</deltas><deltas/>") +
             "</files>"),
         [](const CDownloadManifest& m) {
             // The lists are merged before the order is settled: the delta from the second list
             // comes first because it starts at the lower version.
             EXPECT_EQ(DeltaSteps(m, u"f"), (std::vector<std::u16string>{u"1.0>2.0", u"2.0>3.0"}));
             // Neither list gives a folder. When the second one is met a delta is already there,
             // so a folder is made from the file name without its extension, "f.dll" becoming
             // "f_deltas".
             EXPECT_EQ(m.GetCoreFileDescriptor(u"f").GetDeltasClientRelativePath(), u"f_deltas");
             // Before any delta was read there is nothing to name.
             EXPECT_EQ(m.GetCoreFileDescriptor(u"g").GetDeltasClientRelativePath(), u"");
             // The first list names the folder "d" and brings a delta. The empty second list has
             // no folder attribute, and the derived name then replaces "d". It comes from the name
             // "noext", not from the key "h".
             EXPECT_EQ(m.GetCoreFileDescriptor(u"h").GetDeltasClientRelativePath(), u"noext_deltas");
         }},
        {"delta sizes take 64 bits, delta content is ignored, deltas found at any depth",
         Doc("<files>" +
             File("f", {},
                  R"(<deltas><delta fromVersion="1.0" toVersion="2.0" size="9223372036854775807" downloadUri="https://h/d"><delta/><x>text</x></delta>)"
                  "<group>" + Delta("2.0", "3.0") + "</group></deltas>") +
             "</files>"),
         [](const CDownloadManifest& m) {
             // The delta nested inside the first one lacks all its attributes, yet neither fails
             // the load nor adds an entry. The one inside the group element is found, although it
             // isn't a direct child of the list.
             EXPECT_EQ(DeltaSteps(m, u"f"), (std::vector<std::u16string>{u"1.0>2.0", u"2.0>3.0"}));
             EXPECT_EQ(m.GetCoreFileDescriptor(u"f").GetDeltas()[0].Size, INT64_MAX);
         }},
        {"type names match exactly",
         Doc("<files>" + File("a", {{"type", "versionedcontainer"}}) + File("b", {{"type", ""}}) +
             File("c", {{"type", "Dmg"}}) + File("d", {{"type", "TarRpm"}}) + "</files>"),
         [](const CDownloadManifest& m) {
             // File types that are not recognized become Unknown and the load goes on. Detection
             // types are stricter and raise an exception.
             EXPECT_EQ(m.GetCoreFileDescriptor(u"a").GetType(), FileType::Unknown);
             EXPECT_EQ(m.GetCoreFileDescriptor(u"b").GetType(), FileType::Unknown);
             EXPECT_EQ(m.GetCoreFileDescriptor(u"c").GetType(), FileType::Dmg);
             EXPECT_EQ(m.GetCoreFileDescriptor(u"d").GetType(), FileType::TarRpm);
         }},
        {"a direct digest needs both parts; inside digests even empty ones count",
         Doc("<files>" +
             File("f", {},
                  R"(<digest algorithm="" value="AQI="/><digest value="AQI="/><digest algorithm="SHA1" value=""/>)"
                  R"(<digests><digest algorithm="" value=""/></digests>)") +
             "</files>"),
         [](const CDownloadManifest& m) {
             const auto& digests = m.GetCoreFileDescriptor(u"f").GetDigests();
             // Four digest elements are written and one is kept. The three direct ones each lack
             // an algorithm or a value, or have an empty one, and are dropped. The one in the
             // digests list has both attributes, and there it is enough that they exist.
             ASSERT_EQ(digests.size(), 1u);
             EXPECT_EQ(digests[0].algorithm, u"");
             EXPECT_TRUE(digests[0].value.empty());
         }},
        {"unknown elements at every level are passed over",
         Doc(R"(<future><files>)" + File("hidden") + R"(</files></future><empty/>text<!-- c --><?pi x?>)"
             "<files><note>" + File("nested") + "</note><note/>" + File("f", {}, "<extra><deltas>" +
             Delta("1.0", "2.0") + "</deltas></extra><extra/>") + "</files>"
             R"(<packages><odd/><package key="p" name="p" size="1" dateTime="2014-05-01T10:20:30Z" downloadUri="https://h/p"><x><digest algorithm="a" value="AQ=="/></x></package></packages>)"
             R"(<windowsBundles><junk><windowsBundle id="no"/></junk><windowsBundle id="b"><junk><prerequisites><p id="no"/></prerequisites></junk><prerequisites><p/></prerequisites></windowsBundle></windowsBundles>)"),
         [](const CDownloadManifest& m) {
             // Neither the file below the future element nor the one wrapped in a note is found: a
             // file must stand directly in a files section that is a child of the root.
             EXPECT_EQ(m.GetCoreFileLookupKeys(), std::vector<std::u16string>{u"f"});
             // The deltas element sits inside an unknown child of the file, so its content is
             // skipped along with that child.
             EXPECT_TRUE(m.GetCoreFileDescriptor(u"f").GetDeltas().empty());
             ASSERT_EQ(m.GetWindowsBundles().size(), 1u);
             EXPECT_EQ(m.GetWindowsBundles()[0].GetId(), u"b");
             // The id inside the junk element is skipped with it, and the one entry of the real
             // list has no id, so nothing is left to collect.
             EXPECT_TRUE(m.GetWindowsBundles()[0].GetPrerequisiteIds().empty());
         }},
        {"a resource element inside a resource is one more resource",
         Doc(R"(<resources><resource key="outer" uri="https://h/o"><resource key="inner" uri="https://h/i"/></resource></resources>)"),
         [](const CDownloadManifest& m) {
             // Unlike files, resources are picked up below another resource too, and the outer one
             // is not disturbed by its content.
             EXPECT_EQ(AsSet(m.GetResourceLookupKeys()), (std::set<std::u16string>{u"outer", u"inner"}));
         }},
        {"prerequisite layouts that need no list, and empty lists",
         Doc(R"(<windowsPrerequisites>)"
             R"(<windowsPrerequisite id="a"><osRequirement minVersion="10.0"/><detection detectionType="File"/></windowsPrerequisite>)"
             R"(<windowsPrerequisite id="b"><detection/><downloads/><commands/></windowsPrerequisite>)"
             R"(<windowsPrerequisite id="c"><detection/><downloads> </downloads><commands></commands></windowsPrerequisite>)"
             R"(<windowsPrerequisite id="d"><osRequirement><names/></osRequirement><detection/></windowsPrerequisite>)"
             R"(<windowsPrerequisite><detection/></windowsPrerequisite>)"
             R"(</windowsPrerequisites>)"),
         [](const CDownloadManifest& m) {
             const auto& p = m.GetWindowsPrerequisites();
             ASSERT_EQ(p.size(), 5u);
             EXPECT_EQ(p[0].GetOsRequirement().minVersion, CVersion(10, 0));
             // Only the lower limit is given in the document. The upper one keeps its default, so
             // each limit falls back on its own.
             EXPECT_EQ(p[0].GetOsRequirement().maxVersion, CVersion(65535, 65535, 65535));
             EXPECT_EQ(p[0].GetDetection().detectionType, DetectionType::File);
             // The lists are absent, self-closed, blank or empty in these entries, and the results
             // must not differ.
             for (const auto& each : p) {
                 EXPECT_TRUE(each.GetDownloads().empty());
                 EXPECT_TRUE(each.GetCommands().empty());
                 EXPECT_TRUE(each.GetOsRequirement().names.empty());
             }
             // An absent detectionType attribute gives None. That differs from an attribute with
             // an unknown text, which raises "Invalid detection type".
             EXPECT_EQ(p[4].GetDetection().detectionType, DetectionType::None);
             EXPECT_EQ(p[4].GetId(), u"");
             EXPECT_EQ(p[4].GetName(), u"");
         }},
        // Read from the node where the attribute walk left off, a bundle without attributes would
        // be skipped whole and the reading would run on into the next bundle.
        {"a bundle without attributes reads its own content and nothing after it",
         Doc(R"(<windowsBundles><windowsBundle><prerequisites><p id="a"/></prerequisites></windowsBundle>)"
             R"(<windowsBundle id="b"><prerequisites><p id="c"/></prerequisites></windowsBundle></windowsBundles>)"),
         [](const CDownloadManifest& m) {
             const auto& b = m.GetWindowsBundles();
             ASSERT_EQ(b.size(), 2u);
             EXPECT_EQ(b[0].GetId(), u"");
             // The id "a" alone shows that reading stopped at the end of this bundle and did not
             // take "c" from the next one.
             EXPECT_EQ(b[0].GetPrerequisiteIds(), std::vector<std::u16string>{u"a"});
             EXPECT_EQ(b[1].GetId(), u"b");
             EXPECT_EQ(b[1].GetPrerequisiteIds(), std::vector<std::u16string>{u"c"});
         }},
        {"bundle entries without id add nothing; empty prerequisites list",
         Doc(R"(<windowsBundles><windowsBundle id="a"><prerequisites><e/><e id=""/><e other="x"/></prerequisites></windowsBundle>)"
             R"(<windowsBundle id="b" fileKey="k"><prerequisites/></windowsBundle></windowsBundles>)"),
         [](const CDownloadManifest& m) {
             const auto& b = m.GetWindowsBundles();
             ASSERT_EQ(b.size(), 2u);
             // Of the three entries only the one with id="" counts. An id that is present but
             // empty is kept as an empty string, while a missing id adds nothing.
             EXPECT_EQ(b[0].GetPrerequisiteIds(), std::vector<std::u16string>{u""});
             EXPECT_TRUE(b[1].GetPrerequisiteIds().empty());
             EXPECT_EQ(b[1].GetFileKey(), u"k");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The manifest is a temporary that lasts until the end of this statement, so it
            // outlives the check that uses it.
            c.check(Load(c.text));
        } catch (const QVCore::CException& e) {
            // A load that throws is reported with the row's name, and the loop moves on to the
            // next row.
            ADD_FAILURE() << e.what();
        }
    }
}

// Uses enough keys to show that the key table loses none and repeats none, even when the keys
// arrive out of order.
TEST(DownloadManifest, CoreFileLookupKeysHoldEveryKeyOnce)
{
    std::string files;
    std::set<std::u16string> expected;
    for (int i = 0; i < 50; ++i) {
        // Since 37 and 50 have no common factor, the expression yields each number from 0 to 49
        // once, in scattered order: 0, 37, 24, 11, 48 and so on.
        const std::string key = "k" + std::to_string((i * 37) % 50);
        files += File(key);
        expected.insert(U16(key));
    }
    // The same keys again: the table keeps each once.
    files += File("k3") + File("k49");
    // Declared as a value, so the keys are still valid after the temporary manifest is destroyed
    // at the end of this line.
    const auto keys = Load(Doc("<files>" + files + "</files>")).GetCoreFileLookupKeys();
    // The document has 52 file elements and 50 distinct keys. The size has to be compared on the
    // vector, since the set built in the next check would hide a duplicate.
    EXPECT_EQ(keys.size(), expected.size());
    EXPECT_EQ(AsSet(keys), expected);
}

// Prerequisites and bundles are read by position; input that breaks their layout must fail
// clearly instead of reading into what follows.
TEST(DownloadManifest, BrokenPrerequisiteAndBundleLayouts)
{
    // Places the content in a prerequisite "p" that is followed by a well-formed one. If reading
    // ran past the end of "p", it would find elements to consume there, and the message would no
    // longer match.
    auto prereq = [](const std::string& content) {
        return LoadDoc(Doc(R"(<windowsPrerequisites><windowsPrerequisite id="p">)" + content +
                           R"(</windowsPrerequisite>)" + Prereq("next") + "</windowsPrerequisites>"));
    };
    // Layout errors of a prerequisite are raised while it is being constructed, so this is the
    // function its exceptions carry.
    const std::u16string ctor = u"fileSynchronization::CWindowsPrerequisite::CWindowsPrerequisite";
    // The expected order is an optional osRequirement, then detection, then the download list,
    // then the command list. What follows detection is identified by place and not by name: a
    // commands element there is read as the download list, so the message speaks of a download
    // entry called 'command'. Short names such as d, r and c are accepted for the same reason.
    const FailureCase cases[] = {
        {"empty prerequisite",
         LoadDoc(Doc(R"(<windowsPrerequisites><windowsPrerequisite id="p"/>)" + Prereq("next") + "</windowsPrerequisites>")),
         kInvalidOperation, u"Malformed windowsPrerequisite 'p': no detection element", ctor},
        {"only text", prereq("text"), kInvalidOperation, u"Malformed windowsPrerequisite 'p': no detection element"},
        {"only osRequirement", prereq("<osRequirement/>"), kInvalidOperation,
         u"Malformed windowsPrerequisite 'p': no detection element"},
        {"detection with content", prereq("<detection><downloads/></detection>"), kInvalidOperation,
         u"Malformed windowsPrerequisite 'p': element 'detection' must be empty"},
        {"command list without download list", prereq(R"(<detection/><commands><command command="a"/></commands>)"),
         kInvalidOperation, u"Malformed windowsPrerequisite 'p': download entry 'command' has no version range"},
        {"download entry with text only", prereq(R"(<detection/><downloads><download url="u">x</download></downloads>)"),
         kInvalidOperation, u"Malformed windowsPrerequisite 'p': download entry 'download' has no version range"},
        {"download entry with a second child",
         prereq(R"(<detection/><downloads><download url="u"><range/><more/></download></downloads>)"),
         kInvalidOperation, u"Malformed windowsPrerequisite 'p': unexpected element 'more' in a download entry"},
        {"command entry with content",
         prereq(R"(<detection/><downloads><d url="u"><r/></d></downloads><commands><command>x</command></commands>)"),
         kInvalidOperation, u"Malformed windowsPrerequisite 'p': element 'command' must be empty"},
        {"element after the command list",
         prereq(R"(<detection/><downloads><d url="u"><r/></d></downloads><commands><c/></commands><late/>)"),
         kInvalidOperation, u"Malformed windowsPrerequisite 'p': unexpected element 'late' after the command list"},
        {"name element with content",
         prereq(R"(<osRequirement><names><n name="a"><x/></n></names></osRequirement><detection/>)"), kInvalidOperation,
         u"Malformed windowsPrerequisite 'p': element 'n' must be empty"},
        {"two wrappers in a range",
         prereq(R"(<osRequirement><names><n name="a"/></names><names/></osRequirement><detection/>)"),
         kInvalidOperation, u"Malformed windowsPrerequisite 'p': unexpected element 'names' in a version range"},
        {"bundle entry with content",
         LoadDoc(Doc(R"(<windowsBundles><windowsBundle id="b"><prerequisites><p id="a"><q id="b"/></p></prerequisites></windowsBundle></windowsBundles>)")),
         kInvalidOperation, u"Malformed windowsBundle 'b': element 'p' must be empty",
         u"fileSynchronization::CWindowsBundle::CWindowsBundle"},
    };
    for (const auto& c : cases)
        ExpectFailure(c);
}

// What a broken or hostile server may send ends in an exception of the library's family.
TEST(DownloadManifest, HostileInput)
{
    // Builds matching tags around nothing: a depth of 2 and the name "x" give two opening tags
    // followed by two closing ones. The document is well-formed, so a failure comes from its depth
    // and not from its syntax.
    auto nested = [](int depth, const std::string& name) {
        std::string open;
        std::string close;
        for (int i = 0; i < depth; ++i) {
            open += "<" + name + ">";
            close = "</" + name + ">" + close;
        }
        return open + close;
    };
    // Sized from the reader's own limit, so the case still goes over it if that constant changes.
    const std::string hugeKey(QVXml::kMaxNodeBytes + 16, 'k');
    // The numbers lie one step outside their ranges: -2147483649 for signed 32 bits,
    // 9223372036854775808 for signed 64 bits, and 4294967296, which is two to the 32nd, for a
    // version component. The last second of the year 9999 at -01:00 would be an hour later in UTC,
    // past the last date that can be represented. The NUL case passes its length of 32 explicitly,
    // because a string built from the literal alone would end at the NUL.
    const FailureCase cases[] = {
        {"deep nesting in an unknown element", LoadDoc(Doc(nested(1000, "x"))), kXml, nullptr, {},
         QVXml::XmlStatus::MaxElementDepth},
        {"deep nesting inside a file",
         LoadDoc(Doc("<files>" + File("f", {}, nested(5000, "deltas")) + "</files>")), kXml, nullptr, {},
         QVXml::XmlStatus::MaxElementDepth},
        // Read by position, the range stops at its first name element, before the nesting does.
        {"deep nesting inside a prerequisite's range",
         LoadDoc(Doc("<windowsPrerequisites><windowsPrerequisite id=\"p\"><osRequirement><names>" +
                     nested(5000, "n") + "</names></osRequirement><detection/></windowsPrerequisite></windowsPrerequisites>")),
         kInvalidOperation, u"Malformed windowsPrerequisite 'p': element 'n' must be empty"},
        {"attribute value beyond the node limit",
         LoadDoc(Doc(R"(<resources><resource uri="https://h/r" key=")" + hugeKey + R"("/></resources>)")), kXml, nullptr},
        {"package size beyond 32 bits",
         LoadDoc(Doc(R"(<packages><package key="p" name="p" size="-2147483649" dateTime="2014-05-01T10:20:30Z" downloadUri="https://h/p"/></packages>)")),
         kFormat, nullptr},
        {"delta size beyond 64 bits",
         LoadDoc(Doc("<files>" + File("f", {}, "<deltas>" +
                                             std::string(R"(<delta fromVersion="1.0" toVersion="2.0" size="9223372036854775808" downloadUri="https://h/d"/>)") +
                                             "</deltas>") + "</files>")),
         kFormat, nullptr},
        {"version component beyond 32 bits",
         LoadDoc(Doc("<files>" + File("f", {{"version", "1.4294967296"}}) + "</files>")), kFormat, nullptr},
        {"timestamp offset moving past the calendar's end",
         LoadDoc(R"(<manifest schemaVersion="1.0" timestamp="9999-12-31T23:59:59-01:00"/>)"), kOutOfRange, nullptr},
        {"NUL character", LoadDoc(std::string("<manifest schemaVersion=\"1.0\"\0/>", 32)), kXml, nullptr},
    };
    for (const auto& c : cases)
        ExpectFailure(c);

    // Large values within the limits are simply kept.
    const std::string bigKey(1 << 20, 'k');
    const CDownloadManifest m = Load(Doc("<files>" + File(bigKey) + "</files>"));
    // File appends ".dll" to the key, so the name has 1048576 + 4 characters. Comparing the length
    // shows that neither the key nor the name was cut.
    EXPECT_EQ(m.GetCoreFileDescriptor(U16(bigKey)).GetName().size(), bigKey.size() + 4);
}

// Calls the normalizing function directly, without a document around it. It brings a date-time
// text to the form with a fraction and a closing Z that the date-time parser reads.
TEST(DownloadManifest, RoundTripFormat)
{
    struct Case {
        std::u16string input;
        std::u16string output; // empty: fails
        // Used only in rows with an empty output. It is the character that the message must name.
        char16_t badChar = 0;
    };
    // A missing fraction is filled up with seven zeros, while one that is present is kept as
    // written: .5Z stays .5Z. With an offset the time is converted to UTC and written anew, so its
    // fraction always gets seven digits: 10:20:30.25 at +01:30 becomes 08:50:30.2500000Z. The
    // conversion may change the day, as 00:15 at +00:30 becomes 23:45 of the day before.
    const Case cases[] = {
        {u"2014-05-01T10:20:30", u"2014-05-01T10:20:30.0000000Z"},
        {u"2014-05-01T10:20:30Z", u"2014-05-01T10:20:30.0000000Z"},
        {u"2014-05-01T10:20:30.5Z", u"2014-05-01T10:20:30.5Z"},
        {u"2014-05-01T10:20:30.1234567", u"2014-05-01T10:20:30.1234567Z"},
        {u"2014-05-01T10:00:00+02:00", u"2014-05-01T08:00:00.0000000Z"},
        {u"2014-05-01T10:00:00-05:00", u"2014-05-01T15:00:00.0000000Z"},
        {u"2014-05-01T23:30:00-01:00", u"2014-05-02T00:30:00.0000000Z"},
        {u"2014-05-01T00:15:00+00:30", u"2014-04-30T23:45:00.0000000Z"},
        {u"2014-05-01T10:20:30.25+01:30", u"2014-05-01T08:50:30.2500000Z"},
        {u"2014-05-01T10:20", u"2014-05-01T10:20.0000000Z"}, // the date-time parser refuses it later
        {u"2014-05-01T10:20:30.12345678Z", u"", u'1'},
        {u"2014-05-01T10:20:30,5Z", u"", u','},
        {u"2014-05-01T10:20:30.5ZZ", u"", u'Z'},
        {u"2014-05-01", u"", u'-'},
        {u"", u"", u'Z'},
        {u"1234567Z", u"", u'1'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.input));
        // An empty output marks a row that must fail, so a row cannot expect an empty result.
        if (!c.output.empty()) {
            EXPECT_EQ(U8(CDownloadManifest::EnsureDateTimeStringInRoundTripFormat(c.input)), U8(c.output));
            continue;
        }
        try {
            CDownloadManifest::EnsureDateTimeStringInRoundTripFormat(c.input);
            ADD_FAILURE() << "no exception";
        } catch (const QVCore::CInvalidOperationException& e) {
            // The message is put together from the row's character, which pins down the exact
            // place where the text was refused.
            EXPECT_EQ(e.GetMessage(), u"Illegal round trip format. Char '" + std::u16string(1, c.badChar) + u"' not allowed.");
        }
    }
    // Offsets whose base or hours do not parse fail in the date-time and number parsers.
    EXPECT_THROW(CDownloadManifest::EnsureDateTimeStringInRoundTripFormat(u"garbage+01:00"), QVCore::CFormatException);
    // The date before the offset is fine here, and only the hours "ab" are wrong.
    EXPECT_THROW(CDownloadManifest::EnsureDateTimeStringInRoundTripFormat(u"2014-05-01T10:00:00+ab:00"),
                 QVCore::CFormatException);
    // The text is well-formed, but adding the hour would move 23:30 on the last day of the year
    // 9999 beyond the calendar. That makes it a range error and not a format error.
    EXPECT_THROW(CDownloadManifest::EnsureDateTimeStringInRoundTripFormat(u"9999-12-31T23:30:00-01:00"),
                 QVCore::CArgumentOutOfRangeException);
}

// Tests the conversions between enum values and their texts apart from any document, including how
// the two parsers differ when a text is unknown.
TEST(DownloadManifest, TypeTexts)
{
    using fileSynchronization::DetectionTypeExt;
    using fileSynchronization::FileTypeExt;
    const std::pair<std::u16string, FileType> fileTypes[] = {
        {u"Unknown", FileType::Unknown},
        {u"Archive", FileType::Archive},
        {u"Binary", FileType::Binary},
        {u"CompressedXml", FileType::CompressedXml},
        {u"Dmg", FileType::Dmg},
        {u"SignedPackage", FileType::SignedPackage},
        {u"TarDeb", FileType::TarDeb},
        {u"TarRpm", FileType::TarRpm},
        {u"VersionedContainer", FileType::VersionedContainer},
        {u"WindowsInstaller", FileType::WindowsInstaller},
    };
    // Goes both ways for each value, so a name that is added to only one of the two directions
    // would be noticed.
    for (const auto& [text, type] : fileTypes) {
        EXPECT_EQ(FileTypeExt::Parse(text), type) << U8(text);
        EXPECT_EQ(FileTypeExt::ToString(type), text);
    }
    // Wrong case, a trailing blank, a number and the empty string all give Unknown without an
    // exception. A digit is not taken as the numeric value of the enum.
    for (const char16_t* text : {u"binary", u"Binary ", u"8", u""})
        EXPECT_EQ(FileTypeExt::Parse(text), FileType::Unknown) << U8(text);

    EXPECT_EQ(DetectionTypeExt::Parse(u"Registry"), DetectionType::Registry);
    EXPECT_EQ(DetectionTypeExt::Parse(u"File"), DetectionType::File);
    EXPECT_EQ(DetectionTypeExt::Parse(u"Scm"), DetectionType::Scm);
    EXPECT_EQ(DetectionTypeExt::Parse(u"VersionedFolder"), DetectionType::VersionedFolder);
    // There is no fallback here: the same kinds of near misses throw, and the exception carries
    // the refused text. The empty string throws too, although a detection element without the
    // attribute loads as None.
    for (const char16_t* text : {u"registry", u"SCM", u"", u"File "}) {
        try {
            DetectionTypeExt::Parse(text);
            ADD_FAILURE() << "no exception for " << U8(text);
        } catch (const QVCore::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParamName(), u"detectionType");
            EXPECT_EQ(e.GetActualValue(), text);
            EXPECT_EQ(e.GetMessage(), u"Invalid detection type");
        }
    }
}

} // namespace
