/*
 * Lets an answer go ahead on an assumed reading of an ambiguous request. Two paths meet in
 * assumption_review: one starts from an answer-ready review whose direct answer really asks for
 * clarification and looks only in that review's sources, the other starts from a broad request and
 * looks in the sources of the grounding text. Either path gives nothing when no cited sentence
 * turns up.
 */
#include "backend/webanswer/ambiguity_assumptions.h"

#include <vector>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/cited_context.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/insufficient_notes.h"
#include "backend/webanswer/intent_flags.h"
#include "backend/webanswer/quote_anchors.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/source_sentences.h"

namespace kestrane {
namespace {

// The review must claim to be ready while its direct answer reads as a request for clarification.
// An answer that sanitises to nothing does not count.
bool has_clarifying_direct_answer(const Json& review) {
  if (!truthy(review) || !truthy(get(review, "answer_ready"))) return false;
  const std::string answer =
      sanitized_insufficient_review_note(strip(text_of(get(review, "direct_answer"))));
  return !answer.empty() && is_clarifying_insufficient_note(answer);
}

// The order of `sources` matters, as cited_answer_sentence searches them as given. `carried_from`
// supplies the source requirement and authority of an earlier review.
std::optional<Json> assumption_review(std::string_view user_text, std::string_view search_context,
                                      const std::vector<long long>& sources,
                                      const Json& carried_from) {
  const std::optional<CitedSentence> cited =
      cited_answer_sentence(user_text, search_context, sources);
  if (!cited) return std::nullopt;
  Json review = cited_sentence_review(
      *cited, std::string(ASSUMED_TOP_MATCH_PREFIX) + cited->sentence, carried_from);
  review["ambiguity_note"] = std::string(TOP_MATCH_AMBIGUITY_NOTE);
  return review;
}

}  // namespace

std::string accepted_review_ambiguity_note(const Json& evidence_review) {
  return has_clarifying_direct_answer(evidence_review) ? std::string(ACCEPTED_REVIEW_AMBIGUITY_NOTE)
                                                       : "";
}

std::optional<Json> accepted_review_ambiguity_assumption_review(std::string_view user_text,
                                                                std::string_view search_context,
                                                                const Json& evidence_review) {
  if (target_requires_deadline_date_value(user_text) ||
      !has_clarifying_direct_answer(evidence_review)) {
    return std::nullopt;
  }
  return assumption_review(user_text, search_context,
                           parse_source_numbers(get(evidence_review, "supporting_sources")),
                           evidence_review);
}

bool can_assume_top_source_for_broad_lookup(std::string_view user_text) {
  return query_intent_flags(user_text).empty() && !source_sentence_target_terms(user_text).empty();
}

std::optional<Json> top_source_assumption_review(std::string_view user_text,
                                                 std::string_view search_context) {
  if (!can_assume_top_source_for_broad_lookup(user_text)) return std::nullopt;
  // The empty Json stands for "no earlier review", so the source requirement and authority take
  // their defaults.
  return assumption_review(user_text, search_context, source_numbers_in_context(search_context),
                           Json());
}

}  // namespace kestrane
