#include "backend/webanswer/evidence_candidates.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "backend/common/clip.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/webanswer/action_terms.h"
#include "backend/webanswer/anchor_terms.h"
#include "backend/webanswer/answer_signals.h"
#include "backend/webanswer/calendar_qualifiers.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_canonical.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_selection.h"
#include "backend/webanswer/evidence_text.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/temporal_contexts.h"
#include "backend/webanswer/token_scores.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

constexpr long long LINE_TERM_WEIGHT = 4;
constexpr long long CONTEXT_TERM_WEIGHT = 2;
constexpr long long LINE_MATCH_BONUS = 2;
constexpr long long PRIMARY_SOURCE_BONUS = 2;
constexpr long long ANSWER_SIGNAL_BONUS = 8;
constexpr long long ACTION_TERM_BONUS = 12;
constexpr long long PRIMARY_ANSWER_BONUS = 12;
constexpr long long UNDATED_VALUE_PENALTY = 6;
constexpr long long EXTRA_VALUE_PENALTY = 32;
constexpr long long ACTION_SPECIFICITY = 8;
constexpr long long NON_ACTION_SPECIFICITY = 24;
constexpr long long MATERIAL_SPECIFICITY = 24;
constexpr long long MISSING_SOURCE_ORDER = 9999;

// Everything the ranking needs of the request, computed once per call.
struct EvidenceRequest {
  TermSet target_terms;
  TermSet request_terms;
  TermSet action_terms;
  TermSet action_object_terms;
  TermSet material_terms;
  AnswerSignalRequest signals;
  QualifierSet requested_qualifiers;
  AuthorityRequest authority;
};

EvidenceRequest evidence_request(std::string_view user_text, TermSet target_terms) {
  EvidenceRequest request;
  request.target_terms = std::move(target_terms);
  const TermSet entity_terms = target_entity_terms(user_text);
  for (const std::string& term : request.target_terms) {
    if (!entity_terms.contains(term)) request.request_terms.insert(term);
  }
  request.action_terms =
      target_anchor_action_terms(user_text, target_action_terms(user_text), entity_terms);
  request.action_object_terms = target_action_object_terms(user_text, request.action_terms);
  for (const std::string& term : request.request_terms) {
    if (!request.action_terms.contains(term) && !request.action_object_terms.contains(term)) {
      request.material_terms.insert(term);
    }
  }
  request.signals = answer_signal_request(user_text);
  request.requested_qualifiers = request_calendar_qualifiers(user_text);
  request.authority = authority_request(user_text);
  return request;
}

