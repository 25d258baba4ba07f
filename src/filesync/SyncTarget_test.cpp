// Synchronizations of real hosts: several at once in other processes, killed ones, full disks,
// and the owners, modes and links of the files they replace.
#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/FileSynchronizer.h>

#include "filesync/SyncProcessTestFixture.h"
#include "filesync/SyncTarget.h"

#include "core/base/String.h"
#include "core/diag/LibraryTrace.h"
#include "core/diag/TraceListeners.h"
#include "core/io/File.h"
#include "core/io/FileLock.h"
#include "opc/VersionedContainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>

using fileSynchronization::CDownloadManifest;
using fileSynchronization::CFileSynchronizer;
using fileSynchronization::CPatchDeltaModel;
using QVCore::CVersion;
using QVTest::U16;
using QVTest::U8;
using SyncProcessTest::Child;
using SyncProcessTest::RunToEnd;
using SyncProcessTest::SmallLine;
namespace fs = std::filesystem;

namespace {

// The version and the stored bytes of every part.
struct Snapshot {
    CVersion version;
    std::map<std::u16string, std::vector<uint8_t>> parts;
    // Compares the version and all the parts, so a container with the right version but one
    // differing byte in a part is not equal.
    bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const fs::path& path)
{
    Opc::CVersionedContainer container(U16(path.string()), Opc::CanBuildCertificateChain, true);
    Snapshot snapshot{container.GetContainerVersion(), {}};
    // The map orders the parts by name, so two containers compare equal even if they list the same
    // parts in another order. The qualified call picks the base class's GetPartBytes.
    for (const auto& name : container.GetPartNames())
        snapshot.parts[name] = container.COpc::GetPartBytes(name, false);
    return snapshot;
}

// Everything in the folder but the lock files and what the test put there itself.
std::vector<std::string> LeftIn(const fs::path& folder, const std::set<std::string>& expected)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // '.app.qvc.lock' is passed over, because a lock file stays after its use; a file named
        // just '.lock' has no target name in it and is reported. Names in expected that are
        // missing from the folder are not reported.
        const bool lock = name.front() == '.' && name.size() > 5 && name.substr(name.size() - 5) == ".lock";
        if (!lock && !expected.count(name))
            names.push_back(name);
    }
    return names;
}

// Two small lines of versions (each its own content), made once for the program.
struct Lines {
    // Declared before the lines, because their files are written into it and have to last as long
    // as they do.
    QVTest::TempDir dir;
    SmallLine a, b;
    Lines()
    {
        // The file has to be there before the lines are written, since the variable set next
        // points to it.
        QVTest::WriteFile(dir / "anchors.pem", FileSyncTest::Pki().AnchorsPem());
        QVTest::ScopedEnv anchors("QV_TRUSTED_ROOTS", (dir / "anchors.pem").c_str());
        a = SmallLine::Write(dir, "a", 1);
        b = SmallLine::Write(dir, "b", 2);
    }
};

class SyncTarget : public FileSyncTest::Fixture {
public:
    // Built by the first test that asks and shared by the later ones, so tests copy the containers
    // out of it and synchronize the copies, never these files.
    static const Lines& L()
    {
        static const Lines lines;
        return lines;
    }
    // The wait belongs to the whole process, and a test here sets it to 200 ms and then to 60 s.
    // Put back here, it is restored even when a failed ASSERT leaves the test early, and no later
    // test inherits it.
    void TearDown() override
    {
        fileSynchronization::SetSyncLockWait(std::chrono::minutes(10));
        Fixture::TearDown();
    }

