// What manifest loading pays per value: parsing a URI against copying one (descriptors are copied
// around by value), and parsing and writing a round-trip date.
#include <qvmanifestsync/core/DateTime.h>
#include <qvmanifestsync/core/Uri.h>

#include <benchmark/benchmark.h>

namespace {

const std::u16string uriText = u"https://dl.example.com:8443/products/app/1.2.3.4/deltas/app_1.2.3.3_1.2.3.4.vcd?sig=abc";

void BM_UriParse(benchmark::State& state)
{
    for (auto _ : state) {
        QVCore::CUri uri(uriText, 0);
        benchmark::DoNotOptimize(uri.GetPath().size());
    }
}
BENCHMARK(BM_UriParse);

void BM_UriCopy(benchmark::State& state)
{
    const QVCore::CUri uri(uriText, 0);
    for (auto _ : state) {
        QVCore::CUri copy = uri;
        benchmark::DoNotOptimize(copy.GetPath().size());
    }
}
BENCHMARK(BM_UriCopy);

void BM_DateTimeParseExact(benchmark::State& state)
{
    for (auto _ : state) {
        const auto d = QVCore::CDateTime::ParseExact(u"2014-05-01T23:30:00.1234567Z", u"O");
        benchmark::DoNotOptimize(d.Ticks());
    }
}
BENCHMARK(BM_DateTimeParseExact);

void BM_DateTimeToString(benchmark::State& state)
{
    const auto d = QVCore::CDateTime::ParseExact(u"2014-05-01T23:30:00.1234567Z", u"O");
    for (auto _ : state) {
        const auto text = d.ToString(u"O");
        benchmark::DoNotOptimize(text.size());
    }
}
BENCHMARK(BM_DateTimeToString);

} // namespace

BENCHMARK_MAIN();
