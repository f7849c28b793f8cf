// Parsing the weather site's pages: a full province text-forecast page (seven day tabs of city
// tables) and a county page (seven-day list and life indices). Goal: at most 5 ms each. The
// fetch itself (two loopback requests) is measured alongside for scale. The parse runs on a
// thread of its own, so the time that counts is the process's CPU time.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <string>

#include "fakes/fake_weather_site.h"
#include "platform/env_table.h"
#include "utilities/weather_util.h"

namespace wu = lumora::weather_util;

namespace {

const std::string kFixtures = std::string(LUMORA_SOURCE_DIR) + "/tests/fixtures/weather";

std::string page(const char* rel) {
    QFile f(QString::fromStdString(kFixtures + "/" + rel));
    f.open(QIODevice::ReadOnly);
    std::string text = f.readAll().toStdString();
    for (std::size_t pos; (pos = text.find("{{SITE}}")) != std::string::npos;)
        text.replace(pos, 8, "http://www.example.test");
    return text;
}

void BM_ProvincePage(benchmark::State& state) {
    const std::string html = page("textFC/sichuan.shtml");
    for (auto _ : state) benchmark::DoNotOptimize(wu::parse_province_page(html));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ProvincePage)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_CountyPageForecast(benchmark::State& state) {
    const std::string html = page("weather/county.shtml");
    for (auto _ : state) benchmark::DoNotOptimize(wu::parse_forecast_page(html));
}
BENCHMARK(BM_CountyPageForecast)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_CountyPageLifeIndex(benchmark::State& state) {
    const std::string html = page("weather/county.shtml");
    for (auto _ : state) benchmark::DoNotOptimize(wu::parse_life_index_page(html));
}
BENCHMARK(BM_CountyPageLifeIndex)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The whole forecast call against the loopback site: both fetches and both parses.
void BM_ForecastOverLoopback(benchmark::State& state) {
    lumora::fakes::FakeWeatherSite site(kFixtures);
    site.route("/weather/101270107.shtml", "weather/county.shtml");
    lumora::env::set("WEATHER_SITE", site.base_url());
    for (auto _ : state) benchmark::DoNotOptimize(wu::get_7d_weather_forecast("四川省", "成都市", "郫都区"));
}
BENCHMARK(BM_ForecastOverLoopback)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
