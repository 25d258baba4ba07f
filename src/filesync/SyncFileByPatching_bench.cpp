// Synchronizing a 2,000-part, 200 MiB container of this machine's files in which about 10% of
// the bytes change (opaque parts among them), by one delta and by a chain of three that makes the
// same change in three steps, beside the floor: hashing every part of the result once with libzip
// and OpenSSL, plus rewriting the old container once with the changed parts recompressed and the
// rest copied raw.
#include <qvmanifestsync/DownloadManifest.h>
#include <qvmanifestsync/FileSynchronizer.h>

#include "filesync/FileSyncTestFixture.h"
#include "filesync/SyncBenchFloor.h"
#include "filesync/SyncTestFixture.h"

#include "core/io/File.h"
#include "producer/DeltaWriter.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>

using QVCore::CVersion;
using QVTest::U8;
namespace fs = std::filesystem;

namespace {

constexpr size_t kParts = 2000;
constexpr uint64_t kTotalBytes = 200ull << 20;

// One way from the old container to the new one: the containers, 1.0 first, and the deltas.
struct Line {
    std::vector<std::u16string> versions;
    std::vector<std::u16string> deltas;
    std::vector<Producer::DeltaSummary> summaries;
};

struct Setup {
    QVTest::TempDir dir;
    // The same change, 10% of the bytes, made by one delta and spread over a chain of three.
    Line one;
    Line chain;
    // What changes from 1.0 to 2.0 by the one delta, for the floor's rewrite.
    std::vector<Producer::ContainerPart> changed;
    std::vector<std::string> deleted;
    std::u16string local;

    Setup()
    {
        setenv("QV_PATCH_APPLY_LIBRARY", QV_PATCH_ENGINE_PATH, 0);
        QVTest::WriteFile(dir / "anchors.pem", FileSyncTest::Pki().AnchorsPem());
        setenv("QV_TRUSTED_ROOTS", (dir / "anchors.pem").c_str(), 1);
        const auto base = SyncTest::ScaledParts(kParts, kTotalBytes);
        auto spare = SyncTest::PartsFromFiles(SyncTest::MachineFiles(kParts * 2 + 40, 256 * 1024), 5000);
        // Every fifth part changes, half of its bytes: the chain's steps take a third each.
        std::set<std::u16string> all;
        std::vector<std::set<std::u16string>> thirds(3);
        for (size_t i = 1; i < base.size(); i += 5) {
            all.insert(base[i].name);
            thirds[(i / 5) % 3].insert(base[i].name);
        }
        SyncTest::Evolution whole;
        whole.editedBytes = 0.5;
        whole.editedNames = all;
        whole.additions.assign(spare.end() - 10, spare.end());
        Write(one, "one", {base, SyncTest::Evolve(base, whole)});
        std::vector<std::vector<Producer::ContainerPart>> steps = {base};
        for (uint32_t k = 0; k < 3; ++k) {
            SyncTest::Evolution step;
            step.seed = k + 1;
            step.editedBytes = 0.5;
            step.editedNames = thirds[k];
            step.deletes = 1;
            step.renames = 1;
            const std::ptrdiff_t from = k == 0 ? 10 : k == 1 ? 6 : 3;
            step.additions.assign(spare.end() - from, spare.end() - (k == 0 ? 6 : k == 1 ? 3 : 0));
            steps.push_back(SyncTest::Evolve(steps.back(), step));
        }
        Write(chain, "chain", steps);
        // The floor rewrites the parts whose stored bytes differ, as the new container stores them.
        const auto& before = steps[0];
        const auto after = SyncTest::Evolve(base, whole);
        std::map<std::u16string, const Producer::ContainerPart*> old;
        for (const auto& p : before)
            old[p.name] = &p;
        std::set<std::u16string> kept;
        for (const auto& p : after) {
            kept.insert(p.name);
            const auto found = old.find(p.name);
            if (found == old.end() || found->second->bytes != p.bytes || p.opaque)
                changed.push_back(p);
        }
        for (const auto& p : before)
            if (!kept.count(p.name))
                deleted.push_back(U8(p.name));
        QVCore::IO::Compression::CZipArchive stored(one.versions[1], QVCore::IO::Compression::ZipArchiveMode::Read);
        for (auto& p : changed)
            p.bytes = stored.GetEntry(p.name)->Open()->ReadToEnd();
        local = dir.U16("core.vc");
    }