    // A synchronizer for the key "key-<key>", and the chain of a's deltas announced from its files.
    static CFileSynchronizer Synchronizer(const std::string& key = "a")
    {
        // The manifest leads from 1.0 to 3.0 in two steps, so a file at 1.0 needs both deltas, and
        // one at 3.0 needs none.
        return CFileSynchronizer(CDownloadManifest(FileSyncTest::Manifest(FileSyncTest::CoreFile(
            "key-" + key, "VersionedContainer", "3.0",
            FileSyncTest::Delta("1.0", "2.0") + FileSyncTest::Delta("2.0", "3.0")))));
    }
    // The key picks the entry of the manifest and the line supplies the delta files, so a line
    // other than a can be run under the key 'a', as the test of the full disk does.
    static std::vector<CPatchDeltaModel> Chain(const CFileSynchronizer& synchronizer, const SmallLine& line,
                                               const std::string& key = "a")
    {
        auto chain = synchronizer.GetManifest().GetCoreFileDescriptor(U16("key-" + key)).GetDeltas();
        // The indices follow the order in which Synchronizer() announces the deltas: 0 is 1.0 to
        // 2.0 and gets d12, 1 is 2.0 to 3.0 and gets d23.
        chain[0].FinalizePatchDataDownload(line.d12);
        chain[1].FinalizePatchDataDownload(line.d23);
        return chain;
    }
    // Arguments of the helper program for one target.
    std::vector<std::string> Arguments(const std::string& key, const fs::path& target, const SmallLine& line) const
    {
        // The manifest is written into the test's own folder and stays there, so checks of that
        // folder with LeftIn have to expect '<key>-manifest.xml'.
        return {SyncProcessTest::WriteManifest(dir, key), "key-" + key, target.string(), U8(line.d12), U8(line.d23)};
    }
};

TEST_F(SyncTarget, WorkingFilesAreNamedAfterTheWholeFileNameInItsOwnFolder)
{
    fs::create_directories(dir / "real");
    // One character will do instead of a container: only names are worked out here, and the file
    // exists just to give the link something to resolve to.
    QVTest::WriteFile(dir / "real" / "pointed.qvc", std::string("x"));
    fs::create_symlink(dir / "real" / "pointed.qvc", dir / "link.qvc");
    struct Case {
        std::string target;
        CVersion version;
        std::string expected;
    } cases[] = {
        {"app.qvc", CVersion(3, 0), ".app.qvc_3.0.zip"},
        {"app.pkg", CVersion(3, 0), ".app.pkg_3.0.zip"}, // once both were app_3.0.zip
        {"loc.d/a", CVersion(3, 0), "loc.d/.a_3.0.zip"}, // once loc_3.0.zip, outside loc.d
        {"loc.d/b", CVersion(3, 0), "loc.d/.b_3.0.zip"},
        {"app.qvc", CVersion(1, 0, 0, 9), ".app.qvc_1.0.0.9.zip"},
        {"link.qvc", CVersion(2, 0), "real/.pointed.qvc_2.0.zip"}, // beside the file the link names
    };
    for (const auto& c : cases)
        EXPECT_EQ(U8(CFileSynchronizer::GetWorkingFilePath(dir.U16(c.target), c.version)), U8(dir.U16(c.expected)))
            << c.target;
    // Without a folder the name stays relative, with no separator put in front of it.
    EXPECT_EQ(U8(CFileSynchronizer::GetWorkingFilePath(u"plain", CVersion(3, 0))), ".plain_3.0.zip");
    // An empty path has no file name to build on and has to be refused, as the constructor of
    // CSyncTarget does.
    EXPECT_THROW(CFileSynchronizer::GetWorkingFilePath(u"", CVersion(3, 0)), QVCore::CArgumentException);
}

