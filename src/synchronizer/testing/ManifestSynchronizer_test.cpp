/*
 * Drives the synchronizer's public calls against real signed files on disk and checks what they
 * return or throw together with the trace lines they write. One scenario folder is written for the
 * whole suite and shared by its tests, so a test that changes local files first copies them to a
 * folder of its own. Most tests build a synchronizer, open a trace capture just before the call
 * under study, and then count events by exact text and type. Expected paths, sizes and versions
 * come from the scenario, which has to match the manifest it wrote.
 */
#include <qvmanifestsync/ManifestSynchronizer.h>

#include "core/diag/LibraryTrace.h"
#include "core/diag/TraceListeners.h"
#include "opc/ContainerException.h"
#include "opc/Opc.h"
#include "synchronizer/testing/FacadeScenario.h"
#include "testsupport/CodeSigning.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <typeinfo>

namespace {

namespace fs = std::filesystem;
using manifestSynchronization::CQVManifestSynchronizer;
using manifestSynchronization::QVLocalFileSyncInfo;
using manifestSynchronization::QVManifestSynchronizerConfig;
using QVCore::Diagnostics::CScopedTraceCapture;
using QVCore::Diagnostics::RecordedTraceEvent;
using QVCore::Diagnostics::SourceLevels;
using QVCore::Diagnostics::TraceEventType;
using QVTest::U16;
using QVTest::U8;

// Trace scopes are named after the inner impl class, so expected "Entering" and "Leaving" lines
// are built from this prefix. Exceptions are different: they name the outer class, as the
// identifier test checks.
constexpr char16_t kImpl[] = u"manifestSynchronization::CQVManifestSynchronizer::impl::";

std::u16string Op(const char16_t* name) { return std::u16string(kImpl) + name; }

// Compares the whole text and the event type, so a line that was formatted twice or raised at
// another level counts as zero. Callers expect an exact number, which also catches a line written
// twice.
size_t CountMessage(const std::vector<RecordedTraceEvent>& events, const std::u16string& message,
                    TraceEventType type)
{
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const RecordedTraceEvent& e) {
        return e.message == message && e.type == type;
    }));
}

// For lines that end in the text of an underlying error, which the tests do not pin down. A
// message shorter than the prefix simply compares unequal, because compare clamps the length to
// what is there.
bool HasMessageStartingWith(const std::vector<RecordedTraceEvent>& events, const std::u16string& prefix,
                            TraceEventType type)
{
    return std::any_of(events.begin(), events.end(), [&](const RecordedTraceEvent& e) {
        return e.type == type && e.message.compare(0, prefix.size(), prefix) == 0;
    });
}

// Holds the scenario in static members, as gtest creates a new fixture object for each test while
// the signed containers and deltas need to be produced only once. Tests must therefore treat the
// shared files as read-only.
class Facade : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The folder comes first because the scenario is written into it, and both stay alive
        // until the last test of the suite has run.
        s_dir = new QVTest::TempDir();
        s_scenario = new FacadeTest::Scenario(FacadeTest::WriteScenario(s_dir->Path()));
    }
    static void TearDownTestSuite()
    {
        delete s_scenario;
        s_scenario = nullptr;
        delete s_dir;
        s_dir = nullptr;
    }
    // The variable belongs to the whole process, and the image test points it at an anchor file in
    // its own temporary folder. Setting it again before each test keeps the result independent of
    // the order in which tests run.
    void SetUp() override { setenv("QV_TRUSTED_ROOTS", S().anchors.c_str(), 1); }

    static const FacadeTest::Scenario& S() { return *s_scenario; }
    // Gives the path in the form the synchronizer forms by default, the local files folder joined
    // with the file name, since trace lines are compared as whole strings.
    static std::u16string Local(const std::string& name) { return U16((S().local / name).string()); }

    // Returned by value, so a test can change a field without touching the others. All tests name
    // the same log and verbosity because only the first successful trace set-up of the process
    // applies them; later constructions keep those settings and trace a warning.
    static QVManifestSynchronizerConfig Config()
    {
        QVManifestSynchronizerConfig config;
        config.LocalFilesPath = U16(S().local.string());
        config.TraceLogFilePath = U16(S().log.string());
        config.TraceVerbosity = SourceLevels::All;
        return config;
    }
    // Each call gives a new synchronizer, so a test that watches the component list being built
    // does not meet one already filled by another test.
    static std::unique_ptr<CQVManifestSynchronizer> Make()
    {
        return std::make_unique<CQVManifestSynchronizer>(Config(), U16(S().manifest.string()));
    }

    static inline QVTest::TempDir* s_dir = nullptr;
    static inline FacadeTest::Scenario* s_scenario = nullptr;
};

