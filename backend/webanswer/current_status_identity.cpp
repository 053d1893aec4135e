/*
 * Tests one evidence row against the name a compact answer gives for a current-status request.
 * Cheap refusals come first: wrong kind of request, a change still to come, a bounded past tenure.
 * The row as a whole must then share enough terms with both the request and the answer's name.
 * Finally a single sentence has to carry the status wording and the subject with no rival name.
 */
#include "backend/webanswer/current_status_identity.h"

#include <algorithm>
#include <string>

#include "backend/common/ascii.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/future_dates.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/term_sets.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

const Regex& sentence_split_re() {
  // The lookbehind leaves the end mark on its sentence: "A won. B left | News" splits into "A
  // won.", "B left" and "News".
  static const Regex RE(R"((?<=[.!?])\s+|\s+\|\s+)");
  return RE;
}

// Two or more capitalised words joined by blanks or tabs only (a line break ends a name).
const Regex& multiword_name_re() {
  static const Regex RE(R"(\b[A-Z][A-Za-z'-]*\b(?:[ \t]+\b[A-Z][A-Za-z'-]*\b)+)");
  return RE;
}

const Regex& name_word_re() {
  static const Regex RE(R"(\b[A-Za-z][A-Za-z'-]*\b)");
  return RE;
}

// A name in the segment that shares no word with the answer's name or the request.
bool has_competing_multiword_name(std::string_view segment, const TermSet& answer_entity_terms,
                                  const TermSet& user_literal_terms) {
  bool competing = false;
  multiword_name_re().for_each_match(segment, [&](const RegexMatchView& span) {
    bool related = false;
    name_word_re().for_each_match(span.group(), [&](const RegexMatchView& word) {
      const std::string term = normalize_query_token(ascii_lower(word.group()));
      // One shared word is enough to make the whole name related, and the scan of its words stops
      // there.
      related = answer_entity_terms.contains(term) || user_literal_terms.contains(term);
      return !related;
    });
    competing = !related;
    return !competing;
  });
  return competing;
}

}  // namespace

bool compact_current_status_identity_is_corroborated(std::string_view user_text,
                                                     std::string_view direct_answer,
                                                     const Json& candidate) {
  if (!candidate.is_object() || candidate.empty()) return false;
  if (!is_current_status_request(user_text)) return false;
  if (!allows_text_current_status_anchor(user_text)) return false;
  const std::string candidate_text =
      text_of(get(candidate, "title")) + "\n" + text_of(get(candidate, "text"));
  if (future_effective_current_mismatch(user_text, candidate_text)) return false;
  if (bounded_past_tenure_re().test(candidate_text)) return false;

  const TermSet target_terms = meaningful_target_tokens(user_text);
  const TermSet user_literal_terms = normalized_literal_word_terms(user_text);
  // named_entity_terms also yields run-together and initial forms; intersecting with the literal
  // words drops those that are not words of the answer. Taking away the request's own words and
  // generic terms leaves only what the answer adds.
  const TermSet answer_entity_terms = term_difference(
      term_difference(term_intersection(named_entity_terms(direct_answer),
                                        normalized_literal_word_terms(direct_answer)),
                      user_literal_terms),
      GENERIC_TARGET_FACT_TERMS);
  // With either set empty the required overlap below would be zero, and any row would pass it.
  if (target_terms.empty() || answer_entity_terms.empty()) return false;

  const TermSet candidate_entity_terms = term_intersection(
      named_entity_terms(candidate_text), normalized_literal_word_terms(candidate_text));
  // Two shared terms are asked for, or one when the set holds just one: five target terms require
  // two.
  const size_t required_target_overlap = std::min<size_t>(2, target_terms.size());
  const size_t required_entity_overlap = std::min<size_t>(2, answer_entity_terms.size());
  if (shared_term_count(target_terms, meaningful_target_tokens(candidate_text)) <
      required_target_overlap)
    return false;
  if (shared_term_count(answer_entity_terms, candidate_entity_terms) < required_entity_overlap)
    return false;

  // The present tense, the subject and the absence of a rival name must meet in one
  // sentence; the answer's name may stand in another.
  for (const std::string& segment : sentence_split_re().split(candidate_text)) {
    if (strip(segment).empty()) continue;
    if (!current_status_answer_re().test(segment)) continue;
    // The same threshold as for the whole row, now within one sentence, so a subject named
    // elsewhere in the row does not count.
    if (shared_term_count(target_terms, meaningful_target_tokens(segment)) <
        required_target_overlap)
      continue;
    if (has_competing_multiword_name(segment, answer_entity_terms, user_literal_terms)) continue;
    return true;
  }
  return false;
}

}  // namespace kestrane
