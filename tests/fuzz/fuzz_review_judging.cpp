// Review judging over arbitrary reviews, traces and texts: the input is split at 0x01 into
// a review, a trace, a request and a note (JSON when they parse, else text). A good review
// has its fields replaced, selected by the first byte, with the decoded value, so the checks
// run deep. Nothing throws; codes come from the fixed sets; notes keep their bound; future
// dates are real, later than today and cut from the text.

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
#include "backend/webanswer/future_dates.h"
#include "backend/webanswer/insufficient_notes.h"
#include "backend/webanswer/news_overview.h"
#include "backend/webanswer/result_review.h"
#include "backend/webanswer/review_acceptance.h"

namespace {

using kestrane::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::set<std::string, std::less<>> NEWS_CODES = {
    "",
    "synthesis_insufficient_sources",
    "news_overview_insufficient_independent_sources",
    "news_overview_missing_source_roles",
    "news_overview_no_direct_or_established_source",
    "news_overview_missing_claim_support",
    "news_overview_claim_without_cited_support",
};

const std::set<std::string, std::less<>> REVIEW_CODES = {
    "empty_direct_answer",
    "uncertain_direct_answer",
    "synthesis_target_not_confirmed",
    "direct_answer_missing_date_value",
    "future_effective_not_current",
    "review_target_mismatch",
    "missing_supporting_source",
    "missing_supporting_quote",
    "source_authority_too_weak",
    "source_reliability_unverified",
};

Json decoded(std::string_view text) {
  const kestrane::JsonParse parsed = kestrane::json_loads(text);
  return parsed.ok ? parsed.value : Json(std::string(text));
}

Json good_review() {
  return Json{
      {"answer_ready", true},
      {"answer_shape", "synthesis"},
      {"synthesis_intent", "current_news_overview"},
      {"direct_answer", "The plant reopened on March 3, 2099."},
      {"supporting_sources", {1, 2}},
      {"supporting_quote", "Reopened March 3, 2099"},
      {"target_match", true},
      {"source_requirement", "any_reliable_source"},
      {"source_authority", "unknown"},
      {"answer_in_effect_today", nullptr},
      {"source_roles", Json::array({Json{{"source", 1}, {"role", "established_reporting"}},
                                    Json{{"source", 2}, {"role", "primary_record"}}})},
      {"claim_support",
       Json::array({Json{{"claim", "Reopened"}, {"sources", {1, 2}}, {"status", "confirmed"}}})},
      {"insufficient_answer_note", "The search results mention two plants."},
      {"parse_status", "json"},
  };
}

Json good_trace() {
  return Json{{"searches",
               Json::array({Json{
                   {"results", Json::array({
                                   Json{{"source_number", 1}, {"url", "https://news.alpha.com/a"}},
                                   Json{{"source_number", 2}, {"url", "https://beta.org/b"}},
                               })}}})}};
}

void judge(const Json& review, std::string_view user_text, const Json& trace) {
  const std::string news =
      kestrane::news_overview_review_rejection_reason(review, user_text, trace);
  check(NEWS_CODES.contains(news));
  const std::string reason = kestrane::result_review_rejection_reason(review, user_text, trace);
  check(NEWS_CODES.contains(reason) || REVIEW_CODES.contains(reason));
  const bool accepted = kestrane::result_review_is_accepted(review, user_text, trace);
  check(!accepted || reason.empty());
  kestrane::review_parse_is_invalid(review);
  kestrane::unknown_source_reliability_is_corroborated(review, trace);
  kestrane::unknown_source_reliability_is_corroborated(review, Json());

  const std::string note = kestrane::final_insufficient_review_note(review);
  // 700 code points plus the clipping marker.
  check(kestrane::cp_length(note) <= kestrane::INSUFFICIENT_NOTE_LIMIT + 40);
  if (!note.empty()) check(kestrane::is_clarifying_insufficient_note(note));
}

void notes_and_dates(std::string_view text, std::string_view user_text) {
  const std::string sanitized = kestrane::sanitized_insufficient_review_note(text);
  check(kestrane::cp_length(sanitized) <= kestrane::INSUFFICIENT_NOTE_LIMIT + 40);
  kestrane::is_clarifying_insufficient_note(text);

  const kestrane::CalendarDate today{2030, 6, 15};
  for (const kestrane::FutureDate& future : kestrane::future_dates_in_text(text, today)) {
    check(future.date > today);
    check(future.date.month >= 1 && future.date.month <= 12);
    check(future.date.day >= 1 && future.date.day <= 31);
    // A piece of the text itself, cut at code points.
    if (kestrane::is_valid_utf8(text)) check(text.find(future.context) != std::string_view::npos);
  }
  kestrane::is_current_status_request(user_text);
  kestrane::future_effective_current_mismatch(user_text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t selector = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> parts = kestrane::split(input, "\x01", 3);
  parts.resize(4);
  const Json value = decoded(parts[0]);
  const Json trace_value = decoded(parts[1]);
  const std::string& user_text = parts[2];
  const std::string& text = parts[3];

  // The decoded value as a whole review, and under the selected keys of a good one.
  judge(value, user_text, trace_value);
  judge(value, user_text, Json());
  Json review = good_review();
  size_t index = 0;
  for (const std::string_view field : kestrane::RESULT_REVIEW_FIELDS) {
    if ((selector + index++) % 5 == 0) review[std::string(field)] = value;
  }
  if (selector & 1) review["insufficient_answer_note"] = text;
  if (selector & 2) review["answer_ready"] = false;
  const Json& trace = (selector & 4) ? trace_value : good_trace();
  judge(review, user_text, trace);
  judge(kestrane::full_review_record(review, "json"), user_text, trace);

  notes_and_dates(text, user_text);
  notes_and_dates(parts[0], text);
  return 0;
}