TEST_F(Facade, ConstructionRefusesEmptyFieldsInOrderAndAMissingManifestWithItsTraceLine)
{
    // An empty message stands for a refusal without text: the exception's message must then be
    // empty too, and no trace line is looked for.
    struct Case {
        const char* what;
        std::function<void(QVManifestSynchronizerConfig&, std::u16string&)> change;
        std::u16string parameter;
        std::u16string message;
    };
    // '%s' in the path proves that the formed message is written as text, not formatted again.
    const std::u16string missing = U16((S().root / "no %s manifest.xml").string());
    // The first three cases clear three, two and one of the fields, so the parameter named in the
    // exception shows which check ran first. With the log path and the manifest path both empty,
    // for example, TraceLogFilePath must be the one reported.
    const Case cases[] = {
        {"all empty: the local files path first",
         [](auto& c, auto& m) { c.LocalFilesPath.clear(), c.TraceLogFilePath.clear(), m.clear(); }, u"LocalFilesPath",
         u""},
        {"log path before manifest", [](auto& c, auto& m) { c.TraceLogFilePath.clear(), m.clear(); },
         u"TraceLogFilePath", u""},
        {"manifest path", [](auto&, auto& m) { m.clear(); }, u"manifestFilePath", u""},
        {"manifest missing", [&](auto&, auto& m) { m = missing; }, u"manifestFilePath",
         u"Manifest file does not exist at '" + missing + u"'."},
        {"manifest is a folder", [&](auto&, auto& m) { m = U16(S().local.string()); }, u"manifestFilePath",
         u"Manifest file does not exist at '" + U16(S().local.string()) + u"'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, because the change function edits both through references and
        // would otherwise carry cleared fields into the next case.
        auto config = Config();
        std::u16string manifest = U16(S().manifest.string());
        c.change(config, manifest);
        // Has to be open before the construction, which is what writes the error line. It outlives
        // the try block, so the handler can still read the events.
        CScopedTraceCapture capture(QVTrace::ManifestSync());
        try {
            CQVManifestSynchronizer synchronizer(config, manifest);
            ADD_FAILURE() << "constructed";
        } catch (const QVCore::CArgumentException& e) {
            // The handler also catches derived exceptions, so the exact type is compared to make
            // sure a more specific one is not raised here.
            EXPECT_EQ(typeid(e), typeid(QVCore::CArgumentException));
            EXPECT_EQ(e.GetParamName(), c.parameter);
            EXPECT_EQ(e.GetMessage(), c.message);
            if (!c.message.empty()) {
                EXPECT_EQ(CountMessage(capture.GetEvents(), c.message, TraceEventType::Error), 1u);
            }
        }
    }
}

TEST_F(Facade, ConstructionOfAManifestThatIsNotXmlFailsWithTheReadersError)
{
    // The file exists, so construction gets past the path checks and the failure comes from
    // reading its content. Only the common base exception is required, not a particular type or
    // text.
    const fs::path notXml = S().root / "not-xml.xml";
    QVTest::WriteFile(notXml, "this is { not xml");
    EXPECT_THROW(CQVManifestSynchronizer(Config(), U16(notXml.string())), QVCore::CException);
}

TEST_F(Facade, ComponentListNamesEveryCoreFileOnceAndIsBuiltOnce)
{
    auto synchronizer = Make();
    // Opened after construction, so the single "Identified" line counted below also shows that the
    // list is built by the first request and not by the constructor.
    CScopedTraceCapture capture(QVTrace::ManifestSync());
    const auto first = synchronizer->GetManifestComponentDescriptors();
    const auto second = synchronizer->GetManifestComponentDescriptors();

    std::vector<std::pair<std::u16string, std::u16string>> got;
    for (const auto& c : first)
        got.emplace_back(c.Identifier, c.Name);
    // Both lists are sorted before they are compared, so the test requires the right set of
    // components without requiring an order. A component listed twice would still make them
    // differ.
    std::sort(got.begin(), got.end());
    std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"app", u"app.qvc"},   {u"bad", u"bad.qvc"}, {u"broken", u"broken.qvc"}, {u"data", u"data.dat"}, {u"missing", u"missing.qvc"},
        {u"orphan", u"orphan.qvc"}, {u"pkg", u"pkg.qvp"}};
    // The image is in the manifest only if the PE tool chain could build it, so the expectation
    // follows what the scenario wrote.
    if (S().hasImage)
        expected.emplace_back(u"image", u"image.exe");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // Must stop the test on a mismatch, since the loop indexes the second list by the size of the
    // first.
    ASSERT_EQ(second.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(second[i].Identifier, first[i].Identifier);

    const auto events = capture.GetEvents();
    // Built once: each component is identified once although the list was asked for twice.
    EXPECT_EQ(CountMessage(events, u"Identified manifest component: 'app.qvc' [app]", TraceEventType::Verbose), 1u);
    // Both calls enter and leave the method even though the second one does no building, hence two
    // of each line against one identification.
    EXPECT_EQ(CountMessage(events, u"Entering " + Op(u"GetManifestComponentDescriptors") + u".", TraceEventType::Start),
              2u);
    EXPECT_EQ(CountMessage(events, u"Leaving " + Op(u"GetManifestComponentDescriptors") + u".", TraceEventType::Stop),
              2u);
}

