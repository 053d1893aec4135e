#pragma once

// The cited sentence an accepted answer opens with: it must stand in a cited source and
// carry the values the review quoted, and a quote or answer must be found in its source
// text despite differences of white space, case and punctuation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"

namespace kestrane {

// One answer sentence of one source block, as source_context_answer_sentences gives it.
struct CitedSentence {
  long long source = 0;
  std::string sentence;
};

// The best answer sentence of the first listed source (in list order) whose answer
// sentences include one carrying a value of `values`; with no values, the first source's
// best sentence. Sources the grounding text lacks are skipped.
std::optional<CitedSentence> cited_answer_sentence(std::string_view user_text,
                                                   std::string_view search_context,
                                                   const std::vector<long long>& sources,
                                                   const std::vector<std::string>& values = {});

// An answer-ready review resting on one cited sentence, with exactly the keys
// answer_ready, direct_answer, supporting_sources, supporting_quote, target_match,
// source_requirement, source_authority, missing, followup_query, in that order. The
// requirement and authority come from `carried_from` when set there, else
// "any_reliable_source" and "unknown".
Json cited_sentence_review(const CitedSentence& cited, std::string_view direct_answer,
                           const Json& carried_from);

// A review anchored on a sentence of the review's own supporting sources (in their order)
// that shares a value with its supporting quote, or on the best sentence when the quote
// has no values; nothing when no cited sentence qualifies. A null review reads as empty.
std::optional<Json> cited_context_quote_anchor_review(std::string_view user_text,
                                                      std::string_view search_context,
                                                      const Json& evidence_review);

// The span stands in the context once white space is collapsed and case folded away, or
// failing that once both are cut down to ASCII letters and digits. Empty spans never do.
// Linear in the two lengths.
bool text_span_is_in_context(std::string_view span, std::string_view context);

// The same test against one context for many spans: the context is normalised once.
class SpanContext {
 public:
  explicit SpanContext(std::string_view context);
  bool holds(std::string_view span) const;

 private:
  std::string text_;
  mutable std::optional<std::string> compact_;  // made on the first span not found as is
};

}  // namespace kestrane
