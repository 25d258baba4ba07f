// Encoding and decoding 64 MiB of real text beside the bare building blocks in the same run:
// raw deflate alone (zlib, level 6), DES-CBC alone (OpenSSL), and both one after the other on
// whole buffers. Prints each figure in MB/s, and the ratio of the streams to the bare steps
// measured in turns (steps, stream, steps, stream...), so that both meet the same machine.
#include "encoded/Encoding.h"

#include "core/io/Stream.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

constexpr size_t kSize = 64u << 20;
// Key and IV at once, for the bare DES step as well as for the encoder, so both sides do the same
// cipher work and repeat it identically in each pass.
const std::vector<uint8_t> kSalt = {0x5A, 0x11, 0xC3, 0x7E, 0x02, 0x99, 0xF0, 0x3D};

// Header files of the machine, in a fixed order, repeated if there are too few.
const std::vector<uint8_t>& Text()
{
    // Built on the first call and shared afterwards. The benchmarks call Text before their loops,
    // so gathering the files is not timed.
    static const std::vector<uint8_t> text = [] {
        std::vector<std::filesystem::path> files;
        for (const char* root : {"/usr/include", "/usr/share/doc"}) {
            // With an error code the walk does not throw: a missing root or a failed step just
            // ends the search of that root.
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_regular_file(ec) && (it->path().extension() == ".h" || it->path().extension() == ".txt"))
                    files.push_back(it->path());
            }
        }
        // Directory order is unspecified; sorting gives the same text on each run as long as the
        // files stay the same.
        std::sort(files.begin(), files.end());
        std::vector<uint8_t> out;
        out.reserve(kSize);
        while (out.size() < kSize && !files.empty()) {
            for (const auto& f : files) {
                std::ifstream in(f, std::ios::binary);
                out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                if (out.size() >= kSize)
                    break;
            }
        }
        // Short output at this point means that no matching file was found, because the loop above
        // repeats the list until it has enough.
        if (out.size() < kSize)
            throw std::runtime_error("no text found under /usr/include or /usr/share/doc");
        // The last file usually overshoots, so the text is cut to exactly kSize.
        out.resize(kSize);
        return out;
    }();
    return text;
}

