// Deltas between real consecutive releases of an npm package, packed as containers the way a
// publisher packs them, applied by the library: every part of the result must be the new
// container's, byte for byte. The packages are fetched once with npm; without the registry the
// test says why it skips.
#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/FileSynchronizer.h>

#include "filesync/FileSyncTestFixture.h"

#include "RealFilePairs.h"
#include "core/io/File.h"
#include "opc/VersionedContainer.h"
#include "producer/DeltaWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fnmatch.h>
#include <map>

using fileSynchronization::CDownloadManifest;
using QVCore::CVersion;
using QVTest::U16;
using namespace FileSyncTest;
namespace fs = std::filesystem;

namespace {

// Every file of the folder, by its path below it, opaque when it matches the pattern.
std::vector<Producer::ContainerPart> PartsOf(const fs::path& folder, const char* opaque)
{
    std::vector<Producer::ContainerPart> parts;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        Producer::ContainerPart part;
        part.name = U16(name);
        part.bytes = QVTest::ReadFile(entry.path());
        part.opaque = opaque && ::fnmatch(opaque, name.c_str(), 0) == 0;
        parts.push_back(std::move(part));
    }
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return parts;
}

class RealReleasePairs : public Fixture {};

TEST_F(RealReleasePairs, DeltasMadeByTheProducerRemakeEveryPartWhenTheLibraryAppliesThem)
{
    std::string whyNot;
    const auto oldDir = QVPatchTest::FetchNpmPackage("lodash", "4.17.20", whyNot);
    const auto newDir = oldDir ? QVPatchTest::FetchNpmPackage("lodash", "4.17.21", whyNot) : std::nullopt;
    if (!oldDir || !newDir)
        GTEST_SKIP() << whyNot;
    // The new release adds files of extensions the old one lacks (flake.lock, flake.nix).
    const struct {
        const char* name;
        const char* opaque;
    } layouts[] = {{"plain parts", nullptr}, {"every part opaque", "*"}, {"some parts opaque", "*.md"}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const auto oldPath = dir.U16("old.qvc"), newPath = dir.U16("new.qvc"), local = dir.U16("lodash.qvc");
        WriteContainer(oldPath, CVersion(4, 17, 20), Pki().rootSigner, PartsOf(*oldDir, layout.opaque));
        WriteContainer(newPath, CVersion(4, 17, 21), Pki().rootSigner, PartsOf(*newDir, layout.opaque));
        const auto summary =
            Producer::WriteDeltaContainer(dir.U16("lodash_4.17.20_4.17.21.dlt"), {oldPath, newPath, Pki().rootSigner, Created()});
        EXPECT_LT(summary.size, QVCore::IO::CFile::GetSize(newPath) / 4);

        QVCore::IO::CFile::Copy(oldPath, local, true);
        const fileSynchronization::CFileSynchronizer synchronizer{CDownloadManifest(Manifest(
            CoreFile("lodash", "VersionedContainer", "4.17.21", Delta("4.17.20", "4.17.21", summary.size))))};
        auto chain = synchronizer.GetPatchDeltaModels(u"lodash", local);
        ASSERT_EQ(chain.size(), 1u);
        chain[0].FinalizePatchDataDownload(dir.U16("lodash_4.17.20_4.17.21.dlt"));
        synchronizer.SyncFileByPatching(local, chain);
        EXPECT_TRUE(StoredParts(local) == StoredParts(newPath));
    }
}

} // namespace
