/*
 * Checks the listeners from outside: the tests trace through a source or build listeners directly,
 * then read back the log files or the captured events. In the rotation and sharing tests each
 * message carries a running number, so that ReadLines and SplitTabs can turn the files into a
 * sequence in which gaps, repeats and lost lines show. LogFiles lists the files newest first, and
 * walking that list backwards gives the order of writing. Sharing is tested with threads on one
 * listener and with spawned writer processes on one path. Logs go into a temporary directory of
 * their own, since LogFiles reports any other file beside them.
 */
#include "core/diag/TraceListeners.h"

#include "core/base/String.h"
#include "testsupport/TestSupport.h"

#include <qvmanifestsync/core/Exception.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace QVCore::Diagnostics;
namespace fs = std::filesystem;

// A missing file gives no lines rather than an error, so callers notice it through their own
// checks.
std::vector<std::string> ReadLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A line with fewer than seven tabs gives fewer than eight fields, which the field count check in
// the first test catches; an empty message still gives an empty eighth field.
std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    // The message is the eighth field and may hold tabs itself.
    while (fields.size() < 7) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string::npos)
            break;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// The log files that exist, newest first: log, log.1, log.2, ...
std::vector<fs::path> LogFiles(const fs::path& log)
{
    std::vector<fs::path> files;
    std::set<std::string> all;
    for (const auto& e : fs::directory_iterator(log.parent_path()))
        all.insert(e.path().filename().string());
    const std::string base = log.filename().string();
    if (all.count(base))
        files.push_back(log);
    // Stops at the first missing number, so with log, log.1 and log.3 only two are listed and the
    // size check below reports the third.
    for (int i = 1; all.count(base + "." + std::to_string(i)); ++i)
        files.push_back(log.parent_path() / (base + "." + std::to_string(i)));
    EXPECT_EQ(all.size(), files.size()) << "stray files beside the log";
    return files;
}

TEST(FileTraceListener, LineHoldsEveryFieldAndEscapesLineBreaks)
{
    QVTest::TempDir dir;
    CTraceSource source(u"QVN.Test", SourceLevels::All);
    auto listener = CTraceListenerManager::GetTraceListener(u"T1", u"FileLog", dir.U16("a.log"), -1, 1);
    source.AddTraceListener(listener);

    struct Case {
        std::u16string message;
        std::string written;
    } cases[] = {
        {u"plain text", "plain text"},
        {u"two\nlines\r\nand a back\\slash", "two\\nlines\\r\\nand a back\\\\slash"},
        {u"tab\tinside and \u00e9\u4e2d", "tab\tinside and \xc3\xa9\xe4\xb8\xad"},
        {u"", ""},
    };
    for (const auto& c : cases)
        source.TraceMessage("Ns::Fn", false, "src/x.cpp", 42, TraceEventType::Warning, c.message);

    const auto lines = ReadLines(dir / "a.log");
    ASSERT_EQ(lines.size(), std::size(cases));
    const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z)");
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto f = SplitTabs(lines[i]);
        ASSERT_EQ(f.size(), 8u) << lines[i];
        EXPECT_TRUE(std::regex_match(f[0], time)) << f[0];
        EXPECT_EQ(f[1], std::to_string(::getpid()));
        EXPECT_FALSE(f[2].empty());
        EXPECT_EQ(f[3], "QVN.Test");
        EXPECT_EQ(f[4], "Warning");
        EXPECT_EQ(f[5], "Ns::Fn");
        EXPECT_EQ(f[6], "src/x.cpp:42");
        EXPECT_EQ(f[7], cases[i].written);
    }
}

