/*
 * Judges an answer against a single row in stages. The general faithfulness test can accept at
 * once; after it, the value check and the intent check can only refuse, and what is left may still
 * pass as one of two narrow paraphrases. Both paraphrase paths draw on the same term sets and the
 * same target overlap, and compare normal forms rather than raw words, so both sides of a
 * comparison have to go through the same normalisation.
 */
#include "backend/webanswer/compact_faithfulness.h"

#include <algorithm>
#include <string>
#include <vector>

#include "backend/common/ascii.h"
#include "backend/common/regex.h"
#include "backend/common/value.h"
#include "backend/webanswer/answer_faithfulness.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/intent_flags.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/term_sets.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

const Regex& capitalized_word_re() {
  static const Regex RE(R"(\b[A-Z][A-Za-z0-9']*\b)");
  return RE;
}

// Matches wholly lower-case words: in "iPad" no word boundary follows the "i", so nothing matches.
// This is what keeps a new name from passing as a harmless new word.
const Regex& lower_case_word_re() {
  static const Regex RE(R"(\b[a-z][a-z']*\b)");
  return RE;
}

const Regex& action_word_re() {
  static const Regex RE(R"([A-Za-z][A-Za-z']+)");
  return RE;
}

// Normal forms of the pattern's matches, each lowered first when `lower` is set.
TermSet matched_terms(const Regex& re, std::string_view text, bool lower) {
  TermSet terms;
  re.for_each_match(text, [&](const RegexMatchView& m) {
    std::string term =
        normalize_query_token(lower ? ascii_lower(m.group()) : std::string(m.group()));
    if (!term.empty()) terms.insert(std::move(term));
    return true;
  });
  return terms;
}

// Words of five or more letters ending in "ed" or "ing" (a verb form), in normal form.
TermSet action_word_terms(std::string_view text) {
  TermSet terms;
  action_word_re().for_each_match(text, [&](const RegexMatchView& m) {
    const std::string word = ascii_lower(m.group());
    // The length floor keeps out short words that merely end this way, such as "red" or "king".
    if (word.size() >= 5 && (word.ends_with("ed") || word.ends_with("ing")))
      terms.insert(normalize_query_token(word));
    return true;
  });
  return terms;
}

}  // namespace

TermSet evidence_value_set(std::string_view text) {
  const std::vector<std::string> values = evidence_value_phrases(text);
  return {values.begin(), values.end()};
}

TermSet capitalized_word_terms(std::string_view text) {
  return matched_terms(capitalized_word_re(), text, true);
}

TermSet compact_numeric_tokens(std::string_view text) {
  // Only "-", "/" and ":" join figures into one token; a comma does not, so "1,250" gives "1" and
  // "250".
  static const Regex NUMBER(R"(\b\d+(?:(?:st|nd|rd|th)|(?:[-/:]\d+)*)\b)", RX_IGNORECASE);
  TermSet tokens;
  NUMBER.for_each_match(text, [&](const RegexMatchView& m) {
    std::string token = compact_alnum(m.group());
    if (!token.empty()) tokens.insert(std::move(token));
    return true;
  });
  return tokens;
}

std::string compact_row_text(const Json& candidate) {
  // The line feed keeps the title's last word and the text's first word apart.
  return text_of(get(candidate, "title")) + "\n" + text_of(get(candidate, "text"));
}

CompactAnswerTerms compact_answer_terms(std::string_view direct_answer, const Json& candidate,
                                        std::string_view user_text) {
  const std::string support_text = compact_row_text(candidate);
  const TermSet direct_terms = meaningful_target_tokens(direct_answer);
  CompactAnswerTerms terms;
  terms.user_terms = meaningful_target_tokens(user_text);
  terms.support_terms = meaningful_target_tokens(support_text);
  // The last subtraction uses the row's literal words, so a word the meaningful-term filter left
  // out of the support terms still counts as present.
  terms.unsupported_terms = term_difference(
      term_difference(term_difference(direct_terms, terms.support_terms), terms.user_terms),
      normalized_literal_word_terms(support_text));
  // A capital at the start of a sentence counts too, so an ordinary first word must also be found
  // in the row.
  terms.answer_specific_capitalized_terms = term_difference(
      capitalized_word_terms(direct_answer), normalized_literal_word_terms(user_text));
  terms.answer_specific_terms =
      term_difference(term_difference(direct_terms, terms.user_terms), terms.unsupported_terms);
  return terms;
}

bool compact_direct_answer_is_source_faithful(std::string_view direct_answer, const Json& candidate,
                                              std::string_view user_text) {
  const std::string supporting_quote = text_of(get(candidate, "text"));
  const std::string supporting_title = text_of(get(candidate, "title"));
  if (direct_answer_is_source_faithful(direct_answer, supporting_quote, user_text,
                                       supporting_title))
    return true;

  const std::string support_text = supporting_title + "\n" + supporting_quote;
  const TermSet direct_values = evidence_value_set(direct_answer);
  // One value the row lacks refuses the answer, however well its words match; an answer without
  // values skips this check.
  if (!direct_values.empty() && !is_term_subset(direct_values, evidence_value_set(support_text)))
    return false;
  // For a status, date or time request, only the general test above can accept.
  if (!query_intent_flags(user_text).empty()) return false;

  const CompactAnswerTerms terms = compact_answer_terms(direct_answer, candidate, user_text);
  // With three request terms the row must share two, with one it must share that one, and with
  // none the condition holds by itself.
  const size_t required_target_overlap = std::min<size_t>(2, terms.user_terms.size());
  const bool target_overlap =
      required_target_overlap == 0 ||
      shared_term_count(terms.user_terms, terms.support_terms) >= required_target_overlap;

  // A proper-name answer.
  if (!terms.answer_specific_capitalized_terms.empty() &&
      is_term_subset(terms.answer_specific_capitalized_terms,
                     normalized_literal_word_terms(support_text)) &&
      is_term_subset(compact_numeric_tokens(direct_answer), compact_numeric_tokens(support_text)) &&
      terms.unsupported_terms.size() <= 2 &&
      is_term_subset(terms.unsupported_terms,
                     matched_terms(lower_case_word_re(), direct_answer, false)) &&
      target_overlap)
    return true;

  // An action-word answer.
  if (terms.unsupported_terms.size() != 1) return false;
  // Exactly one unsupported term is left here, so begin() is valid. Example: asked who directed a
  // film, an answer saying "helmed" can pass although the row lacks that word, because both are
  // -ed forms.
  if (action_word_terms(user_text).empty() ||
      !action_word_terms(direct_answer).contains(*terms.unsupported_terms.begin()))
    return false;
  // The empty set is a subset of any set, so it is refused explicitly: the answer must add at
  // least one term of its own, and the row must support what it adds.
  if (terms.answer_specific_terms.empty() ||
      !is_term_subset(terms.answer_specific_terms, terms.support_terms))
    return false;
  return target_overlap;
}

}  // namespace kestrane
