/*
 * Ties a review to a sentence that really stands in the search context, and tests whether a given
 * span occurs there. For the first task, the cited sources are searched in order for an answer
 * sentence, which is then wrapped in a fresh review object. For the second, span and context pass
 * through the same normalization before a substring search, with a looser compact form as the
 * second try.
 */
#include "backend/webanswer/quote_anchors.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <set>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/webanswer/cited_context.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/source_sentences.h"

namespace kestrane {
namespace {

constexpr std::string_view DEFAULT_SOURCE_REQUIREMENT = "any_reliable_source";
constexpr std::string_view DEFAULT_SOURCE_AUTHORITY = "unknown";

// A missing or otherwise non-truthy value gives the fallback, so the built review has this field
// filled in either case.
Json carried_or(const Json& review, std::string_view key, std::string_view fallback) {
  const Json& value = get(review, key);
  return truthy(value) ? value : Json(std::string(fallback));
}

const Regex& white_space_run_re() {
  static const Regex RE(R"(\s+)");
  return RE;
}

// White space runs made one blank, trimmed, lower-cased. One regex pass: collapse_ws
// builds a string per word, which on a long text costs more than the search itself.
std::string normalized_span_text(std::string_view text) {
  return to_lower(strip(white_space_run_re().sub(text, " ")));
}

// Phrases are compared whole, in the form evidence_value_phrases gives them, so `values` must come
// from that same function to match.
bool shares_value(std::string_view sentence, const std::set<std::string, std::less<>>& values) {
  const std::vector<std::string> phrases = evidence_value_phrases(sentence);
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](const std::string& phrase) { return values.contains(phrase); });
}

// glibc's memmem searches long needles with the two-way algorithm, in linear time;
// string::find (and libstdc++'s Boyer-Moore searcher) are quadratic on a long near miss.
bool occurs_in(std::string_view needle, std::string_view haystack) {
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

// The first fit wins, by the order of `sources` and then by the order of sentences. One shared
// value is enough, and an empty `values` accepts the first answer sentence found.
std::optional<CitedSentence> cited_answer_sentence(std::string_view user_text,
                                                   std::string_view search_context,
                                                   const std::vector<long long>& sources,
                                                   const std::vector<std::string>& values) {
  const std::set<std::string, std::less<>> wanted(values.begin(), values.end());
  for (const long long source : sources) {
    // The context is cut to one source at a time, so the number returned belongs to the sentence
    // found.
    const std::string block = cited_source_context(search_context, {source});
    for (std::string& sentence : source_context_answer_sentences(block, user_text)) {
      if (wanted.empty() || shares_value(sentence, wanted)) {
        return CitedSentence{source, std::move(sentence)};
      }
    }
  }
  return std::nullopt;
}

// Sets answer_ready and target_match without testing anything, so the caller must already have
// settled on the sentence. Source requirement and authority are the two fields taken over from
// `carried_from`.
Json cited_sentence_review(const CitedSentence& cited, std::string_view direct_answer,
                           const Json& carried_from) {
  Json review = Json::object();
  review["answer_ready"] = true;
  review["direct_answer"] = std::string(direct_answer);
  review["supporting_sources"] = Json::array({cited.source});
  review["supporting_quote"] = cited.sentence;
  review["target_match"] = true;
  review["source_requirement"] =
      carried_or(carried_from, "source_requirement", DEFAULT_SOURCE_REQUIREMENT);
  review["source_authority"] =
      carried_or(carried_from, "source_authority", DEFAULT_SOURCE_AUTHORITY);
  review["missing"] = "";
  review["followup_query"] = "";
  return review;
}

std::optional<Json> cited_context_quote_anchor_review(std::string_view user_text,
                                                      std::string_view search_context,
                                                      const Json& evidence_review) {
  // The earlier review supplies the source numbers and the values to look for; its quote is not
  // copied. A quote without value phrases puts no condition on the sentence.
  const std::optional<CitedSentence> cited = cited_answer_sentence(
      user_text, search_context, parse_source_numbers(get(evidence_review, "supporting_sources")),
      evidence_value_phrases(text_of(get(evidence_review, "supporting_quote"))));
  if (!cited) return std::nullopt;
  // The direct answer is left empty: this review anchors a quote and does not word an answer.
  return cited_sentence_review(*cited, "", evidence_review);
}

bool text_span_is_in_context(std::string_view span, std::string_view context) {
  // Normalizes the whole context on each call; for several spans against one context, keep a
  // SpanContext instead.
  return SpanContext(context).holds(span);
}

SpanContext::SpanContext(std::string_view context) : text_(normalized_span_text(context)) {}

bool SpanContext::holds(std::string_view span) const {
  if (text_.empty()) return false;
  const std::string wanted = normalized_span_text(span);
  // memmem finds an empty needle at the start of any text, so a blank span has to be refused
  // before the search.
  if (wanted.empty()) return false;
  // UTF-8 is self-synchronising, so a byte match is a code-point match.
  if (occurs_in(wanted, text_)) return true;
  const std::string wanted_compact = compact_alnum(wanted);
  // A span may be non-empty and still have nothing left in compact form, which would match
  // anywhere for the same reason.
  if (wanted_compact.empty()) return false;
  // Built at the first literal miss and kept for later spans. This writes to the object inside a
  // const method, so calls from several threads on one SpanContext need outside locking.
  if (!compact_) compact_ = compact_alnum(text_);
  return occurs_in(wanted_compact, *compact_);
}

}  // namespace kestrane
