// The search step with an image search that hangs for 10 s: a query may take only its web
// search plus what is left of the 1.5 s image budget. Target: "worst_overrun_ms", the most
// any query took beyond the longer of its web search and the budget, stays under 50.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/server/search_context.h"
#include "bench/turn/bench_turn_host.h"

namespace {

using namespace kestrane;

// Web searches take as long as their query says ("300" is 300 ms); image searches hang
// until released.
class HangingImages final : public WebSearchClient {
 public:
  std::vector<SearchResult> search(const std::string& query, int, bool, int) const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(query)));
    return {SearchResult{"Title", "https://example.org/" + query, "Snippet", ""}};
  }
  std::vector<SearchImage> search_images(const std::string&, int) const override {
    release->wait_for(std::chrono::seconds(10));
    return {SearchImage{"Image", "https://example.org/i.jpg", "", "", ""}};
  }
  bool can_fetch_page(const std::string&) const override { return false; }
  std::string fetch_page_excerpt(const std::string&, const std::string&,
                                 const std::string&) const override {
    return "";
  }

  std::shared_ptr<Event> release = std::make_shared<Event>();
};

void BM_HangingImageSearchStaysWithinItsBudget(benchmark::State& state) {
  auto client = std::make_shared<HangingImages>();
  bench::BenchTurnHost host(client);
  SearchContextOptions options;
  options.image_budget_seconds = 1.5;
  const std::vector<std::string> queries = {"200", "2000", "1400"};
  double worst_overrun_ms = 0.0;
  for (auto _ : state) {
    Json searches = Json::array();
    SearchContext context = search_context(host, queries, 1, &searches, options);
    benchmark::DoNotOptimize(context);
    for (const Json& entry : searches) {
      const double web_ms = entry["attempts"][0]["elapsed_ms"].get<double>();
      const double allowed_ms = std::max(web_ms, options.image_budget_seconds * 1000.0);
      worst_overrun_ms = std::max(worst_overrun_ms, entry["elapsed_ms"].get<double>() - allowed_ms);
      if (!entry["image_search_timed_out"].get<bool>()) {
        state.SkipWithError("a hanging image search was not given up");
      }
    }
  }
  client->release->set();
  state.counters["worst_overrun_ms"] = worst_overrun_ms;
}
BENCHMARK(BM_HangingImageSearchStaysWithinItsBudget)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