TEST_F(Facade, SyncInformationOfEachKindOfLocalFile)
{
    auto synchronizer = Make();
    struct Case {
        std::u16string key;
        std::u16string localFilePath; // empty: the default path
        bool current;
        std::vector<std::pair<std::u16string, uint64_t>> diffs;
        std::u16string summary; // the closing verbose line, after "Local file '<path>' [<key>] synch info: "
    };
    const auto& s = S();
    const std::u16string d12 = u"https://cdn.example.com/d/app_1.1_1.2.dlt?sig=1";
    const std::u16string d23 = u"https://cdn.example.com/d/app_1.2_1.3.dlt";
    // The delta sizes depend on what the writer produced, so the expected sum is taken from the
    // scenario and not written as a constant.
    const uint64_t sum = static_cast<uint64_t>(s.delta12Size + s.delta23Size);
    // The app file is at 1.1 and the manifest at 1.3, so both deltas are due. The orphan is at
    // 1.0, where no delta starts: its list is empty, but the summary reports a sum of 0 because
    // the manifest does list deltas. The missing file has the same chain in the manifest, yet its
    // summary says that no diffs are available, as there is no local version to start from.
    const Case cases[] = {
        {u"app", u"", false, {{d12, s.delta12Size}, {d23, s.delta23Size}},
         u"Whole file download size=4096, downloadURI='https://cdn.example.com/full/app.qvc', sum of diff file "
         u"downloads=" + U16(std::to_string(sum)) + u"."},
        {u"orphan", u"", false, {},
         u"Whole file download size=4097, downloadURI='https://cdn.example.com/full/orphan.qvc', sum of diff file "
         u"downloads=0."},
        {u"pkg", u"", true, {},
         u"Whole file download size=512, downloadURI='https://cdn.example.com/full/pkg.qvp', no diffs available."},
        {u"data", u"", false, {},
         u"Whole file download size=77, downloadURI='https://cdn.example.com/full/data.dat', no diffs available."},
        {u"missing", u"", false, {},
         u"Whole file download size=4098, downloadURI='https://cdn.example.com/full/missing.qvc', no diffs available."},
        // A given path wins over the default one: the app's chain for the orphan's local copy.
        {u"app", Local("orphan.qvc"), false, {},
         u"Whole file download size=4096, downloadURI='https://cdn.example.com/full/app.qvc', sum of diff file "
         u"downloads=0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.key + u" " + c.localFilePath));
        // One capture per case, so the counts of 1 below refer to this call alone and not to an
        // earlier case with the same key, such as the two for "app".
        CScopedTraceCapture capture(QVTrace::ManifestSync());
        const QVLocalFileSyncInfo info = synchronizer->GetLocalFileSyncInfo(c.key, c.localFilePath);
        EXPECT_EQ(info.IsCurrent, c.current);
        std::vector<std::pair<std::u16string, uint64_t>> diffs;
        // Added up from the returned entries, so the reported total is checked against the list
        // that comes with it and not only against the expected numbers.
        uint64_t total = 0;
        for (const auto& d : info.DiffFiles) {
            diffs.emplace_back(d.Uri, d.Size);
            total += d.Size;
        }
        EXPECT_EQ(diffs, c.diffs);
        EXPECT_EQ(info.DiffFileDownloadsSize, total);

        // Rebuilds the default path from the key, which equals the file name without its extension
        // in the scenario: "data" gives data.dat, "pkg" gives pkg.qvp and the remaining keys of
        // the table end in .qvc.
        const std::u16string path = c.localFilePath.empty() ? Local(U8(c.key) + (c.key == u"data"  ? ".dat"
                                                                             : c.key == u"pkg" ? ".qvp"
                                                                                               : ".qvc"))
                                                            : c.localFilePath;
        const auto events = capture.GetEvents();
        // The same outcome is checked twice, in the returned flag and in the wording of the trace
        // line, so the two cannot drift apart.
        const std::u16string currency = c.current ? u"' [" + c.key + u"] is current with the manifest."
                                                  : u"' [" + c.key + u"] is NOT current with the manifest.";
        EXPECT_EQ(CountMessage(events, u"Local file '" + path + currency, TraceEventType::Information), 1u);
        EXPECT_EQ(CountMessage(events, u"Local file '" + path + u"' [" + c.key + u"] synch info: " + c.summary,
                               TraceEventType::Verbose),
                  1u);
        // The sync information asks for the currency of the file exactly once, and both scopes are
        // left normally in all of these cases, including the one where the local file is absent.
        for (const auto* op : {u"GetLocalFileSyncInfo", u"IsLocalFileCurrent"}) {
            EXPECT_EQ(CountMessage(events, u"Entering " + Op(op) + u".", TraceEventType::Start), 1u) << U8(op);
            EXPECT_EQ(CountMessage(events, u"Leaving " + Op(op) + u".", TraceEventType::Stop), 1u) << U8(op);
        }
    }
}

TEST_F(Facade, SyncInformationOfAContainerThatFailsItsChecksIsNotCurrentWithoutDeltas)
{
    auto synchronizer = Make();
    CScopedTraceCapture capture(QVTrace::ManifestSync());
    // The local file has a part that was changed after signing. The call must still answer,
    // because the whole-file size and address from the manifest are what a caller needs to replace
    // such a file.
    const QVLocalFileSyncInfo info = synchronizer->GetLocalFileSyncInfo(u"broken", u"");
    EXPECT_FALSE(info.IsCurrent);
    EXPECT_TRUE(info.DiffFiles.empty());
    EXPECT_EQ(info.DiffFileDownloadsSize, 0u);
    EXPECT_EQ(info.WholeFileDownloadSize, 4100u);
    EXPECT_EQ(info.DownloadUri, u"https://cdn.example.com/full/broken.qvc");
    const auto events = capture.GetEvents();
    // Failed checks are reported in one of two wordings. Both give the bare file name, unlike the
    // currency lines, which give the full path, and only the start is compared because the error
    // text follows.
    const bool opc = HasMessageStartingWith(events,
                                            u"File signature check failed for OPC container file at 'broken.qvc' [broken]. "
                                            u"Whole file download size = 4100, downloadURI = "
                                            u"'https://cdn.example.com/full/broken.qvc' Error: ",
                                            TraceEventType::Error);
    const bool package = HasMessageStartingWith(
        events,
        u"File signature check failed for the signed package container file at 'broken.qvc' [broken]. Whole file download "
        u"size = 4100, downloadURI = 'https://cdn.example.com/full/broken.qvc' Error: ",
        TraceEventType::Error);
    EXPECT_TRUE(opc != package) << "exactly one of the two failure lines";
    // The resolution was left by its exception, the sync information normally.
    EXPECT_EQ(CountMessage(events, u"Leaving '" + Op(u"IsLocalFileCurrent") + u"' with 1 uncaught exception(s).",
                           TraceEventType::Stop),
              1u);
    EXPECT_EQ(CountMessage(events, u"Leaving " + Op(u"GetLocalFileSyncInfo") + u".", TraceEventType::Stop), 1u);
}

TEST_F(Facade, PerComponentCallsRefuseAnEmptyOrUnknownIdentifier)
{
    auto synchronizer = Make();
    // Wraps the three calls in one signature so that the same refusals are checked for each. The
    // empty path leaves the identifier as the only argument at fault.
    const std::vector<std::pair<const char*, std::function<void(const std::u16string&)>>> calls = {
        {"sync info", [&](const std::u16string& k) { synchronizer->GetLocalFileSyncInfo(k, u""); }},
        {"signature", [&](const std::u16string& k) { synchronizer->IsLocalFileSignatureValid(k, u""); }},
        {"sync", [&](const std::u16string& k) { synchronizer->SyncLocalFileFromVersionDiffFiles(k, u""); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        try {
            call(u"");
            ADD_FAILURE() << "empty identifier accepted";
        } catch (const QVCore::CArgumentException& e) {
            EXPECT_EQ(typeid(e), typeid(QVCore::CArgumentException));
            EXPECT_EQ(e.GetParamName(), u"manifestComponentIdentifier");
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. Together with the next check it requires the exception to name the public
            // method and not the inner one.
            EXPECT_EQ(e.GetFunction().rfind(u"manifestSynchronization::CQVManifestSynchronizer::", 0), 0u);
            EXPECT_EQ(e.GetFunction().find(u"impl"), std::u16string::npos);
        }
        // An unknown key raises a different type from an empty one, so a caller can tell a
        // forgotten argument from a component that the manifest does not list.
        EXPECT_THROW(call(u"nothing"), QVCore::CArgumentOutOfRangeException);
        EXPECT_THROW(call(u"APP"), QVCore::CArgumentOutOfRangeException) << "keys compare exactly";
    }
}

TEST_F(Facade, SignatureCheckByFileType)
{
    auto synchronizer = Make();
    struct Case {
        std::u16string key;
        bool valid;
        std::u16string line; // start of the one line that reports the answer
        TraceEventType type;
    };
    // The first two are signed by a signer that chains to the scenario's anchor. The bad container
    // is signed too, but by one that chains to no anchor, so its answer is false with an error
    // line and not an exception.
    std::vector<Case> cases = {
        {u"app", true, u"", TraceEventType::Information},
        {u"pkg", true, u"", TraceEventType::Information},
        {u"bad", false, u"File signature check failed for OPC container file at '" + Local("bad.qvc") + u"' [bad]. Error: ",
         TraceEventType::Error},
        // Plain files go to the publisher check; an encoded data file carries no Authenticode signature.
        {u"data", false, u"File signature check failed for local file at '" + Local("data.dat") + u"' [data].",
         TraceEventType::Information},
    };
    if (S().hasImage)
        cases.push_back({u"image", false,
                         u"File signature check failed for local file at '" + Local("image.exe") + u"' [image].",
                         TraceEventType::Information});
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.key));
        CScopedTraceCapture capture(QVTrace::ManifestSync());
        EXPECT_EQ(synchronizer->IsLocalFileSignatureValid(c.key, u""), c.valid);
        const auto events = capture.GetEvents();
        // The valid cases give no line to look for; for them the returned answer and the scope
        // lines below are what is checked.
        if (!c.line.empty()) {
            EXPECT_TRUE(HasMessageStartingWith(events, c.line, c.type));
        }
        // The existence check runs once inside each signature check and must be left normally
        // here, since all of these files are present.
        for (const auto* op : {u"IsLocalFileSignatureValid", u"ValidateLocalFileExists"}) {
            EXPECT_EQ(CountMessage(events, u"Entering " + Op(op) + u".", TraceEventType::Start), 1u) << U8(op);
            EXPECT_EQ(CountMessage(events, u"Leaving " + Op(op) + u".", TraceEventType::Stop), 1u) << U8(op);
        }
    }

    // A signed package checked as a container is not a container: what the container raises propagates.
    EXPECT_THROW(synchronizer->IsLocalFileSignatureValid(u"app", Local("pkg.qvp")), QVCore::CException);
}

