/*
 * Scores the lines of a trace's search results against a request and returns the best as JSON
 * rows. The request's term sets are built once, each result gets a context, and its title, snippet
 * and excerpt lines are then scored against both. Rows of all results are pooled, de-duplicated,
 * given a specificity, sorted and handed to the selector, and only the selected ones are turned
 * into JSON. The order matters, because specificity depends on which rows survive de-duplication
 * and the sort needs the final scores. Rows, de-duplication entries and sort keys point into other
 * vectors' elements, so those vectors must not grow or move once they are referenced.
 */
#include "backend/webanswer/evidence_candidates.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <unordered_set>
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

// Base weights of a line. With two target terms in the line and three in the result's context, a
// non-primary line without action terms or answer signal starts at 4*2 + 2*3 + 2 = 16 plus the
// source's authority.
constexpr long long LINE_TERM_WEIGHT = 4;
constexpr long long CONTEXT_TERM_WEIGHT = 2;
constexpr long long LINE_MATCH_BONUS = 2;
constexpr long long PRIMARY_SOURCE_BONUS = 2;
constexpr long long ANSWER_SIGNAL_BONUS = 8;
constexpr long long ACTION_TERM_BONUS = 12;
constexpr long long PRIMARY_ANSWER_BONUS = 12;
constexpr long long UNDATED_VALUE_PENALTY = 6;
// Charged for each distinct value after the first, on deadline lines with a value signal. Three
// values cost 64, more than the 8 + 12 that an answer from a primary source earns.
constexpr long long EXTRA_VALUE_PENALTY = 32;
// The two numerators are divided by the number of rows holding the term, so rare terms weigh more;
// MATERIAL_SPECIFICITY is added undivided.
constexpr long long ACTION_SPECIFICITY = 8;
constexpr long long NON_ACTION_SPECIFICITY = 24;
constexpr long long MATERIAL_SPECIFICITY = 24;

// Everything the ranking needs of the request, computed once per call.
struct EvidenceRequest {
  TermSet target_terms;
  // Target terms left after removing the entity terms of the user text; rows and specificity use
  // these to tell what is asked from whom it is about.
  TermSet request_terms;
  TermSet action_terms;
  TermSet action_object_terms;
  // Request terms that are neither action nor action-object terms.
  TermSet material_terms;
  AnswerSignalRequest signals;
  QualifierSet requested_qualifiers;
  AuthorityRequest authority;
};

// Works in dependency order: the request terms need the entity terms, the object terms need the
// action terms, and the material terms need all three. With targets {acme, file, refund, late},
// entity {acme}, action {file} and object {refund}, the request terms are {file, late, refund} and
// the material terms {late}.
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

// std::set_intersection needs both inputs sorted by the same order, which the sets' own iteration
// supplies. The result comes out ascending too, so the end of `out` is the right insertion hint.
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
  std::string clipped_title, clipped_url;
  int authority = 0;
  // Tokens of title, URL and snippet. The page excerpt is left out, so its terms count only
  // through the line that holds them.
  TermSet context_terms;
  TermSet context_overlap;
  // Filled only for a deadline request on a result without an excerpt; it then applies to each
  // line of that result.
  QualifierSet title_qualifiers;
  // Keyed by the canonical form of the whole line, and filled only when the result has an excerpt.
  std::map<std::string, QualifierSet> line_contexts;
};

// A scored line; it becomes a JSON row only when it is among the rows returned.
struct Row {
  const ResultContext* result = nullptr;
  std::string text;       // clipped
  std::string canonical;  // of the whole line: the key of its temporal context
  std::string key;        // of the clipped text: rows compare as the model would see them
  TermSet overlap, line_overlap, line_request_overlap, context_only;
  QualifierSet context_qualifiers;
  // Both penalties are already subtracted from `score`; they are kept for the output, and the sort
  // also tests the temporal one.
  long long temporal_penalty = 0;
  long long stale_penalty = 0;
  long long value_count = 0;
  long long score = 0;
  // Zero until the surviving rows are known; only then is it set and added to `score`.
  long long specificity = 0;
  bool answer = false;
};

