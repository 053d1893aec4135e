/*
 * Chooses one evidence row that can answer a request by itself and wraps it in a review.
 * anchor_request works out the request's term sets; the overload taking an AnchorRequest then
 * builds a pool of rows, filters it through qualifies, keep_unpenalised and bind_material_values
 * in that order, and takes the highest score. Rows travel as pointers into the candidates array,
 * so that array must stay alive and unchanged during the call, even while bind_material_values
 * writes to the trace.
 */
#include "backend/webanswer/anchor_review.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/webanswer/action_terms.h"
#include "backend/webanswer/anchor_terms.h"
#include "backend/webanswer/answer_anchors.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/record_identity.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

constexpr size_t ANCHOR_QUOTE_LIMIT = 1000;
// The share helps short requests: of 3 target terms 2 matches give 0.67 and pass, while of 4 they
// give 0.5 and fail. From 5 terms on, the count below settles it.
constexpr double MIN_TERM_COVERAGE = 0.6;
constexpr size_t MIN_MATCHED_TERMS = 3;

using ValueSet = std::set<std::string>;

// The entries of a list as texts, empty ones left out; nothing for a non-list.
TermSet text_forms(const Json& list) {
  TermSet forms;
  if (!list.is_array()) return forms;
  for (const Json& entry : list) {
    std::string text = text_of(entry);
    if (!text.empty()) forms.insert(std::move(text));
  }
  return forms;
}

size_t shared_count(const TermSet& terms, const TermSet& others) {
  return std::count_if(terms.begin(), terms.end(),
                       [&](const std::string& term) { return others.contains(term); });
}

// std::set_difference needs both ranges sorted by the default less-than, so this holds only while
// TermSet iterates in that order.
TermSet difference(const TermSet& terms, const TermSet& removed) {
  TermSet out;
  std::set_difference(terms.begin(), terms.end(), removed.begin(), removed.end(),
                      std::inserter(out, out.end()));
  return out;
}

bool is_primary(const Json& candidate) {
  return int_of(get(candidate, "authority_score")) >= PRIMARY_AUTHORITY_SCORE;
}

Json sorted_list(const std::set<std::string>& values) { return Json(values); }

// Takes the value phrases from the row's own text and keeps those the question calls for. The set
// form removes duplicates and gives the sorted order that std::includes needs in nested and
// bind_material_values.
ValueSet required_values(std::string_view user_text, const Json& candidate) {
  const std::vector<std::string> values = evidence_values_required_by_question(
      user_text, evidence_value_phrases(text_of(get(candidate, "text"))));
  return ValueSet(values.begin(), values.end());
}

