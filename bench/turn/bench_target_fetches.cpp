// Target-page reads over a loopback server whose four pages each answer after one second,
// side by side with the search path's page enrichment of the same pages. Target: the
// repair takes at most 1.1 times the enrichment ("ratio"); neither ever has more than four
// connections open at once ("max_connections"); and 100 repairs leave no file descriptor
// behind ("fd_growth" 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/core/web_search.h"
#include "backend/server/target_fetches.h"
#include "backend/webanswer/search_trace.h"
#include "bench/turn/bench_turn_host.h"
#include "tests/support/fetch/permissive_fetch_environment.h"
#include "tests/support/fetch/test_http_server.h"
#include "tests/support/fetch/test_pki.h"

namespace {

using namespace kestrane;
using namespace kestrane::testing;
using Clock = std::chrono::steady_clock;

// Serves as the request in the trace and in both timed calls, so the repair and the enrichment
// work on the same question.
constexpr const char* FEES = "Larkfield Library card fees";

// Four primary pages on the request's target, served by `server` under larkfield.gov.
std::vector<SearchResult> fee_pages(const TestHttpServer& server) {
  std::vector<SearchResult> pages;
  for (int n = 1; n <= 4; ++n) {
    pages.push_back({"Card fees at Larkfield " + std::to_string(n),
                     server.base_url("larkfield.gov") + "/fees/" + std::to_string(n),
                     "Library card fees.", ""});
  }
  return pages;
}

// Builds a trace as if one search had returned the pages, numbering results from 1, so four pages
// become 1 to 4. The repair takes its trace by mutable reference, so each call gets a fresh one
// and none starts from what an earlier call may have changed.
Json trace_of(const std::vector<SearchResult>& pages) {
  Json trace = new_search_trace(1, FEES, Json::object());
  Json results = Json::array();
  for (size_t i = 0; i < pages.size(); ++i) {
    results.push_back(trace_search_result(pages[i], static_cast<long long>(i + 1)));
  }
  trace["searches"].push_back(Json{{"query", "larkfield fees"}, {"results", results}});
  return trace;
}

struct PageSite {
  explicit PageSite(std::chrono::milliseconds delay)
      : env(std::make_shared<PermissiveFetchEnvironment>(verified_web_tls_context(pki.ca_file()),
                                                         FetchTimeouts{})),
        server("127.0.0.1",
               [delay](const TestRequest& request, TestConnection& connection) {
                 // A zero delay skips the hold and answers at once, which keeps the hundred-call
                 // benchmark short.
                 if (delay.count() > 0) connection.hold(delay);
                 connection.write(http_response(
                     200, "OK", {{"Content-Type", "text/html"}},
                     "<p>Larkfield library card fees, page " + request.target + ".</p>"));
               }),
        client(std::make_shared<WebSearch>("duckduckgo", std::nullopt, std::nullopt,
                                           WebSearchEndpoints{}, env)),
        pages(fee_pages(server)) {
    // The client already shares this environment, so the address and host name set here apply to
    // its later fetches.
    env->allow("127.0.0.1");
    env->map_name("larkfield.gov", {"127.0.0.1"});
  }

  // Declaration order is construction order: the environment needs the certificate file, the
  // client needs the environment and the page links need the server. Destruction runs in reverse,
  // so this site lets go of its client before the server is destroyed.
  TestPki pki;
  std::shared_ptr<PermissiveFetchEnvironment> env;
  TestHttpServer server;
  std::shared_ptr<WebSearch> client;
  std::vector<SearchResult> pages;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RepairAgainstEnrichment(benchmark::State& state) {
  PageSite site(std::chrono::milliseconds(1000));
  bench::BenchTurnHost host(site.client);
  double repair_s = 0.0;
  double enrich_s = 0.0;
  for (auto _ : state) {
    Json trace = trace_of(site.pages);
    Clock::time_point start = Clock::now();
    Json records = repair_target_content_fetches(host, FEES, trace);
    repair_s += seconds_since(start);
    // SkipWithError does not leave the loop body: the enrichment below still runs before the
    // benchmark stops.
    if (records.size() != 4) state.SkipWithError("the repair did not read all four pages");

    start = Clock::now();
    std::vector<SearchResult> enriched =
        site.client->enrich_results_with_page_content(FEES, site.pages, 4);
    enrich_s += seconds_since(start);
    benchmark::DoNotOptimize(enriched);
  }
  state.counters["repair_s"] = repair_s / static_cast<double>(state.iterations());
  state.counters["enrich_s"] = enrich_s / static_cast<double>(state.iterations());
  // Both totals cover the same iterations, so they divide directly: 3.3 s of repair against 3.0 s
  // of enrichment gives 1.1.
  state.counters["ratio"] = enrich_s > 0.0 ? repair_s / enrich_s : 0.0;
  // One server answers both sides, so this peak covers the repair and the enrichment and does not
  // tell which of them reached it.
  state.counters["max_connections"] = site.server.max_concurrent();
}
BENCHMARK(BM_RepairAgainstEnrichment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The directory iterator's own descriptor is counted too; it is in the count before and the count
// after, so it cancels out in the difference.
size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

void BM_HundredRepairsKeepNoDescriptor(benchmark::State& state) {
  PageSite site(std::chrono::milliseconds(0));
  bench::BenchTurnHost host(site.client);
  // One call first, so the resolver, TLS store and the like are set up before counting.
  Json warm = trace_of(site.pages);
  repair_target_content_fetches(host, FEES, warm);
  const size_t before = open_descriptors();
  for (auto _ : state) {
    for (int call = 0; call < 100; ++call) {
      Json trace = trace_of(site.pages);
      benchmark::DoNotOptimize(repair_target_content_fetches(host, FEES, trace));
    }
  }
  // Each count becomes a double before the subtraction, because unsigned counts would wrap if
  // descriptors had gone down: 20 before and 19 after gives -1.
  state.counters["fd_growth"] =
      static_cast<double>(open_descriptors()) - static_cast<double>(before);
  state.counters["max_connections"] = site.server.max_concurrent();
}
// A single iteration keeps the growth to 100 calls, since the starting count is taken once, before
// the loop.
BENCHMARK(BM_HundredRepairsKeepNoDescriptor)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
