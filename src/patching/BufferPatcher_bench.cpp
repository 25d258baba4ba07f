// Applies patches between real file pairs through CBufferPatcher and, in the same run, the
// floor: libzstd's ZSTD_decompressDCtx with the old bytes as prefix on the same payload. Prints
// output MB/s, our time over the floor's, and the peak memory of one apply against its budget
// (twice the old size plus the new size plus 32 MiB, the caller's old bytes included).
#include <qvmanifestsync/BufferPatcher.h>

#include "QVPatchApply.h"
#include "RealFilePairs.h"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <map>
#include <set>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

struct Subject {
    std::string name;
    Bytes oldBytes;
    Bytes newBytes;
    Bytes patch;
};

std::vector<Subject>& Subjects()
{
    static std::vector<Subject> subjects;
    return subjects;
}

Bytes MakePatch(const Bytes& oldBytes, const Bytes& newBytes)
{
    void* block = nullptr;
    uint64_t size = 0;
    if (QVPatchCreate(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size(), nullptr, &block, &size) != 0) {
        std::fprintf(stderr, "patch creation failed\n");
        std::exit(1);
    }
    Bytes patch(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
    QVPatchFree(block);
    return patch;
}

uint64_t StatusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return 0;
}

// Resident bytes at the peak of one apply, over what was resident before it.
double PeakExtraMiB(const Subject& s)
{
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5"; // resets the peak resident size
    }
    const uint64_t before = StatusKiB("VmRSS:");
    {
        fileSynchronization::CBufferPatcher patcher(s.patch);
        Bytes result = patcher.ApplyPatches(s.oldBytes);
        benchmark::DoNotOptimize(result.data());
    }
    const uint64_t peak = StatusKiB("VmHWM:");
    return peak > before ? (peak - before) / 1024.0 : 0.0;
}

void Ours(benchmark::State& state, const Subject* s)
{
    for (auto _ : state) {
        // The caller hands its patch bytes over; making them is not the patcher's work (the
        // floor reads the same bytes in place).
        state.PauseTiming();
        Bytes patch = s->patch;
        state.ResumeTiming();
        fileSynchronization::CBufferPatcher patcher(std::move(patch));
        Bytes result = patcher.ApplyPatches(s->oldBytes);
        benchmark::DoNotOptimize(result.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->newBytes.size()));
    const double mib = 1024.0 * 1024.0;
    state.counters["patch_bytes"] = static_cast<double>(s->patch.size());
    state.counters["peak_extra_MiB"] = PeakExtraMiB(*s);
    // The caller's old bytes are resident before the apply; the rest of the budget is extra.
    state.counters["budget_extra_MiB"] = (s->oldBytes.size() + s->newBytes.size()) / mib + 32.0;
}

// What libzstd alone needs to make the same result: a fresh result vector, the prefix, one call.
bool FloorOnce(ZSTD_DCtx* dctx, const Subject& s)
{
    const uint8_t* payload = s.patch.data() + 56; // after the file and entry headers
    const size_t payloadSize = s.patch.size() - 56;
    Bytes result(s.newBytes.size());
    ZSTD_DCtx_refPrefix(dctx, s.oldBytes.data(), s.oldBytes.size());
    const size_t r = ZSTD_decompressDCtx(dctx, result.data(), result.size(), payload, payloadSize);
    benchmark::DoNotOptimize(result.data());
    return r == result.size();
}