TEST_F(SyncTarget, WhatAnInterruptedSynchronizationLeftIsRemovedWithAWarning)
{
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> stale; // removed
        std::vector<std::string> kept;  // look alike, but are no working files of the target
    };
    // Each kept name of the first row misses one condition: no leading dot, 'bak' or the five
    // characters 'Ab12C' where libzip's ending has six, 'notes' in place of a version, or the name
    // of another target.
    const Case cases[] = {
        {"working files of the target, of any version, and libzip's temporary files",
         "core.vc",
         {".core.vc_3.0.zip", ".core.vc_2.0.zip", ".core.vc_3.0.zip.Ab12Cd", ".core.vc_1.0.0.7.zip"},
         {"core.vc_3.0.zip", ".core.vc_3.0.zip.bak", ".core.vc_notes.zip", ".core.vc_3.0.zip.Ab12C", ".core_3.0.zip",
          ".other.vc_3.0.zip", "core_3.0.zip"}},
        {"no dot at all", "core", {".core_3.0.zip"}, {".core.vc_3.0.zip"}},
        {"dot in the folder only", "dir.d/core", {"dir.d/.core_3.0.zip"}, {"dir_3.0.zip", "dir.d/core_3.0.zip"}},
    };
    fs::create_directories(dir / "dir.d");
    const auto synchronizer = Synchronizer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = dir.U16(c.file);
        // Each row starts from a target at 1.0, so there is something to apply and the working
        // name for 3.0 is really needed.
        fs::copy_file(U8(L().a.v1), dir / c.file, fs::copy_options::overwrite_existing);
        for (const auto& names : {c.stale, c.kept})
            for (const auto& name : names)
                QVTest::WriteFile(dir / name, std::string("left"));
        // Has to be in place before the call, as the warnings are traced while it runs.
        QVCore::Diagnostics::CScopedTraceCapture capture(QVTrace::ManifestSync());
        synchronizer.SyncFileByPatching(target, Chain(synchronizer, L().a));
        EXPECT_TRUE(Take(dir / c.file) == Take(U8(L().a.v3)));
        // The run to 3.0 uses '.core.vc_3.0.zip' itself, so the absence of that name also shows
        // that the run's own working file is gone.
        for (const auto& name : c.stale) {
            EXPECT_FALSE(fs::exists(dir / name)) << name;
            EXPECT_TRUE(capture.Saw(QVCore::Diagnostics::TraceEventType::Warning,
                                    u"Removed '" + dir.U16(name) + u"', left by a synchronization of '" + target +
                                        u"' that did not finish."))
                << name;
        }
        for (const auto& name : c.kept) {
            EXPECT_EQ(QVTest::ReadFile(dir / name), QVTest::Bytes("left")) << name;
            // Names change sides between the rows: '.core_3.0.zip' is kept for 'core.vc' but stale
            // for 'core'. Removing the kept ones lets the next row start with only its own files.
            fs::remove(dir / name);
        }
    }
    // On request, under the lock, and only what is left over.
    fs::copy_file(U8(L().a.v1), dir / "core.vc", fs::copy_options::overwrite_existing);
    QVTest::WriteFile(dir / ".core.vc_3.0.zip", std::string("left"));
    QVTest::WriteFile(dir / "core.vc_3.0.zip", std::string("mine"));
    EXPECT_EQ(CFileSynchronizer::RemoveStaleWorkingFiles(dir.U16("core.vc")),
              std::vector<std::u16string>{dir.U16(".core.vc_3.0.zip")});
    EXPECT_TRUE(fs::exists(dir / "core.vc_3.0.zip"));
    // Clearing up on request applies nothing: the target is still byte for byte the container at
    // 1.0.
    EXPECT_EQ(QVTest::ReadFile(dir / "core.vc"), QVTest::ReadFile(U8(L().a.v1)));
}