// Appends one row or none. The tests run from cheap to costly: term counts first, answer signals
// next, sets and penalties last. The score stored here is not final, since specificity is added
// after de-duplication.
void score_line(std::string_view user_text, const EvidenceRequest& request,
                const ResultContext& result, const std::string& line, EvidenceLineFacts& facts,
                std::vector<Row>& rows) {
  const TermSet line_terms = meaningful_target_tokens(line);
  TermSet line_overlap = intersection(request.target_terms, line_terms);
  // Most lines stop at these checks, so the row's sets are built only after them.
  size_t shared = 0;
  // Size of the union without building it. Line {refund, deadline} with context {refund} gives 2 +
  // 1 - 1 = 2 and goes on; line {refund} with the same context gives 1 and is dropped.
  for (const std::string& term : line_overlap) shared += result.context_overlap.count(term);
  if (line_overlap.size() + result.context_overlap.size() - shared < 2) return;
  const bool primary = result.authority >= PRIMARY_AUTHORITY_SCORE;
  if (line_overlap.empty() && !primary) return;

  const bool value_signal =
      current_value_answer_signal(request.signals, line, request.target_terms);
  const bool status_signal =
      request.signals.text_status_anchor &&
      current_status_answer_signal(request.signals, line, request.target_terms, result.authority);
  // A primary source may get here with no target term in the line itself; it then needs an answer
  // signal to become a row.
  if (line_overlap.empty() && !value_signal && !status_signal) return;
  Row row;
  row.answer = value_signal || status_signal;
  row.line_overlap = std::move(line_overlap);
  row.overlap = row.line_overlap;
  row.overlap.insert(result.context_overlap.begin(), result.context_overlap.end());

  row.line_request_overlap = intersection(request.request_terms, line_terms);
  const TermSet action_overlap = intersection(request.action_terms, line_terms);
  row.value_count = static_cast<long long>(distinct_evidence_value_count(line));
  const bool deadline = request.signals.deadline;

  long long score = LINE_TERM_WEIGHT * static_cast<long long>(row.line_overlap.size()) +
                    CONTEXT_TERM_WEIGHT * static_cast<long long>(result.context_overlap.size()) +
                    result.authority;
  if (!row.line_overlap.empty()) score += LINE_MATCH_BONUS;
  if (primary) score += PRIMARY_SOURCE_BONUS;
  if (row.answer) score += ANSWER_SIGNAL_BONUS;
  score += ACTION_TERM_BONUS * static_cast<long long>(action_overlap.size());
  // Capped by what the request offers: with one request term that one is enough, and with none the
  // size test holds for any line, so a primary answer gets the bonus.
  const size_t needed_request_terms = std::min<size_t>(2, request.request_terms.size());
  if (primary && row.answer &&
      (row.line_request_overlap.size() >= needed_request_terms || !action_overlap.empty())) {
    score += PRIMARY_ANSWER_BONUS;
  }
  // This and the next penalty add up: a value answer with two distinct values and no calendar date
  // loses 6 + 32 = 38.
  if (deadline && value_signal && !has_calendar_date_value(line)) score -= UNDATED_VALUE_PENALTY;
  if (deadline && value_signal && row.value_count > 1) {
    score -= EXTRA_VALUE_PENALTY * (row.value_count - 1);
  }
  // The lookup must use the whole line's canonical form, because the contexts were keyed before
  // any clipping.
  row.canonical = facts.canonical(line);
  const auto context = result.line_contexts.find(row.canonical);
  // Line contexts exist only for results with an excerpt and title qualifiers only for those
  // without, so the two never compete.
  row.context_qualifiers =
      context != result.line_contexts.end() ? context->second : result.title_qualifiers;
  // target_temporal_qualifiers over the line's shared qualifiers.
  QualifierSet penalised = row.context_qualifiers;
  // `penalised` is a copy, so the row still reports its context qualifiers alone. Being a set, it
  // charges a qualifier found in both the context and the line once.
  if (deadline) {
    for (const std::string& qualifier : facts.qualifiers(line)) {
      if (!request.requested_qualifiers.contains(qualifier)) penalised.insert(qualifier);
    }
  }
  row.temporal_penalty = TEMPORAL_QUALIFIER_PENALTY * static_cast<long long>(penalised.size());
  row.stale_penalty = stale_deadline_penalty(user_text, line);
  row.score = score - row.temporal_penalty - row.stale_penalty;

  // Request terms that the title, URL or snippet supplies but the line itself does not say.
  for (const std::string& term : request.request_terms) {
    if (result.context_terms.contains(term) && !line_terms.contains(term)) {
      row.context_only.insert(term);
    }
  }
  row.result = &result;
  row.text = clip_trace_text(line, TARGET_EVIDENCE_TEXT_LIMIT);
  // The canonical form is worked out again only when clipping changed the text.
  row.key = row.text == line ? row.canonical : canonical_evidence_candidate_text(row.text);
  rows.push_back(std::move(row));
}

