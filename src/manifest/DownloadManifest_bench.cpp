// Loading a large generated manifest (100,000 files, each with two deltas and a digest) against
// libxml2's own text reader walking the same file, the two taken in turns in the same run, and
// the memory the loaded manifest takes against the file's size. Load time must stay within 2.5
// times the walk; memory below 4 times the file.
#include <qvmanifestsync/DownloadManifest.h>

#include "core/base/String.h"

#include <benchmark/benchmark.h>
#include <libxml/xmlreader.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int kFileCount = 100'000;

// Live and peak bytes handed out by operator new (libxml2's own buffers use malloc and are not
// counted here; peak RSS covers them).
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

std::filesystem::path g_manifestPath;

void GenerateManifest(const std::filesystem::path& path)
{
    std::ofstream out(path, std::ios::binary);
    out << R"(<?xml version="1.0" encoding="utf-8"?>)" "\n"
        << R"(<manifest schemaVersion="3.1" timestamp="2014-05-01T10:20:30.1234567+02:00">)" "\n<files>\n";
    char line[2048];
    for (int i = 0; i < kFileCount; ++i) {
        const int major = 1 + i % 7;
        std::snprintf(
            line, sizeof line,
            R"(  <file key="content/file%06d" name="bin/file%06d.dll" type="VersionedContainer" version="%d.4.%d.0" dateTime="2014-05-01T10:20:30Z" size="%d" downloadUri="https://cdn.example.com/content/bin/file%06d.dll">)"
            "\n"
            R"(    <deltas clientRelativePath="deltas">)"
            "\n"
            R"(      <delta fromVersion="%d.4.%d.0" toVersion="%d.4.%d.0" size="%d" downloadUri="https://cdn.example.com/deltas/file%06d_%d.dlt"/>)"
            "\n"
            R"(      <delta fromVersion="%d.4.%d.0" toVersion="%d.4.%d.0" size="%d" downloadUri="https://cdn.example.com/deltas/file%06d_%d.dlt"/>)"
            "\n"
            R"(    </deltas>)"
            "\n"
            R"(    <digest algorithm="SHA256" value="q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k="/>)"
            "\n  </file>\n",
            i, i, major, i % 100, 100000 + i, i, major, i % 100, major, i % 100 + 1, 1000 + i, i, 1, major,
            i % 100 + 1, major, i % 100 + 2, 2000 + i, i, 2);
        out << line;
    }
    out << "</files>\n</manifest>\n";
}

// libxml2's text reader alone, with the options of the library's reader: every node read, and
// every attribute's name and value fetched on each element.
size_t LibxmlWalk(const std::u16string& path)
{
    xmlTextReaderPtr reader = xmlReaderForFile(QVCore::ToUtf8(path).c_str(), nullptr, XML_PARSE_NONET);
    if (!reader)
        return 0;
    size_t seen = 0;
    while (xmlTextReaderRead(reader) == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT)
            continue;
        seen += std::strlen(reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader)));
        for (int more = xmlTextReaderMoveToFirstAttribute(reader); more == 1;
             more = xmlTextReaderMoveToNextAttribute(reader))
            seen += std::strlen(reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader))) +
                    std::strlen(reinterpret_cast<const char*>(xmlTextReaderConstValue(reader)));
        xmlTextReaderMoveToElement(reader);
    }
    xmlFreeTextReader(reader);
    return seen;
}