TEST_F(SyncTarget, AWorkingNameTakenByAFolderStopsTheSynchronization)
{
    const auto target = dir / "app.qvc";
    fs::copy_file(U8(L().a.v1), target);
    const auto before = QVTest::ReadFile(target);
    const auto synchronizer = Synchronizer();
    const auto working = CFileSynchronizer::GetWorkingFilePath(U16(target.string()), CVersion(3, 0));
    // RemoveLeftOvers passes over anything but files and links, so this folder survives the
    // clearing up and still occupies the name when the working file is to be made.
    fs::create_directory(U8(working));
    // The second attempt shows that the first failure neither removed the folder nor kept the
    // lock; with the lock still held, it would end with the sharing violation instead of this
    // message.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            synchronizer.SyncFileByPatching(U16(target.string()), Chain(synchronizer, L().a));
            ADD_FAILURE() << "no failure";
        } catch (const fileSynchronization::CFileSynchronizerException& e) {
            EXPECT_EQ(e.GetMessage(), u"A file named '" + working + u"' must not exist prior to patch upgrade");
        }
        EXPECT_EQ(QVTest::ReadFile(target), before);
        // An empty answer, though the name matches: the folder is not reported as removed.
        EXPECT_EQ(CFileSynchronizer::RemoveStaleWorkingFiles(U16(target.string())), std::vector<std::u16string>{});
    }
    fs::remove(U8(working));
    synchronizer.SyncFileByPatching(U16(target.string()), Chain(synchronizer, L().a));
    EXPECT_TRUE(Take(target) == Take(U8(L().a.v3)));
}

TEST_F(SyncTarget, TwoTargetsWhoseWorkingNamesOnceCollidedEachEndWithTheirOwnContainer)
{
    fs::create_directories(dir / "loc.d");
    // Even rounds take the first pair, side by side in one folder, and odd rounds the second, in a
    // folder with a dot in its name: ten rounds each.
    const std::pair<std::string, std::string> pairs[] = {{"app.qvc", "app.pkg"}, {"loc.d/a", "loc.d/b"}};
    // The two lines differ in content, so a container that ended up at the other target would show
    // in the comparison even though both are at 3.0.
    const auto expectedA = Take(U8(L().a.v3)), expectedB = Take(U8(L().b.v3));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto& [nameA, nameB] = pairs[round % 2];
        fs::copy_file(U8(L().a.v1), dir / nameA, fs::copy_options::overwrite_existing);
        fs::copy_file(U8(L().b.v1), dir / nameB, fs::copy_options::overwrite_existing);
        // Both processes are created before either is waited for, so that their runs can overlap.
        Child a(Arguments("a", dir / nameA, L().a));
        Child b(Arguments("b", dir / nameB, L().b));
        a.Wait(std::chrono::minutes(2));
        b.Wait(std::chrono::minutes(2));
        EXPECT_EQ(a.ExitCode(), 0) << a.Errors();
        EXPECT_EQ(b.ExitCode(), 0) << b.Errors();
        EXPECT_EQ(a.Printed(), "applied");
        EXPECT_EQ(b.Printed(), "applied");
        EXPECT_TRUE(Take(dir / nameA) == expectedA);
        EXPECT_TRUE(Take(dir / nameB) == expectedB);
        EXPECT_EQ(LeftIn(dir / "loc.d", {"a", "b"}), std::vector<std::string>{});
    }
    // LeftIn does not go into subfolders. This check covers the outer folder, where a working name
    // cut off at the dot of 'loc.d' would turn up, and the one in the loop covers loc.d.
    EXPECT_EQ(LeftIn(dir.Path(), {"anchors.pem", "loc.d", "a-manifest.xml", "b-manifest.xml", "app.qvc", "app.pkg"}),
              std::vector<std::string>{});
}

TEST_F(SyncTarget, OfFourSynchronizationsOfOneFileOneAppliesAndTheOthersFindItCurrent)
{
    const auto target = dir / "app.qvc";
    const auto expected = Take(U8(L().a.v3));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        fs::copy_file(U8(L().a.v1), target, fs::copy_options::overwrite_existing);
        std::vector<std::unique_ptr<Child>> children;
        for (int i = 0; i < 4; ++i)
            children.push_back(std::make_unique<Child>(Arguments("a", target, L().a)));
        // Which child gets the lock first is open, so the outcomes are counted and not tied to a
        // child. Any other output would add a key to the map and fail the comparison.
        std::map<std::string, int> printed;
        for (auto& child : children) {
            child->Wait(std::chrono::minutes(2));
            EXPECT_EQ(child->ExitCode(), 0) << child->Errors();
            ++printed[child->Printed()];
        }
        // The first holder of the lock brings the file to 3.0; the other three get the lock after
        // it and must look at the version again, or they would apply deltas to a file that is
        // already new.
        EXPECT_EQ(printed, (std::map<std::string, int>{{"applied", 1}, {"current", 3}}));
        EXPECT_TRUE(Take(target) == expected);
    }
}

