// The Authenticode image digest of a 100 MiB PE image against OpenSSL's own SHA-256 over the same
// bytes in memory. The digest must run at 80% or more of the latter's speed.
#include "signature/AuthenticodeVerifier.h"

#include "core/pe/PEImage.h"
#include "testsupport/PeImages.h"
#include "testsupport/TestSupport.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>

namespace {

constexpr size_t ImageSize = 100u << 20;

struct BenchImage {
    QVTest::TempDir dir;
    std::filesystem::path path;
    std::vector<uint8_t> bytes;

    BenchImage()
    {
        // A real image with 100 MiB of data appended and a certificate table at the end.
        const auto small = QVTest::BuildPeImage(dir.Path(), "small", {QVTest::PeArch::X64, QVTest::PeKind::Exe, {}});
        bytes = QVTest::ReadFile(small);
        // The fixed seed gives the same filler bytes on each run, so timings compare across runs.
        std::mt19937_64 random(42);
        const size_t tableAt = ImageSize - 4096;
        bytes.resize(tableAt);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            const uint64_t v = random();
            std::memcpy(&bytes[i], &v, std::min<size_t>(8, bytes.size() - i));
        }
        // The fill above ran over the small image too, so its headers and sections go back on top
        // of the random bytes.
        const auto original = QVTest::ReadFile(small);
        std::copy(original.begin(), original.end(), bytes.begin());
        const auto pe = QVCore::PE::CPEImage::Parse(bytes);
        // In a PE32+ optional header the data directories start at 112 and take 8 bytes each, so
        // entry 4, the certificate table's, lies 144 bytes in.
        const size_t entry = pe->OptionalHeaderOffset() + 112 + 4 * 8;
        const uint32_t at = static_cast<uint32_t>(tableAt);
        const uint32_t size = 4096;
        std::memcpy(&bytes[entry], &at, 4);
        std::memcpy(&bytes[entry + 4], &size, 4);
        bytes.resize(ImageSize, 0);
        // A single entry fills the table, so its length field is also 4096. With the table at
        // 104853504, a multiple of 8, and its end at the end of the file,
        // CheckCertificateTablePlacement finds nothing to report.
        std::memcpy(&bytes[tableAt], &size, 4);
        bytes[tableAt + 5] = 2; // revision 0x0200
        bytes[tableAt + 6] = 2; // PKCS#7 signed data
        path = dir / "big.exe";
        QVTest::WriteFile(path, bytes);
    }
};

BenchImage& Image()
{
    // Built on the first call, which both benchmarks make before their timed loops, and then
    // shared, so the 100 MiB fill and write are not measured.
    static BenchImage image;
    return image;
}

void BM_ComputeAuthenticodeDigest(benchmark::State& state)
{
    auto& image = Image();
    const std::string p = image.path.string();
    authenticode::CAuthenticodeVerifier verifier(std::u16string(p.begin(), p.end()));
    for (auto _ : state) {
        auto digest = verifier.ComputeAuthenticodeDigest(0x800C);
        if (digest.size() != 32)
            state.SkipWithError("no digest");
        benchmark::DoNotOptimize(digest);
    }
    // Counted as the full image although the digest leaves out 4 + 8 + 4096 bytes; the difference
    // is far too small to affect the comparison.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ImageSize));
}

void BM_OpenSslSha256InMemory(benchmark::State& state)
{
    auto& image = Image();
    for (auto _ : state) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(image.bytes.data(), image.bytes.size(), digest, &n, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ImageSize));
}

BENCHMARK(BM_OpenSslSha256InMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ComputeAuthenticodeDigest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
