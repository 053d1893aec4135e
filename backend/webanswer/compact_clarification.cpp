/*
 * Turns an ambiguous "slow" decision into one fixed question when the request's target contract
 * holds little beyond an entity. The decision must come from a reply that kept the protocol, the
 * contract's terms must have the right shape, and the decision must carry no row or text. The
 * first failed test ends with an empty string.
 */
#include "backend/webanswer/compact_clarification.h"

#include <algorithm>

#include "backend/common/value.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {
namespace {

// A value that is not a list gives an empty set, and items that are not strings are skipped.
TermSet term_set(const Json& list) {
  TermSet terms;
  if (!list.is_array()) return terms;
  for (const Json& term : list) {
    if (term.is_string()) terms.insert(term.get<std::string>());
  }
  return terms;
}

}  // namespace

std::string compact_slow_ambiguity_clarification(std::string_view user_text, const Json& decision) {
  if (!truthy(decision) || !text_field_is(decision, "parse_status", "protocol")) return "";
  const TargetContract contract = build_target_contract(user_text);
  const TermSet targets = term_set(get(contract, "target_terms"));
  const TermSet entities = term_set(get(contract, "entity_terms"));
  const size_t shared = std::count_if(targets.begin(), targets.end(),
                                      [&](const std::string& t) { return entities.contains(t); });
  // An empty target set satisfies this too (0 == 0), so it is refused separately below. In a
  // who-question, two targets with one of them an entity give shared 1 and remainder 1.
  const bool entity_only = shared == targets.size();
  const bool single_entity_relation =
      is_who_question(user_text) && shared == 1 && targets.size() - shared == 1;
  if (targets.empty() || !(entity_only || single_entity_relation)) return "";
  if (truthy(get(contract, "intent_flags"))) return "";
  if (!text_field_is(decision, "action", "slow") ||
      !text_field_is(decision, "target_status", "ambiguous") || !get(decision, "row").is_null() ||
      !get(decision, "corroborating_row").is_null()) {
    return "";
  }
  for (const std::string_view key : {"answer", "question", "query"}) {
    if (!text_of(get(decision, key)).empty()) return "";
  }
  return std::string(COMPACT_AMBIGUITY_QUESTION);
}

}  // namespace kestrane