// Reads titles, URLs and authority through `row.result`, so the contexts must still be alive. The
// assignments follow the key order promised in the header.
Json row_json(const Row& row) {
  Json json = Json::object();
  json["source_number"] = row.result->source_number;
  json["title"] = row.result->clipped_title;
  json["url"] = row.result->clipped_url;
  json["text"] = row.text;
  json["matched_terms"] = sorted_list(row.overlap);
  json["line_matched_terms"] = sorted_list(row.line_overlap);
  json["context_matched_terms"] = sorted_list(row.result->context_overlap);
  json["line_request_terms"] = sorted_list(row.line_request_overlap);
  json["context_only_request_terms"] = sorted_list(row.context_only);
  json["temporal_context_qualifiers"] = sorted_list(row.context_qualifiers);
  json["temporal_qualifier_penalty"] = row.temporal_penalty;
  json["stale_deadline_penalty"] = row.stale_penalty;
  json["authority_score"] = row.result->authority;
  json["has_answer_signal"] = row.answer;
  json["evidence_value_count"] = row.value_count;
  json["score"] = row.score;
  json["row_specificity_score"] = row.specificity;
  return json;
}

ResultContext result_context(const EvidenceRequest& request, long long number, const Json& result,
                             const EvidenceBlocks& excerpt_blocks, EvidenceLineFacts& facts) {
  ResultContext context;
  context.source_number = number;
  context.title = text_of(get(result, "title"));
  context.url = text_of(get(result, "url"));
  context.clipped_title = clip_trace_text(context.title, EVIDENCE_TITLE_LIMIT);
  context.clipped_url = clip_trace_text(context.url, EVIDENCE_URL_LIMIT);
  context.authority = target_authority_score(request.authority, context.url, context.title);
  context.context_terms = meaningful_target_tokens(context.title + "\n" + context.url + "\n" +
                                                   text_of(get(result, "snippet")));
  context.context_overlap = intersection(request.target_terms, context.context_terms);
  const bool has_excerpt = !text_of(get(result, "page_excerpt")).empty();
  if (request.signals.deadline && !has_excerpt) {
    const QualifierSet title_qualifiers = calendar_context_qualifiers(context.title);
    // Only a title with exactly one qualifier passes it on to its lines, and only if the request
    // did not ask for that qualifier; a title with two passes on none.
    if (title_qualifiers.size() == 1 &&
        !request.requested_qualifiers.contains(*title_qualifiers.begin())) {
      context.title_qualifiers = title_qualifiers;
    }
  }
  if (has_excerpt) {
    context.line_contexts =
        evidence_block_temporal_contexts(request.requested_qualifiers, excerpt_blocks, facts);
  }
  return context;
}

