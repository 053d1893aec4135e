// The compact judge's reply readers, validators, repair prompt, follow-up guards and
// builders, and the answer-shape reader over arbitrary model text and over replies built
// from the protocol's ten fields: none may throw, and every decision keeps its shape.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/compact_decision.h"
#include "backend/webanswer/compact_followup_guards.h"
#include "backend/webanswer/compact_followup_queries.h"
#include "backend/webanswer/compact_prompt.h"
#include "backend/webanswer/compact_reply_checks.h"
#include "backend/webanswer/review_mode_prompt.h"

namespace {

using kestrane::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr long long MAX_CANDIDATES[] = {-1, 0, 3, INT_MAX};
constexpr std::string_view KEYS[] = {
    "action",        "review_mode",     "row",          "corroborating_row",
    "target_status", "temporal_status", "event_status", "source_requirement",
    "source_status", "answer",          "question",     "query",
    "parse_status",  "parse_reason",    "raw_text"};

// Field values taken from the input, split at NUL bytes, behind the ten field names in
// protocol order: most such replies pass the line and field checks and reach the contracts.
std::string protocol_reply(std::string_view data) {
  std::string reply;
  size_t field = 0;
  size_t start = 0;
  while (field < kestrane::COMPACT_EVIDENCE_PROTOCOL_FIELDS.size()) {
    const size_t end = data.find('\0', start);
    const std::string_view value =
        data.substr(std::min(start, data.size()),
                    end == std::string_view::npos ? std::string_view::npos : end - start);
    reply += std::string(kestrane::COMPACT_EVIDENCE_PROTOCOL_FIELDS[field++]) + ": " +
             std::string(value) + "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (start < data.size() && field == kestrane::COMPACT_EVIDENCE_PROTOCOL_FIELDS.size()) {
    reply += data.substr(start);
  }
  return reply;
}

void check_decision(const Json& decision, long long max_candidate) {
  check(decision.is_object() && decision.size() == std::size(KEYS));
  size_t i = 0;
  for (const auto& [key, value] : decision.items()) {
    check(key == KEYS[i++]);
    if (value.is_string()) check(kestrane::is_valid_utf8(value.get_ref<const std::string&>()));
  }
  for (const char* key : {"row", "corroborating_row"}) {
    const Json& row = decision[key];
    check(row.is_null() || (row.is_number_integer() && row.get<long long>() >= 1 &&
                            row.get<long long>() <= max_candidate));
  }
  const bool valid = decision["parse_status"] == "protocol";
  check(valid || decision["parse_status"] == "invalid_protocol");
  if (!valid) check(decision["action"] == "slow" && decision["row"].is_null());
  const std::string& action = decision["action"].get_ref<const std::string&>();
  if (action == "answer")
    check(kestrane::valid_compact_direct_answer(decision["answer"].get<std::string>()));
  if (action == "clarify") {
    check(kestrane::valid_compact_clarification_question(decision["question"].get<std::string>()));
  }
  if (action == "search")
    check(kestrane::valid_compact_followup_query(decision["query"].get<std::string>()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace kestrane;
  if (size == 0) return 0;
  const uint8_t selector = bytes[0];
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const long long max_candidate = MAX_CANDIDATES[selector % 4];
  const std::string text = (selector & 4) ? protocol_reply(data) : std::string(data);

  check_decision(parse_compact_evidence_decision(text, max_candidate), max_candidate);
  const CompactRowRead row = parse_compact_row(data, max_candidate);
  if (row.row) check(row.error.empty() && *row.row >= 1 && *row.row <= max_candidate);

  valid_compact_direct_answer(text);
  valid_compact_clarification_question(text);
  compact_invalid_output_is_nonaffirmative(text);
  build_compact_evidence_repair_prompt("prompt", text, data);
  const std::string mode = parse_review_mode(text);
  check(mode == "single_fact" || mode == "synthesis" || mode == "uncertain");

  const auto [normalized, removed] = normalize_compact_followup_query(text);
  check(is_valid_utf8(normalized));
  text_has_explicit_balanced_quote_expression(text);
  // The request and the current query come from the user and the trace, not the model.
  const size_t half = data.size() / 2;
  const std::string user_text = sanitize_utf8(data.substr(0, half));
  const std::string current_query = sanitize_utf8(data.substr(half));
  compact_followup_query_is_target_preserving(user_text, current_query, text);
  compact_unqualified_target_followup_query(user_text);
  empty_search_target_retry_query(user_text, current_query);
  const Json rows = Json::array(
      {Json{{"url", "https://a.example/"}, {"title", user_text}, {"text", current_query}},
       Json{{"url", current_query}, {"text", user_text}}});
  const CompactFollowupQuery followup = evidence_grounded_compact_followup_query(
      user_text, current_query, text, rows, LocalTime{.year = 2030});
  check(is_valid_utf8(followup.query) && !followup.reason.empty());
  check(is_valid_utf8(build_compact_evidence_decision_prompt(user_text, rows, current_query)));
  return 0;
}
