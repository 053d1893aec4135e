// Every model-output parser over 64 KiB of adversarial reply text; each must stay under
// 50 ms per call.

#include <benchmark/benchmark.h>

#include <string>

#include "backend/common/json.h"
#include "backend/webanswer/claim_support.h"
#include "backend/webanswer/json_extraction.h"
#include "backend/webanswer/lenient_review.h"
#include "backend/webanswer/result_review.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/router_decisions.h"
#include "backend/webanswer/router_line.h"
#include "backend/webanswer/source_roles.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/tool_call_line.h"

namespace {

using kestrane::Json;

constexpr size_t SIZE = 64 * 1024;

std::string fill(std::string_view prefix, std::string_view unit, std::string_view suffix = "") {
  std::string out(prefix);
  while (out.size() + unit.size() + suffix.size() <= SIZE) out += unit;
  out += suffix;
  return out;
}

// Adversarial shapes, chosen by the benchmark's argument.
std::string adversarial(int shape) {
  switch (shape) {
    case 0:  // one long line that almost is a router call
      return fill("WEB_SEARCH: {\"query\": \"", "a\\u00e9 ", "\"}");
    case 1:  // many short lines, none a request, each with leading white space
      return fill("", " \t web search: no\n");
    case 2:  // a decision word drowned in white space
      return fill("NO_SEARCH", " \n\t", "x");
    case 3:  // unclosed nested objects with the review key at every level
      return fill("", "{\"answer_ready\":");
    case 4:  // unclosed objects each opening a long flat array
      return fill(std::string(200, '{') + "\"a\":[", "0,");
    case 5:  // many orphan quotes and broken review keys
      return fill("{\"answer_ready\": false, ", "\"missing\": \"x\"  \" , \"followup_query\": ");
    case 6:  // braces inside strings everywhere
      return fill("{\"answer_ready\": false, \"s\": \"", "{{}}\\\"{\\\"");
    default:  // digits and separators for the source-number reader
      return fill("", "1,");
  }
}

constexpr int SHAPES = 8;

template <typename Fn>
void run(benchmark::State& state, Fn fn) {
  const std::string text = adversarial(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fn(text));
}

void BM_parse_serviceable_web_route(benchmark::State& state) {
  run(state, [](const std::string& t) { return kestrane::parse_serviceable_web_route(t).error; });
}
void BM_serviceable_provider_query(benchmark::State& state) {
  run(state,
      [](const std::string& t) { return kestrane::serviceable_provider_query(t, "q").text; });
}
void BM_extract_web_search_request_payload(benchmark::State& state) {
  run(state, [](const std::string& t) {
    return kestrane::extract_web_search_request_payload(t).has_value();
  });
}
void BM_bare_decisions(benchmark::State& state) {
  run(state, [](const std::string& t) {
    return kestrane::is_no_search_decision(t) + kestrane::is_web_search_route_decision(t) +
           kestrane::search_route_review_mode(t).size();
  });
}
void BM_tool_line_hold(benchmark::State& state) {
  run(state, [](const std::string& t) {
    kestrane::ToolLineHold hold(kestrane::ToolLineHold::Mode::DROP_TOOL_TEXT);
    size_t shown = 0;
    for (size_t at = 0; at < t.size(); at += 7) shown += hold.add(t.substr(at, 7)).size();
    return shown + hold.finish().size() + kestrane::holds_tool_text(t);
  });
}
void BM_extract_first_json_object(benchmark::State& state) {
  run(state,
      [](const std::string& t) { return kestrane::extract_first_json_object(t).has_value(); });
}
void BM_extract_lenient_result_review_object(benchmark::State& state) {
  run(state, [](const std::string& t) {
    return kestrane::extract_lenient_result_review_object(t).size();
  });
}
void BM_parse_result_review(benchmark::State& state) {
  run(state, [](const std::string& t) {
    return kestrane::parse_result_review(Json{{"text", t}}).size();
  });
}
void BM_parse_source_numbers(benchmark::State& state) {
  run(state, [](const std::string& t) { return kestrane::parse_source_numbers(Json(t)).size(); });
}
void BM_normalize_review_label(benchmark::State& state) {
  run(state, [](const std::string& t) {
    return kestrane::normalize_review_label(Json(t), kestrane::SOURCE_ROLES, "unknown");
  });
}
// The review field normalisers over a review whose every field holds the text.
void BM_review_field_normalisers(benchmark::State& state) {
  run(state, [](const std::string& t) {
    const Json value = Json::array({t, Json{{"claim", t}, {"source", t}, {"role", t}}});
    return kestrane::normalized_source_roles(value).size() +
           kestrane::normalized_claim_support(value).size() +
           kestrane::normalized_claim_issues(value).size() +
           kestrane::full_review_record(Json{{"answer_ready", t}, {"supporting_sources", t}},
                                        "json")
               .size();
  });
}

#define PARSE_BENCH(fn) BENCHMARK(fn)->DenseRange(0, SHAPES - 1)->Unit(benchmark::kMillisecond)
PARSE_BENCH(BM_parse_serviceable_web_route);
PARSE_BENCH(BM_serviceable_provider_query);
PARSE_BENCH(BM_extract_web_search_request_payload);
PARSE_BENCH(BM_bare_decisions);
PARSE_BENCH(BM_tool_line_hold);
PARSE_BENCH(BM_extract_first_json_object);
PARSE_BENCH(BM_extract_lenient_result_review_object);
PARSE_BENCH(BM_parse_result_review);
PARSE_BENCH(BM_parse_source_numbers);
PARSE_BENCH(BM_normalize_review_label);
PARSE_BENCH(BM_review_field_normalisers);

}  // namespace