// Construction only: the manifest is destroyed after the clock stops.
double TimedLoad(const std::u16string& path)
{
    const auto start = std::chrono::steady_clock::now();
    auto manifest = std::make_unique<fileSynchronization::CDownloadManifest>(path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(manifest->GetCoreFileLookupKeys().size());
    return seconds;
}

double TimedWalk(const std::u16string& path)
{
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(LibxmlWalk(path));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LibxmlReaderWalk(benchmark::State& state)
{
    const std::u16string path = QVCore::FromUtf8(g_manifestPath.string());
    for (auto _ : state)
        state.SetIterationTime(TimedWalk(path));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(g_manifestPath)));
}
BENCHMARK(BM_LibxmlReaderWalk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_LoadManifest(benchmark::State& state)
{
    const std::u16string path = QVCore::FromUtf8(g_manifestPath.string());
    for (auto _ : state)
        state.SetIterationTime(TimedLoad(path));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(g_manifestPath)));
}
BENCHMARK(BM_LoadManifest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Walk and load in turns, so that both meet the same machine: the best of each, and the ratio
// of every round.
struct Interleaved {
    double walk = 1e9;
    double load = 1e9;
    std::vector<double> ratios;
};

Interleaved WalkAndLoad(const std::u16string& path, int rounds)
{
    Interleaved result;
    for (int i = 0; i < rounds; ++i) {
        const double walk = TimedWalk(path);
        const double load = TimedLoad(path);
        result.walk = std::min(result.walk, walk);
        result.load = std::min(result.load, load);
        result.ratios.push_back(load / walk);
    }
    std::sort(result.ratios.begin(), result.ratios.end());
    return result;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

struct MemoryFigures {
    long rssGrowthKiB = -1;
    size_t peakHeapBytes = 0;
};

// In a child process, so that the peak RSS is the load's own and not the benchmarks' before it.
template <typename Run>
MemoryFigures MeasureMemory(const std::u16string& path, Run run)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        MemoryFigures figures;
        // Resets the peak resident size to the current one.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = StatusKiB("VmRSS");
        g_peak = g_live.load();
        const size_t liveBefore = g_live.load();
        run(path);
        figures.rssGrowthKiB = StatusKiB("VmHWM") - before;
        figures.peakHeapBytes = g_peak.load() - liveBefore;
        (void)!write(pipeFds[1], &figures, sizeof figures);
        _exit(0);
    }
    close(pipeFds[1]);
    MemoryFigures figures;
    if (pid < 0 || read(pipeFds[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures))
        figures = {};
    close(pipeFds[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return figures;
}

} // namespace

// The size is kept in a header in front of each block so that delete can count it off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size)
{
    constexpr size_t header = alignof(std::max_align_t);
    auto* block = static_cast<unsigned char*>(std::malloc(size + header));
    if (!block)
        throw std::bad_alloc();
    *reinterpret_cast<size_t*>(block) = size;
    const size_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
    size_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return block + header;
}

void operator delete(void* p) noexcept
{
    if (!p)
        return;
    constexpr size_t header = alignof(std::max_align_t);
    auto* block = static_cast<unsigned char*>(p) - header;
    g_live.fetch_sub(*reinterpret_cast<size_t*>(block), std::memory_order_relaxed);
    std::free(block);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

int main(int argc, char** argv)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv_manifest_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    g_manifestPath = dir / "manifest.xml";
    GenerateManifest(g_manifestPath);
    const double fileBytes = static_cast<double>(std::filesystem::file_size(g_manifestPath));

    const std::u16string path = QVCore::FromUtf8(g_manifestPath.string());
    // Before anything else grows this process: the child starts from what is resident now.
    const MemoryFigures memory = MeasureMemory(path, [](const std::u16string& p) {
        const fileSynchronization::CDownloadManifest manifest(p);
        benchmark::DoNotOptimize(manifest.GetCoreFileLookupKeys().size());
    });
    const MemoryFigures walkMemory = MeasureMemory(path, [](const std::u16string& p) { LibxmlWalk(p); });

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Interleaved timing = WalkAndLoad(path, 7);
    std::printf("manifest: %d files, %.1f MB\n", kFileCount, fileBytes / 1e6);
    std::printf("libxml2 reader walk: %.1f ms, load: %.1f ms (best of 7, in turns), load/walk %.2f (target <= 2.5); "
                "per round %.2f to %.2f, median %.2f\n",
                timing.walk * 1e3, timing.load * 1e3, timing.load / timing.walk, timing.ratios.front(),
                timing.ratios.back(), timing.ratios[timing.ratios.size() / 2]);
    std::printf("libxml2 reader walk peak RSS growth: %.1f MB\n", walkMemory.rssGrowthKiB * 1024.0 / 1e6);
    std::printf("load peak RSS growth: %.1f MB (%.2f x file), peak heap: %.1f MB (%.2f x file) (target < 4)\n",
                memory.rssGrowthKiB * 1024.0 / 1e6, memory.rssGrowthKiB * 1024.0 / fileBytes,
                memory.peakHeapBytes / 1e6, memory.peakHeapBytes / fileBytes);
    std::filesystem::remove_all(dir);
    return 0;
}
