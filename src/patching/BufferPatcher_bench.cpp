// Applies patches between real file pairs through CBufferPatcher, made with each of the engine's
// methods, and, in the same run, the floor of method 1: libzstd's ZSTD_decompressDCtx with the
// old bytes as prefix on the same payload. Prints output MB/s, method 1's time over the floor's,
// method 2's time over method 1's, and the peak memory of one apply against its budget (old
// plus new plus 64 MiB above the caller's old bytes for method 2, 32 MiB for method 1).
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
    Bytes patch;       // method 1
    Bytes secondPatch; // method 2
};

std::vector<Subject>& Subjects()
{
    static std::vector<Subject> subjects;
    return subjects;
}

Bytes MakePatch(const Bytes& oldBytes, const Bytes& newBytes, uint32_t method)
{
    void* block = nullptr;
    uint64_t size = 0;
    const QVPatchCreateOptions options{sizeof(options), 0, method};
    if (QVPatchCreate(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size(), &options, &block, &size) !=
        0) {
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
double PeakExtraMiB(const Subject& s, const Bytes& patch)
{
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5"; // resets the peak resident size
    }
    const uint64_t before = StatusKiB("VmRSS:");
    {
        fileSynchronization::CBufferPatcher patcher(patch);
        Bytes result = patcher.ApplyPatches(s.oldBytes);
        benchmark::DoNotOptimize(result.data());
    }
    const uint64_t peak = StatusKiB("VmHWM:");
    return peak > before ? (peak - before) / 1024.0 : 0.0;
}

void Ours(benchmark::State& state, const Subject* s, bool second)
{
    const Bytes& made = second ? s->secondPatch : s->patch;
    for (auto _ : state) {
        // The caller hands its patch bytes over; making them is not the patcher's work (the
        // floor reads the same bytes in place).
        state.PauseTiming();
        Bytes patch = made;
        state.ResumeTiming();
        fileSynchronization::CBufferPatcher patcher(std::move(patch));
        Bytes result = patcher.ApplyPatches(s->oldBytes);
        benchmark::DoNotOptimize(result.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s->newBytes.size()));
    const double mib = 1024.0 * 1024.0;
    state.counters["patch_bytes"] = static_cast<double>(made.size());
    state.counters["peak_extra_MiB"] = PeakExtraMiB(*s, made);
    // The caller's old bytes are resident before the apply; the rest of the budget is extra.
    state.counters["budget_extra_MiB"] = (s->oldBytes.size() + s->newBytes.size()) / mib + (second ? 64.0 : 32.0);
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

// Method 2 and method 1 in turn within each iteration; the ratio of their summed times is the
// figure to hold against 3.
void SecondOverFirst(benchmark::State& state, const Subject* s)
{
    using Clock = std::chrono::steady_clock;
    double firstSeconds = 0, secondSeconds = 0;
    for (auto _ : state) {
        double* sums[2] = {&firstSeconds, &secondSeconds};
        const Bytes* made[2] = {&s->patch, &s->secondPatch};
        double total = 0;
        for (int i = 0; i < 2; ++i) {
            Bytes patch = *made[i];
            const auto t0 = Clock::now();
            {
                fileSynchronization::CBufferPatcher patcher(std::move(patch));
                Bytes result = patcher.ApplyPatches(s->oldBytes);
                benchmark::DoNotOptimize(result.data());
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            *sums[i] += seconds;
            total += seconds;
        }
        state.SetIterationTime(total);
    }
    state.counters["second_over_first"] = firstSeconds > 0 ? secondSeconds / firstSeconds : 0;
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
            for (const char* counter : {"ours_over_floor", "second_over_first"}) {
                if (auto it = r.counters.find(counter); it != r.counters.end() &&
                    (r.run_type == Run::RT_Iteration || r.aggregate_name == "median"))
                    m_paired[name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-48s %10s %10s %10s %10s %10s %7s %11s %7s %10s\n", "pair", "m1 bytes", "m2 bytes",
                    "m1 (ms)", "m2 (ms)", "floor (ms)", "m1/flr", "m1/flr pair", "m2/m1", "m2/m1 pair");
        for (const Subject& s : Subjects()) {
            const auto first = FindTime("ours/method1/" + s.name);
            const auto second = FindTime("ours/method2/" + s.name);
            const auto floor = FindTime("floor/" + s.name);
            if (first > 0 && second > 0 && floor > 0)
                std::printf("%-48s %10zu %10zu %10.3f %10.3f %10.3f %7.3f %11.3f %7.3f %10.3f\n", s.name.c_str(),
                            s.patch.size(), s.secondPatch.size(), first, second, floor, first / floor,
                            Paired("paired/" + s.name), second / first, Paired("second_over_first/" + s.name));
        }
    }

private:
    double Paired(const std::string& prefix) const
    {
        for (const auto& [name, ratio] : m_paired) {
            if (name.rfind(prefix, 0) == 0)
                return ratio;
        }
        return 0;
    }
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
    auto npm = QVPatchTest::StandardNpmPairs();
    for (const auto& more : QVPatchTest::BenchmarkNpmPairs())
        npm.push_back(more);
    for (const auto& recipe : npm) {
        if (auto pair = QVPatchTest::FetchNpmPair(recipe, whyNot))
            pairs.push_back(*pair);
        else
            std::fprintf(stderr, "skipping %s: %s\n", recipe.name.c_str(), whyNot.c_str());
    }
    for (const auto& recipe : QVPatchTest::BenchmarkDebianPairs()) {
        if (auto pair = QVPatchTest::FetchDebianPair(recipe, whyNot))
            pairs.push_back(*pair);
        else
            std::fprintf(stderr, "skipping %s: %s\n", recipe.name.c_str(), whyNot.c_str());
    }
    for (const auto& p : pairs) {
        Subject s{p.name, QVTest::ReadFile(p.oldPath), QVTest::ReadFile(p.newPath), {}, {}};
        s.patch = MakePatch(s.oldBytes, s.newBytes, QVPATCH_METHOD_ZSTD_PREFIX);
        s.secondPatch = MakePatch(s.oldBytes, s.newBytes, QVPATCH_METHOD_SUFFIX_DIFF);
        Subjects().push_back(std::move(s));
    }
    for (const Subject& s : Subjects()) {
        benchmark::RegisterBenchmark(("ours/method1/" + s.name).c_str(), Ours, &s, false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("ours/method2/" + s.name).c_str(), Ours, &s, true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("floor/" + s.name).c_str(), Floor, &s)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("paired/" + s.name).c_str(), Paired, &s)->Unit(benchmark::kMillisecond)->UseManualTime();
        benchmark::RegisterBenchmark(("second_over_first/" + s.name).c_str(), SecondOverFirst, &s)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
