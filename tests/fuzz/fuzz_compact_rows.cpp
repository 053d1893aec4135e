// Traces whose results and stored target rows have random shapes (keys missing or holding
// any JSON type, or a whole row list from the input) through the compact row builder and the
// snippet support check, with limits {-1, 0, 1, 5, INT_MAX}: nothing throws or crashes, the
// trace is left as it was, and the rows returned keep their promises (at most `limit`, each a
// map with an integer source number of its own and a text that is not blank, valid UTF-8).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/webanswer/compact_evidence_rows.h"
#include "backend/webanswer/evidence_canonical.h"
#include "backend/webanswer/snippet_support.h"
#include "tests/fuzz/odd_json.h"

namespace {

using kestrane::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

// The row's own text, a blank one, or a value of any JSON type.
Json odd_value(uint8_t b, const std::string& text) {
  if (b % 8 == 0) return text;
  if (b % 8 == 1) return "   ";
  return kestrane::fuzzing::odd_json_value(b / 8);
}

constexpr std::string_view RESULT_KEYS[] = {"source_number", "title", "url", "snippet",
                                            "page_excerpt"};
constexpr std::string_view ROW_KEYS[] = {"source_number",
                                         "text",
                                         "has_answer_signal",
                                         "line_request_terms",
                                         "line_matched_terms",
                                         "title",
                                         "url",
                                         "authority_score",
                                         "score",
                                         "matched_terms",
                                         "evidence_value_count"};

Json base_results(const std::string& text) {
  return Json::array({
      {{"source_number", 1},
       {"title", "Boston Marathon 2024 results"},
       {"url", "https://www.baa.org/results"},
       {"snippet", text},
       {"page_excerpt",
        "Winner\nSisay Lemma won the Boston Marathon on April 15, 2024.\n\n" + text}},
      {{"source_number", 2},
       {"title", text},
       {"url", "https://news.example.com/boston"},
       {"snippet", "Sisay Lemma won the Boston Marathon in 2:06:17."}},
      {{"source_number", 3},
       {"title", "Marathon notes"},
       {"url", "news.example.org/" + text},
       {"snippet", "Boston marathon winner " + text}},
  });
}

Json base_rows(const std::string& text) {
  return Json::array({
      {{"source_number", 2},
       {"title", "Boston Marathon"},
       {"url", "https://news.example.com/boston"},
       {"text", text},
       {"line_request_terms", {"won"}},
       {"has_answer_signal", true},
       {"authority_score", 6},
       {"score", 40}},
      {{"source_number", 4},
       {"text", "Boston Marathon winner named: " + text},
       {"line_request_terms", Json::array()},
       {"has_answer_signal", false}},
  });
}

// Byte b reshapes one entry of `list`: erases one of `keys` or sets it to an odd value.
template <size_t N>
void reshape(Json& list, uint8_t b, uint8_t how, const std::string_view (&keys)[N],
             const std::string& text) {
  if (!list.is_array() || list.empty()) return;
  Json& entry = list[b % list.size()];
  if (!entry.is_object()) return;
  const std::string key(keys[(b >> 2) % N]);
  if (how & 1) {
    entry.erase(key);
  } else {
    entry[key] = odd_value(how >> 1, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrane;
  if (size < 9) return 0;
  static const long long LIMITS[] = {-1, 0, 1, 5, INT_MAX};
  const long long limit = LIMITS[data[0] % 5];
  // Request, row text and optionally a JSON row list, separated by U+001F.
  const std::string input =
      sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data) + 9, size - 9));
  const std::vector<std::string> parts = split(input, "\x1f", 2);
  const std::string& request = parts[0];
  const std::string text = parts.size() > 1 ? parts[1] : parts[0];
  Json rows = base_rows(text);
  if (parts.size() > 2) {
    const JsonParse parsed = json_loads(parts[2]);
    rows = parsed.ok ? parsed.value : Json(parts[2]);
  }
  Json results = base_results(text);
  for (size_t i = 1; i < 5; ++i) reshape(results, data[i], data[i + 4], RESULT_KEYS, text);
  for (size_t i = 5; i < 9; ++i) reshape(rows, data[i], data[i - 4], ROW_KEYS, text);

  Json trace = Json::object();
  trace["searches"] = Json::array({{{"query", request}, {"results", results}}});
  if (data[1] & 0x80) trace["searches"].push_back(odd_value(data[2], text));
  trace["target_evidence_candidates"] = rows;
  if (data[3] & 0x80) trace["target_contract"] = odd_value(data[4], text);
  const std::string before = json_dumps(trace);

  const Json selected = compact_result_evidence_candidates(request, trace, limit);
  check(selected.is_array() && static_cast<long long>(selected.size()) <= std::max(0LL, limit));
  std::set<long long> sources;
  for (const Json& row : selected) {
    check(row.is_object());
    const Json& source = get(row, "source_number");
    check(source.is_number_integer());
    check(sources.insert(int_of(source, LLONG_MIN)).second);
    check(!canonical_evidence_candidate_text(text_of(get(row, "text"))).empty());
    check(is_valid_utf8(json_dumps(row, {.ensure_ascii = false})));
  }
  const bool supported = snippet_evidence_supports_compact_judgment(request, trace);
  check(!supported || compact_result_evidence_candidates(request, trace).size() >= 2);
  check(json_dumps(trace) == before);
  return 0;
}
