/*
 * Forms follow-up queries by appending words to the current query, without a model call here. The
 * general builder adds "official" and, for source-related reasons, "source". The compact path is a
 * chain of refusals: each check on the search budget, the decision's fields, the chosen row and
 * the answer's values returns "" at once, and only a decision that passes them all reaches the
 * builder and a last check of the query itself.
 */
#include "backend/webanswer/followup_queries.h"

#include <algorithm>
#include <array>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/webanswer/compact_faithfulness.h"
#include "backend/webanswer/compact_followup_guards.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {
namespace {

// Reasons about the answer's sources or support: the follow-up asks for a source as well.
constexpr std::array<std::string_view, 10> SOURCE_REASONS = {
    "direct_answer_missing_date_value",
    "missing_supporting_source",
    "review_target_mismatch",
    "direct_answer_missing_target_evidence_value",
    "direct_answer_missing_request_terms",
    "non_primary_support_with_primary_sources_available",
    "missing_supporting_quote",
    "uncertain_direct_answer",
    "source_authority_too_weak",
    "future_effective_not_current",
};

// A status that does not apply to the question is as good as a verified one; any other value, or a
// missing one, stops the verification search.
bool status_settled(const Json& decision, std::string_view key) {
  return text_field_is(decision, key, "verified") || text_field_is(decision, key, "not_applicable");
}

}  // namespace

std::string build_evidence_followup_query(std::string_view user_text,
                                          std::string_view current_query, std::string_view reason) {
  std::string base = strip(current_query);
  if (base.empty()) base = strip(user_text);
  if (base.empty()) return "";
  const std::string lowered = to_lower(base);
  std::vector<std::string> parts = {base};
  // For a source-related reason, "visa fee" becomes "visa fee official source", while "official
  // visa fee" gains only "source".
  if (!contains(lowered, "official")) parts.emplace_back("official");
  if (!contains(lowered, "source") &&
      std::find(SOURCE_REASONS.begin(), SOURCE_REASONS.end(), reason) != SOURCE_REASONS.end()) {
    parts.emplace_back("source");
  }
  // The cut comes last, so the limit covers the added words too.
  return cp_prefix(strip(join(parts, " ")), FOLLOWUP_QUERY_LIMIT);
}

std::string compact_source_verification_followup_query(std::string_view user_text,
                                                       std::string_view current_query,
                                                       const Json& candidates, const Json& decision,
                                                       long long searches_used) {
  // At the limit no round is left to run the query.
  if (searches_used >= MAX_WEB_SEARCH_ROUNDS) return "";
  if (!text_field_is(decision, "parse_status", "protocol") ||
      !text_field_is(decision, "action", "answer") ||
      !text_field_is(decision, "review_mode", "single_fact") ||
      !text_field_is(decision, "target_status", "match") ||
      !status_settled(decision, "temporal_status") || !status_settled(decision, "event_status")) {
    return "";
  }
  const Json& row = get(decision, "row");
  const size_t count = candidates.is_array() ? candidates.size() : 0;
  if (!row.is_number_integer()) return "";
  const long long number = int_of(row);
  // Rows are numbered from 1: with 3 candidates, row 3 reads index 2, and rows 0 and 4 are
  // refused. A candidates value that is not an array counts as 0 rows, so the index below stays in
  // bounds.
  if (number < 1 || static_cast<unsigned long long>(number) > count) return "";
  const Json& selected = candidates[static_cast<size_t>(number - 1)];
  // A primary row needs no second look.
  if (int_of(get(selected, "authority_score")) >= PRIMARY_AUTHORITY_SCORE) return "";
  const std::string answer = strip(text_of(get(decision, "answer")));
  if (!compact_direct_answer_is_source_faithful(answer, selected, user_text)) return "";
  const TermSet answer_values = evidence_value_set(answer);
  // Every value in the answer must occur in the row: values {A, B} against a row with only {A} end
  // here. An answer without values has nothing to compare and passes.
  if (!answer_values.empty()) {
    const TermSet row_values = evidence_value_set(text_of(get(selected, "text")));
    for (const std::string& value : answer_values) {
      if (!row_values.contains(value)) return "";
    }
  }
  // This reason is in SOURCE_REASONS, so the query asks for a source as well as an official one.
  std::string followup =
      build_evidence_followup_query(user_text, current_query, "source_authority_too_weak");
  if (!compact_followup_query_is_target_preserving(user_text, current_query, followup)) return "";
  return followup;
}

}  // namespace kestrane