// Two rows agree when one states everything the other does: {1 May} and {1 May, 3 May} agree, {1
// May} and {3 May} do not.
bool nested(const ValueSet& a, const ValueSet& b) {
  return std::includes(a.begin(), a.end(), b.begin(), b.end()) ||
         std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// A trace that is not a map gets no record; the choice of rows does not depend on it.
void write_binding(Json& trace, Json binding) {
  if (trace.is_object()) trace["target_material_value_binding"] = std::move(binding);
}

// `primary_pool`: the rows are the primary answer rows, whose signal is known. Otherwise no
// primary row has a signal (it would have made the primary pool).
bool qualifies(const AnchorRequest& request, const Json& candidate, bool primary_pool) {
  const bool primary = is_primary(candidate);
  if (!primary_pool &&
      (primary || !target_candidate_has_answer_signal(request.user_text, candidate,
                                                      request.target_terms, false))) {
    return false;
  }
  const size_t matched = text_forms(get(candidate, "matched_terms")).size();
  // An empty target set counts as coverage 0, which avoids a division by zero.
  const double coverage =
      request.target_terms.empty()
          ? 0.0
          : static_cast<double>(matched) / static_cast<double>(request.target_terms.size());
  const TermSet line_terms = meaningful_target_tokens(text_of(get(candidate, "text")));
  const size_t line_overlap = shared_count(request.target_terms, line_terms);
  // With 5 target terms and 2 matches the coverage is 0.4, so the row gets through only if it is
  // primary and its own text holds a target term.
  if (!(matched >= MIN_MATCHED_TERMS || coverage >= MIN_TERM_COVERAGE ||
        (primary && matched >= 2 && line_overlap > 0))) {
    return false;
  }
  const size_t request_line_overlap = shared_count(request.request_terms, line_terms);
  const size_t action_line_overlap = shared_count(request.action_terms, line_terms);
  // matched_terms may come from the context, but here the terms must stand in the row's own text.
  // The bar is two request terms, or one when the request has just one. A primary row may also
  // pass with one request term and two target terms, or with one action term and one target term.
  const bool enough_request_match =
      request.request_terms.empty() ||
      request_line_overlap >= std::min<size_t>(2, request.request_terms.size()) ||
      (primary && request_line_overlap >= 1 && line_overlap >= 2) ||
      (primary && action_line_overlap > 0 && line_overlap > 0);
  if (!enough_request_match) return false;
  // Worked out for each row, because the set depends on what that row's context already matched.
  const TermSet decisive = target_anchor_decisive_terms(
      request.request_terms, text_forms(get(candidate, "context_matched_terms")),
      request.action_object_terms);
  if (!(decisive.empty() || shared_count(decisive, line_terms) > 0 || action_line_overlap > 0)) {
    return false;
  }
  // Together with the test above: when the request has action terms, the row must carry one, and
  // that also satisfies the decisive test. The decisive terms therefore settle the matter only for
  // a request without action terms.
  if (!(request.action_terms.empty() || action_line_overlap > 0)) return false;
  // Built late because most tests before it need no record identity, then kept for later rows and
  // traces. This writes through a const reference, so calls that share one AnchorRequest must not
  // run at the same time.
  if (!request.identity) request.identity = record_identity_request(request.user_text);
  return target_record_identity_is_explicit(*request.identity, candidate);
}

// Keeps the rows whose field is 0 or less; `required` makes an empty result final.
bool keep_unpenalised(std::vector<const Json*>& viable, std::string_view field, bool required) {
  std::vector<const Json*> kept;
  for (const Json* candidate : viable) {
    if (int_of(get(*candidate, field)) <= 0) kept.push_back(candidate);
  }
  // When every row is penalised, `viable` keeps them all, and `required` decides whether the
  // search ends there. The filter is thus a hard rule for one field and a mere preference for
  // another.
  if (!kept.empty()) {
    viable = std::move(kept);
    return true;
  }
  return !required;
}

// Narrows the viable rows to those stating the values the best rows agree on, recording
// the outcome in the trace. False when no row may anchor.
bool bind_material_values(const AnchorRequest& request, Json& trace,
                          std::vector<const Json*>& viable) {
  const TermSet material = difference(difference(request.request_terms, request.action_terms),
                                      request.action_object_terms);
  // One such row is enough to put all the viable rows through the value check.
  const bool context_only_material =
      std::any_of(viable.begin(), viable.end(), [&](const Json* candidate) {
        return shared_count(text_forms(get(*candidate, "context_only_request_terms")), material) >
               0;
      });
  // If any of these holds, the rows pass through unchanged and the trace gets no binding record.
  if (!target_requires_deadline_date_value(request.user_text) || material.empty() ||
      !context_only_material) {
    return true;
  }
  struct ValueRow {
    size_t coverage;
    ValueSet values;
  };
  std::vector<ValueRow> rows;
  for (const Json* candidate : viable) {
    ValueSet values = required_values(request.user_text, *candidate);
    // A row that states no required value has no say in what the values are; the binding loop
    // below drops it too.
    if (values.empty()) continue;
    rows.push_back({shared_count(text_forms(get(*candidate, "line_request_terms")), material),
                    std::move(values)});
  }
  Json binding = Json::object();
  if (rows.empty()) {
    binding["status"] = "missing_local_value_row";
    binding["material_terms"] = sorted_list(material);
    write_binding(trace, std::move(binding));
    return false;
  }
  // Only the rows with the most material terms on their own line decide the values. If no line
  // holds a material term, the best coverage is 0 and every row in `rows` takes part.
  size_t best_coverage = 0;
  for (const ValueRow& row : rows) best_coverage = std::max(best_coverage, row.coverage);
  std::vector<const ValueSet*> best_sets;
  for (const ValueRow& row : rows) {
    if (row.coverage == best_coverage) best_sets.push_back(&row.values);
  }
  // Each pair has to be compared: {1 May} agrees with both {1 May, 3 May} and {1 May, 5 May}, yet
  // those two conflict with each other.
  bool compatible = true;
  for (size_t i = 0; i < best_sets.size() && compatible; ++i) {
    for (size_t j = i + 1; j < best_sets.size() && compatible; ++j) {
      compatible = nested(*best_sets[i], *best_sets[j]);
    }
  }
  if (!compatible) {
    binding["status"] = "conflicting_local_values";
    binding["material_terms"] = sorted_list(material);
    Json value_sets = Json::array();
    for (const ValueSet* values : best_sets) value_sets.push_back(sorted_list(*values));
    binding["value_sets"] = std::move(value_sets);
    write_binding(trace, std::move(binding));
    return false;
  }
  // Sets that are nested pair by pair form a chain, so this union equals the largest of them and
  // brings in no combination that no row states.
  ValueSet bound;
  for (const ValueSet* values : best_sets) bound.insert(values->begin(), values->end());
  std::vector<const Json*> bound_candidates;
  std::set<Json> sources;
  // Goes over all viable rows again, so one with lower coverage can stay if it adds no new value.
  // With {1 May, 3 May} bound, a row stating {3 May} stays and one stating {3 May, 9 May} goes.
  for (const Json* candidate : viable) {
    const ValueSet values = required_values(request.user_text, *candidate);
    if (values.empty() ||
        !std::includes(bound.begin(), bound.end(), values.begin(), values.end())) {
      continue;
    }
    bound_candidates.push_back(candidate);
    const Json& number = get(*candidate, "source_number");
    // A row without an integer source number stays in the running; it is only left out of the
    // recorded sources.
    if (number.is_number_integer()) sources.insert(number);
  }
  binding["status"] = "bound";
  binding["material_terms"] = sorted_list(material);
  binding["material_coverage"] = best_coverage;
  binding["bound_values"] = sorted_list(bound);
  binding["candidate_sources"] = Json(sources);
  write_binding(trace, std::move(binding));
  if (bound_candidates.empty()) return false;
  viable = std::move(bound_candidates);
  return true;
}

Json anchor_review(const Json& source_number, std::string_view evidence_text, bool primary) {
  Json review = Json::object();
  review["answer_ready"] = true;
  // Answer and quote come from the same text but are shaped apart: the answer becomes one finished
  // line within its own limit, while the quote is the text clipped at ANCHOR_QUOTE_LIMIT.
  review["direct_answer"] = target_anchor_direct_answer(evidence_text);
  review["supporting_sources"] = Json::array({source_number});
  review["supporting_quote"] = clip_trace_text(evidence_text, ANCHOR_QUOTE_LIMIT);
  review["target_match"] = true;
  review["mismatch_reason"] = "";
  review["source_requirement"] = primary ? "official_or_primary" : "any_reliable_source";
  review["source_authority"] = primary ? "primary" : "unknown";
  review["missing"] = "";
  review["followup_query"] = "";
  review["parse_status"] = TARGET_EVIDENCE_ANCHOR_STATUS;
  return review;
}

}  // namespace

