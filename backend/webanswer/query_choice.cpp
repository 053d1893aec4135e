/*
 * Picks a search query by fixed preference, and judges by term sets whether a router query can do
 * without review. The choice tests its candidates for blankness alone and reports which one won.
 * The completeness test asks for a superset of the message's target terms plus something extra.
 */
#include "backend/webanswer/query_choice.h"

#include <algorithm>

#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/request_focus.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {

TermSet preservable_target_terms(std::string_view target_text) {
  const TermSet entity_terms = target_entity_terms(target_text);
  TermSet terms;
  for (const auto& term : meaningful_target_tokens(target_text)) {
    // A term of three bytes or fewer survives only when target_entity_terms gives it too.
    if (term.size() >= 4 || entity_terms.contains(term)) terms.insert(term);
  }
  return terms;
}

QueryChoice choose_intent_preserving_query(std::string_view user_text,
                                           std::string_view proposed_query,
                                           std::string_view candidate_query,
                                           std::string_view /*target_text*/) {
  // The cut comes after stripping and is not stripped again.
  if (std::string candidate = strip(candidate_query); !candidate.empty()) {
    return {cp_prefix(candidate, CHOSEN_QUERY_LIMIT), std::string(SELECTION_MODEL_REVIEWED_QUERY)};
  }
  if (std::string proposed = strip(proposed_query); !proposed.empty()) {
    return {cp_prefix(proposed, CHOSEN_QUERY_LIMIT), std::string(SELECTION_MODEL_PROPOSED_QUERY)};
  }
  // The last resort is not tested for blankness, so a blank message yields an empty query.
  return {cp_prefix(strip(user_text), CHOSEN_QUERY_LIMIT),
          std::string(SELECTION_USER_TEXT_FALLBACK)};
}

bool router_query_is_review_complete(std::string_view user_text,
                                     std::optional<std::string_view> candidate_query) {
  const std::string candidate = strip(candidate_query.value_or(std::string_view{}));
  if (candidate.empty()) return false;
  // The contract's target terms, without building the rest of the contract.
  const TermSet target_terms = meaningful_target_tokens(request_focus_text(user_text));
  // An empty set is included in any other, so without this line a message with no target terms
  // would pass with any query that has a term.
  if (target_terms.empty()) return false;
  TermSet candidate_terms = meaningful_query_tokens(candidate);
  // Entity terms are merged in so that a target term found by that function alone still counts as
  // kept.
  candidate_terms.merge(target_entity_terms(candidate));
  const bool keeps_all = std::includes(candidate_terms.begin(), candidate_terms.end(),
                                       target_terms.begin(), target_terms.end());
  // Once all target terms are kept, a larger size proves an extra one: {acme, price} against
  // {acme, price, 2024} passes as 3 > 2, while the same two terms alone fail.
  return keeps_all && candidate_terms.size() > target_terms.size();
}

}  // namespace kestrane