TEST_F(SyncTarget, AFileBeingSynchronizedAlwaysOpensAtTheOldOrTheNewVersion)
{
    const auto target = dir / "app.qvc";
    int opened = 0;
    for (int round = 0; round < 3; ++round) {
        fs::copy_file(U8(L().a.v1), target, fs::copy_options::overwrite_existing);
        // Declared before the future below: locals are destroyed in reverse order, and the
        // destructor of a future from std::async waits for its task, which still uses the child by
        // reference.
        Child child(Arguments("a", target, L().a));
        // Opens and checks the file again and again until the child is done, then once more.
        std::future<bool> done = std::async(std::launch::async, [&child] { return child.Wait(std::chrono::minutes(2)); });
        bool last = false;
        while (!last) {
            // Asked before the file is opened, so the turn that finds the child done still opens
            // the file once in its final state.
            last = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            const Opc::CVersionedContainer container(U16(target.string()), Opc::CanBuildCertificateChain, true);
            const CVersion version = container.GetContainerVersion();
            // 2.0 is not accepted: the step between the two deltas must not be visible under the
            // target's name.
            EXPECT_TRUE(version == CVersion(1, 0) || version == CVersion(3, 0)) << U8(version.ToString());
            ++opened;
        }
        EXPECT_EQ(child.ExitCode(), 0) << child.Errors();
        EXPECT_EQ(Take(target).version, CVersion(3, 0));
    }
    // Each of the three rounds opens the file at least once, after its child is done. More than 3
    // openings therefore means that at least one came while a child was still running.
    EXPECT_GT(opened, 3);
}

TEST_F(SyncTarget, AKilledSynchronizationLeavesTheOldOrTheNewContainerAndTheNextOneSucceeds)
{
    const auto target = dir / "app.qvc";
    const auto arguments = Arguments("a", target, L().a);
    const auto old = Take(U8(L().a.v1));
    const auto next = Take(U8(L().a.v3));

    // How long a whole run takes here: the slowest seen so far, as a loaded machine slows the
    // later runs down.
    auto timedRunToEnd = [&](std::chrono::microseconds& slowest) {
        const auto start = std::chrono::steady_clock::now();
        std::string outcome = RunToEnd(arguments);
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        // Only runs that applied something count, as one that finds the file current skips the
        // work whose length is measured.
        if (outcome == "applied")
            slowest = std::max(slowest, took);
        return outcome;
    };
    std::chrono::microseconds whole{0};
    fs::copy_file(U8(L().a.v1), target);
    // Has to succeed before going on: otherwise whole stays 0, and so does every moment computed
    // from it below.
    ASSERT_EQ(timedRunToEnd(whole), "applied");

    std::map<std::string, int> outcomes;
    constexpr int kRuns = 60;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        fs::copy_file(U8(L().a.v1), target, fs::copy_options::overwrite_existing);
        // Moments spread over the whole run, and well past it for the last ones, so that the
        // new side is reached however much slower a loaded machine makes the later runs.
        Child child(arguments);
        // With whole at 90 ms the moments are 2 ms apart: run 0 gets 0 ms, run 45 gets 90 ms and
        // run 54 gets 108 ms, while runs 55 to 59 get 360 ms each. As whole can grow between runs,
        // the steps can grow with it.
        const int64_t moment = run < kRuns - 5 ? whole.count() * run / (kRuns - 15) : whole.count() * 4;
        child.Wait(std::chrono::microseconds(moment));

        const auto now = Take(target);
        const bool isNew = now == next;
        // Version and part bytes have to match one side completely, so a mixture of old and new
        // parts fails here even if its version looks right.
        EXPECT_TRUE(isNew || now == old);
        ++outcomes[isNew ? "new" : "old"];
        // Counted before the next run clears the folder; the lock file does not count, since
        // LeftIn passes over it.
        if (!LeftIn(dir.Path(), {"anchors.pem", "a-manifest.xml", "app.qvc"}).empty())
            ++outcomes["left something"];
        // The next synchronization clears up after the killed one by itself.
        EXPECT_EQ(timedRunToEnd(whole), isNew ? "current" : "applied");
        EXPECT_TRUE(Take(target) == next);
        // Expected whether the next run applied the deltas or found the file current, so clearing
        // up must not depend on there being something to apply.
        EXPECT_EQ(LeftIn(dir.Path(), {"anchors.pem", "a-manifest.xml", "app.qvc"}), std::vector<std::string>{});
    }
    // The moments reached both sides of the final move, and some left files to clear up.
    EXPECT_GT(outcomes["old"], 0);
    // Without these counts the test would also pass if all the moments fell on the same side of
    // the move and the other side was never tried.
    EXPECT_GT(outcomes["new"], 0);
    EXPECT_GT(outcomes["left something"], 0);
}