std::optional<Json> target_candidate_anchor_review(std::string_view user_text, Json& trace,
                                                   bool require_primary) {
  // The candidate list is a temporary that lives until the inner call returns, which is long
  // enough for the row pointers, since the review is built before then.
  return target_candidate_anchor_review(
      user_text, trace, require_primary,
      target_evidence_candidates(user_text, trace, ANCHOR_CANDIDATE_LIMIT));
}

AnchorRequest anchor_request(std::string_view user_text, const Json& trace) {
  AnchorRequest request;
  request.user_text = user_text;
  request.target_terms = trace_target_terms(user_text, trace);
  // With too few target terms the other sets stay empty, which saves the work.
  // target_candidate_anchor_review repeats this test on the same terms and returns nothing.
  if (!has_enough_target_terms_for_evidence_anchor(user_text, request.target_terms)) {
    return request;
  }
  request.request_terms = difference(request.target_terms, target_entity_terms(user_text));
  request.action_terms = target_anchor_action_terms(user_text);
  // Must follow the line above, as the objects are looked up from these action terms. If that set
  // is empty, the lookup falls back to the action terms of the request text.
  request.action_object_terms = target_action_object_terms(user_text, request.action_terms);
  return request;
}

std::optional<Json> target_candidate_anchor_review(std::string_view user_text, Json& trace,
                                                   bool require_primary, const Json& candidates) {
  return target_candidate_anchor_review(anchor_request(user_text, trace), trace, require_primary,
                                        candidates);
}