std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& in)
{
    z_stream z{};
    // The negative window bits select raw deflate, without zlib's header and checksum, over a 32
    // KiB window. RawInflate has to use the same value.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so one call with Z_FINISH can complete the stream
    // and no output loop is needed.
    std::vector<uint8_t> out(deflateBound(&z, in.size()));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// size must cover the whole content, because raw deflate does not record its length. With too
// little room inflate does not reach the end of the stream, and this throws.
std::vector<uint8_t> RawInflate(const std::vector<uint8_t>& in, size_t size)
{
    z_stream z{};
    inflateInit2(&z, -15);
    std::vector<uint8_t> out(size);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (inflate(&z, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("inflate");
    inflateEnd(&z);
    return out;
}

std::vector<uint8_t> Des(const std::vector<uint8_t>& in, bool encrypt)
{
    // OpenSSL keeps single DES in its legacy provider, so that is loaded into a context of its
    // own. The default provider is named as well, because an explicit load switches off its
    // automatic one. Both statics are set up once, on the first call.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(ctx, "DES-CBC", nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The salt is passed twice, first as the key and then as the IV.
    EVP_CipherInit_ex2(c, cipher, kSalt.data(), kSalt.data(), encrypt ? 1 : 0, nullptr);
    // Padding adds up to one block: 16 bytes of input become 24. The true length is the sum of
    // what the update and final calls report.
    std::vector<uint8_t> out(in.size() + 8);
    int n = 0, f = 0;
    EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    if (EVP_CipherFinal_ex(c, out.data() + n, &f) != 1)
        throw std::runtime_error("DES final");
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + f));
    return out;
}

std::vector<uint8_t> EncodeStream(const std::vector<uint8_t>& text)
{
    auto sink = std::make_shared<QVCore::IO::CMemoryStream>();
    auto writer = crypto::CompressAndEncode(sink, QVCore::CVersion(1, 0, 0, 0), kSalt);
    // Writes as a caller with small buffers would: 64 MiB in 4,096-byte pieces is 16,384 calls, so
    // the cost of each call is part of the measurement.
    for (size_t at = 0; at < text.size(); at += 4096)
        writer->Write(text.data() + at, std::min<size_t>(4096, text.size() - at));
    // Must come before TakeBuffer, as the end of the compressed data and the last cipher block are
    // written only now.
    writer->Close();
    return sink->TakeBuffer();
}

void BM_RawDeflate(benchmark::State& state)
{
    const auto& text = Text();
    for (auto _ : state)
        benchmark::DoNotOptimize(RawDeflate(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DesEncrypt(benchmark::State& state)
{
    // Compressed ahead of the loop, so that only the cipher is timed, on the input it meets behind
    // the compressor.
    const auto packed = RawDeflate(Text());
    for (auto _ : state)
        benchmark::DoNotOptimize(Des(packed, true));
    // Counts compressed bytes, since that is what DES handles; this rate is not comparable with
    // those given per content byte.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packed.size()));
}

// Content bytes per second of the two steps one after the other on whole buffers.
void BM_StepsEncode(benchmark::State& state)
{
    const auto& text = Text();
    for (auto _ : state)
        benchmark::DoNotOptimize(Des(RawDeflate(text), true));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Reports content bytes, as BM_StepsEncode does, so the two rates can be set side by side.
void BM_Encode(benchmark::State& state)
{
    const auto& text = Text();
    for (auto _ : state)
        benchmark::DoNotOptimize(EncodeStream(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RawInflate(benchmark::State& state)
{
    const auto& text = Text();
    const auto packed = RawDeflate(text);
    for (auto _ : state)
        benchmark::DoNotOptimize(RawInflate(packed, text.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DesDecrypt(benchmark::State& state)
{
    // Both preparing steps run once before timing. The rate below counts the enciphered bytes that
    // go in.
    const auto cipher = Des(RawDeflate(Text()), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(Des(cipher, false));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cipher.size()));
}

void BM_StepsDecode(benchmark::State& state)
{
    const auto& text = Text();
    // Only the way back is timed: decipher the whole buffer, then inflate it to the known content
    // size.
    const auto cipher = Des(RawDeflate(text), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(RawInflate(Des(cipher, false), text.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// As the container reads parts: 4,096-byte chunks into the caller's memory.
void BM_Decode(benchmark::State& state)
{
    const auto& text = Text();
    const auto encoded = EncodeStream(text);
    // Allocated once, so the loop does not time the output buffer's allocation.
    std::vector<uint8_t> out(text.size());
    for (auto _ : state) {
        // A decoding stream can be read through once, so each pass builds a new one. It refers to
        // encoded without copying it, so that vector must outlive the reader.
        auto reader = crypto::DecodeAndExpand(std::make_shared<QVCore::IO::CReadOnlyRefMemoryStream>(encoded.data(), encoded.size()));
        size_t at = 0;
        // Ends when Read gives 0, either at the end of the content or because out is full and the
        // request has shrunk to 0 bytes.
        while (size_t n = reader->Read(out.data() + at, std::min<size_t>(4096, out.size() - at)))
            at += n;
        // The comparison with the text is inside the loop and counts towards this figure; the
        // decode run in PrintStreamsAgainstSteps compares the length only.
        if (at != text.size() || out != text)
            state.SkipWithError("decoded content differs");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The pass count is fixed at three for each benchmark, because one pass over 64 MiB is already
// long enough to time and the library need not search for a count.
BENCHMARK(BM_RawDeflate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DesEncrypt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StepsEncode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawInflate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DesDecrypt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StepsDecode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->Iterations(3);

// Prints the usual table and also remembers each rate, to list them together at the end in decimal
// megabytes.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // SetBytesProcessed leaves its result under this name. A run without the counter is
            // passed over, and a later run of the same name replaces the earlier value.
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                m_rates[run.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nMB/s (1 MB = 10^6 bytes; content bytes unless noted)\n");
        // The map lists the names alphabetically, not in the order they ran. A rate of 250,000,000
        // prints as 250.0.
        for (const auto& [name, rate] : m_rates)
            std::printf("  %-40s %8.1f\n", name.c_str(), rate / 1e6);
    }

private:
    std::map<std::string, double> m_rates;
};

template <typename Work>
double Seconds(Work work)
{
    // The steady clock does not jump when the system time is adjusted.
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The stream's speed as a share of the bare steps', each round timing one after the other: the
// share of the best times, and the range of the rounds' own shares.
void PrintInterleaved(const char* what, int rounds, const std::function<void()>& steps,
                      const std::function<void()>& stream)
{
    // Starting values in seconds, far above what a round takes, so the first round replaces them.
    double bestSteps = 1e9, bestStream = 1e9;
    std::vector<double> shares;
    for (int i = 0; i < rounds; ++i) {
        const double a = Seconds(steps);
        const double b = Seconds(stream);
        bestSteps = std::min(bestSteps, a);
        bestStream = std::min(bestStream, b);
        // Speed is the inverse of time, so the stream's share is the steps' time over its own: 2.0
        // s against 2.5 s gives 0.8, printed as 80%.
        shares.push_back(a / b);
    }
    // Sorting puts the lowest share first, the highest last and the median in the middle; with 9
    // rounds that is index 4. At least one round is needed for these accesses. The target is
    // printed for the reader and not enforced.
    std::sort(shares.begin(), shares.end());
    std::printf("  %-40s %6.1f%%  (rounds %.1f%% to %.1f%%, median %.1f%%; target 85%%)\n", what,
                100.0 * bestSteps / bestStream, 100.0 * shares.front(), 100.0 * shares.back(),
                100.0 * shares[shares.size() / 2]);
}

void PrintStreamsAgainstSteps()
{
    const auto& text = Text();
    // Prepared once, outside the timed work. Each side decodes the output of its own encoder.
    const auto encoded = EncodeStream(text);
    const auto cipher = Des(RawDeflate(text), true);
    std::vector<uint8_t> out(text.size());
    std::printf("\nStreams against the bare steps, in turns over 9 rounds\n");
    PrintInterleaved(
        "encode stream / deflate then DES", 9, [&] { benchmark::DoNotOptimize(Des(RawDeflate(text), true)); },
        [&] { benchmark::DoNotOptimize(EncodeStream(text)); });
    PrintInterleaved(
        "decode stream / DES then inflate", 9,
        [&] { benchmark::DoNotOptimize(RawInflate(Des(cipher, false), text.size())); },
        [&] {
            auto reader = crypto::DecodeAndExpand(
                std::make_shared<QVCore::IO::CReadOnlyRefMemoryStream>(encoded.data(), encoded.size()));
            size_t at = 0;
            while (size_t n = reader->Read(out.data() + at, std::min<size_t>(4096, out.size() - at)))
                at += n;
            // Only the length is checked, which keeps the timed work close to pure decoding. A
            // mismatch throws and ends the program, as nothing here catches it.
            if (at != text.size())
                throw std::runtime_error("decoded content differs");
        });
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Not a registered benchmark, so it runs after the others whatever filter the command line
    // gave.
    PrintStreamsAgainstSteps();
    return 0;
}