TEST_F(SyncTarget, ASecondSynchronizationWaitsBoundedAndThenFindsTheFileCurrent)
{
    const auto target = dir / "app.qvc";
    fs::copy_file(U8(L().a.v1), target);
    const auto before = QVTest::ReadFile(target);
    const auto synchronizer = Synchronizer();
    const auto chain = Chain(synchronizer, L().a);
    const fileSynchronization::CSyncTarget where(U16(target.string()));
    // The lock is held in the same process that makes the calls below, so it has to shut out a
    // second holder there too, not only other processes.
    auto held = QVCore::IO::CFileLock::TryAcquire(where.GetLockFilePath(), std::chrono::milliseconds(0));
    ASSERT_TRUE(held.has_value());

    // While another holder keeps the lock, both calls give up after the wait, and change nothing.
    fileSynchronization::SetSyncLockWait(std::chrono::milliseconds(200));
    const std::string inUse = "The file '" + target.string() + "' is in use by another synchronization";
    const std::function<void()> calls[] = {
        [&] { synchronizer.SyncFileByPatching(U16(target.string()), chain); },
        [&] { CFileSynchronizer::RemoveStaleWorkingFiles(U16(target.string())); },
    };
    // Clearing up on request has to respect the lock as well: the working files it would remove
    // may belong to the synchronization that holds it.
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const QVWin32::CWin32Exception& e) {
            EXPECT_EQ(e.GetErrorCode(), QVCore::Win32Error::SharingViolation);
            // Only the start is compared, because the message goes on with the wait, here 200 ms.
            EXPECT_EQ(U8(e.GetMessage()).substr(0, inUse.size()), inUse);
        }
    }
    EXPECT_EQ(QVTest::ReadFile(target), before);

    // One that waits while the holder brings the file to the manifest's version then has nothing to do.
    fileSynchronization::SetSyncLockWait(std::chrono::seconds(60));
    QVCore::Diagnostics::CScopedTraceCapture capture(QVTrace::ManifestSync());
    auto waiting = std::async(std::launch::async, [&] { synchronizer.SyncFileByPatching(U16(target.string()), chain); });
    // Still waiting after 300 ms, which is longer than the wait set before, so the new limit is in
    // force and the call is held up by the lock.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    fs::copy_file(U8(L().a.v3), target, fs::copy_options::overwrite_existing);
    // Taken after the copy and before the lock is released, so that it identifies the file the
    // waiting call will find. The same identity afterwards shows that this call did not put
    // another file in its place.
    const auto placed = QVCore::IO::CFile::GetIdentity(U16(target.string()));
    held.reset();
    // Waits for the call to end and throws again here whatever it threw, so the checks below see
    // its finished work.
    waiting.get();
    EXPECT_TRUE(QVCore::IO::CFile::GetIdentity(U16(target.string())) == placed);
    EXPECT_TRUE(capture.Saw(QVCore::Diagnostics::TraceEventType::Information,
                            U16("'" + target.string() + "' is already current with the manifest: nothing to apply.")));
    EXPECT_FALSE(capture.Contains(u"Upgrading"));
}

