/*
 * Finds dates and values in text with shared patterns, and uses them to judge whether a source or
 * an answer meets a request for a date. The request's side is worked out once in a
 * QueryIntentRequest, which the source test then reads.
 */
#include "backend/webanswer/evidence_dates.h"

#include "backend/common/value.h"
#include "backend/webanswer/intent_flags.h"
#include "backend/webanswer/source_sentences.h"

namespace kestrane {

// These patterns are built during static initialisation, so static initialisers in other files
// cannot count on them being ready.
const Regex DATE_WITH_YEAR_RE(
    R"(\b(jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|)"
    R"(sep(?:t|tember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)\.?\s+(\d{1,2})(?:,\s*((?:19|20)\d{2}))?)",
    RX_IGNORECASE);

const Regex NUMERIC_DATE_RE(R"(\b\d{1,2}/\d{1,2}(?:/\d{2,4})?\b)");

// A full date gives two matches: "March 3, 2025" yields "March 3" and then "2025".
const Regex DATE_OR_VALUE_RE(
    R"(\b(?:jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\.?\s+\d{1,2}\b|)"
    R"(\b\d{1,2}/\d{1,2}(?:/\d{2,4})?\b|\b(?:19|20)\d{2}\b|\$\s?\d+(?:\.\d+)?|\b\d+(?:\.\d+)?\s?%)",
    RX_IGNORECASE);

// A month needs a qualifier and a season needs a year: "late March" and "fall 2025" match, "March"
// and "fall" alone do not.
const Regex APPROXIMATE_DATE_VALUE_RE(
    R"(\b(?:early|mid|late|end\s+of|by\s+the\s+end\s+of)\s+(?:jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|)"
    R"(apr(?:il)?|may|jun(?:e)?|jul(?:y)?|aug(?:ust)?|sep(?:t|tember)?|oct(?:ober)?|nov(?:ember)?|)"
    R"(dec(?:ember)?)\b|\b(?:spring|summer|fall|winter)\s+(?:19|20)\d{2}\b|)"
    R"(\b\d+\s+(?:business\s+)?(?:day|days|week|weeks|month|months)\b)",
    RX_IGNORECASE);

bool has_calendar_date_value(std::string_view text) {
  return DATE_WITH_YEAR_RE.test(text) || NUMERIC_DATE_RE.test(text);
}

bool has_deadline_date_value(std::string_view text) {
  return has_calendar_date_value(text) || APPROXIMATE_DATE_VALUE_RE.test(text);
}

bool target_requires_deadline_date_value(std::string_view user_text) {
  return query_intent_flags(user_text).contains(std::string(INTENT_DATE_OR_TIME_VALUE));
}

// The terms stay empty for other requests, which the source test turns away on `deadline` before
// reading them.
QueryIntentRequest query_intent_request(std::string_view user_text) {
  QueryIntentRequest request;
  request.deadline = target_requires_deadline_date_value(user_text);
  if (request.deadline) request.intent_terms = date_value_intent_terms(user_text);
  return request;
}

bool source_context_matches_query_intent(const QueryIntentRequest& request, std::string_view text) {
  if (!request.deadline) return false;
  // One shared intent word is enough, even if the source holds no date; without one, a calendar or
  // approximate date decides.
  if (!request.intent_terms.empty()) {
    for (const std::string& term : normalized_word_terms(text)) {
      if (request.intent_terms.contains(term)) return true;
    }
  }
  return has_deadline_date_value(text);
}

bool source_context_matches_query_intent(std::string_view user_text, std::string_view text) {
  return source_context_matches_query_intent(query_intent_request(user_text), text);
}

// A date in either field satisfies the request, so an answer without one passes if its quote has
// it.
std::string missing_required_deadline_date_value_reason(std::string_view user_text,
                                                        const Json& parsed_review) {
  if (!target_requires_deadline_date_value(user_text)) return "";
  const std::string review_text = text_of(get(parsed_review, "direct_answer")) + "\n" +
                                  text_of(get(parsed_review, "supporting_quote"));
  return has_deadline_date_value(review_text) ? "" : std::string(MISSING_DATE_VALUE_REASON);
}

}  // namespace kestrane