TEST_F(Facade, SignatureCheckOfImagesGoesByThePublisherAllowList)
{
    if (!QVTest::HavePeToolchain() || !QVTest::HaveSigningTools())
        GTEST_SKIP() << "needs the mingw-w64 tool chain and osslsigncode";
    QVTest::TempDir dir;
    fs::create_directory(dir / "local");
    QVTest::TestPki pki(dir / "pki");
    // Both certificates come from the same test PKI, whose root becomes an anchor below. Trust is
    // thus equal for the two signers, and only the publisher named in the certificate can make the
    // answers differ.
    const auto allowed = pki.Issue("allowed", "/C=US/O=Norvane/CN=Norvane, Inc.");
    const auto unlisted = pki.Issue("unlisted", "/C=US/O=Elsewhere/CN=Elsewhere Soft");
    const auto image = QVTest::BuildPeImage(dir.Path(), "plain", {QVTest::PeArch::X64, QVTest::PeKind::Exe,
                                                                  std::array{1, 0, 0, 0}, 0});
    ASSERT_FALSE(image.empty());
    const QVTest::SignOptions options{"sha256", QVTest::Timestamp::None};
    ASSERT_EQ(QVTest::SignImage(image, dir / "local" / "allowed.exe", allowed, pki.Tsa(), options), "");
    ASSERT_EQ(QVTest::SignImage(image, dir / "local" / "unlisted.exe", unlisted, pki.Tsa(), options), "");
    fs::copy_file(image, dir / "local" / "unsigned.exe");
    // Both roots are anchors: the containers' and the code signers'.
    std::string anchors = FacadeTest::Pki().AnchorsPem();
    const auto root = QVTest::ReadFile(pki.RootCertificate());
    // PEM certificates can simply follow one another in a file, so appending the root's text
    // yields a bundle with both anchors.
    anchors.append(root.begin(), root.end());
    QVTest::WriteFile(dir / "anchors.pem", anchors);
    // Replaces the suite's anchors for the rest of this test and has to come before the signature
    // checks. SetUp puts the shared file back for the next test.
    setenv("QV_TRUSTED_ROOTS", (dir / "anchors.pem").c_str(), 1);
    std::string files;
    for (const char* name : {"allowed", "unlisted", "unsigned"})
        files += FacadeTest::FileElement(name, std::string(name) + ".exe", "Binary", "1.0", 1, "");
    QVTest::WriteFile(dir / "m.xml", "<manifest schemaVersion=\"1.0\" timestamp=\"2026-12-01T00:00:00Z\"><files>" +
                                         files + "</files></manifest>");
    auto config = Config();
    config.LocalFilesPath = dir.U16("local");
    CQVManifestSynchronizer synchronizer(config, dir.U16("m.xml"));

    for (const auto& [key, valid] : {std::pair{u"allowed", true}, {u"unlisted", false}, {u"unsigned", false}}) {
        SCOPED_TRACE(U8(key));
        CScopedTraceCapture capture(QVTrace::ManifestSync());
        EXPECT_EQ(synchronizer.IsLocalFileSignatureValid(key, u""), valid);
        // A pass and a failure are both traced as Information for plain files: an unlisted or
        // absent publisher is an answer, not an error. For the first key the line reads "File
        // signature check passed for local file at ...".
        const std::u16string line = std::u16string(u"File signature check ") + (valid ? u"passed" : u"failed") +
                                    u" for local file at '" + dir.U16("local/") + key + u".exe' [" + key + u"].";
        EXPECT_EQ(CountMessage(capture.GetEvents(), line, TraceEventType::Information), 1u);
    }
}