TEST_F(SyncTarget, OwnersModesAndLinksOfTheReplacedFileAreKept)
{
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        // Makes the target in dir, answers its path; the file that the sync replaces is "file".
        std::function<fs::path(const fs::path& file)> make;
        // Set with chmod before the synchronization and expected unchanged on the file that
        // replaces it.
        mode_t mode;
        bool otherOwner; // needs root
    };
    const Case cases[] = {
        {"private file", [](const fs::path& f) { return f; }, 0600, false},
        {"group-writable, whatever the umask", [](const fs::path& f) { return f; }, 0664, false},
        {"executable", [](const fs::path& f) { return f; }, 0750, false},
        {"owned by another user and group", [](const fs::path& f) { return f; }, 0640, true},
        {"symbolic link into another folder",
         [](const fs::path& f) {
             fs::create_symlink(f, f.parent_path().parent_path() / "link.qvc");
             return f.parent_path().parent_path() / "link.qvc";
         },
         0644, false},
        {"relative symbolic link",
         [](const fs::path& f) {
             // A relative link is resolved from the folder it lies in, so 'real/app.qvc' is right
             // whatever the current folder of the process is.
             fs::create_symlink(fs::path("real") / f.filename(), f.parent_path().parent_path() / "rel.qvc");
             return f.parent_path().parent_path() / "rel.qvc";
         },
         0600, false},
    };
    // Fixed, so that the rows do not depend on who runs them. A new file asked for with 0664 would
    // get 0644 under 022, so the second row passes only if the mode is set explicitly.
    const mode_t umask = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out just this row; the others need no special rights and still run.
        if (c.otherOwner && !root) {
            std::printf("skipped row '%s': giving a file to another user needs root\n", c.name);
            continue;
        }
        QVTest::TempDir place;
        fs::create_directories(place / "real");
        const fs::path file = place / "real" / "app.qvc";
        fs::copy_file(U8(L().a.v1), file);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0);
        }
        const fs::path target = c.make(file);
        const auto synchronizer = Synchronizer();
        synchronizer.SyncFileByPatching(U16(target.string()), Chain(synchronizer, L().a));

        EXPECT_EQ(Take(target).version, CVersion(3, 0));
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type and keeps the permissions with the set-user, set-group and
        // sticky bits, so an extra bit would show as well.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.otherOwner ? 4321u : ::geteuid());
        EXPECT_EQ(st.st_gid, c.otherOwner ? 8765u : ::getegid());
        // In the rows without a link the target is the file itself; in the others the link must
        // still be a link and not have been replaced by the container.
        EXPECT_EQ(fs::is_symlink(target), target != file);
        EXPECT_EQ(LeftIn(place / "real", {"app.qvc"}), std::vector<std::string>{});
    }
    // A hard link is a second name of the old file: it keeps the old content.
    QVTest::TempDir place;
    fs::copy_file(U8(L().a.v1), place / "app.qvc");
    fs::create_hard_link(place / "app.qvc", place / "other-name.qvc");
    const auto synchronizer = Synchronizer();
    synchronizer.SyncFileByPatching(place.U16("app.qvc"), Chain(synchronizer, L().a));
    EXPECT_EQ(Take(place / "app.qvc").version, CVersion(3, 0));
    // The new container takes over the name 'app.qvc' as another file. Had the old one been
    // rewritten in place, this second name would show 3.0 too.
    EXPECT_EQ(Take(place / "other-name.qvc").version, CVersion(1, 0));
    ::umask(umask);
}

