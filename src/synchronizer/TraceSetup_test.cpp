// The set-up happens once per process, so this file holds the only test that runs it.
#include "synchronizer/TraceSetup.h"

#include "core/diag/LibraryTrace.h"
#include "core/diag/TraceListeners.h"
#include "testsupport/TestSupport.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {

using manifestSynchronization::InitializeTracing;
using manifestSynchronization::QVManifestSynchronizerConfig;
using QVCore::Diagnostics::SourceLevels;

std::vector<std::string> Messages(const std::filesystem::path& log)
{
    std::vector<std::string> messages;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        messages.push_back(line.substr(line.rfind('\t') + 1));
    return messages;
}

// "t<i>" (built without string concatenation, which g++ 12 at -O3 warns about wrongly).
std::string Folder(int i)
{
    std::string name = std::to_string(i);
    name.insert(name.begin(), 't');
    return name;
}

size_t CountOf(const std::vector<std::string>& messages, const std::string& text)
{
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), text));
}

TEST(InitializeTracing, FailedSetUpsChangeNothingAndOnlyTheFirstOfManyConcurrentOnesTakesEffect)
{
    QVTest::TempDir dir;
    // A log that cannot be opened (a missing folder, a FIFO, which must not make the call wait)
    // fails the set-up every time, and leaves the process free to set up later.
    ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
    for (const char* failing : {"missing/sync.log", "fifo.log"}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            QVManifestSynchronizerConfig config;
            config.TraceLogFilePath = dir.U16(failing);
            config.TraceVerbosity = SourceLevels::Error;
            EXPECT_THROW(InitializeTracing(config), QVWin32::CWin32Exception) << failing << " " << attempt;
        }
    }
    EXPECT_NE(QVTrace::ManifestSync().GetSourceSwitch().GetLevel(), SourceLevels::Error);
    constexpr int threads = 8;
    std::vector<QVManifestSynchronizerConfig> configs(threads);
    for (int i = 0; i < threads; ++i) {
        std::filesystem::create_directory(dir / Folder(i));
        // Not normalized: the set-up writes the normal form back into the record.
        configs[i].TraceLogFilePath = dir.U16((std::filesystem::path(Folder(i)) / "./sub/../sync.log").string());
        configs[i].TraceVerbosity = SourceLevels::Verbose;
        configs[i].TraceLogMaxFileCount = 2;
        configs[i].TraceLogMaxSize = 0;
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&configs, i] { InitializeTracing(configs[i]); });
    for (auto& w : workers)
        w.join();

    int winner = -1;
    for (int i = 0; i < threads; ++i) {
        const auto log = dir / Folder(i) / "sync.log";
        if (std::filesystem::exists(log)) {
            EXPECT_EQ(winner, -1) << "a second log was opened";
            winner = i;
        }
    }
    ASSERT_NE(winner, -1);
    const auto log = dir / Folder(winner) / "sync.log";
    for (int i = 0; i < threads; ++i) {
        const auto given = dir.U16((std::filesystem::path(Folder(i)) / "./sub/../sync.log").string());
        EXPECT_EQ(QVTest::U8(configs[i].TraceLogFilePath),
                  QVTest::U8(i == winner ? QVTest::U16(log.string()) : given));
    }
    EXPECT_EQ(QVTrace::ManifestSync().GetSourceSwitch().GetLevel(), SourceLevels::Verbose);

    // Size 0 reached the listener as "no limit".
    auto listener = QVCore::Diagnostics::CTraceListenerManager::GetTraceListener(
        u"QVManifestSync", u"FileLog", QVTest::U16(log.string()), 1, 1);
    const auto* file = dynamic_cast<const QVCore::Diagnostics::CFileTraceListener*>(listener.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetMaxSize(), -1);
    EXPECT_EQ(file->GetMaxFileCount(), 2u);

    const std::string initialized = "QVManifestSynchronizer trace logging initialized. TraceVerbosity=='Verbose'.";
    const std::string warning = "Tracing configuration already initialized. Keeping existing settings.";
    auto messages = Messages(log);
    EXPECT_EQ(CountOf(messages, initialized), 1u);
    // Losers that came before the listener was added warned into nothing.
    EXPECT_LE(CountOf(messages, warning), static_cast<size_t>(threads - 1));
    const size_t warningsBefore = CountOf(messages, warning);

    // A later synchronizer with other settings warns into the first log and changes nothing.
    QVManifestSynchronizerConfig later;
    later.TraceLogFilePath = dir.U16("later.log");
    later.TraceVerbosity = SourceLevels::Error;
    InitializeTracing(later);
    EXPECT_FALSE(std::filesystem::exists(dir / "later.log"));
    EXPECT_EQ(QVTest::U8(later.TraceLogFilePath), QVTest::U8(dir.U16("later.log")));
    EXPECT_EQ(QVTrace::ManifestSync().GetSourceSwitch().GetLevel(), SourceLevels::Verbose);
    messages = Messages(log);
    EXPECT_EQ(CountOf(messages, warning), warningsBefore + 1);
    EXPECT_EQ(messages.back(), warning);
    EXPECT_EQ(CountOf(messages, initialized), 1u);
}

} // namespace
