// What the tests of synchronizations in other processes share: small lines of container versions
// with their deltas, and the helper program run as a child that a test can wait for or kill.
// Test code only.
#pragma once

#include "filesync/FileSyncTestFixture.h"
#include "producer/DeltaWriter.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace SyncProcessTest {

// Versions 1.0, 2.0 and 3.0 of a small container and the deltas 1.0-2.0 and 2.0-3.0: a few parts
// of incompressible bytes (one of them opaque) and a text that names the line, so that two lines
// never share a container and the size of each is known within a few kilobytes.
struct SmallLine {
    std::u16string v1, v2, v3, d12, d23;

    // The versions are written as "<name>-v1.vc", ..., the deltas as "<name>-1-2.dlt", ...; the
    // trust anchors must be set, since writing a delta proves it.
    static SmallLine Write(const QVTest::TempDir& dir, const std::string& name, uint32_t seed,
                           size_t partBytes = 12 * 1024)
    {
        std::mt19937 random(seed);
        auto noise = [&random](size_t n) {
            std::vector<uint8_t> bytes(n);
            for (auto& b : bytes)
                b = static_cast<uint8_t>(random());
            return bytes;
        };
        std::vector<Producer::ContainerPart> parts = {
            {u"files/name.txt", QVTest::Bytes("line " + name + "\n"), u"", true, false, {}},
            {u"files/a.bin", noise(partBytes), u"", false, false, {}},
            {u"files/b.bin", noise(partBytes), u"", true, false, {}},
            {u"opaque/c.obf", noise(partBytes), u"", true, true, {}},
        };
        SmallLine line;
        line.v1 = dir.U16(name + "-v1.vc");
        line.v2 = dir.U16(name + "-v2.vc");
        line.v3 = dir.U16(name + "-v3.vc");
        const std::u16string* versions[] = {&line.v1, &line.v2, &line.v3};
        for (int v = 0; v < 3; ++v) {
            if (v > 0) {
                // Each step rewrites a stretch of two parts and adds a small one.
                for (auto* part : {&parts[1], &parts[3]}) {
                    const auto stretch = noise(partBytes / 8);
                    std::copy(stretch.begin(), stretch.end(), part->bytes.begin() + static_cast<std::ptrdiff_t>(v * 97));
                }
                parts.push_back({u"files/added-" + std::u16string(1, static_cast<char16_t>(u'0' + v)) + u".txt",
                                 QVTest::Bytes("added at " + std::to_string(v + 1)), u"", true, false, {}});
            }
            FileSyncTest::WriteContainer(*versions[v], QVCore::CVersion(v + 1, 0), FileSyncTest::Pki().rootSigner,
                                         parts);
        }
        line.d12 = dir.U16(name + "-1-2.dlt");
        line.d23 = dir.U16(name + "-2-3.dlt");
        Producer::WriteDeltaContainer(line.d12, {line.v1, line.v2, FileSyncTest::Pki().rootSigner,
                                                 FileSyncTest::Created(), 3});
        Producer::WriteDeltaContainer(line.d23, {line.v2, line.v3, FileSyncTest::Pki().rootSigner,
                                                 FileSyncTest::Created(), 3});
        return line;
    }
};

// A manifest file for one core file at 3.0 with the deltas 1.0-2.0 and 2.0-3.0, written once:
// children that already run may be reading it.
inline std::string WriteManifest(const QVTest::TempDir& dir, const std::string& key)
{
    const auto path = dir / (key + "-manifest.xml");
    if (!std::filesystem::exists(path))
        QVTest::WriteFile(path, QVTest::U8(FileSyncTest::Manifest(FileSyncTest::CoreFile(
                                "key-" + key, "VersionedContainer", "3.0",
                                FileSyncTest::Delta("1.0", "2.0") + FileSyncTest::Delta("2.0", "3.0")))));
    return path.string();
}

// The helper program synchronizing one file, in a process of its own; what it prints, on its
// standard output and its error output, is kept.
class Child {
public:
    // Arguments after the program: manifest, key, local file, delta files.
    explicit Child(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all = {QV_SYNC_CHILD};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        const int started = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        m_output = out[0];
        m_errors = err[0];
        if (started != 0)
            throw std::runtime_error("cannot start the helper");
    }
    ~Child()
    {
        if (m_pid > 0)
            Wait(std::chrono::microseconds(0));
        ::close(m_output);
        ::close(m_errors);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits at most limit, then kills the child; true when it ended by itself.
    bool Wait(std::chrono::microseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = 0;
        m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // A few lines at most: they fit in the pipes, which the child never waits for.
        for (auto [fd, text] : {std::pair{m_output, &m_printed}, std::pair{m_errors, &m_errorText}}) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                text->append(buffer, static_cast<size_t>(n));
        }
        return WIFEXITED(status);
    }
    int ExitCode() const { return m_exitCode; }
    // What it printed, without the line end.
    std::string Printed() const { return m_printed.substr(0, m_printed.find('\n')); }
    // What it printed on its error output: the failure, when it failed.
    const std::string& Errors() const { return m_errorText; }

private:
    pid_t m_pid = 0;
    int m_output = -1;
    int m_errors = -1;
    int m_exitCode = -1;
    std::string m_printed;
    std::string m_errorText;
};

// Runs the helper to its end (two minutes at most): what it printed when it succeeded, else its
// exit code and its failure.
inline std::string RunToEnd(const std::vector<std::string>& arguments)
{
    Child child(arguments);
    child.Wait(std::chrono::minutes(2));
    if (child.ExitCode() == 0)
        return child.Printed();
    return "exit " + std::to_string(child.ExitCode()) + ": " + child.Errors();
}

} // namespace SyncProcessTest
