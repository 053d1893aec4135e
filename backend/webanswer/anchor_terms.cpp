/*
 * Works out which request terms an answer row should carry and turns their presence into a score.
 * The action and decisive sets come from taking term sets away from one another, with looser
 * fallbacks when the strict result is empty. Both sets then go into target_anchor_candidate_score
 * as arguments, and nothing is kept between calls.
 */
#include "backend/webanswer/anchor_terms.h"

#include <algorithm>
#include <string>

#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/webanswer/action_terms.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

constexpr size_t MIN_ACRONYM_CHARS = 2;
constexpr size_t MAX_ACRONYM_CHARS = 8;

size_t shared_count(const TermSet& terms, const TermSet& line_terms) {
  return std::count_if(terms.begin(), terms.end(),
                       [&](const std::string& term) { return line_terms.contains(term); });
}

TermSet without(const TermSet& terms, std::initializer_list<const TermSet*> removed) {
  TermSet out;
  for (const std::string& term : terms) {
    if (std::none_of(removed.begin(), removed.end(),
                     [&](const TermSet* set) { return set->contains(term); })) {
      out.insert(term);
    }
  }
  return out;
}

}  // namespace

TermSet target_anchor_action_terms(std::string_view user_text) {
  return target_anchor_action_terms(user_text, target_action_terms(user_text),
                                    target_entity_terms(user_text));
}

TermSet target_anchor_action_terms(std::string_view user_text, const TermSet& action_terms,
                                   const TermSet& entity_terms) {
  TermSet terms = without(action_terms, {&entity_terms});
  // Reaching the loop means every action term is also an entity term, or there are none. Length
  // and capitals are judged on the token as typed, the lookup on its normalised form. The result
  // may still be empty.
  if (!terms.empty()) return terms;
  for (const QueryToken& token : query_token_records(user_text)) {
    const size_t length = cp_length(token.raw);
    if (length >= MIN_ACRONYM_CHARS && length <= MAX_ACRONYM_CHARS && str_isupper(token.raw) &&
        action_terms.contains(token.normalized)) {
      terms.insert(token.normalized);
    }
  }
  return terms;
}

TermSet target_anchor_decisive_terms(const TermSet& request_terms, const TermSet& context_overlap,
                                     const std::optional<TermSet>& action_object_terms) {
  const TermSet none;
  const TermSet& objects = action_object_terms ? *action_object_terms : none;
  // Take request terms {a, b, c}, none generic, with b an action object. If the context holds a,
  // the first pass gives {c}. If it holds a and c, that pass is empty and the second gives {a, c}.
  // The result is empty only when request_terms is.
  TermSet terms = without(request_terms, {&context_overlap, &GENERIC_TARGET_FACT_TERMS, &objects});
  if (!terms.empty()) return terms;
  terms = without(request_terms, {&GENERIC_TARGET_FACT_TERMS, &objects});
  return terms.empty() ? request_terms : terms;
}

long long target_anchor_candidate_score(std::string_view user_text, const Json& candidate,
                                        const TermSet& request_terms, const TermSet& decisive_terms,
                                        const TermSet& action_terms) {
  const std::string text = text_of(get(candidate, "text"));
  const TermSet line_terms = meaningful_target_tokens(text);
  long long penalty = 0;
  if (target_requires_deadline_date_value(user_text)) {
    const long long values = static_cast<long long>(distinct_evidence_value_count(text));
    // Three distinct values cost 64, the worth of two action terms, so a row with a single date is
    // preferred. The signed cast and the floor at 0 keep a row without values from gaining 32.
    penalty = 32 * std::max(0LL, values - 1);
  }
  // The weights add up for a term found in several sets: one that is an action, decisive and
  // request term earns 32 + 16 + 8 = 56.
  return int_of(get(candidate, "score")) + 32 * shared_count(action_terms, line_terms) +
         16 * shared_count(decisive_terms, line_terms) +
         8 * shared_count(request_terms, line_terms) - penalty -
         int_of(get(candidate, "temporal_qualifier_penalty")) -
         int_of(get(candidate, "stale_deadline_penalty"));
}

}  // namespace kestrane
