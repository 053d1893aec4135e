// Page enrichment over loopback servers. Target: four pages that each answer after one
// second are enriched in under 1.8 s (the reads run in parallel); the counters report the
// most connections a server saw at once (never above 4).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/web_search.h"
#include "tests/support/fetch/permissive_fetch_environment.h"
#include "tests/support/fetch/test_http_server.h"
#include "tests/support/fetch/test_pki.h"

namespace {

using namespace kestrane;
using namespace kestrane::testing;

void BM_EnrichFourSlowPages(benchmark::State& state) {
  TestPki pki;
  auto env = std::make_shared<PermissiveFetchEnvironment>(verified_web_tls_context(pki.ca_file()),
                                                          FetchTimeouts{});
  env->allow("127.0.0.1");
  env->map_name("public.test", {"127.0.0.1"});
  TestHttpServer server("127.0.0.1", [](const TestRequest& request, TestConnection& connection) {
    connection.hold(std::chrono::milliseconds(1000));
    connection.write(http_response(200, "OK", {{"Content-Type", "text/html"}},
                                   "<p>page " + request.target + " about benchmarks</p>"));
  });
  WebSearch client("duckduckgo", std::nullopt, std::nullopt, WebSearchEndpoints{}, env);
  std::vector<SearchResult> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back({"t", server.base_url("public.test") + "/" + std::to_string(i), "", ""});
  }
  for (auto _ : state) {
    std::vector<SearchResult> out = client.enrich_results_with_page_content("benchmarks", results);
    benchmark::DoNotOptimize(out);
  }
  state.counters["max_connections"] = server.max_concurrent();
}
BENCHMARK(BM_EnrichFourSlowPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