// Each line takes more than 50 bytes, since the time alone takes 28. A file of 1000 bytes
// therefore holds fewer than 20 lines, and five files hold fewer than 100 of the 200, so the cases
// with small counts must lose the oldest ones.
TEST(FileTraceListener, RotatesAtTheSizeLimitAndKeepsAtMostTheFileCount)
{
    struct Case {
        int64_t maxSize;
        uint32_t maxFileCount;
        size_t expectedFiles; // 0: as many as the lines need
        bool keepsAll;
    } cases[] = {
        {-1, 3, 1, true},           // no limit: one file holds everything
        {0, 3, 1, true},            // zero is no limit as well
        {1000, 1, 1, false},        // one file: it starts again
        {1000, 0, 1, false},        // a count of zero keeps the current file only
        {1000, 3, 3, false},
        {1000, 5, 5, false},
        {100000, 5, 1, true},       // limit never reached
        {1000, 4000000000u, 0, true}, // huge count: rotation shifts only the files that exist
    };
    constexpr int lineCount = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "maxSize " << c.maxSize << " count " << c.maxFileCount);
        QVTest::TempDir dir;
        const auto log = dir / "r.log";
        CTraceSource source(u"S", SourceLevels::All);
        source.AddTraceListener(std::make_shared<CFileTraceListener>(u"R", dir.U16("r.log"), c.maxSize,
                                                                     c.maxFileCount));
        for (int i = 0; i < lineCount; ++i)
            source.TraceEvent("F", "f.cpp", 1, TraceEventType::Information, u"line %05d", i);

        const auto files = LogFiles(log);
        if (c.expectedFiles != 0) {
            EXPECT_EQ(files.size(), c.expectedFiles);
        } else {
            // 200 lines at fewer than 20 a file need more than ten files, so this bound leaves
            // room.
            EXPECT_GT(files.size(), 5u);
        }
        // Newest lines are in the first file, oldest in the last; together they end with the
        // last line written and run without gaps.
        std::vector<int> numbers;
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            if (c.maxSize > 0) {
                EXPECT_LE(static_cast<int64_t>(fs::file_size(*it)), c.maxSize) << *it;
            }
            for (const auto& line : ReadLines(*it))
                numbers.push_back(std::stoi(SplitTabs(line).back().substr(5)));
        }
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.back(), lineCount - 1);
        // Steps of exactly one rule out gaps and repeats, also where one file ends and the next
        // begins. Together with the last number, this shows that only the oldest lines can be
        // gone.
        for (size_t i = 1; i < numbers.size(); ++i)
            ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
        if (c.keepsAll) {
            EXPECT_EQ(numbers.size(), static_cast<size_t>(lineCount)); // nothing was dropped
        } else {
            EXPECT_LT(numbers.size(), static_cast<size_t>(lineCount));
        }
    }
}

// 3200 messages stand against a limit of 100000 files: even one line per file would stay below it,
// so nothing may be dropped and every message must be found.
TEST(FileTraceListener, ManyThreadsWriteEachMessageExactlyOnce)
{
    QVTest::TempDir dir;
    const auto log = dir / "m.log";
    CTraceSource source(u"S", SourceLevels::All);
    source.AddTraceListener(std::make_shared<CFileTraceListener>(u"M", dir.U16("m.log"), 8192, 100000));
    constexpr int threads = 8;
    constexpr int perThread = 400;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&source, t] {
            for (int i = 0; i < perThread; ++i)
                source.TraceEvent("F", "f.cpp", 1, TraceEventType::Verbose, u"thread %d message %d", t, i);
        });
    // All writes must be over before the files are listed, or a rotation could rename them
    // meanwhile. The threads also use source by reference.
    for (auto& w : workers)
        w.join();

    std::map<std::string, int> seen;
    std::map<int, int> lastOfThread;
    const auto files = LogFiles(log);
    EXPECT_GT(files.size(), 1u);
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        EXPECT_LE(fs::file_size(*it), 8192u);
        for (const auto& line : ReadLines(*it)) {
            const auto message = SplitTabs(line).back();
            ++seen[message];
            int t = -1, i = -1;
            ASSERT_EQ(std::sscanf(message.c_str(), "thread %d message %d", &t, &i), 2) << line;
            // Within one thread, lines stay in the order traced.
            auto [pos, fresh] = lastOfThread.emplace(t, i);
            if (!fresh) {
                EXPECT_GT(i, pos->second);
                pos->second = i;
            }
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
    for (const auto& [message, count] : seen)
        EXPECT_EQ(count, 1) << message;
}

