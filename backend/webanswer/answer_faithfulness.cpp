/*
 * Two yes-or-no checks on a review's short answer and its quote, both made by comparing sets of
 * terms. The first takes the answer's content terms, drops those that the quote, the context or
 * the request carry, and judges the rest by count and by word form. The second works from the
 * request's terms and asks how many of them the quote carries, alone and together with its
 * context. No state passes from one check to the other.
 */
#include "backend/webanswer/answer_faithfulness.h"

#include <algorithm>
#include <string>
#include <vector>

#include "backend/common/ascii.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/query_choice.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

constexpr size_t MIN_DIRECT_TERM_CHARS = 4;
constexpr size_t MIN_INFLECTED_WORD_CHARS = 5;
constexpr std::string_view ELISION_MARKER = "[...]";

// The answer's words lower-cased, apostrophes stripped from both ends.
std::vector<std::string> answer_words(std::string_view text) {
  static const Regex WORD("[A-Za-z][A-Za-z0-9']*");
  std::vector<std::string> words;
  WORD.for_each_match(text, [&](const RegexMatchView& m) {
    words.push_back(ascii_lower(strip_chars(m.group(), "'")));
    return true;
  });
  return words;
}

// The length is that of the whole word, so "used" (4) is not taken as inflected while "being" (5)
// is.
bool ends_with_inflection(std::string_view word, bool ing_only) {
  if (word.size() < MIN_INFLECTED_WORD_CHARS) return false;
  return word.ends_with("ing") || (!ing_only && word.ends_with("ed"));
}

size_t shared_count(const TermSet& terms, const TermSet& others) {
  return std::count_if(terms.begin(), terms.end(),
                       [&](const std::string& term) { return others.contains(term); });
}

}  // namespace

bool direct_answer_is_source_faithful(std::string_view direct_answer,
                                      std::string_view supporting_quote, std::string_view user_text,
                                      std::string_view supporting_context) {
  const std::string support =
      std::string(supporting_quote) + "\n" + std::string(supporting_context);
  // A shared value settles a date request at once. When none is shared, the answer is not rejected
  // but goes on to the term check below.
  if (target_requires_deadline_date_value(user_text)) {
    const std::vector<std::string> support_values = evidence_value_phrases(support);
    for (const std::string& value : evidence_value_phrases(direct_answer)) {
      if (std::find(support_values.begin(), support_values.end(), value) != support_values.end()) {
        return true;
      }
    }
  }
  TermSet direct_terms;
  for (const std::string& term : meaningful_query_tokens(direct_answer)) {
    if (term.size() >= MIN_DIRECT_TERM_CHARS && !is_generic_target_fact_term(term)) {
      direct_terms.insert(term);
    }
  }
  // An answer made up only of short or generic terms leaves nothing to check and passes.
  if (direct_terms.empty()) return true;

  // The request's own words count as support, so an answer may repeat the question's wording even
  // where the quote does not.
  TermSet support_terms = meaningful_query_tokens(supporting_quote);
  support_terms.merge(meaningful_query_tokens(supporting_context));
  support_terms.merge(meaningful_query_tokens(user_text));
  TermSet unsupported;
  for (const std::string& term : direct_terms) {
    if (!support_terms.contains(term)) unsupported.insert(term);
  }

  const std::vector<std::string> words = answer_words(direct_answer);
  // This must run before the inflection check and the count below: an excused term then neither
  // fails the answer outright nor uses up the allowance.
  if (source_context_has_event_listing(support)) {
    unsupported.erase("schedul");
    unsupported.erase("between");
    for (const std::string& word : words) {
      if (ends_with_inflection(word, true)) unsupported.erase(normalize_query_token(word));
    }
  }
  for (const std::string& word : words) {
    if (!ends_with_inflection(word, false)) continue;
    // The set holds tokens, not words as written, so the word has to be normalized the same way
    // before the lookup.
    const std::string term = normalize_query_token(word);
    if (!term.empty() && unsupported.contains(term)) return false;
  }
  // With 4 terms the allowance is max(1, 0) = 1, with 10 it is 2, and with 12 it is 2 + 1 = 3.
  const size_t allowed =
      std::max<size_t>(1, direct_terms.size() / 5) + (direct_terms.size() >= 12 ? 1 : 0);
  return unsupported.size() <= allowed;
}

bool supporting_quote_can_anchor_review(const Json& parsed_review, std::string_view user_text,
                                        std::string_view supporting_context) {
  const std::string quote = strip(text_of(get(parsed_review, "supporting_quote")));
  if (quote.empty() || contains(quote, ELISION_MARKER)) return false;
  if (parse_source_numbers(get(parsed_review, "supporting_sources")).empty()) return false;
  // Without a request there are no terms to demand, so a whole quote with a source is enough.
  if (strip(user_text).empty()) return true;
  const TermSet request_terms = preservable_target_terms(user_text);
  if (request_terms.empty()) return true;
  const TermSet quote_terms = meaningful_target_tokens(quote);
  if (quote_terms.empty()) return false;
  const TermSet answer_terms =
      meaningful_target_tokens(text_of(get(parsed_review, "direct_answer")));

  // Only the request terms that the answer repeats are demanded of the quote. If the answer
  // repeats none, all request terms are.
  TermSet required;
  for (const std::string& term : request_terms) {
    if (answer_terms.contains(term)) required.insert(term);
  }
  if (required.empty()) required = request_terms;
  TermSet combined = quote_terms;
  combined.merge(meaningful_target_tokens(supporting_context));
  // With three required terms, one must be in the quote and a second may come from the context.
  // With a single required term the minimum is 1, so the quote has to carry it itself.
  return shared_count(required, quote_terms) > 0 &&
         shared_count(required, combined) >= std::min<size_t>(2, required.size());
}

}  // namespace kestrane