void Floor(benchmark::State& state, const Subject* s)
{
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 31);
    for (auto _ : state) {
        if (!FloorOnce(dctx, *s))
            state.SkipWithError("floor decode failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->newBytes.size()));
    ZSTD_freeDCtx(dctx);
}

// Ours and the floor in turn within each iteration, so that the load of a shared machine weighs
// on both alike; the ratio of their summed times is the figure to hold against 1.15.
void Paired(benchmark::State& state, const Subject* s)
{
    using Clock = std::chrono::steady_clock;
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 31);
    double oursSeconds = 0, floorSeconds = 0;
    for (auto _ : state) {
        Bytes patch = s->patch;
        const auto t0 = Clock::now();
        {
            fileSynchronization::CBufferPatcher patcher(std::move(patch));
            Bytes result = patcher.ApplyPatches(s->oldBytes);
            benchmark::DoNotOptimize(result.data());
        }
        const auto t1 = Clock::now();
        if (!FloorOnce(dctx, *s))
            state.SkipWithError("floor decode failed");
        const auto t2 = Clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        floorSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    ZSTD_freeDCtx(dctx);
    state.counters["ours_over_floor"] = floorSeconds > 0 ? oursSeconds / floorSeconds : 0;
}

// Prints our time over the floor's for each pair after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The median of repetitions when there are some, else the one run.
        for (const Run& r : runs) {
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                m_times[name] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration && !m_medians.count(name))
                m_times[name] = r.GetAdjustedRealTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                m_medians.insert(name);
            if (auto it = r.counters.find("ours_over_floor"); it != r.counters.end() &&
                (r.run_type == Run::RT_Iteration || r.aggregate_name == "median"))
                m_paired[name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-48s %12s %12s %12s %8s %8s\n", "pair", "patch bytes", "ours (ms)", "floor (ms)", "ratio",
                    "paired");
        for (const Subject& s : Subjects()) {
            const auto ours = FindTime("ours/" + s.name);
            const auto floor = FindTime("floor/" + s.name);
            double paired = 0;
            for (const auto& [name, ratio] : m_paired) {
                if (name.rfind("paired/" + s.name, 0) == 0)
                    paired = ratio;
            }
            if (ours > 0 && floor > 0)
                std::printf("%-48s %12zu %12.3f %12.3f %8.3f %8.3f\n", s.name.c_str(), s.patch.size(), ours, floor,
                            ours / floor, paired);
        }
    }

private:
    double FindTime(const std::string& prefix) const
    {
        for (const auto& [name, time] : m_times) {
            if (name.rfind(prefix, 0) == 0)
                return time;
        }
        return 0;
    }
    std::map<std::string, double> m_times;
    std::set<std::string> m_medians;
    std::map<std::string, double> m_paired;
};

} // namespace

int main(int argc, char** argv)
{
    ::setenv("QV_PATCH_APPLY_LIBRARY", QV_PATCH_ENGINE_PATH, 0);
    // A fixed allocation policy: every large block is mapped fresh and returned when freed, as
    // in a process that applies a patch now and then. Without it glibc's moving threshold keeps
    // freed blocks around for one benchmark and not the other, and resident peaks mean nothing.
    // QV_BENCH_DEFAULT_MALLOC=1 keeps glibc's own policy, to compare.
    const char* defaultMalloc = std::getenv("QV_BENCH_DEFAULT_MALLOC");
    if (!defaultMalloc || std::string(defaultMalloc) != "1")
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    benchmark::Initialize(&argc, argv);
    std::vector<QVPatchTest::FilePair> pairs;
    std::string whyNot;
    if (auto local = QVPatchTest::LocalPair(whyNot))
        pairs.push_back(*local);
    for (const auto& recipe : QVPatchTest::StandardNpmPairs()) {
        if (auto pair = QVPatchTest::FetchNpmPair(recipe, whyNot))
            pairs.push_back(*pair);
        else
            std::fprintf(stderr, "skipping %s: %s\n", recipe.name.c_str(), whyNot.c_str());
    }
    for (const auto& p : pairs) {
        Subject s{p.name, QVTest::ReadFile(p.oldPath), QVTest::ReadFile(p.newPath), {}};
        s.patch = MakePatch(s.oldBytes, s.newBytes);
        Subjects().push_back(std::move(s));
    }
    for (const Subject& s : Subjects()) {
        benchmark::RegisterBenchmark(("ours/" + s.name).c_str(), Ours, &s)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("floor/" + s.name).c_str(), Floor, &s)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("paired/" + s.name).c_str(), Paired, &s)->Unit(benchmark::kMillisecond)->UseManualTime();
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