TermSet intersection(const TermSet& a, const TermSet& b) {
  TermSet out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

template <typename Set>
Json sorted_list(const Set& terms) {
  Json list = Json::array();
  for (const std::string& term : terms) list.push_back(term);
  return list;
}

// One result's fields and what the ranking derives from them once.
struct ResultContext {
  long long source_number = 0;
  std::string title, url;
  int authority = 0;
  TermSet context_terms;
  TermSet context_overlap;
  QualifierSet title_qualifiers;
  std::map<std::string, QualifierSet> line_contexts;
};

struct ScoredRow {
  Json row;
  std::string canonical;
};

void score_line(std::string_view user_text, const EvidenceRequest& request,
                const ResultContext& result, const std::string& line,
                std::vector<ScoredRow>& rows) {
  const TermSet line_terms = meaningful_target_tokens(line);
  const TermSet line_overlap = intersection(request.target_terms, line_terms);
  TermSet overlap = line_overlap;
  overlap.insert(result.context_overlap.begin(), result.context_overlap.end());
  if (overlap.size() < 2) return;
  const bool primary = result.authority >= PRIMARY_AUTHORITY_SCORE;
  if (line_overlap.empty() && !primary) return;

  const bool value_signal =
      current_value_answer_signal(request.signals, line, request.target_terms);
  const bool status_signal =
      request.signals.text_status_anchor &&
      current_status_answer_signal(request.signals, line, request.target_terms, result.authority);
  const bool answer = value_signal || status_signal;
  if (line_overlap.empty() && !answer) return;

  const TermSet line_request_overlap = intersection(request.request_terms, line_terms);
  const TermSet action_overlap = intersection(request.action_terms, line_terms);
  const long long value_count = static_cast<long long>(distinct_evidence_value_count(line));
  const bool deadline = request.signals.deadline;

  long long score = LINE_TERM_WEIGHT * static_cast<long long>(line_overlap.size()) +
                    CONTEXT_TERM_WEIGHT * static_cast<long long>(result.context_overlap.size()) +
                    result.authority;
  if (!line_overlap.empty()) score += LINE_MATCH_BONUS;
  if (primary) score += PRIMARY_SOURCE_BONUS;
  if (answer) score += ANSWER_SIGNAL_BONUS;
  score += ACTION_TERM_BONUS * static_cast<long long>(action_overlap.size());
  const size_t needed_request_terms = std::min<size_t>(2, request.request_terms.size());
  if (primary && answer &&
      (line_request_overlap.size() >= needed_request_terms || !action_overlap.empty())) {
    score += PRIMARY_ANSWER_BONUS;
  }
  if (deadline && value_signal && !has_calendar_date_value(line)) score -= UNDATED_VALUE_PENALTY;
  if (deadline && value_signal && value_count > 1) {
    score -= EXTRA_VALUE_PENALTY * (value_count - 1);
  }
  std::string canonical = canonical_evidence_candidate_text(line);
  const auto context = result.line_contexts.find(canonical);
  const QualifierSet& context_qualifiers =
      context != result.line_contexts.end() ? context->second : result.title_qualifiers;
  QualifierSet penalised = target_temporal_qualifiers(deadline, request.requested_qualifiers, line);
  penalised.insert(context_qualifiers.begin(), context_qualifiers.end());
  const long long temporal_penalty =
      TEMPORAL_QUALIFIER_PENALTY * static_cast<long long>(penalised.size());
  const long long stale_penalty = stale_deadline_penalty(user_text, line);
  score -= temporal_penalty + stale_penalty;

  TermSet context_only;
  for (const std::string& term : request.request_terms) {
    if (result.context_terms.contains(term) && !line_terms.contains(term))
      context_only.insert(term);
  }
  Json row = Json::object();
  row["source_number"] = result.source_number;
  row["title"] = clip_trace_text(result.title, EVIDENCE_TITLE_LIMIT);
  row["url"] = clip_trace_text(result.url, EVIDENCE_URL_LIMIT);
  row["text"] = clip_trace_text(line, TARGET_EVIDENCE_TEXT_LIMIT);
  row["matched_terms"] = sorted_list(overlap);
  row["line_matched_terms"] = sorted_list(line_overlap);
  row["context_matched_terms"] = sorted_list(result.context_overlap);
  row["line_request_terms"] = sorted_list(line_request_overlap);
  row["context_only_request_terms"] = sorted_list(context_only);
  row["temporal_context_qualifiers"] = sorted_list(context_qualifiers);
  row["temporal_qualifier_penalty"] = temporal_penalty;
  row["stale_deadline_penalty"] = stale_penalty;
  row["authority_score"] = result.authority;
  row["has_answer_signal"] = answer;
  row["evidence_value_count"] = value_count;
  row["score"] = score;
  rows.push_back({std::move(row), std::move(canonical)});
}

ResultContext result_context(const EvidenceRequest& request, long long number, const Json& result,
                             const std::string& excerpt) {
  ResultContext context;
  context.source_number = number;
  context.title = text_of(get(result, "title"));
  context.url = text_of(get(result, "url"));
  context.authority = target_authority_score(request.authority, context.url, context.title);
  context.context_terms = meaningful_target_tokens(context.title + "\n" + context.url + "\n" +
                                                   text_of(get(result, "snippet")));
  context.context_overlap = intersection(request.target_terms, context.context_terms);
  if (request.signals.deadline && excerpt.empty()) {
    const QualifierSet title_qualifiers = calendar_context_qualifiers(context.title);
    if (title_qualifiers.size() == 1) {
      for (const std::string& qualifier : title_qualifiers) {
        if (!request.requested_qualifiers.contains(qualifier)) {
          context.title_qualifiers.insert(qualifier);
        }
      }
    }
  }
  if (!excerpt.empty()) {
    context.line_contexts =
        evidence_candidate_temporal_contexts(request.requested_qualifiers, excerpt);
  }
  return context;
}

// How specifically the row's request terms point at it among all rows.
long long row_specificity(const EvidenceRequest& request, const Json& row,
                          const std::map<std::string, long long>& counts) {
  auto weight = [&](const std::string& term, long long numerator) {
    const auto found = counts.find(term);
    const long long count = found == counts.end() ? 1 : std::max(1LL, found->second);
    return std::max(1LL, numerator / count);
  };
  TermSet line_request_terms;
  for (const Json& term : get(row, "line_request_terms")) line_request_terms.insert(text_of(term));
  long long specificity = 0;
  for (const std::string& term : line_request_terms) {
    const bool action = request.action_terms.contains(term);
    const bool object = request.action_object_terms.contains(term);
    if (action) specificity += weight(term, ACTION_SPECIFICITY);
    if (object) specificity += weight(term, ACTION_SPECIFICITY);
    if (!action && !object) specificity += weight(term, NON_ACTION_SPECIFICITY);
    if (request.material_terms.contains(term)) specificity += MATERIAL_SPECIFICITY;
  }
  return specificity;
}

}  // namespace