TEST_F(Facade, SignatureCheckOfAMissingOrFolderLocalFileIsAnArgumentErrorNeverFalse)
{
    auto synchronizer = Make();
    // The empty path resolves to missing.qvc in the local files folder, which the scenario leaves
    // absent. The second path exists but is a folder, which must be refused in the same way.
    for (const std::u16string& path : {std::u16string(), U16(S().local.string())}) {
        const std::u16string resolved = path.empty() ? Local("missing.qvc") : path;
        // The message names the resolved path even when the caller gave none, and the exception
        // and the trace line must carry the same text.
        const std::u16string message = u"Local file does not exist at '" + resolved + u"'. [missing].";
        CScopedTraceCapture capture(QVTrace::ManifestSync());
        try {
            synchronizer->IsLocalFileSignatureValid(u"missing", path);
            ADD_FAILURE() << "answered";
        } catch (const QVCore::CArgumentException& e) {
            EXPECT_EQ(e.GetParamName(), u"localFilePath");
            EXPECT_EQ(e.GetMessage(), message);
        }
        const auto events = capture.GetEvents();
        EXPECT_EQ(CountMessage(events, message, TraceEventType::Error), 1u);
        EXPECT_EQ(CountMessage(events, u"Leaving '" + Op(u"ValidateLocalFileExists") + u"' with 1 uncaught exception(s).",
                               TraceEventType::Stop),
                  1u);
    }
}

