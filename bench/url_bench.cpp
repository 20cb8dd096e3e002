// How fast the address parser is next to GLib's URI parser, on the absolute http(s) addresses of
// the conformance data that both accept. Prints the time ratio after the runs.

#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

struct GUriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

GUri* glib_parse(const std::string& text) {
  return g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
}

bool starts_with_http(const std::string& s) {
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c); };
  std::string head;
  for (std::size_t i = 0; i < s.size() && i < 8; ++i) head.push_back(lower(s[i]));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

const std::vector<std::string>& inputs() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    std::ifstream file(std::string(VARNEL_SOURCE_DIR) + "/tests/data/wpt-url/urltestdata.json");
    if (!file) return out;
    const auto cases = nlohmann::json::parse(file);
    for (const auto& c : cases) {
      if (!c.is_object() || (c.contains("base") && !c["base"].is_null())) continue;
      const std::string input = c["input"];
      if (!starts_with_http(input)) continue;
      if (!varnel::url::parse(input)) continue;
      std::unique_ptr<GUri, GUriUnref> uri(glib_parse(input));
      if (!uri) continue;
      out.push_back(input);
    }
    return out;
  }();
  return list;
}

void BM_VarnelParse(benchmark::State& state) {
  const auto& list = inputs();
  for (auto _ : state) {
    for (const auto& s : list) {
      auto r = varnel::url::parse(s);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_VarnelParse);

void BM_GlibParse(benchmark::State& state) {
  const auto& list = inputs();
  for (auto _ : state) {
    for (const auto& s : list) {
      GUri* uri = glib_parse(s);
      benchmark::DoNotOptimize(uri);
      if (uri != nullptr) g_uri_unref(uri);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_GlibParse);

// Keeps each benchmark's time per iteration so the two can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median stands for the benchmark; otherwise its single run does.
    for (const auto& run : runs) {
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds_[name] = run.GetAdjustedRealTime();
        medians_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
        seconds_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& seconds() const { return seconds_; }

 private:
  std::map<std::string, double> seconds_;  // in the reported time unit
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("inputs accepted by both parsers: %zu\n", inputs().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& s = reporter.seconds();
  const auto ours = s.find("BM_VarnelParse");
  const auto glib = s.find("BM_GlibParse");
  if (ours != s.end() && glib != s.end() && ours->second > 0) {
    std::printf("g_uri_parse time / varnel::url::parse time: %.2f\n", glib->second / ours->second);
  }
  return 0;
}
