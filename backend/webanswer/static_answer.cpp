/*
 * Turns an accepted single-fact review into one cited sentence, or gives an empty string. The
 * review is screened first; the two compact statuses are then settled from the decision record
 * alone, while other reviews are checked against source text. For those, supporting sources are
 * taken in review order, each block is assembled from grounding text and trace, and SpanCheck
 * tests the supporting quote before the sentences picked from that block. The first span that
 * passes ends the search, so source order decides the citation. SpanCheck derives its term sets
 * once and reuses them for each span.
 */
#include "backend/webanswer/static_answer.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/anchor_terms.h"
#include "backend/webanswer/answer_anchors.h"
#include "backend/webanswer/answer_faithfulness.h"
#include "backend/webanswer/cited_context.h"
#include "backend/webanswer/compact_decision_review.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/query_choice.h"
#include "backend/webanswer/quote_anchors.h"
#include "backend/webanswer/review_acceptance.h"
#include "backend/webanswer/review_labels.h"
#include "backend/webanswer/source_sentences.h"
#include "backend/webanswer/supporting_sources.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

// The compact judge's protocol fields a decision record must carry; the judge already
// checked their values against the rows.
constexpr std::array<std::string_view, 7> COMPACT_DECISION_FIELDS = {
    "row",          "corroborating_row",  "target_status", "temporal_status",
    "event_status", "source_requirement", "source_status"};

// Walks the smaller set and looks its terms up in the larger. An empty set on either side gives
// false, so callers must test for emptiness first when "no terms" should mean "no demand".
bool shares_a_term(const TermSet& a, const TermSet& b) {
  const TermSet& small = a.size() <= b.size() ? a : b;
  const TermSet& large = a.size() <= b.size() ? b : a;
  return std::any_of(small.begin(), small.end(),
                     [&](const std::string& term) { return large.contains(term); });
}

size_t common_terms(const TermSet& a, const TermSet& b) {
  return static_cast<size_t>(
      std::count_if(a.begin(), a.end(), [&](const std::string& term) { return b.contains(term); }));
}

// Takes `terms` by value, so the caller's set stays as it was and calls can be nested.
TermSet without(TermSet terms, const TermSet& removed) {
  for (const std::string& term : removed) terms.erase(term);
  return terms;
}

std::string anchored(std::string_view answer, long long source) {
  return cited_answer_anchor(answer, {source}, true);
}

// The review's direct answer checked against one span of one cited source at a time.
class SpanCheck {
 public:
  // Keeps a view of the request and references to the review and direct answer, so all three must
  // outlive the check. The term sets are computed here and owned.
  SpanCheck(std::string_view user_text, const Json& review, const std::string& direct_answer)
      : user_text_(user_text), review_(review), direct_answer_(direct_answer) {
    // Of the values in the direct answer, only those the question calls for become mandatory in a
    // span.
    const std::vector<std::string> required =
        evidence_values_required_by_question(user_text, evidence_value_phrases(direct_answer));
    required_values_.insert(required.begin(), required.end());
    action_terms_ = target_anchor_action_terms(user_text);
    // Entity names, action words and generic fact words are taken out, so a span cannot pass the
    // target test merely by repeating the entity or the action. Actions have their own test.
    target_terms_ = without(
        without(without(preservable_target_terms(user_text), target_entity_terms(user_text)),
                action_terms_),
        GENERIC_TARGET_FACT_TERMS);
    // Names the answer adds beyond the request: with answer terms {a, b} and request terms {a},
    // only b has to be found in the span.
    answer_entity_terms_ =
        without(named_entity_terms(direct_answer), named_entity_terms(user_text));
    direct_terms_ = meaningful_target_tokens(direct_answer);
  }

  // Each group of terms is tested only when it is not empty, so a request without action words is
  // not refused for lacking one. Required values and added names must all be present, while a
  // single shared term is enough for the action and target groups.
  bool answers_target(const std::string& source_text, long long source) const {
    const TermSet source_terms = meaningful_target_tokens(source_text);
    if (!required_values_.empty()) {
      const std::vector<std::string> phrases = evidence_value_phrases(source_text);
      const std::set<std::string> present(phrases.begin(), phrases.end());
      // std::includes needs both ranges in the same sorted order, which is why the phrases are
      // copied into a set first. With {x, y} required and only x present the span fails.
      if (!std::includes(present.begin(), present.end(), required_values_.begin(),
                         required_values_.end())) {
        return false;
      }
    }
    if (!action_terms_.empty() && !shares_a_term(action_terms_, source_terms)) return false;
    if (!target_terms_.empty() && !shares_a_term(target_terms_, source_terms)) return false;
    if (!answer_entity_terms_.empty()) {
      const TermSet names = named_entity_terms(source_text);
      if (!std::includes(names.begin(), names.end(), answer_entity_terms_.begin(),
                         answer_entity_terms_.end())) {
        return false;
      }
    }
    // Works on a copy of the review in which this span is the supporting quote and this source the
    // only one. That lets a sentence picked from the source be judged by the same rule as the
    // review's own quote.
    Json span_review = review_;
    span_review["supporting_sources"] = Json::array({source});
    span_review["supporting_quote"] = source_text;
    return supporting_quote_can_anchor_review(span_review, user_text_, source_text);
  }

