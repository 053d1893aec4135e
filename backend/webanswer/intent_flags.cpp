/*
 * Tests a request against shared patterns for current-state and date-value wording; one text can
 * set both flags or neither.
 */
#include "backend/webanswer/intent_flags.h"

#include "backend/webanswer/query_tokens.h"

namespace kestrane {

TermSet query_intent_flags(std::string_view text) {
  TermSet flags;
  if (current_status_request_re().contains_match(text)) flags.emplace(INTENT_CURRENT_STATUS);
  if (date_value_request_re().contains_match(text)) flags.emplace(INTENT_DATE_OR_TIME_VALUE);
  return flags;
}

TermSet date_value_intent_terms(std::string_view text) {
  TermSet terms;
  date_value_request_re().for_each_match(text, [&](const RegexMatchView& m) {
    // The matched phrase can hold other words too; only tokens that count as generic fact terms
    // are kept.
    for (auto& token : query_token_records(m.group())) {
      if (is_generic_target_fact_term(token.normalized)) terms.insert(std::move(token.normalized));
    }
    return true;
  });
  return terms;
}

}  // namespace kestrane