    void Write(Line& line, const std::string& name, const std::vector<std::vector<Producer::ContainerPart>>& contents)
    {
        for (size_t v = 0; v < contents.size(); ++v) {
            line.versions.push_back(dir.U16(name + "_v" + std::to_string(v + 1) + ".vc"));
            FileSyncTest::WriteContainer(line.versions.back(), CVersion(static_cast<int32_t>(v + 1), 0),
                                         FileSyncTest::Pki().rootSigner, contents[v]);
        }
        for (size_t v = 0; v + 1 < line.versions.size(); ++v) {
            line.deltas.push_back(
                dir.U16(name + "_" + std::to_string(v + 1) + ".0_" + std::to_string(v + 2) + ".0.dlt"));
            line.summaries.push_back(Producer::WriteDeltaContainer(
                line.deltas.back(),
                {line.versions[v], line.versions[v + 1], FileSyncTest::Pki().rootSigner, FileSyncTest::Created(), 3}));
        }
    }

    static std::string Manifest(int to)
    {
        std::string list;
        for (int v = 1; v < to; ++v)
            list += FileSyncTest::Delta(std::to_string(v) + ".0", std::to_string(v + 1) + ".0");
        return U8(FileSyncTest::Manifest(FileSyncTest::CoreFile("core", "VersionedContainer", std::to_string(to) + ".0", list)));
    }
};

const Setup& TheSetup()
{
    static const Setup setup;
    return setup;
}

void Sync(benchmark::State& state, const Line& line)
{
    const Setup& s = TheSetup();
    const int to = static_cast<int>(line.versions.size());
    fileSynchronization::CFileSynchronizer synchronizer(
        fileSynchronization::CDownloadManifest(QVTest::U16(Setup::Manifest(to))));
    for (auto _ : state) {
        state.PauseTiming();
        QVCore::IO::CFile::Copy(line.versions[0], s.local, true);
        auto models = synchronizer.GetPatchDeltaModels(u"core", s.local);
        for (size_t i = 0; i < models.size(); ++i)
            models[i].FinalizePatchDataDownload(line.deltas[i]);
        state.ResumeTiming();
        synchronizer.SyncFileByPatching(s.local, models);
    }
    int64_t deltaBytes = 0;
    for (const auto& summary : line.summaries)
        deltaBytes += summary.size;
    state.counters["delta_MiB"] = static_cast<double>(deltaBytes) / (1 << 20);
    state.counters["container_MiB"] = static_cast<double>(QVCore::IO::CFile::GetSize(line.versions.back())) / (1 << 20);
}

void BM_SyncOneDelta(benchmark::State& state)
{
    Sync(state, TheSetup().one);
}

void BM_SyncChainOfThree(benchmark::State& state)
{
    Sync(state, TheSetup().chain);
}

// The least a synchronization must do: write the result once (the old container copied, the
// changed parts replaced and recompressed, the rest copied raw) and hash every part once.
void Floor(benchmark::State& state, uint32_t level)
{
    const Setup& s = TheSetup();
    const std::string out = U8(s.dir.U16("floor.zip"));
    for (auto _ : state) {
        QVCore::IO::CFile::Copy(s.one.versions[0], QVTest::U16(out), true);
        int error = 0;
        zip_t* archive = zip_open(out.c_str(), 0, &error);
        for (const auto& name : s.deleted)
            zip_delete(archive, static_cast<zip_uint64_t>(zip_name_locate(archive, name.c_str(), 0)));
        for (const auto& part : s.changed) {
            const std::string name = U8(part.name);
            const zip_int64_t at = zip_name_locate(archive, name.c_str(), 0);
            if (at >= 0)
                zip_delete(archive, static_cast<zip_uint64_t>(at));
            zip_source_t* source = zip_source_buffer(archive, part.bytes.data(), part.bytes.size(), 0);
            const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                     part.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, level);
        }
        if (zip_close(archive) != 0)
            throw std::runtime_error("zip_close");
        SyncBench::HashEveryPart(out);
    }
    state.counters["changed_parts"] = static_cast<double>(s.changed.size());
}

// At zlib's level 6, the container writer's own setting.
void BM_Floor(benchmark::State& state)
{
    Floor(state, 6);
}

// At libzip's default level, the one that the core zip archive asks for when it commits.
void BM_FloorAtLibzipDefault(benchmark::State& state)
{
    Floor(state, 0);
}

} // namespace

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FloorAtLibzipDefault)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SyncOneDelta)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SyncChainOfThree)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
