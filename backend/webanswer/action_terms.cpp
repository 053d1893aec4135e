/*
 * Finds the words of a question that sit around its date or value intent words, and the objects
 * that follow inflected action words. Both target_action_terms overloads end in the same window
 * scan, one deriving its inputs from the text and the other taking them ready-made.
 * target_action_object_terms builds on that result, or on a set the caller passes in.
 */
#include "backend/webanswer/action_terms.h"

#include <string>
#include <vector>

#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/intent_flags.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {

namespace {

// Takes at most one word before each intent word, the nearer non-generic one of two, but up to two
// after it. With A B X C D and X as intent, the result is B, C, D; if B is generic, it is A, C, D.
TermSet action_terms_around(const TermSet& intent_words, const std::vector<std::string>& ordered) {
  TermSet terms;
  if (intent_words.empty()) return terms;
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (!intent_words.contains(ordered[i])) continue;
    // Generic neighbours still take up their place in the two-word windows.
    if (i >= 1 && !is_generic_target_fact_term(ordered[i - 1])) {
      terms.insert(ordered[i - 1]);
    } else if (i >= 2 && !is_generic_target_fact_term(ordered[i - 2])) {
      terms.insert(ordered[i - 2]);
    }
    for (size_t j = i + 1; j <= i + 2 && j < ordered.size(); ++j) {
      if (!is_generic_target_fact_term(ordered[j])) terms.insert(ordered[j]);
    }
  }
  return terms;
}

}  // namespace

TermSet target_action_terms(std::string_view user_text) {
  const TermSet intent_words = date_value_intent_terms(user_text);
  if (intent_words.empty()) return {};
  return action_terms_around(intent_words, ordered_meaningful_tokens(user_text));
}

TermSet target_action_terms(const TermSet& intent_words,
                            const std::vector<std::string>& ordered_tokens) {
  return action_terms_around(intent_words, ordered_tokens);
}

// An empty `action_terms` set counts as none given, so the terms are then derived from the text.
TermSet target_action_object_terms(std::string_view user_text,
                                   const std::optional<TermSet>& action_terms) {
  const TermSet action_words =
      action_terms && !action_terms->empty() ? *action_terms : target_action_terms(user_text);
  if (action_words.empty()) return {};
  const TermSet entity_terms = target_entity_terms(user_text);
  const std::vector<QueryToken> records = meaningful_query_token_records(user_text);
  TermSet terms;
  // Stops one short of the end, as the last record has no follower; zero or one record yields
  // nothing.
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    const QueryToken& record = records[i];
    if (!action_words.contains(record.normalized)) continue;
    // Only an inflected action word (one the suffix rule shortened) takes an object.
    if (lower_ascii_alnum_only(record.raw) == record.normalized) continue;
    const std::string& next = records[i + 1].normalized;
    if (!is_generic_target_fact_term(next) && !entity_terms.contains(next)) terms.insert(next);
  }
  return terms;
}

}  // namespace kestrane