TEST_F(Facade, SynchronizesAStaleContainerFromV1ToV3ThenLeavesItAlone)
{
    // A copy of the scenario's files, so that other tests keep the stale container.
    QVTest::TempDir work;
    // The copy brings the delta files along with the containers. The synchronizer looks for them
    // beside the local file, so copying app.qvc alone would not be enough.
    fs::copy(S().local, work.Path(), fs::copy_options::recursive);
    auto config = Config();
    config.LocalFilesPath = work.U16();
    CQVManifestSynchronizer synchronizer(config, U16(S().manifest.string()));
    const std::u16string path = work.U16("app.qvc");

    {
        CScopedTraceCapture capture(QVTrace::ManifestSync());
        synchronizer.SyncLocalFileFromVersionDiffFiles(u"app", u"");
        const auto events = capture.GetEvents();
        EXPECT_EQ(CountMessage(events, u"Local file '" + path + u"' [app] is now current with the manifest.",
                               TraceEventType::Information),
                  1u);
        EXPECT_EQ(CountMessage(events, u"Entering " + Op(u"SyncLocalFileFromVersionDiffFiles") + u".",
                               TraceEventType::Start),
                  1u);
        EXPECT_EQ(CountMessage(events, u"Leaving " + Op(u"SyncLocalFileFromVersionDiffFiles") + u".",
                               TraceEventType::Stop),
                  1u);
    }
    {
        // Opens the result as a container instead of relying on the trace line. The notes part
        // exists only in version 1.3, so finding its content shows that the second delta was
        // applied as well as the first.
        Opc::COpc result(path, Opc::CanBuildCertificateChain, true);
        EXPECT_EQ(result.GetContainerVersion(), QVCore::CVersion(1, 3));
        EXPECT_EQ(result.GetPartBytes(u"content/notes.txt", true), QVTest::Bytes("New in 1.3.\n"));
    }
    // Asked of the same synchronizer that did the update, so an answer remembered from before the
    // change would be noticed.
    EXPECT_TRUE(synchronizer.GetLocalFileSyncInfo(u"app", u"").IsCurrent);

    // Taken after the first synchronization, so the comparison below shows that the second call
    // leaves the bytes alone and does not write an equivalent file again.
    const auto before = QVTest::ReadFile(work.Path() / "app.qvc");
    CScopedTraceCapture capture(QVTrace::ManifestSync());
    synchronizer.SyncLocalFileFromVersionDiffFiles(u"app", u"");
    EXPECT_EQ(QVTest::ReadFile(work.Path() / "app.qvc"), before);
    EXPECT_EQ(CountMessage(capture.GetEvents(),
                           u"Local file '" + path +
                               u"' [app] is already current with the manifest. Not applying any diff-patches.",
                           TraceEventType::Warning),
              1u);
}