// Runs the writer program once per name, all at once, and waits for them.
void RunWriters(const fs::path& log, int64_t maxSize, uint32_t maxFileCount, const std::vector<std::string>& names,
                int lines)
{
    // All writers are started before the first wait, so that they can run at the same time and
    // contend for the lock and the rotation.
    std::vector<pid_t> pids;
    for (const auto& name : names) {
        // argv takes pointers into these strings, so they must stay unchanged until posix_spawn
        // returns. argv[0] serves as the program path, which posix_spawn does not search for in
        // PATH, and the null pointer ends the list.
        std::vector<std::string> arguments = {QV_TRACE_WRITER, log.string(), std::to_string(maxSize),
                                              std::to_string(maxFileCount), name, std::to_string(lines)};
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// Four writers with 2500 lines each give 10000 lines. Three files hold at most 300000 bytes, or 30
// a line, but the time and the seven tabs alone take 35, so the second case must drop lines. 1000
// files have room for 100 million bytes, so the first drops none.
TEST(FileTraceListener, ProcessesSharingOneLogLoseNoLineAndKeepToTheSizeLimit)
{
    const std::vector<std::string> writers = {"w0", "w1", "w2", "w3"};
    constexpr int kLines = 2500;
    constexpr int64_t kMaxSize = 100000;
    struct Case {
        uint32_t maxFileCount;
        bool keepsAll; // the count is never reached
    } cases[] = {{1000, true}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxFileCount);
        QVTest::TempDir dir;
        RunWriters(dir / "shared.log", kMaxSize, c.maxFileCount, writers, kLines);
        const auto files = LogFiles(dir / "shared.log");
        EXPECT_LE(files.size(), c.maxFileCount);
        std::map<std::string, std::vector<int>> numbers; // per writer, oldest file first
        size_t lines = 0;
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            // No line is near the limit, so every file keeps within it.
            EXPECT_LE(static_cast<int64_t>(fs::file_size(*it)), kMaxSize) << *it;
            for (const auto& line : ReadLines(*it)) {
                char writer[8] = {};
                int n = -1;
                ASSERT_EQ(std::sscanf(SplitTabs(line).back().c_str(), "%7s line %d", writer, &n), 2) << line;
                numbers[writer].push_back(n);
                ++lines;
            }
        }
        if (c.keepsAll) {
            EXPECT_EQ(lines, writers.size() * kLines);
            for (const auto& w : writers) {
                // Every line of every writer, once each and in the order written.
                const auto& got = numbers[w];
                // A writer without a single line gets an empty vector from numbers[w] and fails
                // here.
                ASSERT_EQ(got.size(), static_cast<size_t>(kLines)) << w;
                for (int i = 0; i < kLines; ++i)
                    ASSERT_EQ(got[static_cast<size_t>(i)], i) << w;
            }
        } else {
            // Only the oldest lines are gone: each writer's kept lines end with its last one.
            EXPECT_LT(lines, writers.size() * kLines);
            // Only writers with kept lines are in the map. One that finished early may have lost
            // all its lines with the oldest files, and that is no error.
            for (const auto& [w, got] : numbers) {
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(got.back(), kLines - 1) << w;
                for (size_t i = 1; i < got.size(); ++i)
                    ASSERT_EQ(got[i], got[i - 1] + 1) << w;
            }
        }
    }
}

// The FIFO has no reader, so the listener's non-blocking open fails with ENXIO; the folder cannot
// be opened for writing. Both end as EISDIR in Open, hence the same code and message. A blocking
// open would hang the test at the first name.
TEST(FileTraceListener, RefusesWhatIsNotARegularFileWithoutWaiting)
{
    QVTest::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    for (const char* name : {"fifo", "folder"}) {
        try {
            CFileTraceListener listener(u"F", dir.U16(name), -1, 1);
            ADD_FAILURE() << name << " accepted";
        } catch (const QVWin32::CWin32Exception& e) {
            EXPECT_EQ(e.GetErrorCode(), QVCore::Win32Error::AccessDenied) << name;
            EXPECT_EQ(e.GetMessage(), u"The trace log '" + dir.U16(name) + u"' is not a regular file.") << name;
        }
    }
}

