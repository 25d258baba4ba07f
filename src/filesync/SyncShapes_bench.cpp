// `qvsync apply` on containers of many shapes (small and large, few and many parts, a change of
// 10% of the bytes, a version-only change, parts that grow, real npm releases), each beside its
// floor measured in the same run, round by round: libzip and OpenSSL alone, on one core, rewriting
// the old container once with the changed parts deflated and the rest copied raw, then inflating
// and hashing every part of the result once. Each apply runs as its own process, so that its wall
// time, CPU time and peak memory are its own; once on every core and once pinned to one core.
// Shapes whose containers take gigabytes run only when the filter names them:
//   scripts/bench SyncShapes                           the everyday shapes
//   scripts/bench SyncShapes --benchmark_filter=Large  the large ones (1 GB, npm, ...)
#include <qvmanifestsync/FileSynchronizer.h>

#include "filesync/SyncBenchFloor.h"
#include "filesync/SyncTestFixture.h"

#include "core/io/File.h"
#include "testsupport/TestSupport.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using QVTest::Quote;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// ---------------------------------------------------------------------------------------------
// Shapes

struct Shape {
    std::string name;
    // Synthetic content: parts of this machine's files, scaled to the total.
    size_t parts = 2000;
    uint64_t bytes = 200ull << 20;
    // Every editEvery-th part changes editedBytes of its bytes; 0: no part changes.
    size_t editEvery = 5;
    double editedBytes = 0.5;
    size_t deletes = 3, renames = 3, additions = 10;
    // Each part's new content is its old content followed by growth - 1 times as much other text.
    size_t growth = 0;
    // A real package pair from the npm registry instead: package, old and new version.
    std::string npmPackage, npmOld, npmNew;
    int rounds = 3;
};

// ---------------------------------------------------------------------------------------------
// Processes and files

struct ProcessRun {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double peakMiB = 0;
    int status = -1;
};