TEST_F(Facade, SynchronizationFailuresLeaveTheLocalFileAsItWas)
{
    QVTest::TempDir work;
    fs::copy(S().local, work.Path(), fs::copy_options::recursive);
    auto config = Config();
    config.LocalFilesPath = work.U16();
    CQVManifestSynchronizer synchronizer(config, U16(S().manifest.string()));

    // No deltas listed: the formed message, traced once as text and raised.
    {
        const std::u16string message =
            u"File '" + work.U16("data.dat") + u"' [data] cannot be synched from version diffs. No diffs available.";
        CScopedTraceCapture capture(QVTrace::ManifestSync());
        // The same text is expected in the exception and in one error line. The file is stale, 3.0
        // against 3.1, so the call gets past the check that ends early for a current file.
        try {
            synchronizer.SyncLocalFileFromVersionDiffFiles(u"data", u"");
            ADD_FAILURE() << "synchronized";
        } catch (const QVCore::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetMessage(), message);
        }
        EXPECT_EQ(CountMessage(capture.GetEvents(), message, TraceEventType::Error), 1u);
    }

    // Deltas downloaded elsewhere: nothing is looked up anywhere but beside the local file.
    const auto before = QVTest::ReadFile(work.Path() / "app.qvc");
    fs::create_directory(work.Path() / "elsewhere");
    // Only the second step is moved away; the delta from 1.1 to 1.2 is still in place. The file
    // must keep its old bytes and not be left at 1.2, halfway along the chain.
    fs::rename(work.Path() / "app_1.2_1.3.dlt", work.Path() / "elsewhere" / "app_1.2_1.3.dlt");
    EXPECT_THROW(synchronizer.SyncLocalFileFromVersionDiffFiles(u"app", u""), QVCore::CException);
    EXPECT_EQ(QVTest::ReadFile(work.Path() / "app.qvc"), before);

    // A stale file at a version that starts no delta of the list.
    const auto orphan = QVTest::ReadFile(work.Path() / "orphan.qvc");
    // The orphan is at 1.0 while the listed chain starts at 1.1, so there is no first step even
    // though both delta files lie beside it.
    EXPECT_THROW(synchronizer.SyncLocalFileFromVersionDiffFiles(u"orphan", u""), QVCore::CException);
    EXPECT_EQ(QVTest::ReadFile(work.Path() / "orphan.qvc"), orphan);
}