TEST(FileTraceListener, AppendsToAnExistingLog)
{
    QVTest::TempDir dir;
    QVTest::WriteFile(dir / "e.log", std::string("earlier line\n"));
    {
        CTraceSource source(u"S", SourceLevels::All);
        // A count of 1 empties the file only when the limit would be passed, not at opening, so
        // the earlier line stays.
        source.AddTraceListener(std::make_shared<CFileTraceListener>(u"E", dir.U16("e.log"), -1, 1));
        source.TraceMessage("F", false, "f.cpp", 1, TraceEventType::Error, u"later");
    }
    const auto lines = ReadLines(dir / "e.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(SplitTabs(lines[1]).back(), "later");
}

TEST(TraceListenerManager, HandsOutFileLogsByNameAndRefusesOtherKinds)
{
    QVTest::TempDir dir;
    // This pointer must stay alive until the second call: the manager holds only weak pointers and
    // would otherwise make a new listener.
    auto a = CTraceListenerManager::GetTraceListener(u"Shared", u"FileLog", dir.U16("s.log"), -1, 1);
    auto again = CTraceListenerManager::GetTraceListener(u"Shared", u"FileLog", dir.U16("s.log"), -1, 1);
    auto moved = CTraceListenerManager::GetTraceListener(u"Shared", u"FileLog", dir.U16("t.log"), -1, 1);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, moved);
    ASSERT_NE(dynamic_cast<CFileTraceListener*>(moved.get()), nullptr);
    EXPECT_EQ(dynamic_cast<CFileTraceListener*>(moved.get())->GetPath(), dir.U16("t.log"));
    EXPECT_EQ(moved->GetName(), u"Shared");

    // The kind is compared exactly, case included, and before anything is opened, so x.log is not
    // created.
    for (const char16_t* kind : {u"fileLog", u"EventLog", u""}) {
        try {
            CTraceListenerManager::GetTraceListener(u"X", kind, dir.U16("x.log"), -1, 1);
            ADD_FAILURE() << "kind accepted";
        } catch (const QVCore::CArgumentException& e) {
            EXPECT_EQ(e.GetParamName(), u"listenerKind");
        }
    }
    // Opening creates a missing file but no missing folders, so the constructor raises and the
    // manager lets the exception through.
    EXPECT_THROW(CTraceListenerManager::GetTraceListener(u"Y", u"FileLog", dir.U16("no/such/folder/y.log"), -1, 1),
                 QVWin32::CWin32Exception);
}

TEST(ScopedTraceCapture, RecordsWhileAliveAndRestoresTheSwitch)
{
    CTraceSource source(u"Cap", SourceLevels::Error);
    {
        // The source starts at Error, which would filter out the Verbose event; the capture's
        // level lets it pass.
        CScopedTraceCapture capture(source, SourceLevels::All);
        QV_TRACE(source, TraceEventType::Verbose, u"value %d of %s", 7, u"seven");
        const auto events = capture.GetEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, u"value 7 of seven");
        EXPECT_EQ(events[0].type, TraceEventType::Verbose);
        EXPECT_EQ(events[0].source, u"Cap");
        // googletest puts the test body into a method named TestBody, so the reporting function
        // holds that name.
        EXPECT_NE(events[0].function.find(u"TestBody"), std::u16string::npos);
        EXPECT_EQ(events[0].file, "src/core/diag/TraceListeners_test.cpp");
    }
    EXPECT_EQ(source.GetSourceSwitch().GetLevel(), SourceLevels::Error);
    EXPECT_FALSE(source.ShouldTrace(TraceEventType::Error)); // the listener is gone
}

} // namespace
