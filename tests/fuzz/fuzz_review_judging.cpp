// Review judging over arbitrary reviews, traces and texts: the input is split at 0x01 into
// a review, a trace, a request and a note (JSON when they parse, else text). A good review
// has its fields replaced, selected by the first byte, with the decoded value, so the checks
// run deep. Nothing throws; codes come from the fixed sets; notes keep their bound; future
// dates are real, later than today and cut from the text; questions are well formed;
// assumption and anchor reviews carry exactly their keys. The note doubles as grounding text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/ambiguity_assumptions.h"
#include "backend/webanswer/clarification_questions.h"
#include "backend/webanswer/compact_reply_checks.h"
#include "backend/webanswer/future_dates.h"
#include "backend/webanswer/insufficient_notes.h"
#include "backend/webanswer/news_overview.h"
#include "backend/webanswer/quote_anchors.h"
#include "backend/webanswer/result_review.h"
#include "backend/webanswer/review_acceptance.h"

namespace {

using kestrane::Json;

// Aborts rather than using assert, so the check still runs when NDEBUG is defined and the fuzzer
// records the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// The empty string means no rejection, so it is a legal result here. A code newly returned by the
// news check has to be added, or judge aborts on it.
const std::set<std::string, std::less<>> NEWS_CODES = {
    "",
    "synthesis_insufficient_sources",
    "news_overview_insufficient_independent_sources",
    "news_overview_missing_source_roles",
    "news_overview_no_direct_or_established_source",
    "news_overview_missing_claim_support",
    "news_overview_claim_without_cited_support",
};

// Codes that only the general rejection reason may return. judge tests that reason against both
// sets, since it can also carry a news code, and the news reason against NEWS_CODES alone.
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

// Order matters: check_keys compares whole vectors in iteration order, so a key that moved fails
// just like one that is missing or extra.
const std::vector<std::string> ANCHOR_KEYS = {
    "answer_ready",     "direct_answer", "supporting_sources",
    "supporting_quote", "target_match",  "source_requirement",
    "source_authority", "missing",       "followup_query",
};

// An absent review passes, because the builders may decline to assume anything. With with_note
// set, ambiguity_note has to be the last key, after the nine in ANCHOR_KEYS.
void check_keys(const std::optional<Json>& review, bool with_note) {
  if (!review) return;
  std::vector<std::string> keys = ANCHOR_KEYS;
  if (with_note) keys.push_back("ambiguity_note");
  std::vector<std::string> got;
  for (const auto& item : review->items()) got.push_back(item.key());
  check(got == keys);
  // Runs after the key comparison, so both lookups hit keys known to exist. An assumed review is
  // always a ready answer resting on exactly one source.
  check((*review)["answer_ready"] == Json(true) && (*review)["supporting_sources"].size() == 1);
}

// The questions, notes, assumptions and anchors of one review over one grounding text.
void ask_and_assume(const Json& review, std::string_view user_text, std::string_view context) {
  // The second pass uses an empty request, so a question also has to be well formed when there is
  // no user text to draw on.
  for (const std::string_view request : {user_text, std::string_view()}) {
    const std::string question = kestrane::result_review_clarification_question(review, request);
    if (!question.empty()) {
      check(kestrane::cp_length(question) <= 240);
      check(kestrane::valid_compact_clarification_question(question));
    }
  }
  // The result is dropped: either answer is legal for arbitrary text, and the call only has to
  // return without throwing. The same goes for the other bare calls below.
  kestrane::clarification_reasks_resolved_alternative(context, user_text);
  const std::string note = kestrane::accepted_review_ambiguity_note(review);
  check(note.empty() || note == kestrane::ACCEPTED_REVIEW_AMBIGUITY_NOTE);
  check_keys(kestrane::accepted_review_ambiguity_assumption_review(user_text, context, review),
             true);
  check_keys(kestrane::top_source_assumption_review(user_text, context), true);
  kestrane::can_assume_top_source_for_broad_lookup(user_text);
  check_keys(kestrane::cited_context_quote_anchor_review(user_text, context, review), false);
  // Called both ways round, so each text serves once as the span and once as the context,
  // whichever is longer.
  kestrane::text_span_is_in_context(user_text, context);
  kestrane::text_span_is_in_context(context, user_text);
}

// Failing to parse is not an error here: the raw text becomes a JSON string. So {"a":1} gives an
// object while hello gives the string "hello", and the judges meet reviews that are not objects at
// all.
Json decoded(std::string_view text) {
  const kestrane::JsonParse parsed = kestrane::json_loads(text);
  return parsed.ok ? parsed.value : Json(std::string(text));
}

// Sources 1 and 2 recur in supporting_sources, source_roles and claim_support, and they are the
// numbers good_trace gives its results. Keep the two functions in step, or the source checks stop
// early and the deeper ones go unreached.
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

// The two results lie on unrelated domains, so they can stand as separate sources for the review's
// numbers 1 and 2.
Json good_trace() {
  return Json{{"searches",
               Json::array({Json{
                   {"results", Json::array({
                                   Json{{"source_number", 1}, {"url", "https://news.alpha.com/a"}},
                                   Json{{"source_number", 2}, {"url", "https://beta.org/b"}},
                               })}}})}};
}

// Runs one review through the rejection, acceptance and note functions and compares their results
// with each other. The review may be any JSON value, and the trace may be null.
void judge(const Json& review, std::string_view user_text, const Json& trace) {
  const std::string news =
      kestrane::news_overview_review_rejection_reason(review, user_text, trace);
  check(NEWS_CODES.contains(news));
  const std::string reason = kestrane::result_review_rejection_reason(review, user_text, trace);
  check(NEWS_CODES.contains(reason) || REVIEW_CODES.contains(reason));
  const bool accepted = kestrane::result_review_is_accepted(review, user_text, trace);
  // The implication runs one way: an accepted review must have no rejection reason, but an empty
  // reason does not oblige the review to be accepted.
  check(!accepted || reason.empty());
  kestrane::review_parse_is_invalid(review);
  kestrane::unknown_source_reliability_is_corroborated(review, trace);
  // A null trace offers no results to corroborate with, which must be handled as quietly as a full
  // one.
  kestrane::unknown_source_reliability_is_corroborated(review, Json());

  const std::string note = kestrane::final_insufficient_review_note(review);
  // 700 code points plus the clipping marker.
  check(kestrane::cp_length(note) <= kestrane::INSUFFICIENT_NOTE_LIMIT + 40);
  // A note that survives to the end has to pass the clarifying test when read back on its own; an
  // empty one means there is nothing to show and is exempt.
  if (!note.empty()) check(kestrane::is_clarifying_insufficient_note(note));
}

void notes_and_dates(std::string_view text, std::string_view user_text) {
  const std::string sanitized = kestrane::sanitized_insufficient_review_note(text);
  check(kestrane::cp_length(sanitized) <= kestrane::INSUFFICIENT_NOTE_LIMIT + 40);
  kestrane::is_clarifying_insufficient_note(text);

  // A fixed day instead of the clock, so a saved input gives the same result whenever it is
  // replayed.
  const kestrane::CalendarDate today{2030, 6, 15};
  for (const kestrane::FutureDate& future : kestrane::future_dates_in_text(text, today)) {
    // Strictly later: June 15, 2030 itself must not be reported, while June 16, 2030 may be.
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
  // One byte drives two things: its value rotates which fields are replaced in the loop below, and
  // its low five bits switch the special cases on.
  const uint32_t selector = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> parts = kestrane::split(input, "\x01", 3);
  // Pads missing parts with empty strings, so parts[0] to parts[3] exist however few separators
  // the input has. The references taken below stay valid because parts is not resized again.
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
    // Replaces one field in five, starting at a place set by the selector. With selector 0 the
    // indexes 0, 5, 10 and so on are hit; with selector 3 they are 2, 7, 12, since 3 + 2 = 5.
    if ((selector + index++) % 5 == 0) review[std::string(field)] = value;
  }
  // These two overrides come after the loop so that they win over whatever it put under the same
  // keys.
  if (selector & 1) review["insufficient_answer_note"] = text;
  if (selector & 2) review["answer_ready"] = false;
  // One arm is a named object and the other a temporary, so the conditional yields a new Json,
  // copying trace_value when that is chosen. Binding it to a const reference keeps it alive until
  // the function returns.
  const Json& trace = (selector & 4) ? trace_value : good_trace();
  judge(review, user_text, trace);
  // Judges the same review again once it has been expanded to a full record, the form in which
  // missing fields are present.
  judge(kestrane::full_review_record(review, "json"), user_text, trace);

  ask_and_assume(value, user_text, text);
  if (selector & 8) {
    // Turns the review into one that is not ready and asks for clarification, so the question code
    // gets past its first conditions. This happens after the judge calls, which therefore saw the
    // review without it, and parse_status is set again because the loop may have overwritten it.
    review["answer_ready"] = false;
    review["clarification_required"] = true;
    review["coverage_complete"] = false;
    review["parse_status"] = "json";
    review["missing"] = "Which plant is meant";
    review["clarification_question"] = "Which plant reopened in March do you mean?";
  }
  // Placed after the block above so that it replaces the sample question. A selector with both
  // bits, such as 24, tries arbitrary question text in a review that otherwise calls for a
  // question.
  if (selector & 16) review["clarification_question"] = parts[2];
  ask_and_assume(review, user_text, text);

  notes_and_dates(text, user_text);
  // Second round with other roles: the undecoded review text is scanned as the note, and the note
  // stands in for the request.
  notes_and_dates(parts[0], text);
  return 0;
}
