/*
 * Turns the outcome of a review model run into a record with a fixed set of keys. The readings are
 * tried in order: a tool query, a bare decision line, a strict JSON object, then a lenient parse.
 * Line answers and unusable text give the short record, and a parsed object gives the full one.
 * The parse status written along the way is what later steps use to tell these cases apart.
 */
#include "backend/webanswer/result_review.h"

#include "backend/common/clip.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/webanswer/claim_support.h"
#include "backend/webanswer/json_extraction.h"
#include "backend/webanswer/lenient_review.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/router_decisions.h"
#include "backend/webanswer/router_line.h"
#include "backend/webanswer/source_roles.h"
#include "backend/webanswer/supporting_sources.h"

namespace kestrane {

namespace {

constexpr size_t REVIEW_QUERY_CHARS = 300;

std::string clipped(const Json& value, size_t limit) { return clip_trace_text(value, limit); }

}  // namespace

// The answer, note and sources stay empty even when answer_ready is true. Passed unchanged to
// result_review_rejection_reason, such a ready record is refused with "empty_direct_answer".
Json short_review_record(bool answer_ready, std::string_view missing,
                         std::string_view followup_query, std::string_view parse_status) {
  Json record = Json::object();
  record["answer_ready"] = answer_ready;
  record["direct_answer"] = "";
  record["insufficient_answer_note"] = "";
  record["supporting_sources"] = Json::array();
  record["missing"] = std::string(missing);
  record["followup_query"] = std::string(followup_query);
  record["parse_status"] = std::string(parse_status);
  return record;
}

// Every key is written whatever the object holds, with unrecognised labels replaced by their
// fallbacks, so readers can rely on the shape of the record.
Json full_review_record(const Json& object, std::string_view parse_status) {
  const bool ready = truthy(get(object, "answer_ready"));
  const std::string answer = strip(text_of(get(object, "direct_answer")));
  // A ready review loses its follow-up query, so a full record never both claims an answer and
  // asks for another search.
  const std::string query =
      ready ? "" : cp_prefix(strip(text_of(get(object, "followup_query"))), REVIEW_QUERY_CHARS);

  Json record = Json::object();
  record["answer_ready"] = ready;
  record["answer_shape"] =
      normalize_review_label(get(object, "answer_shape"), ANSWER_SHAPES, "single_fact");
  record["synthesis_intent"] =
      normalize_review_label(get(object, "synthesis_intent"), SYNTHESIS_INTENTS, "other");
  // The model may write these fields as arrays or objects; review_debug_field turns them into
  // clipped JSON text.
  record["target_slots"] = review_debug_field(object, "target_slots", 1200);
  record["candidate_comparison"] = review_debug_field(object, "candidate_comparison", 2400);
  record["selected_evidence"] = review_debug_field(object, "selected_evidence", 1200);
  // One model field feeds two keys. A ready review puts its text in direct_answer; otherwise the
  // text moves to insufficient_answer_note and direct_answer is empty, so an unready review cannot
  // offer its text as the answer.
  record["direct_answer"] = ready ? clip_trace_text(std::string_view(answer), 800) : "";
  record["insufficient_answer_note"] = ready ? "" : clip_trace_text(std::string_view(answer), 1000);
  record["supporting_sources"] =
      source_numbers_json(parse_source_numbers(get(object, "supporting_sources")));
  record["supporting_quote"] = clipped(get(object, "supporting_quote"), 1000);
  // An unset value has to stay distinct from false: the single-fact check refuses an explicit
  // false, while the synthesis check demands an explicit true.
  record["target_match"] = optional_bool_json(get(object, "target_match"));
  record["coverage_complete"] = optional_bool_json(get(object, "coverage_complete"));
  record["clarification_required"] = optional_bool_json(get(object, "clarification_required"));
  record["clarification_question"] = clipped(get(object, "clarification_question"), 240);
  record["answer_in_effect_today"] = optional_bool_json(get(object, "answer_in_effect_today"));
  record["source_requirement"] =
      normalize_review_label(get(object, "source_requirement"), SOURCE_REQUIREMENTS, "unclear");
  record["source_authority"] =
      normalize_review_label(get(object, "source_authority"), SOURCE_AUTHORITIES, "unknown");
  record["source_roles"] = normalized_source_roles(get(object, "source_roles"));
  record["claim_support"] = normalized_claim_support(get(object, "claim_support"));
  record["unsupported_or_speculative_claims"] =
      normalized_claim_issues(get(object, "unsupported_or_speculative_claims"));
  record["sufficiency_reason"] = review_debug_field(object, "sufficiency_reason", 800);
  record["mismatch_reason"] = clipped(get(object, "mismatch_reason"), 800);
  record["missing"] = clipped(get(object, "missing"), 800);
  record["followup_query"] = query;
  record["parse_status"] = std::string(parse_status);
  return record;
}

Json parse_result_review(const Json& outcome) {
  static const Regex ANSWER_READY_LINE(R"(ANSWER_READY\s*\.?)", RX_IGNORECASE);

  const Json& tool_query = get(outcome, "tool_query");
  // A non-blank tool query wins over any text and means the answer is not ready. A blank one falls
  // through to the text.
  if (tool_query.is_string()) {
    const std::string query = strip(tool_query.get_ref<const std::string&>());
    if (!query.empty()) {
      return short_review_record(false, "", cp_prefix(query, REVIEW_QUERY_CHARS),
                                 "legacy_tool_query");
    }
  }

  const std::string text = strip(clean_for_history(text_of(get(outcome, "text"))));
  // The whole text must match, so "answer_ready." counts but the same word inside a sentence or a
  // JSON key does not.
  if (is_no_search_decision(text) || ANSWER_READY_LINE.fullmatch(text)) {
    return short_review_record(true, "", "", "legacy_answer_ready");
  }

  if (std::optional<Json> object = extract_first_json_object(text)) {
    // The status "json" matters beyond this point: reconcile_expected_synthesis_shape relabels
    // reviews with exactly that status, so a leniently read one keeps its shape.
    return full_review_record(*object, "json");
  }
  const Json lenient = extract_lenient_result_review_object(text);
  if (lenient.is_null()) {
    return short_review_record(false, INVALID_REVIEW_MISSING, "", "invalid_json");
  }
  // A lenient reading may report what is missing but may not declare an answer ready. The status
  // still begins with "invalid_json", so review_parse_is_invalid holds for it too.
  if (truthy(get(lenient, "answer_ready"))) {
    return short_review_record(false, INVALID_REVIEW_MISSING, "", "invalid_json_answer_ready");
  }
  return full_review_record(lenient, "lenient_json");
}

}  // namespace kestrane