  // Call only for a span that answers the target.
  bool supports_direct_answer(const std::string& source_text) const {
    return direct_answer_is_source_faithful(direct_answer_, source_text, "", source_text);
  }

  // Measures overlap from the answer's side: a direct answer of seven terms needs six of them in
  // the span, however many other terms the span holds.
  bool is_close_rewording(const std::string& source_text) const {
    if (direct_terms_.empty()) return false;
    return common_terms(direct_terms_, meaningful_target_tokens(source_text)) >=
           close_rewording_required_overlap(direct_terms_.size());
  }

 private:
  std::string_view user_text_;
  const Json& review_;
  const std::string& direct_answer_;
  std::set<std::string> required_values_;
  TermSet action_terms_;
  TermSet target_terms_;
  TermSet answer_entity_terms_;
  TermSet direct_terms_;
};

// Handles compact reviews without any span check. An evidence decision passes when the protocol
// fields are all present; the other status needs the specialised-row label and a direct answer
// that equals, once normalised, the answer drawn from the supporting quote. The caller lets only
// these two statuses in.
std::string compact_answer(const std::string& status, const Json& review,
                           const std::string& direct_answer, const std::string& supporting_quote,
                           long long first_source) {
  const Json& decision = get(review, "compact_decision");
  if (!decision.is_object()) return "";
  if (status == "compact_evidence_decision") {
    for (std::string_view field : COMPACT_DECISION_FIELDS) {
      if (!decision.contains(field)) return "";
    }
    return anchored(direct_answer, first_source);
  }
  if (!text_field_is(decision, "primary_reconciliation", SINGLE_SPECIALIZED_PRIMARY_ANSWER_ROW) ||
      normalized_evidence_value(direct_answer) !=
          normalized_evidence_value(target_anchor_direct_answer(supporting_quote))) {
    return "";
  }
  return anchored(direct_answer, first_source);
}

}  // namespace

std::string source_block_with_trace(std::string_view search_context, const Json& trace,
                                    long long source) {
  std::string context = cited_source_context(search_context, {source});
  const std::string traced = cited_trace_source_context(trace, source);
  // The containment test keeps the same text from appearing twice in one block. An empty result is
  // possible when neither place has the source, and the caller skips it.
  if (traced.empty() || contains(context, traced)) return context;
  if (context.empty()) return traced;
  return context + "\n" + traced;
}

// Adding 4 before dividing by 5 rounds up: 5 terms need 4, 6 terms need 5. One term still needs 2,
// so a one-term answer can never count as a close rewording.
size_t close_rewording_required_overlap(size_t direct_terms) {
  return std::max<size_t>(2, (4 * direct_terms + 4) / 5);
}

std::string static_accepted_single_fact_answer(std::string_view user_text,
                                               std::string_view search_context,
                                               const Json& evidence_review, const Json& trace) {
  if (!truthy(evidence_review) || review_is_synthesis(evidence_review) ||
      !result_review_is_accepted(evidence_review, user_text, trace)) {
    return "";
  }
  const std::vector<long long> sources = review_supporting_sources(evidence_review, trace);
  if (sources.empty()) return "";
  const std::string supporting_quote = strip(text_of(get(evidence_review, "supporting_quote")));
  const std::string direct_answer = strip(text_of(get(evidence_review, "direct_answer")));
  // Both texts are needed on each path, even for an evidence decision, which does not read the
  // quote afterwards.
  if (supporting_quote.empty() || direct_answer.empty()) return "";

  const std::string status = text_of(get(evidence_review, "parse_status"));
  if (status == "compact_evidence_decision" || status == "compact_primary_reconciliation") {
    return compact_answer(status, evidence_review, direct_answer, supporting_quote, sources[0]);
  }

  const SpanCheck check(user_text, evidence_review, direct_answer);
  for (long long source : sources) {
    const std::string context = source_block_with_trace(search_context, trace, source);
    if (context.empty()) continue;

    // Built once per source, then reused for the quote and for each candidate sentence.
    const SpanContext spans(context);
    if (spans.holds(supporting_quote) && check.answers_target(supporting_quote, source)) {
      if (check.supports_direct_answer(supporting_quote)) return anchored(direct_answer, source);
      // The quote answers the target but does not bear out the direct answer's wording, so the
      // sentence is drawn from the quote instead.
      return anchored(target_anchor_direct_answer(supporting_quote), source);
    }
    // Reached when the quote is not in this block or does not answer the target. Candidates come
    // best first, so the first that passes is used.
    for (const std::string& sentence : source_context_answer_sentences(context, user_text)) {
      if (!spans.holds(sentence) || !check.answers_target(sentence, source)) {
        continue;
      }
      // The direct answer's wording is kept when the sentence supports it; a mere close rewording
      // puts the source sentence in its place. The pointer refers to strings that live until the
      // return below.
      const std::string* answer = nullptr;
      if (check.supports_direct_answer(sentence)) {
        answer = &direct_answer;
      } else if (check.is_close_rewording(sentence)) {
        answer = &sentence;
      } else {
        continue;
      }
      return anchored(target_anchor_direct_answer(*answer), source);
    }
  }
  return "";
}

}  // namespace kestrane