// How specifically the row's request terms point at it among all rows.
long long row_specificity(const EvidenceRequest& request, const Row& row,
                          const std::map<std::string, long long>& counts) {
  // Integer share of the numerator, never below 1: 24 over 5 rows gives 4, 24 over 30 rows gives 0
  // and is raised to 1. A term without a count is treated as held by one row, which also rules out
  // division by zero.
  auto weight = [&](const std::string& term, long long numerator) {
    const auto found = counts.find(term);
    const long long count = found == counts.end() ? 1 : std::max(1LL, found->second);
    return std::max(1LL, numerator / count);
  };
  long long specificity = 0;
  // A term that is both action and object is weighed twice. The overlap holds request terms only,
  // so a term that is neither is also a material term: on 4 rows it adds 24/4 + 24 = 30, an action
  // term there 8/4 = 2.
  for (const std::string& term : row.line_request_overlap) {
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

  const TraceResults results = trace_results_by_source(trace);
  // Rows point at their result's context, so the contexts never move once built.
  std::vector<ResultContext> contexts;
  // Room for every result up front: a reallocation in emplace_back would leave the `result`
  // pointers of earlier rows dangling.
  contexts.reserve(results.size());
  std::vector<Row> scored;
  EvidenceLineFacts facts;
  for (const auto& [number, result] : results) {
    const std::string excerpt = text_of(get(result, "page_excerpt"));
    const EvidenceBlocks blocks = evidence_candidate_blocks(excerpt);
    const ResultContext& context =
        contexts.emplace_back(result_context(request, number, result, blocks, facts));
    // A line the result already offered would score the same row again, and
    // de-duplication keeps the first of equal rows.
    std::unordered_set<std::string> offered;
    // `offered` belongs to one result, so the same line in another result is scored again as
    // evidence of that source.
    auto score_all = [&](const std::vector<std::string>& lines) {
      for (const std::string& line : lines) {
        if (!offered.insert(line).second) continue;
        score_line(user_text, request, context, line, facts, scored);
      }
    };
    // Title, snippet, block spans, then pipe lines: when two rows of a result share a key and have
    // equal quality, the one from the earlier part is kept.
    if (!context.title.empty()) score_all(evidence_candidate_lines(context.title));
    const std::string snippet = text_of(get(result, "snippet"));
    if (!snippet.empty()) score_all(evidence_candidate_lines(snippet));
    if (!excerpt.empty()) {
      score_all(evidence_block_spans(blocks));
      score_all(evidence_pipe_candidate_lines(excerpt));
    }
  }

  std::vector<DedupeEntry> entries;
  entries.reserve(scored.size());
  // Entries view `row.key`, so `scored` must stay unchanged until the positions are back. With
  // equal signal, score and value count, a 40-character row beats a 60-character one through the
  // negated length.
  for (const Row& row : scored) {
    entries.push_back({row.result->source_number,
                       row.key,
                       {row.answer ? 1 : 0, row.score, -row.value_count,
                        -static_cast<long long>(cp_length(row.text))}});
  }
  std::vector<Row*> rows;
  for (size_t position : dedupe_evidence_candidate_positions(entries)) {
    rows.push_back(&scored[position]);
  }

  // Counted over the surviving rows of all results, so repeats of one line within a source do not
  // make its terms look common. Each row adds at most 1 per term, as its overlap is a set.
  std::map<std::string, long long> counts;
  for (const Row* row : rows) {
    for (const std::string& term : row->line_request_overlap) ++counts[term];
  }
  for (Row* row : rows) {
    row->specificity = row_specificity(request, *row, counts);
    row->score += row->specificity;
  }

  // Sort keys computed once per row; equal keys keep the de-duplicated order.
  const bool explicit_qualifier = !request.requested_qualifiers.empty();
  using SortKey = std::tuple<int, int, long long, long long, long long, size_t, std::string_view>;
  std::vector<std::pair<SortKey, Row*>> order;
  order.reserve(rows.size());
  // Keys sort ascending, hence the negated score and specificity. The answer flag leads, so an
  // answer scoring 10 comes before a non-answer scoring 90. Next, if the request names a
  // qualifier, rows with a temporal penalty go behind those without; source number, length and
  // text settle the remaining ties.
  for (Row* row : rows) {
    order.emplace_back(
        SortKey{row->answer ? -1 : 0, explicit_qualifier && row->temporal_penalty > 0 ? 1 : 0,
                -row->score, -row->specificity, row->result->source_number, cp_length(row->text),
                row->text},
        row);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Puts `rows` in ranked order, because the selector's positions below index this vector.
  for (size_t i = 0; i < order.size(); ++i) rows[i] = order[i].second;

  std::vector<SelectionEntry> selection;
  selection.reserve(rows.size());
  for (const Row* row : rows) {
    selection.push_back(
        {row->result->source_number, row->key, row->result->authority >= PRIMARY_AUTHORITY_SCORE});
  }
  Json selected = Json::array();
  for (size_t position : select_evidence_candidate_positions(selection, limit)) {
    selected.push_back(row_json(*rows[position]));
  }
  return selected;
}

}  // namespace kestrane
