// The evidence packet of one search: 8 results whose pages were read to 50 KB each. The
// budget is 20 ms per packet on the request thread.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "backend/webanswer/evidence_packet.h"

namespace {

std::vector<kestrane::SearchResult> eight_read_results() {
  std::vector<kestrane::SearchResult> results;
  for (int i = 0; i < 8; ++i) {
    std::string page;
    while (page.size() < 50 * 1024) {
      page += "Caf\u00e9 Nord opens at 9:00 on March " + std::to_string(i + 3) +
              ", 2026 \u2013 see the \"hours\" page.\n\tClosed on holidays; prices up 5%. ";
    }
    results.push_back(
        {"Result title " + std::to_string(i) + " \u2013 Caf\u00e9 Nord",
         "https://site" + std::to_string(i) + ".example/hours?utm_source=x&id=" + std::to_string(i),
         "March 3, 2026 \u2013 Opening \u2013 April 5, 2026 \u2013 Summer hours "
         "begin \u2013 May 1 \u2013 Patio opens",
         page});
  }
  return results;
}

void BM_EvidencePacketEightPages(benchmark::State& state) {
  const auto results = eight_read_results();
  for (auto _ : state) {
    auto ledger = kestrane::build_serviceable_evidence_ledger(results);
    benchmark::DoNotOptimize(ledger.packet);
  }
}
BENCHMARK(BM_EvidencePacketEightPages)->Unit(benchmark::kMillisecond);

}  // namespace