std::optional<Json> target_candidate_anchor_review(const AnchorRequest& request, Json& trace,
                                                   bool require_primary, const Json& candidates) {
  const std::string_view user_text = request.user_text;
  if (!has_enough_target_terms_for_evidence_anchor(user_text, request.target_terms)) {
    return std::nullopt;
  }
  std::vector<const Json*> pool;
  bool primary_pool = true;
  if (candidates.is_array()) {
    for (const Json& candidate : candidates) {
      if (is_primary(candidate) &&
          target_candidate_has_answer_signal(user_text, candidate, request.target_terms, true)) {
        pool.push_back(&candidate);
      }
    }
    // The fallback takes in every row, including primary ones without a signal, which qualifies
    // then turns away. With `require_primary` the pool stays empty and the call ends with nothing.
    if (pool.empty() && !require_primary) {
      primary_pool = false;
      for (const Json& candidate : candidates) pool.push_back(&candidate);
    }
  }

  std::vector<const Json*> viable;
  for (const Json* candidate : pool) {
    if (qualifies(request, *candidate, primary_pool)) viable.push_back(candidate);
  }
  if (viable.empty()) return std::nullopt;
  // The order counts. A temporal penalty on every row ends the search, while a stale deadline only
  // gives way to rows without one. Both run before the values are bound, so a stale row cannot
  // cause a conflict while a row without that penalty remains.
  if (!keep_unpenalised(viable, "temporal_qualifier_penalty", true)) return std::nullopt;
  keep_unpenalised(viable, "stale_deadline_penalty", false);
  if (!bind_material_values(request, trace, viable)) return std::nullopt;

  const Json* winner = nullptr;
  long long best_score = 0;
  for (const Json* candidate : viable) {
    const long long score = target_anchor_candidate_score(
        user_text, *candidate, request.request_terms,
        target_anchor_decisive_terms(request.request_terms,
                                     text_forms(get(*candidate, "context_matched_terms")),
                                     request.action_object_terms),
        request.action_terms);
    // Only a strictly higher score replaces the winner, so on a tie the earlier candidate stays.
    // Testing for no winner first lets a row with a negative score be chosen.
    if (!winner || score > best_score) {
      winner = candidate;
      best_score = score;
    }
  }
  const Json& source_number = get(*winner, "source_number");
  // The source number is checked on the winner alone; without an integer there is nothing to cite,
  // and the runner-up is not tried.
  if (!source_number.is_number_integer()) return std::nullopt;
  const std::string evidence_text = strip(text_of(get(*winner, "text")));
  return anchor_review(source_number, evidence_text, is_primary(*winner));
}

}  // namespace kestrane
