// Opening a 2,000-part, 200 MiB container read-only with full verification, against the floor of
// that check: reading every entry with libzip and hashing it with SHA-256 in OpenSSL.
#include "opc/Opc.h"

#include "core/base/String.h"
#include "producer/ContainerWriter.h"
#include "producer/TestPki.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

constexpr size_t kParts = 2000;
constexpr size_t kTotalBytes = 200u << 20;

std::filesystem::path g_dir;
std::filesystem::path g_container;

// Real files of the machine, each cut to the same share of the total.
std::vector<Producer::ContainerPart> MachineFiles()
{
    // Integer division gives 104,857 bytes a part, so the 2,000 parts hold 1,200 bytes less than
    // kTotalBytes.
    const size_t share = kTotalBytes / kParts;
    std::vector<std::filesystem::path> candidates;
    for (const char* root : {"/usr/lib", "/usr/share", "/usr/bin", "/usr/libexec"}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            // A separate error code keeps one unreadable file from ending the walk. Symbolic links
            // are left out because is_regular_file follows them and would take the same file a
            // second time.
            std::error_code sizeError;
            if (it->is_regular_file(sizeError) && !it->is_symlink(sizeError) && it->file_size(sizeError) >= share)
                candidates.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting makes the choice of the first 2,000 readable files
    // repeatable on one machine.
    std::sort(candidates.begin(), candidates.end());
    std::vector<Producer::ContainerPart> parts;
    for (const auto& path : candidates) {
        if (parts.size() == kParts)
            break;
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes(share);
        if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(share)))
            continue;
        Producer::ContainerPart part;
        // The running index keeps names unique where two directories hold files of the same name.
        // It counts accepted parts, so a skipped file leaves no gap.
        part.name = QVCore::FromUtf8("files/" + std::to_string(parts.size()) + "/" + path.filename().string());
        // A percent sign would be taken for an escape when the part name is unescaped, and the
        // other characters are special in URIs or patterns. Replacing them cannot cause a clash,
        // since the index in front stays.
        for (auto& c : part.name)
            if (c == u'%' || c == u'?' || c == u'#' || c == u'\\' || c == u'[' || c == u']' || c <= 0x20)
                c = u'_';
        part.bytes = std::move(bytes);
        parts.push_back(std::move(part));
    }
    if (parts.size() < kParts) {
        std::fprintf(stderr, "only %zu machine files of %zu bytes found\n", parts.size(), share);
        std::exit(1);
    }
    return parts;
}

void Setup()
{
    // The process id keeps two runs at the same time out of each other's directory.
    g_dir = std::filesystem::temp_directory_path() / ("qv_opc_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(g_dir);
    const auto pki = Producer::TestPki::Create();
    std::ofstream(g_dir / "anchors.pem") << pki.AnchorsPem();
    // Must be set before the first opening: the signer comes from a PKI made for this run, which
    // no other anchor would vouch for.
    setenv("QV_TRUSTED_ROOTS", (g_dir / "anchors.pem").c_str(), 1);
    Producer::VersionedContainerSpec recipe;
    recipe.version = QVCore::CVersion(1, 0, 0, 0);
    recipe.created = QVCore::CDateTime::UtcNow();
    recipe.signer = pki.rootSigner;
    recipe.parts = MachineFiles();
    g_container = g_dir / "bench.qvc";
    Producer::WriteVersionedContainer(QVCore::FromUtf8(g_container.string()), recipe);
}

void OpenVerified()
{
    // The constructor is the work being timed. The default OpeningChecks have it read the content
    // parts too, which makes it comparable to hashing each entry.
    Opc::COpc container(QVCore::FromUtf8(g_container.string()), Opc::CanBuildCertificateChain, true);
    benchmark::DoNotOptimize(container.GetContainerVersion());
}

// The physical floor: every entry read with libzip and hashed with SHA-256.
void ReadAndHashEverything()
{
    zip_t* archive = zip_open(g_container.c_str(), ZIP_RDONLY, nullptr);
    if (!archive)
        std::abort();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<uint8_t> buffer(64 * 1024);
    unsigned char digest[EVP_MAX_MD_SIZE];
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        // Initialising again resets the one context, so each entry gets its own digest without a
        // new allocation.
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        for (zip_int64_t got; (got = zip_fread(file, buffer.data(), buffer.size())) > 0;)
            EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(got));
        EVP_DigestFinal_ex(ctx, digest, nullptr);
        benchmark::DoNotOptimize(digest);
        zip_fclose(file);
    }
    EVP_MD_CTX_free(ctx);
    zip_discard(archive);
}

void BM_OpenWithFullVerification(benchmark::State& state)
{
    for (auto _ : state)
        OpenVerified();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
// Wall-clock time is used because an opening may check parts on several workers, whose work the
// CPU time of the calling thread would not show.
BENCHMARK(BM_OpenWithFullVerification)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndHashEveryEntry(benchmark::State& state)
{
    for (auto _ : state)
        ReadAndHashEverything();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_ReadAndHashEveryEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the shortest of the rounds, since other load on the machine can only lengthen a run. The
// start value of 1e9 seconds gives way to the first measurement.
double BestSeconds(void (*run)(), int rounds)
{
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    Setup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Interleaved best-of runs in this process, so that both see the same cache and clock.
    double open = 1e9, floor = 1e9;
    for (int i = 0; i < 5; ++i) {
        floor = std::min(floor, BestSeconds(ReadAndHashEverything, 1));
        open = std::min(open, BestSeconds(OpenVerified, 1));
    }
    std::printf("open with full verification: %.1f ms\nread + SHA-256 of every entry: %.1f ms\nratio: %.3f (limit 1.25)\n",
                open * 1e3, floor * 1e3, open / floor);
    benchmark::Shutdown();
    // Comes after the last timed run, as both measured functions open the container in this
    // directory.
    std::filesystem::remove_all(g_dir);
    // The exit status carries the verdict: 250 ms against a floor of 200 ms is exactly 1.25 and
    // gives 0, anything slower gives 2. Status 1 is left to MachineFiles, when it finds too few
    // files.
    return open / floor <= 1.25 ? 0 : 2;
}
