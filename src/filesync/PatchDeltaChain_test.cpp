/*
 * Builds a download manifest from delta elements, writes a local file stamped with a version, and
 * checks which steps GetPatchDeltaModels picks to bring that file to the manifest's version. The
 * result of each table case is compared as text: a returned chain is flattened by Chain, a thrown
 * exception by Describe, and both are held against the same expected string. Two tables cover
 * selection, one for plain chains and one for sets with direct deltas weighed by size. The other
 * tests cover rejected keys and paths, and the trace events that a selection leaves behind.
 */
#include <qvmanifestsync/FileSynchronizer.h>

#include "filesync/FileSyncTestFixture.h"

#include "core/diag/LibraryTrace.h"
#include "core/io/File.h"
#include "core/diag/TraceListeners.h"

#include <gtest/gtest.h>

using fileSynchronization::CDownloadManifest;
using fileSynchronization::CFileSynchronizer;
using QVCore::CVersion;
using QVCore::Diagnostics::TraceEventType;
using QVTest::U16;
using QVTest::U8;
using namespace FileSyncTest;

namespace {

// Renders the steps in the order given, so two models come out as "1.0>2.0 2.0>3.0" and a wrong
// order fails a comparison just as a wrong step does.
std::string Chain(const std::vector<fileSynchronization::CPatchDeltaModel>& models)
{
    std::string s;
    for (const auto& m : models)
        s += (s.empty() ? "" : " ") + U8(m.FromVersion.ToString()) + ">" + U8(m.ToVersion.ToString());
    // An empty chain gets its own word, which keeps "nothing to apply" apart from an expected
    // string that was left empty.
    return s.empty() ? "(none)" : s;
}

// Prefix and suffix around the message of a rejected delta list. The list lambdas below put the
// varying middle between them.
constexpr const char* kList = "QVCore::CArgumentException: ";
constexpr const char* kListParam = " (Parameter 'patchDeltaModels')";

TEST(PatchDeltaChain, SelectsTheSubChainOrNamesTheFault)
{
    QVTest::TempDir dir;
    // Each delta is a piece of manifest text, so a case forms its list by joining pieces, and the
    // joining order is the listing order.
    const std::string d12 = Delta("1.0", "2.0"), d23 = Delta("2.0", "3.0"), d34 = Delta("3.0", "4.0");
    const auto list = [&](const std::string& s) { return std::string(kList) + s + kListParam; };
    // Worked example of the gap case: 1.0>2.0 is followed by 2.5>3.0, and since 2.5 is not the 2.0
    // where the previous step ended, the list itself is rejected, although the local 1.0 has a
    // step that starts from it.
    const struct {
        const char* name;
        std::string deltas;
        const char* manifestVersion;
        const char* localVersion; // data file version; null: no local file
        // An unusable starting point and an unusable list end differently. A local 1.5 lies inside
        // 1.0>2.0 but no step starts there, so the chain is empty and nothing is thrown. If no
        // step ends at the manifest version, as with 4.0 against steps up to 3.0, the call throws.
        // The value is ignored when localVersion is null, because that message contains a path
        // known only at run time.
        std::string expected;
        const char* function; // reporting function of a failure, when it matters
    } cases[] = {
        {"from the middle to the end", d12 + d23 + d34, "4.0", "2.0", "2.0>3.0 3.0>4.0", nullptr},
        {"from the middle to a step before the end", d12 + d23 + d34, "3.0", "2.0", "2.0>3.0", nullptr},
        {"the whole chain", d12 + d23 + d34, "4.0", "1.0", "1.0>2.0 2.0>3.0 3.0>4.0", nullptr},
        {"listed out of order, read sorted", d34 + d12 + d23, "4.0", "1.0", "1.0>2.0 2.0>3.0 3.0>4.0", nullptr},
        {"four-part versions compare field by field", Delta("1.0.0.9", "1.0.0.10") + Delta("1.0.0.10", "1.0.1"),
         "1.0.1", "1.0.0.10", "1.0.0.10>1.0.1", nullptr},
        {"local between two steps", d12 + d23, "3.0", "1.5", "(none)", nullptr},
        {"local older than the first step", d12 + d23, "3.0", "0.5", "(none)", nullptr},
        {"local newer than the manifest", d12 + d23 + d34, "2.0", "3.0", "(none)", nullptr},
        {"no step ends at the manifest version", d12 + d23, "4.0", "1.0",
         "QVCore::CNotSupportedException: No ending delta patch to synchronize file",
         "`anonymous-namespace'::SelectPatchDeltaModels"},
        {"a gap between steps", d12 + Delta("2.5", "3.0"), "3.0", "1.0",
         list("'FromVersion' must match last ToVersion increasing: 2.5"), "`anonymous-namespace'::ValidateArguments"},
        {"a step that ends where it starts", d12 + Delta("2.0", "2.0"), "2.0", "1.0",
         list("'ToVersion' must be strictly increasing: 2.0"), nullptr},
        {"a single step that goes down", Delta("3.0", "2.0"), "2.0", "3.0",
         list("'ToVersion' must be strictly increasing: 2.0"), nullptr},
        {"a first step from the default version", Delta("0.0", "1.0") + Delta("1.0", "2.0"), "2.0", "1.0",
         list("'FromVersion' must be strictly increasing: 0.0"), nullptr},
        // A direct delta beside the first step: the way that leads to the manifest version.
        {"two steps from one version", d12 + Delta("1.0", "3.0"), "3.0", "1.0", "1.0>3.0", nullptr},
        {"no deltas", "", "2.0", "1.0", list("At least 1 patch delta model required"),
         "`anonymous-namespace'::ValidateArguments"},
        {"no local file", d12, "2.0", nullptr, "", "`anonymous-namespace'::ValidateArguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the try block, so an exception from reading the manifest would fail the
        // test instead of being compared with the expected text. The faulty lists must therefore
        // pass construction and be reported by GetPatchDeltaModels.
        const CFileSynchronizer synchronizer{
            CDownloadManifest(Manifest(CoreFile("c", "CompressedXml", c.manifestVersion, c.deltas)))};
        const auto local = dir.U16("c.dat");
        // All cases share one path, so the file of the previous case has to go first; otherwise
        // the case without a local file would find a leftover. The first pass deletes a file that
        // does not exist yet, which must not throw.
        QVCore::IO::CFile::Delete(local);
        if (c.localVersion)
            QVTest::WriteFile(dir / "c.dat", Encode(QVTest::Bytes("<d/>"), CVersion(U16(c.localVersion))));
        const std::string expected =
            c.localVersion ? c.expected
                           : "QVCore::CArgumentException: File '" + U8(local) + "' does not exist (Parameter 'targetFilePath')";
        try {
            // No separate check for a missing exception is needed: a chain returned where a
            // failure was expected renders as text that differs from the exception's description.
            EXPECT_EQ(Chain(synchronizer.GetPatchDeltaModels(u"c", local)), expected);
        } catch (const QVCore::CException& e) {
            EXPECT_EQ(Describe(e), expected);
            if (c.function) {
                EXPECT_EQ(U8(e.GetFunction()), c.function);
            }
            // Holds for each failure in the table, whichever function reports it.
            EXPECT_EQ(U8(e.GetSourceFile()), "src/filesync/FileSynchronizer.cpp");
        }
    }
}

TEST(PatchDeltaChain, RefusesKeysAndFilesWithoutVersions)
{
    QVTest::TempDir dir;
    QVTest::WriteFile(dir / "a.zip", std::string("any bytes"));
    // Both core files announce a delta 1.0>2.0 that ends at their manifest version, so a refusal
    // below cannot come from an empty or unfinished list.
    const CFileSynchronizer synchronizer{CDownloadManifest(Manifest(
        CoreFile("arch", "Archive", "2.0", Delta("1.0", "2.0")) + CoreFile("c", "CompressedXml", "2.0", Delta("1.0", "2.0"))))};
    // The key "C" differs from the existing "c" only in case and must not be found. The last entry
    // passes the directory itself, which has to count as a file that does not exist. The "arch"
    // entry names an existing file, so its refusal concerns the version and not the path.
    const struct {
        std::u16string key;
        std::u16string path;
        std::string expected;
    } cases[] = {
        {u"", dir.U16("a.zip"),
         "QVCore::CArgumentOutOfRangeException: Core file key must be specified (Parameter 'coreFileKey') "
         "Actual value was <null>."},
        {u"C", dir.U16("a.zip"), ""}, // the manifest's own lookup failure
        {u"arch", dir.U16("a.zip"), "QVCore::CNotSupportedException: Unable to determine target pre-patch version"},
        {u"c", u"", "QVCore::CArgumentException: (Parameter 'targetFilePath')"},
        {u"c", dir.U16(), "QVCore::CArgumentException: File '" + U8(dir.U16()) +
                              "' does not exist (Parameter 'targetFilePath')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(U8(c.key) + " " + U8(c.path));
        try {
            const auto chain = synchronizer.GetPatchDeltaModels(c.key, c.path);
            ADD_FAILURE() << "chain " << Chain(chain);
        } catch (const QVCore::CArgumentOutOfRangeException& e) {
            // An empty expectation marks the failed lookup, which is checked by its fields. It
            // names lookupKey, whereas an empty key is rejected under the name coreFileKey.
            if (c.expected.empty()) {
                EXPECT_EQ(e.GetParamName(), u"lookupKey");
                EXPECT_EQ(e.GetActualValue(), u"C");
            } else {
                EXPECT_EQ(Describe(e), c.expected);
            }
        } catch (const QVCore::CException& e) {
            EXPECT_EQ(Describe(e), c.expected);
        }
    }
}

TEST(PatchDeltaChain, TracesTheAvailableAndTheSelectedModels)
{
    QVTest::TempDir dir;
    QVTest::WriteFile(dir / "c.dat", Encode(QVTest::Bytes("<d/>"), CVersion(2, 0)));
    // The steps are listed with 2.0>3.0.1 ahead of 1.0>2.0, so the sorted order expected in the
    // trace cannot simply be the listing order.
    const CFileSynchronizer synchronizer{CDownloadManifest(Manifest(CoreFile(
        "core.key", "CompressedXml", "4.0", Delta("2.0", "3.0.1") + Delta("1.0", "2.0") + Delta("3.0.1", "4.0"))))};
    // Has to exist before the call below, since events raised earlier are not recorded.
    QVCore::Diagnostics::CScopedTraceCapture capture(QVTrace::ManifestSync());
    const auto chain = synchronizer.GetPatchDeltaModels(u"core.key", dir.U16("c.dat"));
    EXPECT_EQ(Chain(chain), "2.0>3.0.1 3.0.1>4.0");
    // Selection only announces what to download: the file path and the parsed manifest stay empty
    // until FinalizePatchDataDownload is called on the model.
    for (const auto& m : chain) {
        EXPECT_EQ(m.CoreFileKey, u"core.key");
        EXPECT_EQ(m.PatchDataFilePath, u"");
        EXPECT_EQ(m.PatchDeltaManifest, nullptr);
    }
    EXPECT_EQ(chain.front().DownloadUri.ToString(), u"https://cdn.example.com/d/c_2.0_3.0.1.dlt");

    // Seven events in exact order: a heading and the three available steps as Verbose, then a
    // heading and the two selected steps as Information.
    const struct {
        TraceEventType type;
        std::u16string message;
    } expected[] = {
        {TraceEventType::Information, u"For coreFileKey 'core.key', the following patch-delta models are available:"},
        {TraceEventType::Verbose, u"FromVersion='1.0', ToVersion='2.0'"},
        {TraceEventType::Verbose, u"FromVersion='2.0', ToVersion='3.0.1'"},
        {TraceEventType::Verbose, u"FromVersion='3.0.1', ToVersion='4.0'"},
        {TraceEventType::Information,
         u"From all available patch-delta models, the following subset was selected for upgrading coreFileKey "
         u"'core.key':"},
        {TraceEventType::Information, u"FromVersion='2.0', ToVersion='3.0.1'"},
        {TraceEventType::Information, u"FromVersion='3.0.1', ToVersion='4.0'"},
    };
    // Keeps only events raised by GetPatchDeltaModels itself, so traces from other functions it
    // may call do not disturb the count.
    std::vector<QVCore::Diagnostics::RecordedTraceEvent> mine;
    for (const auto& e : capture.GetEvents())
        if (e.function == u"fileSynchronization::CFileSynchronizer::GetPatchDeltaModels")
            mine.push_back(e);
    // Must stop the test on a mismatch, because the loop indexes expected by the position in mine
    // and could read past its end.
    ASSERT_EQ(mine.size(), std::size(expected));
    for (size_t i = 0; i < mine.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mine[i].source, u"QVN.ManifestSync");
        EXPECT_EQ(mine[i].type, expected[i].type);
        EXPECT_EQ(mine[i].message, expected[i].message);
        EXPECT_EQ(mine[i].file, "src/filesync/FileSynchronizer.cpp");
    }
}

// Direct deltas beside the chain make a set of ways: the one of the fewest announced bytes is
// chosen, then the one of the fewest steps.
TEST(PatchDeltaChain, ChoosesTheCheapestWayThroughDirectDeltas)
{
    QVTest::TempDir dir;
    // The third argument is the announced size. The full chain costs 10 + 10 + 10 = 30, so a
    // direct delta of 25 beats it and one of 31 loses.
    const std::string chain = Delta("1.0", "2.0", 10) + Delta("2.0", "3.0", 10) + Delta("3.0", "4.0", 10);
    const auto list = [](const std::string& s) { return std::string(kList) + s + kListParam; };
    const struct {
        const char* name;
        std::string deltas;
        const char* manifestVersion;
        const char* localVersion;
        // With 1.0>3.0 at 12, the mixed way costs 12 + 10 = 22 and beats both the chain at 30 and
        // the direct delta at 40. From 2.0 to 4.0, 20 bytes equal 10 + 10, so the single step
        // wins. A cheap delta counts only if it lies on a way from the local version: 1.0>4.0 at 5
        // bytes is no help to a file at 2.0.
        std::string expected;
    } cases[] = {
        {"a direct delta smaller than the chain", chain + Delta("1.0", "4.0", 25), "4.0", "1.0", "1.0>4.0"},
        {"a direct delta larger than the chain", chain + Delta("1.0", "4.0", 31), "4.0", "1.0", "1.0>2.0 2.0>3.0 3.0>4.0"},
        {"as many bytes either way: the fewer steps", chain + Delta("2.0", "4.0", 20), "4.0", "2.0", "2.0>4.0"},
        {"a direct delta and a shortcut inside the chain", chain + Delta("1.0", "3.0", 12) + Delta("1.0", "4.0", 40),
         "4.0", "1.0", "1.0>3.0 3.0>4.0"},
        {"a local version that only the chain leaves from", chain + Delta("1.0", "4.0", 5), "4.0", "2.0",
         "2.0>3.0 3.0>4.0"},
        {"a manifest version inside the chain", chain + Delta("1.0", "4.0", 5), "3.0", "1.0", "1.0>2.0 2.0>3.0"},
        {"a direct delta from before the chain starts", Delta("2.0", "3.0", 10) + Delta("3.0", "4.0", 10) +
                                                            Delta("1.0", "4.0", 30),
         "4.0", "1.0", "1.0>4.0"},
        {"a local version between the steps", chain + Delta("1.0", "4.0", 5), "4.0", "2.5", "(none)"},
        {"no way from the local version to the manifest version", Delta("1.0", "2.0") + Delta("1.0", "3.0") +
                                                                      Delta("3.0", "4.0"),
         "4.0", "2.0", "(none)"},
        {"no delta ends at the manifest version", Delta("1.0", "2.0") + Delta("1.0", "3.0"), "4.0", "1.0",
         "QVCore::CNotSupportedException: No ending delta patch to synchronize file"},
        {"a delta of the set that goes down", chain + Delta("1.0", "4.0") + Delta("4.0", "2.0"), "4.0", "1.0",
         list("'ToVersion' must be strictly increasing: 2.0")},
        {"a delta of the set from the default version", Delta("0.0", "2.0") + Delta("1.0", "2.0"), "2.0", "1.0",
         list("'FromVersion' must be strictly increasing: 0.0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CFileSynchronizer synchronizer{
            CDownloadManifest(Manifest(CoreFile("c", "CompressedXml", c.manifestVersion, c.deltas)))};
        // Each case has a local version and rewrites the file, so no deletion is needed between
        // cases.
        QVTest::WriteFile(dir / "c.dat", Encode(QVTest::Bytes("<d/>"), CVersion(U16(c.localVersion))));
        try {
            EXPECT_EQ(Chain(synchronizer.GetPatchDeltaModels(u"c", dir.U16("c.dat"))), c.expected);
        } catch (const QVCore::CException& e) {
            EXPECT_EQ(Describe(e), c.expected);
            EXPECT_EQ(U8(e.GetSourceFile()), "src/filesync/FileSynchronizer.cpp");
        }
    }
}

} // namespace