Json target_evidence_candidates(std::string_view user_text, const Json& trace, long long limit) {
  TermSet target_terms = trace_target_terms(user_text, trace);
  if (!has_enough_target_terms_for_evidence_anchor(user_text, target_terms)) return Json::array();
  const EvidenceRequest request = evidence_request(user_text, std::move(target_terms));

  std::vector<ScoredRow> scored;
  for (const auto& [number, result] : trace_results_by_source(trace)) {
    const std::string excerpt = text_of(get(result, "page_excerpt"));
    const ResultContext context = result_context(request, number, result, excerpt);
    auto score_all = [&](const std::vector<std::string>& lines) {
      for (const std::string& line : lines) score_line(user_text, request, context, line, scored);
    };
    if (!context.title.empty()) score_all(evidence_candidate_lines(context.title));
    const std::string snippet = text_of(get(result, "snippet"));
    if (!snippet.empty()) score_all(evidence_candidate_lines(snippet));
    if (!excerpt.empty()) {
      score_all(evidence_candidate_spans(excerpt));
      score_all(evidence_pipe_candidate_lines(excerpt));
    }
  }

  Json built = Json::array();
  std::vector<std::string> canonical_texts;
  for (ScoredRow& row : scored) {
    built.push_back(std::move(row.row));
    canonical_texts.push_back(std::move(row.canonical));
  }
  std::vector<ScoredRow> rows;
  for (size_t position : dedupe_evidence_candidate_positions(built, canonical_texts)) {
    rows.push_back({std::move(built[position]), std::move(canonical_texts[position])});
  }

  std::map<std::string, long long> counts;
  for (const ScoredRow& row : rows) {
    TermSet distinct;
    for (const Json& term : get(row.row, "line_request_terms")) distinct.insert(text_of(term));
    for (const std::string& term : distinct) ++counts[term];
  }
  for (ScoredRow& row : rows) {
    const long long specificity = row_specificity(request, row.row, counts);
    row.row["row_specificity_score"] = specificity;
    row.row["score"] = int_of(get(row.row, "score")) + specificity;
  }

  const bool explicit_qualifier = !request.requested_qualifiers.empty();
  auto sort_key = [&](const Json& row) {
    const std::string text = text_of(get(row, "text"));
    const Json& source = get(row, "source_number");
    return std::make_tuple(
        truthy(get(row, "has_answer_signal")) ? -1 : 0,
        explicit_qualifier && int_of(get(row, "temporal_qualifier_penalty")) > 0 ? 1 : 0,
        -int_of(get(row, "score")), -int_of(get(row, "row_specificity_score")),
        source.is_number_integer() ? int_of(source) : MISSING_SOURCE_ORDER, cp_length(text), text);
  };
  std::vector<std::pair<decltype(sort_key(Json())), size_t>> order;
  order.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) order.emplace_back(sort_key(rows[i].row), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  Json sorted = Json::array();
  std::vector<std::string> sorted_canonical;
  for (const auto& [key, index] : order) {
    sorted.push_back(std::move(rows[index].row));
    sorted_canonical.push_back(std::move(rows[index].canonical));
  }
  Json selected = Json::array();
  for (size_t position : select_evidence_candidate_positions(sorted, sorted_canonical, limit)) {
    selected.push_back(std::move(sorted[position]));
  }
  return selected;
}

}  // namespace kestrane