// A small tmpfs mounted for the life of the object; nullopt with the reason where it cannot be.
class SmallFileSystem {
public:
    // A missing right or a refused mount is an answer with its reason in why, not an exception, so
    // the caller can skip the test.
    static std::optional<SmallFileSystem> Mount(const fs::path& at, uintmax_t bytes, std::string& why)
    {
        if (::geteuid() != 0) {
            why = "mounting a small tmpfs needs root";
            return std::nullopt;
        }
        fs::create_directories(at);
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why = "cannot mount a tmpfs here: " + std::string(std::strerror(errno));
            return std::nullopt;
        }
        // The temporary is moved into the optional and then destroyed, so the move has to take the
        // duty to unmount away from it.
        return SmallFileSystem(at);
    }
    ~SmallFileSystem()
    {
        // An empty path marks an object that was moved from and has nothing to unmount. MNT_DETACH
        // takes the mount out of the tree at once, even if something in it is still open.
        if (!m_at.empty())
            ::umount2(m_at.c_str(), MNT_DETACH);
    }
    // The clear is needed because a moved-from path may keep its value; the temporary in Mount
    // would then unmount the file system before the test could use it.
    SmallFileSystem(SmallFileSystem&& other) noexcept : m_at(std::move(other.m_at)) { other.m_at.clear(); }
    SmallFileSystem& operator=(SmallFileSystem&&) = delete;

private:
    explicit SmallFileSystem(fs::path at) : m_at(std::move(at)) {}
    fs::path m_at;
};

TEST_F(SyncTarget, AFullDiskDuringTheCopyOrTheWriteIsReportedAsSuchAndLeavesNothing)
{
    // Parts large enough that one more container does not fit in the space left.
    QVTest::TempDir lineDir;
    const SmallLine line = SmallLine::Write(lineDir, "big", 3, 160 * 1024);
    const uintmax_t size = fs::file_size(U8(line.v1));
    // Guards the sums below: with a tiny container, the space left over could be lost in the
    // rounding to whole pages.
    ASSERT_GT(size, 400u * 1024);
    struct Case {
        const char* name;
        // The target itself takes one size. With 480 KiB, the first row gives 720 KiB and leaves
        // 240 for a copy that needs 480; the second gives 1200 KiB, so the copy fits and leaves
        // 240 for the archive that is written next.
        uintmax_t space;
        std::string message; // the start of it
    } cases[] = {
        {"no room for the copy", size * 3 / 2, "Could not write file '"},
        {"room for the copy, none for writing it", size * 5 / 2, "Unable to write zip archive '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        // Destroyed at the end of each turn, so the second row mounts a new, empty file system at
        // the same place.
        auto mounted = SmallFileSystem::Mount(dir / "small", c.space, why);
        if (!mounted)
            GTEST_SKIP() << why;
        const fs::path target = dir / "small" / "app.qvc";
        fs::copy_file(U8(line.v1), target);
        const auto before = QVTest::ReadFile(target);
        const auto synchronizer = Synchronizer();
        const auto working = U8(CFileSynchronizer::GetWorkingFilePath(U16(target.string()), CVersion(3, 0)));
        try {
            synchronizer.SyncFileByPatching(U16(target.string()), Chain(synchronizer, line));
            ADD_FAILURE() << "no failure";
        } catch (const QVWin32::CWin32Exception& e) {
            EXPECT_EQ(e.GetErrorCode(), QVCore::Win32Error::DiskFull) << U8(e.GetFullMessage());
            // The working path follows the start of the message directly, so this also checks that
            // the error names the working file and not the target.
            EXPECT_EQ(U8(e.GetMessage()).substr(0, c.message.size() + working.size()), c.message + working)
                << U8(e.GetMessage());
        }
        EXPECT_EQ(QVTest::ReadFile(target), before);
        // A synchronization that fails but is not killed has to remove its own files itself, not
        // leave them to the next one, and that includes libzip's temporary file in the second row.
        EXPECT_EQ(LeftIn(dir / "small", {"app.qvc"}), std::vector<std::string>{});
    }
}

} // namespace
