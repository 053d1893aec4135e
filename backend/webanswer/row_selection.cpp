/*
 * Asks a model to pick one of several numbered evidence rows, reads the number back from its
 * reply, then checks that number against a term-based ranking of the same rows. Row numbers are
 * 1-based and equal the array position plus one, so the prompt, the reader and the override must
 * see the same candidates in the same order. The override only replaces a valid choice; a missing
 * or out-of-range one passes through as it came.
 */
#include "backend/webanswer/row_selection.h"

#include <array>
#include <vector>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/webanswer/action_terms.h"
#include "backend/webanswer/anchor_terms.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/evidence_selection.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/term_sets.h"

namespace kestrane {
namespace {

// The pattern may match anywhere in the reply, so words around the line do no harm. It has no
// place for a sign and ends at a word boundary, so neither "ROW: -1" nor "ROW: 3rd" matches.
const Regex& row_answer_re() {
  static const Regex RE(R"(\bROW\s*:\s*(none|null|no\s+match|\d+)\b)", RX_IGNORECASE);
  return RE;
}

// A row field that holds a list of terms; anything else reads as no terms.
TermSet row_terms(const Json& candidate, std::string_view key) {
  TermSet terms;
  const Json& list = get(candidate, key);
  if (!list.is_array()) return terms;
  // A member that is not a string is kept in its text form rather than dropped.
  for (const Json& term : list)
    terms.insert(term.is_string() ? term.get<std::string>() : py_str(term));
  return terms;
}

struct RowRequest {
  TermSet material_terms, action_terms, entity_terms;
};

// Larger is better, element by element; the last element makes every rank distinct.
using RowRank = std::array<long long, 6>;
// These index RowRank in order of weight. Arrays compare lexicographically, so a later part
// matters only when all earlier ones tie: {2,0,0,1,0,-5} beats {1,3,1,9,2,-1}. The initialiser in
// row_rank must keep the same order.
enum RankPart { MATERIAL, ACTION, SIGNAL, SCORE, ENTITY, ORDER };

// Material and action words are counted against the row's request terms, names against its matched
// terms. The row number is negated so that the earlier row wins a full tie: -2 is greater than -5.
RowRank row_rank(const RowRequest& request, long long number, const Json& candidate) {
  const TermSet line_request_terms = row_terms(candidate, "line_request_terms");
  const Json& signal = get(candidate, "has_answer_signal");
  return {static_cast<long long>(shared_term_count(request.material_terms, line_request_terms)),
          static_cast<long long>(shared_term_count(request.action_terms, line_request_terms)),
          signal.is_boolean() && signal.get<bool>() ? 1 : 0,
          int_of(get(candidate, "score")),
          static_cast<long long>(
              shared_term_count(request.entity_terms, row_terms(candidate, "line_matched_terms"))),
          -number};
}

}  // namespace

std::string build_row_selection_prompt(std::string_view user_text, const Json& candidates) {
  std::vector<std::string> lines = {"User question:", std::string(user_text), "",
                                    "Candidate rows:"};
  if (candidates.is_array()) {
    // Every candidate takes a number, even one with empty text; skipping one would shift the later
    // numbers away from their array positions.
    long long number = 0;
    for (const Json& candidate : candidates)
      lines.push_back(std::to_string(++number) + ". " + text_of(get(candidate, "text")));
  }
  lines.insert(
      lines.end(),
      {"",
       "Silently identify the material constraints in the user question, then choose the one row "
       "whose own wording satisfies them as a whole.",
       "Do not prefer a row merely because it repeats one action phrase if another row satisfies "
       "the limiting constraints better.",
       "Ignore page titles, snippets, page labels, and candidate order.",
       "If no row directly answers the question, choose none.",
       "Output exactly one line and nothing else:", "ROW: <number|none>"});
  return join(lines, "\n");
}

std::optional<long long> parse_row_selection(std::string_view text, long long max_candidate) {
  const auto match = row_answer_re().search(clean_for_history(text));
  if (!match) return std::nullopt;
  // Lower-casing and removing all blanks turns "No  Match" into "nomatch", so one comparison
  // covers any case and spacing.
  const std::string value = join(split_ws(to_lower(match->group(1))), "");
  if (value == "none" || value == "null" || value == "nomatch") return std::nullopt;
  const std::optional<long long> row = parse_int(value);
  // With four rows, 0 and 5 both read as no choice, so a returned row minus one is a valid array
  // index.
  if (!row || *row < 1 || *row > max_candidate) return std::nullopt;
  return row;
}

std::pair<std::optional<long long>, std::string> reconcile_row_selection_with_material_constraints(
    std::string_view user_text, const Json& trace, const Json& candidates,
    std::optional<long long> selected_index) {
  const long long count = candidates.is_array() ? static_cast<long long>(candidates.size()) : 0;
  if (!selected_index || *selected_index < 1 || *selected_index > count)
    return {selected_index, ""};

  RowRequest request;
  request.entity_terms = target_entity_terms(user_text);
  request.action_terms = target_anchor_action_terms(user_text);
  const TermSet request_terms =
      term_difference(trace_target_terms(user_text, trace), request.entity_terms);
  // What remains after removing names, action words and the objects of those actions are the
  // limiting words. Repeating the question's action phrase therefore earns a row no material
  // credit.
  request.material_terms =
      term_difference(term_difference(request_terms, request.action_terms),
                      target_action_object_terms(user_text, request.action_terms));
  // With both sets empty every row would score zero on both counts, and neither replacement test
  // below could succeed.
  if (request.material_terms.empty() && request.entity_terms.empty()) return {selected_index, ""};

  const RowRank selected =
      row_rank(request, *selected_index, candidates[static_cast<size_t>(*selected_index - 1)]);
  long long best_number = 0;
  RowRank best{};
  for (long long number = 1; number <= count; ++number) {
    const RowRank rank = row_rank(request, number, candidates[static_cast<size_t>(number - 1)]);
    // The test for zero lets row 1 replace the zero-filled start value. A row that matches nothing
    // ranks {0,0,0,0,0,-1}, which would otherwise lose to that start value.
    if (best_number == 0 || rank > best) best = rank, best_number = number;
  }
  // The answer signal only orders the rows; it is no reason to replace the model's row.
  const bool keeps_action = best[ACTION] >= selected[ACTION];
  // Only the top-ranked row is considered. If it has material 2 and action 0 against the model's 1
  // and 1, the model's row stays, and no runner-up is tried.
  const bool better_material = best[MATERIAL] > selected[MATERIAL] && keeps_action;
  // At equal material coverage the replacement needs strictly more names and no lower score. When
  // the best row is the model's own, both strict comparisons fail and the choice stands.
  const bool better_entity = best[MATERIAL] == selected[MATERIAL] && keeps_action &&
                             best[SCORE] >= selected[SCORE] && best[ENTITY] > selected[ENTITY];
  if (better_material || better_entity)
    return {best_number, std::string(SELECTED_ROW_MISSED_MATERIAL_CONSTRAINT)};
  return {selected_index, ""};
}

std::string target_evidence_context(std::string_view user_text, const Json& trace) {
  return format_target_evidence_candidates(target_evidence_candidates(user_text, trace));
}

}  // namespace kestrane
