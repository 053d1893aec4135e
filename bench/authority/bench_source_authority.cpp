// Review enrichment and the page-fetch candidates over a 20-result trace of primary sources
// must cost no more than one analysis of the request on top of the short-request time, also
// for a 16,000-character request; url_host must stay within 2x of splitting the URL.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/url_codec.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/fetch_candidates.h"
#include "backend/webanswer/review_enrichment.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/source_hosts.h"
#include "backend/webanswer/target_contract.h"

namespace {

using kestrane::Json;

// Repeats the pieces in rotation and cuts the result to the given number of code points. The first
// three pieces have 73, 59 and 65, together 197, so a request of 200 takes them whole and then
// "Caf" from the fourth. The short request is therefore pure ASCII, and multi-byte characters
// occur only in longer ones.
std::string request_of(size_t length) {
  const std::string pieces[] = {
      "When does the Northern Valley Water Authority open its Larkfield office? ",
      "I need the opening hours for 2025 and the permit deadline. ",
      "Does the Regional Transit Services Agency run buses on holidays?\n",
      "Caf\xC3\xA9 Z\xC3\xBCrich \xE2\x80\x94 closing time\xE2\x80\xA6 ",
  };
  std::string out;
  for (size_t i = 0; kestrane::cp_length(out) < length; ++i) out += pieces[i % std::size(pieces)];
  return kestrane::cp_prefix(out, length);
}

// Every result is the organisation's own government site.
Json primary_trace() {
  Json results = Json::array();
  for (int n = 1; n <= 20; ++n) {
    // Each result gets its own host, so no two share one, and the query and fragment give the URL
    // parts beyond host and path.
    const std::string page = "https://larkfield" + std::to_string(n) + ".gov/hours/office-" +
                             std::to_string(n) + "?lang=en#top";
    // Snippet and excerpt are each 3,000 repeats of one letter. They add bulk, 120,000 bytes over
    // the 20 results, but no words that could match the request; only the title and URL have
    // those.
    results.push_back(Json{{"source_number", n},
                           {"url", page},
                           {"title", "Larkfield office opening hours " + std::to_string(n)},
                           {"snippet", std::string(3000, 'x')},
                           {"page_excerpt", std::string(3000, 'y')}});
  }
  return Json{{"searches", Json::array({Json{{"query", "q"}, {"results", results}}})}};
}

// Cites 1 to 20, the same range primary_trace uses for source_number, so each citation has a
// result to match. Change both loops together.
Json review_citing_all() {
  Json sources = Json::array();
  for (int n = 1; n <= 20; ++n) sources.push_back(n);
  return Json{{"direct_answer", "9-5"}, {"supporting_sources", sources}};
}

// The cost of one request analysis alone. Its time at 16,000 characters is the allowance that the
// enrichment and fetch benchmarks may add to their own short-request times.
void BM_RequestAnalysis(benchmark::State& state) {
  const std::string request = request_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kestrane::authority_request(request));
}
BENCHMARK(BM_RequestAnalysis)->Arg(200)->Arg(16000)->Unit(benchmark::kMillisecond);

void BM_EnrichResultReview(benchmark::State& state) {
  const std::string request = request_of(static_cast<size_t>(state.range(0)));
  // Trace and review are built before the loop, so that only the enrichment is timed.
  const Json trace = primary_trace();
  const Json review = review_citing_all();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrane::enrich_result_review_from_trace(review, request, trace));
  }
}
BENCHMARK(BM_EnrichResultReview)->Arg(200)->Arg(16000)->Unit(benchmark::kMillisecond);

// The same trace before any page was read, so every result is scored and weighed; like
// every turn's trace it holds the request's target contract.
void BM_FetchCandidates(benchmark::State& state) {
  const std::string request = request_of(static_cast<size_t>(state.range(0)));
  Json trace = primary_trace();
  // The excerpts are removed before timing starts, and the loop then reuses this one trace.
  for (Json& result : trace["searches"][0]["results"]) result.erase("page_excerpt");
  // The contract comes from the same request that the loop passes on. Building it here keeps its
  // cost out of the measured time.
  trace["target_contract"] = kestrane::build_target_contract(request);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kestrane::target_content_fetch_candidates(request, trace, 8));
  }
}
BENCHMARK(BM_FetchCandidates)->Arg(200)->Arg(16000)->Unit(benchmark::kMillisecond);

void BM_ScoreTwentyResults(benchmark::State& state) {
  const std::string request = request_of(static_cast<size_t>(state.range(0)));
  const Json trace = primary_trace();
  for (auto _ : state) {
    // Analysed once per iteration and reused for all 20 results. The time is one analysis plus 20
    // scorings, so subtracting BM_RequestAnalysis at the same length leaves roughly the scoring.
    const kestrane::AuthorityRequest analysed = kestrane::authority_request(request);
    for (const Json& result : trace["searches"][0]["results"]) {
      benchmark::DoNotOptimize(kestrane::target_authority_score(
          analysed, result["url"].get<std::string>(), result["title"].get<std::string>()));
    }
  }
}
BENCHMARK(BM_ScoreTwentyResults)->Arg(200)->Arg(16000)->Unit(benchmark::kMillisecond);

std::vector<std::string> urls() {
  std::vector<std::string> out;
  for (int n = 0; n < 1000; ++n) {
    out.push_back("https://user@www.Site" + std::to_string(n) + ".example.co.uk:8443/path/" +
                  std::to_string(n) + "/page.html?q=" + std::to_string(n) + "#frag");
  }
  return out;
}

// One iteration handles 1,000 URLs, so the microseconds reported per iteration read directly as
// nanoseconds per URL: 250 us means 250 ns each.
void BM_SplitUrl(benchmark::State& state) {
  const std::vector<std::string> list = urls();
  for (auto _ : state) {
    for (const std::string& url : list) benchmark::DoNotOptimize(kestrane::split_url(url));
  }
}
BENCHMARK(BM_SplitUrl)->Unit(benchmark::kMicrosecond);

// Uses the same list as BM_SplitUrl, so the ratio of the two times is the ratio per URL.
void BM_UrlHost(benchmark::State& state) {
  const std::vector<std::string> list = urls();
  for (auto _ : state) {
    for (const std::string& url : list) benchmark::DoNotOptimize(kestrane::url_host(url));
  }
}
BENCHMARK(BM_UrlHost)->Unit(benchmark::kMicrosecond);

}  // namespace