TEST_F(Facade, ADefaultPathNeverLeavesTheLocalFilesFolder)
{
    // Names that are not file names of the folder.
    for (const std::string name : {"../escape.qvc", "/etc/passwd", "sub/app.qvc", ".."}) {
        SCOPED_TRACE(name);
        QVTest::TempDir dir;
        QVTest::WriteFile(dir / "m.xml", "<manifest schemaVersion=\"1.0\" timestamp=\"2026-12-01T00:00:00Z\"><files>" +
                                             FacadeTest::FileElement("k", name, "VersionedContainer", "1.3", 1,
                                                                     FacadeTest::AppChain(S())) +
                                             "</files></manifest>");
        // Construction is outside the try block because the manifest itself is accepted. The name
        // is refused only when a call needs a default path from it.
        CQVManifestSynchronizer synchronizer(Config(), dir.U16("m.xml"));
        // Each call has its own try block, so a refusal by one does not keep the others from being
        // checked. All pass an empty path, which is what makes the manifest's name count.
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { synchronizer.GetLocalFileSyncInfo(u"k", u""); },
                 [&] { synchronizer.IsLocalFileSignatureValid(u"k", u""); },
                 [&] { synchronizer.SyncLocalFileFromVersionDiffFiles(u"k", u""); }}) {
            try {
                call();
                ADD_FAILURE() << "a path was formed";
            } catch (const QVCore::CArgumentException& e) {
                // The exception blames the path parameter although the caller left it empty,
                // because the path formed in its place is what is refused. This holds for
                // "sub/app.qvc" too, which would stay below the folder but is not a plain file
                // name.
                EXPECT_EQ(e.GetParamName(), u"localFilePath");
            }
        }
    }
}

} // namespace
