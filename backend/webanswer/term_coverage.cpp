/*
 * Decides whether a reviewed answer covers the terms of the request, giving a reason text when it
 * does not and an empty one when it does. request_term_coverage_reason looks for the expected
 * terms in the answer and its supporting evidence. When some are missing, it asks
 * compact_semantic_target_coverage_is_explicit, whose stricter conditions on the review can excuse
 * the gap. A missing action term is reported before that point, so it cannot be excused.
 */
#include "backend/webanswer/term_coverage.h"

#include <algorithm>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/anchor_terms.h"
#include "backend/webanswer/compact_reply_checks.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/initialism_coverage.h"
#include "backend/webanswer/intent_flags.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/review_enrichment.h"
#include "backend/webanswer/review_values.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

// With 5 or more expected terms, this share must be covered.
constexpr double COVERAGE_THRESHOLD = 0.8;
// Below this many expected terms the count test is skipped; up to the next, none may miss.
constexpr size_t MIN_EXPECTED_TERMS = 3;
constexpr size_t STRICT_EXPECTED_TERMS = 4;

// An empty `wanted` counts as included, so a caller for whom empty means failure must test for it
// first.
bool includes_all(const TermSet& covered, const TermSet& wanted) {
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](const std::string& term) { return covered.contains(term); });
}

// `from` is taken by value because merge moves elements out of its source; the caller's own set
// stays whole.
void add_all(TermSet& to, TermSet from) { to.merge(from); }

bool is_primary_authority(const Json& review) {
  return text_of(get(review, "source_authority")) == "primary";
}

// The type test comes first because get_ref may only be asked for a string when the value holds
// one.
bool is_one_of(const Json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

bool compact_decision_is_clean(const Json& decision) {
  if (!decision.is_object()) return false;
  // The values of "row" and "corroborating_row" are not examined here, but the fields must exist,
  // so a partly filled decision fails.
  for (const char* field : {"temporal_status", "row", "target_status", "corroborating_row",
                            "event_status", "source_requirement", "source_status"}) {
    if (!decision.contains(field)) return false;
  }
  return get(decision, "target_status") == "match" &&
         is_one_of(get(decision, "temporal_status"), {"verified", "not_applicable"}) &&
         is_one_of(get(decision, "event_status"), {"verified", "not_applicable"}) &&
         is_one_of(get(decision, "source_requirement"), {"primary", "reliable"}) &&
         is_one_of(get(decision, "source_status"), {"primary", "reliable"});
}

}  // namespace

std::string request_term_coverage_reason(std::string_view user_text, const Json& parsed_review,
                                         const Json& trace) {
  const TermSet expected = trace_target_terms(user_text, trace);
  const std::string direct_answer = text_of(get(parsed_review, "direct_answer"));
  const std::string evidence = supporting_evidence_text(parsed_review, trace);

  // The line break keeps the last word of the answer from running into the first word of the
  // evidence.
  TermSet covered = meaningful_query_tokens(direct_answer + "\n" + evidence);
  for (QueryToken& token : query_token_records(direct_answer)) {
    covered.insert(std::move(token.normalized));
  }
  // Comparing with Json(true) demands a boolean, so the string "true" does not open this path.
  // Initialism matches count only when the review calls its source primary.
  if (get(parsed_review, "target_match") == Json(true) && is_primary_authority(parsed_review)) {
    add_all(covered, primary_evidence_initialism_coverage_terms(user_text, evidence));
  }

  const TermSet action_terms = target_anchor_action_terms(user_text);
  // One covered action term is enough. This stands before the size test so that a request with
  // only one or two expected terms is still held to its action.
  if (!action_terms.empty() &&
      std::none_of(action_terms.begin(), action_terms.end(),
                   [&](const std::string& term) { return covered.contains(term); })) {
    return std::string(MISSING_REQUEST_TERMS_REASON);
  }
  if (expected.size() < MIN_EXPECTED_TERMS) return "";
  const size_t missing = static_cast<size_t>(
      std::count_if(expected.begin(), expected.end(),
                    [&](const std::string& term) { return !covered.contains(term); }));
  if (missing == 0) return "";
  if (compact_semantic_target_coverage_is_explicit(user_text, parsed_review, trace)) return "";
  const double coverage = static_cast<double>(expected.size() - missing) / expected.size();
  // Four expected terms with one missing fail, although five with one missing pass, as 4/5 is not
  // below 0.8. Six with two missing give about 0.67 and fail.
  if (expected.size() <= STRICT_EXPECTED_TERMS || coverage < COVERAGE_THRESHOLD) {
    return std::string(MISSING_REQUEST_TERMS_REASON);
  }
  return "";
}

bool compact_semantic_target_coverage_is_explicit(std::string_view user_text,
                                                  const Json& parsed_review, const Json& trace) {
  if (text_of(get(parsed_review, "parse_status")) != "compact_evidence_decision") return false;
  if (get(parsed_review, "target_match") != Json(true)) return false;
  // A request with an intent flag, such as one for a current status or a date, cannot use this
  // route and stays under the term count.
  if (!query_intent_flags(user_text).empty()) return false;
  if (!compact_decision_is_clean(get(parsed_review, "compact_decision"))) return false;

  const bool primary = is_primary_authority(parsed_review);
  const size_t sources = parse_source_numbers(get(parsed_review, "supporting_sources")).size();
  // One supporting source is enough when the review calls it primary; otherwise two are needed.
  if (sources < (primary ? 1u : 2u)) return false;

  const std::string direct_answer = strip(text_of(get(parsed_review, "direct_answer")));
  if (!valid_compact_direct_answer(direct_answer)) return false;

  const TermSet entity_terms = target_entity_terms(user_text);
  TermSet required;
  // Only contract terms that are also entity terms of the message are required. If none are left
  // there is nothing to prove coverage with, so the result is false.
  for (const std::string& term : trace_target_terms(user_text, trace)) {
    if (entity_terms.contains(term)) required.insert(term);
  }
  if (required.empty()) return false;

  const TermSet answer_entities = target_entity_terms(direct_answer);
  TermSet direct_terms = meaningful_query_tokens(direct_answer);
  direct_terms.insert(answer_entities.begin(), answer_entities.end());
  // An answer that names each required term itself passes here, with or without a primary source.
  if (includes_all(direct_terms, required)) return true;
  if (!primary) return false;

  // From here the evidence may supply names the answer leaves out, as in a bare "Yes, until 5 pm",
  // but only for a primary source.
  const std::string evidence = supporting_evidence_text(parsed_review, trace);
  TermSet evidence_terms = meaningful_query_tokens(evidence);
  add_all(evidence_terms, target_entity_terms(evidence));
  add_all(evidence_terms, primary_evidence_initialism_coverage_terms(user_text, evidence));

  const TermSet answer_targets = meaningful_target_tokens(direct_answer);
  TermSet answer_entity_terms;
  for (const std::string& term : answer_entities) {
    if (answer_targets.contains(term)) answer_entity_terms.insert(term);
  }
  // The second test works the other way round: entities the answer names must occur in the
  // evidence too. With evidence only about Alder College, an answer naming Birch College fails; an
  // answer that names no entity passes this half.
  return includes_all(evidence_terms, required) &&
         includes_all(evidence_terms, answer_entity_terms);
}

}  // namespace kestrane
