// What a trace line costs: nothing but a switch test when the level filters it out, and one
// formatted line and one write call when it goes to the file log, from one thread or many.
#include "core/diag/TraceListeners.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

using namespace QVCore::Diagnostics;

std::u16string TempLog(const char* name)
{
    const auto path = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    return path.u16string();
}

void BM_TraceFilteredOut(benchmark::State& state)
{
    static CTraceSource source(u"QVN.Bench", SourceLevels::Error);
    static auto listener = std::make_shared<CMemoryTraceListener>();
    if (state.thread_index() == 0)
        source.AddTraceListener(listener);
    for (auto _ : state)
        QV_TRACE(source, TraceEventType::Verbose, u"item %s of %d", u"name", 42);
    if (state.thread_index() == 0)
        source.RemoveTraceListener(listener);
}
BENCHMARK(BM_TraceFilteredOut);

void BM_FormatTraceLine(benchmark::State& state)
{
    TraceEvent event;
    event.utcTicks = 639000000000000000LL;
    event.processId = 1234;
    event.threadId = 5678;
    event.source = u"QVN.ManifestSync";
    event.type = TraceEventType::Information;
    event.function = u"manifestSynchronization::CQVManifestSynchronizer::SyncLocalFileFromVersionDiffFiles";
    event.file = "src/synchronizer/ManifestSynchronizer.cpp";
    event.line = 321;
    event.message = u"Local file '/var/lib/app/files/app.vcd' is now at version 1.2.3.4.";
    for (auto _ : state)
        benchmark::DoNotOptimize(FormatTraceLine(event));
}
BENCHMARK(BM_FormatTraceLine);

// Writes to a rotating log (1 MiB, 3 files), so that rotation is part of the cost.
void BM_FileLogWrite(benchmark::State& state)
{
    static CTraceSource source(u"QVN.Bench", SourceLevels::All);
    static std::shared_ptr<CFileTraceListener> listener;
    static std::u16string path;
    if (state.thread_index() == 0) {
        path = TempLog("qv-bench-log");
        listener = std::make_shared<CFileTraceListener>(u"Bench", path, 1 << 20, 3);
        source.AddTraceListener(listener);
    }
    int i = 0;
    for (auto _ : state)
        QV_TRACE(source, TraceEventType::Information, u"Local file '%s' checked, item %d.", u"/var/lib/app/a.vcd",
                 ++i);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        source.RemoveTraceListener(listener);
        listener.reset();
        for (const char* suffix : {"", ".1", ".2"})
            std::filesystem::remove(std::filesystem::path(path).string() + suffix);
    }
}
BENCHMARK(BM_FileLogWrite)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
