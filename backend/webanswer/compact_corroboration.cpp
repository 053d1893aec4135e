/*
 * Tries the rows of other sources in two passes and returns the first changed decision that the
 * full review accepts. The first pass keeps the answer and sets only the corroborating row; the
 * second runs when the first finds nothing, and shortens the answer as well. Both use the same
 * search loop and the same acceptance check.
 */
#include "backend/webanswer/compact_corroboration.h"

#include <functional>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/compact_decision_review.h"
#include "backend/webanswer/compact_faithfulness.h"
#include "backend/webanswer/shared_prefix_repair.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/term_sets.h"

namespace kestrane {

std::pair<Json, std::string> reconcile_compact_corroborating_row(std::string_view user_text,
                                                                 const Json& candidates,
                                                                 const Json& decision) {
  const std::pair<Json, std::string> keep = {decision, ""};
  if (!compact_decision_is_answer(decision)) return keep;
  const long long count = candidates.is_array() ? static_cast<long long>(candidates.size()) : 0;
  const Json& row_value = get(decision, "row");
  // Anything but an integer becomes 0, which the range test below refuses because rows count from
  // 1.
  const long long row = row_value.is_number_integer() ? int_of(row_value) : 0;
  if (row < 1 || row > count) return keep;
  const Json& selected = candidates[static_cast<size_t>(row - 1)];
  // The review accepts a primary row without a second one, so there is nothing to look for.
  if (int_of(get(selected, "authority_score")) >= PRIMARY_AUTHORITY_SCORE) return keep;

  const std::string answer = strip(text_of(get(decision, "answer")));
  if (!compact_direct_answer_is_source_faithful(answer, selected, user_text)) return keep;
  const TermSet answer_values = evidence_value_set(answer);
  if (!answer_values.empty() &&
      !is_term_subset(answer_values, evidence_value_set(text_of(get(selected, "text")))))
    return keep;

  // Rows of other sources, in list order; `try_row` returns a decision to stop with.
  const Json& selected_source = get(selected, "source_number");
  // Rows with the selected row's source_number are skipped because the review refuses two rows of
  // one source.
  const auto search = [&](const std::function<std::optional<Json>(long long, const Json&)>& try_row)
      -> std::optional<Json> {
    for (long long number = 1; number <= count; ++number) {
      const Json& candidate = candidates[static_cast<size_t>(number - 1)];
      if (number == row || get(candidate, "source_number") == selected_source) continue;
      if (std::optional<Json> found = try_row(number, candidate)) return found;
    }
    return std::nullopt;
  };
  // Each try works on its own copy, so a refused candidate leaves no trace in the next one. A null
  // `repaired` keeps the answer as it was.
  const auto accepted = [&](long long number, const std::string* repaired) -> std::optional<Json> {
    Json copy = decision;
    if (repaired) copy["answer"] = *repaired;
    copy["corroborating_row"] = number;
    if (!review_from_compact_evidence_decision(user_text, candidates, copy)) return std::nullopt;
    return copy;
  };

  std::optional<Json> found = search([&](long long number, const Json& candidate) {
    if (!compact_direct_answer_is_source_faithful(answer, candidate, user_text))
      return std::optional<Json>();
    // Each value of the answer must also occur in the candidate's text; an answer without values
    // skips this test.
    if (!answer_values.empty() &&
        !is_term_subset(answer_values, evidence_value_set(text_of(get(candidate, "text")))))
      return std::optional<Json>();
    return accepted(number, nullptr);
  });
  if (found)
    return {std::move(*found), std::string(SELECTED_CORROBORATING_ROW_FAILED_EXACT_ANSWER_CHECKS)};

  // A repair equal to the answer is passed over, since the first pass already tried the whole
  // answer on this row.
  found = search([&](long long number, const Json& candidate) {
    const std::string repaired =
        compact_answer_shared_prefix_repair(user_text, answer, selected, candidate);
    if (repaired.empty() || repaired == answer) return std::optional<Json>();
    return accepted(number, &repaired);
  });
  if (found) return {std::move(*found), std::string(SHARED_ANSWER_PREFIX_BOUND_TO_INDEPENDENT_ROW)};
  return keep;
}

}  // namespace kestrane