// Runs argv as a child (pinned to one CPU when cpu >= 0) with its output in logPath; its own
// wall time, CPU time and peak resident memory.
ProcessRun ForkAndWait(const std::vector<std::string>& argv, const std::string& logPath, int cpu)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        if (FILE* log = std::fopen(logPath.c_str(), "w")) {
            dup2(fileno(log), 1);
            dup2(fileno(log), 2);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    ProcessRun run;
    if (pid < 0)
        return run;
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peakMiB = static_cast<double>(usage.ru_maxrss) * 1024.0 / kMiB;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// A child's peak memory counts what it had before exec, which a fork of this process shares with
// it: so the children are started by a small process forked before anything big is made here.
// Requests and answers go through pipes: the arguments, the CPU and the log file, each string
// behind its length.
class Spawner {
public:
    Spawner()
    {
        int request[2], answer[2];
        if (pipe(request) != 0 || pipe(answer) != 0)
            throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            close(request[1]);
            close(answer[0]);
            Serve(request[0], answer[1]);
            _exit(0);
        }
        close(request[0]);
        close(answer[1]);
        m_request = request[1];
        m_answer = answer[0];
    }
    ~Spawner()
    {
        close(m_request);
        close(m_answer);
        waitpid(m_pid, nullptr, 0);
    }

    ProcessRun Run(const std::vector<std::string>& argv, const std::string& logPath, int cpu)
    {
        std::string message;
        auto put = [&message](const std::string& text) {
            const uint32_t size = static_cast<uint32_t>(text.size());
            message.append(reinterpret_cast<const char*>(&size), sizeof size).append(text);
        };
        put(std::to_string(cpu));
        put(logPath);
        for (const auto& a : argv)
            put(a);
        put("");
        const uint32_t total = static_cast<uint32_t>(message.size());
        ProcessRun run;
        if (!WriteAll(m_request, &total, sizeof total) || !WriteAll(m_request, message.data(), message.size()) ||
            !ReadAll(m_answer, &run, sizeof run))
            throw std::runtime_error("the spawner is gone");
        return run;
    }

private:
    static bool WriteAll(int fd, const void* data, size_t size)
    {
        for (size_t done = 0; done < size;) {
            const ssize_t n = write(fd, static_cast<const char*>(data) + done, size - done);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    static bool ReadAll(int fd, void* data, size_t size)
    {
        for (size_t done = 0; done < size;) {
            const ssize_t n = read(fd, static_cast<char*>(data) + done, size - done);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    static void Serve(int in, int out)
    {
        for (uint32_t total; ReadAll(in, &total, sizeof total);) {
            std::string message(total, '\0');
            if (!ReadAll(in, message.data(), total))
                return;
            std::vector<std::string> fields;
            for (size_t at = 0; at + sizeof(uint32_t) <= message.size();) {
                uint32_t size = 0;
                std::memcpy(&size, message.data() + at, sizeof size);
                fields.push_back(message.substr(at + sizeof size, size));
                at += sizeof size + size;
            }
            if (fields.size() < 3)
                return;
            const int cpu = std::stoi(fields[0]);
            const std::vector<std::string> argv(fields.begin() + 2, fields.end() - 1);
            const ProcessRun run = ForkAndWait(argv, fields[1], cpu);
            if (!WriteAll(out, &run, sizeof run))
                return;
        }
    }

    pid_t m_pid = -1;
    int m_request = -1;
    int m_answer = -1;
};

Spawner* g_spawner = nullptr;

void Shell(const std::string& command)
{
    const auto result = QVTest::Run(command);
    if (result.exitCode != 0)
        throw std::runtime_error(command + ":\n" + result.output);
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first CPU that this process may run on: the one-core runs use it.
int FirstAllowedCpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                return c;
    return 0;
}

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------------------------------------
// The floor: libzip and OpenSSL alone, on one core

struct ZipEntryInfo {
    uint32_t crc = 0;
    uint64_t size = 0;
    uint16_t method = 0;
};

std::map<std::string, ZipEntryInfo> Entries(zip_t* archive)
{
    std::map<std::string, ZipEntryInfo> entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        entries[st.name] = {st.crc, st.size, st.comp_method};
    }
    return entries;
}

// What turns the old container into the new one, entry by entry: the new entries whose stored
// bytes differ (or that are new), and the old entries that go.
struct FloorPlan {
    struct Changed {
        std::string name;
        std::vector<uint8_t> bytes;
        bool compress = true;
    };
    std::vector<Changed> changed;
    std::vector<std::string> deleted;
    uint64_t largestChanged = 0;
};

FloorPlan MakeFloorPlan(const fs::path& oldPath, const fs::path& newPath)
{
    int error = 0;
    zip_t* before = zip_open(oldPath.c_str(), ZIP_RDONLY, &error);
    zip_t* after = zip_open(newPath.c_str(), ZIP_RDONLY, &error);
    if (!before || !after)
        throw std::runtime_error("zip_open");
    const auto oldEntries = Entries(before);
    const auto newEntries = Entries(after);
    FloorPlan plan;
    for (const auto& [name, info] : newEntries) {
        const auto found = oldEntries.find(name);
        if (found != oldEntries.end() && found->second.crc == info.crc && found->second.size == info.size &&
            found->second.method == info.method)
            continue;
        FloorPlan::Changed part;
        part.name = name;
        part.compress = info.method != ZIP_CM_STORE;
        part.bytes.resize(info.size);
        zip_file_t* file = zip_fopen(after, name.c_str(), 0);
        if (!file || zip_fread(file, part.bytes.data(), info.size) != static_cast<zip_int64_t>(info.size))
            throw std::runtime_error("zip_fread " + name);
        zip_fclose(file);
        plan.largestChanged = std::max<uint64_t>(plan.largestChanged, info.size);
        plan.changed.push_back(std::move(part));
        if (found != oldEntries.end())
            plan.deleted.push_back(name);
    }
    for (const auto& [name, info] : oldEntries)
        if (!newEntries.count(name))
            plan.deleted.push_back(name);
    zip_discard(before);
    zip_discard(after);
    return plan;
}

struct FloorRun {
    double wallSeconds = 0;
    double cpuSeconds = 0;
};

template <typename Work>
FloorRun Measure(Work work)
{
    const double cpu = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            ProcessCpuSeconds() - cpu};
}

// The least a synchronization must do: the result written once (the old container copied, the
// changed parts deflated at level 6 and the rest copied raw) and every part of it hashed once.
FloorRun Floor(const fs::path& oldPath, const FloorPlan& plan, const fs::path& out)
{
    return Measure([&] {
        QVCore::IO::CFile::Copy(QVTest::U16(oldPath.string()), QVTest::U16(out.string()), true);
        int error = 0;
        zip_t* archive = zip_open(out.c_str(), 0, &error);
        for (const auto& name : plan.deleted)
            zip_delete(archive, static_cast<zip_uint64_t>(zip_name_locate(archive, name.c_str(), 0)));
        for (const auto& part : plan.changed) {
            zip_source_t* source = zip_source_buffer(archive, part.bytes.data(), part.bytes.size(), 0);
            const zip_int64_t index = zip_file_add(archive, part.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                     part.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 6);
        }
        if (zip_close(archive) != 0)
            throw std::runtime_error("zip_close");
        SyncBench::HashEveryPart(out.string());
    });
}

// ---------------------------------------------------------------------------------------------
// Fixtures, made with qvpack as a publisher makes them

struct Fixture {
    std::unique_ptr<QVTest::TempDir> temporary;
    fs::path root;
    fs::path oldContainer, newContainer, delta, manifest, roots;
    FloorPlan plan;
    uint64_t contentBytes = 0;
    size_t partCount = 0;
    std::string error;
};

// The tools of this tree, or the ones QV_BENCH_QVPACK and QV_BENCH_QVSYNC name (another build,
// to measure it with the same shapes).
std::string Tool(const char* setting, const char* built)
{
    const char* other = std::getenv(setting);
    return other && *other ? other : built;
}

std::string Qvpack()
{
    return Quote(Tool("QV_BENCH_QVPACK", QV_QVPACK_PATH));
}

std::string Qvsync()
{
    return Tool("QV_BENCH_QVSYNC", QV_QVSYNC_PATH);
}

// Part names as files under root; opaque parts end in ".obf", stored ones sit under "store/".
void WriteTree(const fs::path& root, const std::vector<Producer::ContainerPart>& parts)
{
    fs::remove_all(root);
    for (const auto& part : parts) {
        const std::string name = QVTest::U8(part.name);
        const fs::path file = root / (!part.compress && !part.opaque ? "store/" + name : name);
        fs::create_directories(file.parent_path());
        QVTest::WriteFile(file, part.bytes);
    }
}

// A qvpack that can keep the encoding of unchanged opaque parts is asked to (as a publisher
// that makes each version after the one before it does).
bool KeepsEncodings()
{
    static const bool keeps = QVTest::Run(Qvpack() + " --help").output.find("--previous") != std::string::npos;
    return keeps;
}

void PackTree(const fs::path& root, const fs::path& out, const std::string& version, const fs::path& pki,
              const fs::path& previous = {})
{
    Shell(Qvpack() + " container " + Quote(root) + " " + Quote(out) + " --version " + version + " --key " +
          Quote(pki / "signer.key") + " --cert " + Quote(pki / "signer.pem") +
          " --date 2026-12-01T10:30:05Z --opaque '*.obf' --store 'store/*'" +
          (!previous.empty() && KeepsEncodings() ? " --previous " + Quote(previous) : ""));
}

// The unpacked package of an npm release, fetched once into the build tree.
fs::path NpmPackage(const std::string& package, const std::string& version)
{
    std::string key = package + "-" + version;
    for (char& c : key)
        if (c == '/' || c == '@')
            c = '_';
    const fs::path cache = fs::path(QV_BINARY_DIR) / "testdata" / "patch" / "npm" / key;
    if (!fs::exists(cache / "done")) {
        const fs::path partial = cache.string() + ".tmp";
        fs::remove_all(partial);
        fs::create_directories(partial);
        Shell("cd " + Quote(partial) + " && timeout 600 npm pack --loglevel=error " + Quote(package + "@" + version) +
              " >/dev/null && tar xzf ./*.tgz && rm -f ./*.tgz && touch done");
        fs::remove_all(cache);
        fs::rename(partial, cache);
    }
    return cache / "package";
}

std::vector<Producer::ContainerPart> NextVersion(const Shape& shape, const std::vector<Producer::ContainerPart>& base)
{
    if (shape.growth > 1) {
        auto parts = base;
        const auto more = SyncTest::ScaledParts(base.size(), shape.bytes * (shape.growth - 1), 11);
        for (size_t i = 0; i < parts.size() && i < more.size(); ++i)
            parts[i].bytes.insert(parts[i].bytes.end(), more[i].bytes.begin(), more[i].bytes.end());
        return parts;
    }
    SyncTest::Evolution how;
    how.editedBytes = shape.editedBytes;
    how.deletes = shape.deletes;
    how.renames = shape.renames;
    if (shape.editEvery == 0)
        how.editedNames = {u"(a name of no part, so that none is edited)"};
    else
        for (size_t i = 1; i < base.size(); i += shape.editEvery)
            how.editedNames.insert(base[i].name);
    if (shape.additions) {
        auto extra = SyncTest::ScaledParts(shape.additions, shape.bytes / shape.parts * shape.additions, 13);
        for (size_t i = 0; i < extra.size(); ++i)
            extra[i].name = u"added/" + std::u16string(extra[i].name.begin() + extra[i].name.find(u'/') + 1,
                                                        extra[i].name.end());
        how.additions = std::move(extra);
    }
    return SyncTest::Evolve(base, how);
}

// In a temporary folder; or, with QV_BENCH_FIXTURES set, in a folder of the shape's name there,
// kept and used again by later runs (so that two builds meet the same containers).
Fixture MakeFixture(const Shape& shape)
{
    Fixture f;
    const char* keep = std::getenv("QV_BENCH_FIXTURES");
    if (keep && *keep) {
        f.root = fs::path(keep) / shape.name;
    } else {
        f.temporary = std::make_unique<QVTest::TempDir>();
        f.root = f.temporary->Path();
    }
    const fs::path root = f.root;
    const fs::path pki = root / "pki";
    f.roots = pki / "root.pem";
    f.oldContainer = root / "v1.qvc";
    f.newContainer = root / "v2.qvc";
    const fs::path site = root / "site";
    f.delta = site / "app-1.0-to-2.0.qvd";
    f.manifest = site / "manifest.xml";
    if (fs::exists(root / "done")) {
        std::ifstream in(root / "done");
        in >> f.contentBytes >> f.partCount;
        f.plan = MakeFloorPlan(f.oldContainer, f.newContainer);
        return f;
    }
    fs::remove_all(root);
    fs::create_directories(root);
    Shell(Qvpack() + " pki " + Quote(pki));
    if (!shape.npmPackage.empty()) {
        const fs::path before = NpmPackage(shape.npmPackage, shape.npmOld);
        const fs::path after = NpmPackage(shape.npmPackage, shape.npmNew);
        PackTree(before, f.oldContainer, "1.0", pki);
        PackTree(after, f.newContainer, "2.0", pki, f.oldContainer);
        for (const auto& entry : fs::recursive_directory_iterator(after))
            if (entry.is_regular_file()) {
                f.contentBytes += entry.file_size();
                ++f.partCount;
            }
    } else {
        const auto base = SyncTest::ScaledParts(shape.parts, shape.bytes);
        WriteTree(root / "tree", base);
        PackTree(root / "tree", f.oldContainer, "1.0", pki);
        const auto next = NextVersion(shape, base);
        WriteTree(root / "tree", next);
        PackTree(root / "tree", f.newContainer, "2.0", pki, f.oldContainer);
        fs::remove_all(root / "tree");
        for (const auto& p : next)
            f.contentBytes += p.bytes.size();
        f.partCount = next.size();
    }
    fs::create_directories(site);
    const std::string sign = " --key " + Quote(pki / "signer.key") + " --cert " + Quote(pki / "signer.pem");
    Shell(Qvpack() + " --trust " + Quote(f.roots) + " delta " + Quote(f.oldContainer) + " " + Quote(f.newContainer) +
          " " + Quote(f.delta) + sign);
    Shell(Qvpack() + " manifest write " + Quote(f.manifest) + " --key app --name app.qvc --file " +
          Quote(f.newContainer) + " --base-uri " + Quote("file://" + site.string() + "/") + " --delta " +
          Quote(f.delta) + " --version 2.0");
    std::ofstream(root / "done") << f.contentBytes << " " << f.partCount << "\n";
    f.plan = MakeFloorPlan(f.oldContainer, f.newContainer);
    return f;
}

// ---------------------------------------------------------------------------------------------
// One round: the floor, then the apply on every core and pinned to one

struct Figures {
    std::vector<FloorRun> floor;
    std::vector<FloorRun> hashNew;
    std::vector<ProcessRun> all;
    std::vector<ProcessRun> one;
};

ProcessRun Apply(const Fixture& f, const std::string& command, int cpu)
{
    const fs::path local = f.root / "local";
    fs::remove_all(local);
    fs::create_directories(local);
    QVCore::IO::CFile::Copy(QVTest::U16(f.oldContainer.string()), QVTest::U16((local / "app.qvc").string()), true);
    if (command == "apply")
        fs::copy_file(f.delta, local / f.delta.filename());
    const fs::path log = f.root / "qvsync.out";
    const ProcessRun run = g_spawner->Run({Qvsync(), "--manifest", f.manifest.string(), "--dir", local.string(),
                                       "--trust", f.roots.string(), "--log", (f.root / "qvsync.log").string(),
                                       "-q", command, "app"},
                                      log.string(), cpu);
    if (run.status != 0)
        throw std::runtime_error("qvsync " + command + " failed (" + std::to_string(run.status) + "):\n" + ReadText(log));
    const auto version = fileSynchronization::CFileSynchronizer::GetLocalFileVersion(
        QVTest::U16((local / "app.qvc").string()), fileSynchronization::FileType::VersionedContainer);
    if (!version || version->CompareToInternal(QVCore::CVersion(2, 0)) != 0)
        throw std::runtime_error("qvsync " + command + " left the copy at another version");
    return run;
}

template <typename T, typename F>
double Median(const std::vector<T>& runs, F field)
{
    std::vector<double> values;
    for (const auto& r : runs)
        values.push_back(field(r));
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Summary {
    std::string shape;
    std::string error;
    double containerMiB = 0, contentMiB = 0, deltaKiB = 0, largestChangedMiB = 0;
    size_t parts = 0, changed = 0;
    double floorWall = 0, floorCpu = 0, hashNew = 0;
    double wall = 0, cpu = 0, peak = 0, oneWall = 0, onePeak = 0;
};
std::vector<Summary> g_summaries;

void RunShape(benchmark::State& state, const Shape& shape, const std::string& command)
{
    Summary summary;
    summary.shape = shape.name;
    Figures figures;
    try {
        const Fixture f = MakeFixture(shape);
        summary.containerMiB = static_cast<double>(fs::file_size(f.newContainer)) / kMiB;
        summary.contentMiB = static_cast<double>(f.contentBytes) / kMiB;
        summary.deltaKiB = static_cast<double>(fs::file_size(f.delta)) / 1024.0;
        summary.parts = f.partCount;
        summary.changed = f.plan.changed.size();
        summary.largestChangedMiB = static_cast<double>(f.plan.largestChanged) / kMiB;
        const int cpu = FirstAllowedCpu();
        for (auto _ : state) {
            figures.floor.push_back(Floor(f.oldContainer, f.plan, f.root / "floor.zip"));
            figures.hashNew.push_back(Measure([&] { SyncBench::HashEveryPart(f.newContainer.string()); }));
            figures.all.push_back(Apply(f, command, -1));
            figures.one.push_back(Apply(f, command, cpu));
            state.SetIterationTime(figures.all.back().wallSeconds);
        }
    } catch (const std::exception& e) {
        summary.error = e.what();
        state.SkipWithError(summary.error.substr(0, 200).c_str());
        g_summaries.push_back(summary);
        return;
    }
    summary.floorWall = Median(figures.floor, [](const FloorRun& r) { return r.wallSeconds; });
    summary.floorCpu = Median(figures.floor, [](const FloorRun& r) { return r.cpuSeconds; });
    summary.hashNew = Median(figures.hashNew, [](const FloorRun& r) { return r.wallSeconds; });
    summary.wall = Median(figures.all, [](const ProcessRun& r) { return r.wallSeconds; });
    summary.cpu = Median(figures.all, [](const ProcessRun& r) { return r.cpuSeconds; });
    summary.peak = Median(figures.all, [](const ProcessRun& r) { return r.peakMiB; });
    summary.oneWall = Median(figures.one, [](const ProcessRun& r) { return r.wallSeconds; });
    summary.onePeak = Median(figures.one, [](const ProcessRun& r) { return r.peakMiB; });
    state.counters["floor_s"] = summary.floorWall;
    state.counters["cpu_s"] = summary.cpu;
    state.counters["peak_MiB"] = summary.peak;
    state.counters["one_core_s"] = summary.oneWall;
    g_summaries.push_back(summary);
}

void PrintSummaries()
{
    if (g_summaries.empty())
        return;
    std::printf("\nqvsync against its floor (libzip + OpenSSL on one core), medians; bound = 256 MiB + 2 x the "
                "largest changed part\n");
    std::printf("%-26s %7s %9s %8s %8s %7s | %8s %8s | %8s %6s %8s %6s | %8s %6s %8s %8s\n", "shape", "parts",
                "container", "content", "delta", "changed", "floor", "fl.CPU", "wall", "x", "CPU", "x", "peak",
                "bound", "1-core", "x");
    for (const auto& s : g_summaries) {
        if (!s.error.empty()) {
            std::printf("%-26s failed: %s\n", s.shape.c_str(), s.error.substr(0, 300).c_str());
            continue;
        }
        std::printf("%-26s %7zu %7.1fMi %6.1fMi %6.0fKi %7zu | %7.2fs %7.2fs | %7.2fs %6.2f %7.2fs %6.2f | "
                    "%6.0fMi %6.0f %7.2fs %6.2f\n",
                    s.shape.c_str(), s.parts, s.containerMiB, s.contentMiB, s.deltaKiB, s.changed, s.floorWall,
                    s.floorCpu, s.wall, s.wall / s.floorWall, s.cpu, s.cpu / s.floorCpu, s.peak,
                    256 + 2 * s.largestChangedMiB, s.oneWall, s.oneWall / s.floorWall);
        if (s.hashNew > 0)
            std::printf("%-26s inflating and hashing every part of the new container: %.2fs (wall / that %.2f)\n", "",
                        s.hashNew, s.wall / s.hashNew);
    }
}

void Register(const std::string& group, const Shape& shape, const std::string& command = "apply")
{
    benchmark::RegisterBenchmark((group + "/" + shape.name).c_str(),
                                 [shape, command](benchmark::State& state) { RunShape(state, shape, command); })
        ->Unit(benchmark::kSecond)
        ->UseManualTime()
        ->Iterations(shape.rounds);
}

void RegisterShapes()
{
    auto shape = [](std::string name, size_t parts, uint64_t bytes) {
        Shape s;
        s.name = std::move(name);
        s.parts = parts;
        s.bytes = bytes;
        return s;
    };
    Register("BM_Apply", shape("20MB_2000parts", 2000, 20ull << 20));
    Register("BM_Apply", shape("200MB_2000parts", 2000, 200ull << 20));
    Register("BM_Apply", shape("200MB_200parts", 200, 200ull << 20));
    Register("BM_Apply", shape("200MB_20000parts", 20000, 200ull << 20));
    Shape versionOnly = shape("200MB_version_only", 2000, 200ull << 20);
    versionOnly.editEvery = 0;
    versionOnly.deletes = versionOnly.renames = versionOnly.additions = 0;
    Register("BM_Apply", versionOnly);
    // Every part of 10,000 grows tenfold: the delta's output is ten times the container it starts from.
    Shape grow = shape("10000parts_grow_tenfold", 10000, 20ull << 20);
    grow.growth = 10;
    grow.rounds = 2;
    Register("BM_Apply", grow);

    Shape large = shape("1GB_2000parts", 2000, 1ull << 30);
    large.rounds = 2;
    Register("BM_ApplyLarge", large);
    // 1 GiB of parts patched: every part changes a tenth of its bytes.
    Shape patched = shape("1GiB_all_parts_patched", 2000, 1ull << 30);
    patched.editEvery = 1;
    patched.editedBytes = 0.1;
    patched.rounds = 2;
    Register("BM_ApplyLarge", patched);
    Shape next;
    next.name = "npm_next_14.2.4_14.2.5";
    next.npmPackage = "next";
    next.npmOld = "14.2.4";
    next.npmNew = "14.2.5";
    Register("BM_ApplyLarge", next);
    Register("BM_UpdateLarge", next, "update");
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QV_PATCH_APPLY_LIBRARY", QV_PATCH_ENGINE_PATH, 0);
    Spawner spawner;
    g_spawner = &spawner;
    // The large shapes only when a filter asks for them.
    std::vector<char*> args(argv, argv + argc);
    std::string everyday = "--benchmark_filter=^BM_Apply/";
    if (std::none_of(args.begin(), args.end(), [](const char* a) { return std::strncmp(a, "--benchmark_filter", 18) == 0; }))
        args.push_back(everyday.data());
    int count = static_cast<int>(args.size());
    RegisterShapes();
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummaries();
    return 0;
}
