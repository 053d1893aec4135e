/*
 * Picks one text per search result and merges these rows with the trace's stored target rows. The
 * request is reduced once to term sets and an authority request; each result is then cut into
 * weighted spans, and each distinct span is filtered and scored against those sets. Only the
 * winning span becomes a JSON row, so the scoring works on plain structs. The merge walks one pool
 * to its end before the other and skips a source number already taken, so the pool order decides
 * which row stands for a source found in both.
 */
#include "backend/webanswer/compact_evidence_rows.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/common/ascii.h"
#include "backend/common/clip.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_candidates.h"
#include "backend/webanswer/evidence_canonical.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_text.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/intent_flags.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/token_scores.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

// The field weights are small next to the term weights: they mostly settle near-ties between spans
// of one result, with page text slightly ahead of the snippet and the title last.
constexpr long long SNIPPET_WEIGHT = 3;
constexpr long long PAGE_WEIGHT = 4;
constexpr long long TITLE_WEIGHT = 1;

// A target term on the line itself counts in both the line set and the combined set, so it brings
// 20 + 4 = 24 points; one found only in the title or snippet around it brings 4.
constexpr long long LINE_TERM_WEIGHT = 20;
constexpr long long COMBINED_TERM_WEIGHT = 4;
constexpr long long QUERY_DETAIL_WEIGHT = 12;
constexpr long long AUTHORITY_WEIGHT = 2;
constexpr long long ANSWER_ENTITY_WEIGHT = 5;
constexpr size_t MAX_ANSWER_ENTITIES = 8;
constexpr long long VALUE_WEIGHT = 2;
constexpr long long MAX_VALUES = 4;
constexpr size_t MAX_EXTRA_TERMS = 12;
constexpr long long COMPLETE_SENTENCE_BONUS = 8;
constexpr long long PROSE_BONUS = 12;
constexpr size_t PROSE_MIN_WORDS = 8;
// Charged for each sentence after the first and not capped: one extra sentence cancels the prose
// bonus, and a long run of sentences can push the score below zero.
constexpr long long EXTRA_SENTENCE_PENALTY = 12;

TermSet intersection(const TermSet& a, const TermSet& b) {
  TermSet out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// Serves two ends: it counts the terms a text adds beyond the target, and it strips the first
// query down to the details the target does not name.
TermSet without_generic(const TermSet& terms, const TermSet& exclude) {
  TermSet out;
  for (const std::string& term : terms) {
    if (!exclude.contains(term) && !GENERIC_TARGET_FACT_TERMS.contains(term)) out.insert(term);
  }
  return out;
}

// Needs no sort of its own, because the set already iterates in order.
Json sorted_list(const TermSet& terms) {
  Json list = Json::array();
  for (const std::string& term : terms) list.push_back(term);
  return list;
}

// What the scoring needs of the request and the turn's first query, once per call.
struct CompactRequest {
  TermSet target_terms;
  TermSet target_entities;
  // Holds no target term, so a word cannot earn both the target weight and the detail weight.
  TermSet query_detail_terms;
  // 0 without target terms, which switches the overlap filter off; 1 for a single term, otherwise
  // 2.
  size_t minimum_overlap = 0;
  AuthorityRequest authority;
};

// The best text of one source so far; it becomes a JSON row only at the end.
struct SourceRow {
  std::string text;
  // The line overlap is a subset of the combined set, which also takes in terms borrowed from the
  // title and snippet.
  TermSet combined, line_overlap, query_detail_overlap;
  long long value_count = 0;
  long long score = 0;
  // In code points; it breaks score ties in favour of the shorter text.
  long long length = 0;
};

// A full stop, "!" or "?" at the end, closing brackets and quotes allowed after it.
bool ends_as_sentence(std::string_view text) {
  static const Regex COMPLETE_SENTENCE(R"([.!?][\]"')]*$)");
  return COMPLETE_SENTENCE.test(text);
}

// Tells running text from headings and lists of names by the share of words that begin in lower
// case. With 8 words, 4 lower-case ones are enough (2 * 4 >= 8) and 3 are not.
long long prose_bonus(std::string_view text) {
  static const Regex WORD(R"([A-Za-z][A-Za-z0-9'-]*)");
  size_t words = 0;
  size_t lowercase = 0;
  WORD.for_each_match(text, [&](const RegexMatchView& m) {
    ++words;
    if (is_ascii_lower(m.group().front())) ++lowercase;
    return true;
  });
  return words >= PROSE_MIN_WORDS && 2 * lowercase >= words ? PROSE_BONUS : 0;
}

// A mark counts only before white space or the end, so "3.5" adds nothing, while "Dr. Lee left."
// counts as 2. The floor of 1 keeps the penalty factor from going negative for a text without
// marks.
long long sentence_count(std::string_view text) {
  static const Regex SENTENCE_MARK(R"([.!?](?:\s|$))");
  return std::max<long long>(1, static_cast<long long>(SENTENCE_MARK.count_matches(text)));
}

// The scored row of one candidate text, or nothing when the filters drop it.
std::optional<SourceRow> score_text(const CompactRequest& request, const TermSet& context_terms,
                                    int authority, long long field_weight, std::string text) {
  const TermSet query_tokens = meaningful_query_tokens(text);
  SourceRow row;
  // A generic term never anchors the line: even when the text has it, it reaches the combined set
  // only if the title or snippet has it too.
  for (const std::string& term : request.target_terms) {
    if (query_tokens.contains(term) && !GENERIC_TARGET_FACT_TERMS.contains(term)) {
      row.line_overlap.insert(term);
      row.combined.insert(term);
    } else if (context_terms.contains(term)) {
      row.combined.insert(term);
    }
  }
  // The surroundings may help to reach the minimum: with three target terms, a line holding one of
  // them passes if the title holds another.
  if (request.minimum_overlap > 0 && row.combined.size() < request.minimum_overlap) return {};
  // Borrowed terms alone are not enough; the line must carry a non-generic target term itself, or
  // any sentence on a well-titled page would qualify.
  if (!request.target_terms.empty() && row.line_overlap.empty()) return {};
  row.query_detail_overlap = intersection(request.query_detail_terms, query_tokens);

  const size_t extra_terms = without_generic(query_tokens, request.target_terms).size();
  TermSet entities = named_entity_terms(text);
  size_t answer_entities = 0;
  // Names the request does not already contain are the likely answer, so only those earn entity
  // points.
  for (const std::string& term : entities) {
    if (!request.target_entities.contains(term) && !request.target_terms.contains(term) &&
        !GENERIC_TARGET_FACT_TERMS.contains(term)) {
      ++answer_entities;
    }
  }
  row.value_count = static_cast<long long>(distinct_evidence_value_count(text));
  // Example: a one-sentence snippet with two target terms on the line, one new entity, one value,
  // five extra terms, a final mark and the prose bonus, at authority 0, scores 40 + 8 + 5 + 2 + 5
  // + 3 + 8 + 12 = 83.
  row.score = LINE_TERM_WEIGHT * static_cast<long long>(row.line_overlap.size()) +
              COMBINED_TERM_WEIGHT * static_cast<long long>(row.combined.size()) +
              QUERY_DETAIL_WEIGHT * static_cast<long long>(row.query_detail_overlap.size()) +
              AUTHORITY_WEIGHT * authority +
              ANSWER_ENTITY_WEIGHT *
                  static_cast<long long>(std::min(MAX_ANSWER_ENTITIES, answer_entities)) +
              VALUE_WEIGHT * std::min(MAX_VALUES, row.value_count) +
              static_cast<long long>(std::min(MAX_EXTRA_TERMS, extra_terms)) + field_weight +
              (ends_as_sentence(text) ? COMPLETE_SENTENCE_BONUS : 0) + prose_bonus(text) -
              EXTRA_SENTENCE_PENALTY * (sentence_count(text) - 1);
  row.length = static_cast<long long>(cp_length(text));
  // Moved last, since the score and the length above still read the text.
  row.text = std::move(text);
  return row;
}

// The best compact row of one result, or null when none of its texts qualifies.
Json best_source_row(const CompactRequest& request, long long number, const Json& result) {
  const std::string title = strip(text_of(get(result, "title")));
  const std::string url = strip(text_of(get(result, "url")));
  const std::string snippet = strip(text_of(get(result, "snippet")));
  const std::string excerpt = strip(text_of(get(result, "page_excerpt")));
  // The same for each span of this result, so it shifts the ranking between sources but not the
  // choice within one.
  const int authority = target_authority_score(request.authority, url, title);
  // Leaves the page excerpt out: a page span can borrow terms from the title and snippet, but not
  // from elsewhere on its page.
  const TermSet context_terms = meaningful_target_tokens(title + "\n" + snippet);

  // The order matters: of two spans with the same canonical text the first one is scored, so
  // wording found in both snippet and page keeps the snippet's weight.
  std::vector<std::pair<long long, std::string>> spans;
  if (!snippet.empty()) {
    spans.emplace_back(SNIPPET_WEIGHT, snippet);
    for (std::string& span : evidence_candidate_spans(snippet)) {
      spans.emplace_back(SNIPPET_WEIGHT, std::move(span));
    }
  }
  if (!excerpt.empty()) {
    for (std::string& span : evidence_candidate_spans(excerpt)) {
      spans.emplace_back(PAGE_WEIGHT, std::move(span));
    }
    for (std::string& line : evidence_pipe_candidate_lines(excerpt)) {
      spans.emplace_back(PAGE_WEIGHT, std::move(line));
    }
  }
  if (!title.empty()) spans.emplace_back(TITLE_WEIGHT, title);

  std::optional<SourceRow> best;
  std::set<std::string> seen_spans;
  for (const auto& [field_weight, raw_span] : spans) {
    // Clipped before it is compared and scored, so that the score describes exactly the text the
    // row will carry.
    std::string text = clip_trace_text(collapse_ws(raw_span), COMPACT_EVIDENCE_TEXT_LIMIT);
    // Marked as seen before the filters: a dropped text still blocks its repeats.
    std::string canonical = canonical_evidence_candidate_text(text);
    if (canonical.empty() || !seen_spans.insert(std::move(canonical)).second) continue;
    std::optional<SourceRow> row =
        score_text(request, context_terms, authority, field_weight, std::move(text));
    // Compares score first, then negated length: 60 points at 80 code points beats 60 at 120. The
    // strict comparison keeps the earlier span on a full tie.
    if (row &&
        (!best || std::pair(row->score, -row->length) > std::pair(best->score, -best->length))) {
      best = std::move(row);
    }
  }
  if (!best) return nullptr;

  Json json = Json::object();
  json["source_number"] = number;
  json["title"] = clip_trace_text(title, EVIDENCE_TITLE_LIMIT);
  json["url"] = clip_trace_text(url, EVIDENCE_URL_LIMIT);
  json["text"] = std::move(best->text);
  json["matched_terms"] = sorted_list(best->combined);
  json["line_matched_terms"] = sorted_list(best->line_overlap);
  // Unlike the line terms, these may include generic terms, and a term can appear in both lists.
  json["context_matched_terms"] = sorted_list(intersection(request.target_terms, context_terms));
  json["query_detail_terms"] = sorted_list(best->query_detail_overlap);
  json["authority_score"] = authority;
  json["evidence_value_count"] = best->value_count;
  json["score"] = best->score;
  return json;
}

// The stored target rows that may be merged: for a date request with request terms, a row
// whose answer signal has no request term on its own line is left out.
std::vector<const Json*> preferred_target_rows(std::string_view user_text, const Json& trace,
                                               const CompactRequest& request) {
  // The pointers lead into the trace, which must stay unchanged while the pool is in use.
  std::vector<const Json*> pool;
  const Json& stored = get(trace, "target_evidence_candidates");
  if (!stored.is_array()) return pool;
  bool has_request_terms = false;
  // A request term is a target term that is not part of an entity name. If the target consists of
  // names alone, no row is dropped below.
  for (const std::string& term : request.target_terms) {
    if (!request.target_entities.contains(term)) has_request_terms = true;
  }
  const bool drop_unanchored_signals =
      has_request_terms && target_requires_deadline_date_value(user_text);
  for (const Json& row : stored) {
    // A row without an answer signal stays in the pool; only one that claims an answer has to show
    // a request term on its line.
    if (drop_unanchored_signals && truthy(get(row, "has_answer_signal")) &&
        !truthy(get(row, "line_request_terms"))) {
      continue;
    }
    pool.push_back(&row);
  }
  return pool;
}

}  // namespace

Json compact_result_evidence_candidates(std::string_view user_text, const Json& trace,
                                        long long limit) {
  Json selected = Json::array();
  if (limit <= 0) return selected;

  CompactRequest request;
  request.target_terms = trace_target_terms(user_text, trace);
  request.target_entities = target_entity_terms(user_text);
  request.query_detail_terms =
      without_generic(meaningful_query_tokens(primary_search_query(trace)), request.target_terms);
  request.minimum_overlap = std::min<size_t>(2, request.target_terms.size());
  request.authority = authority_request(user_text);

  std::vector<Json> compact_rows;
  for (const auto& [number, result] : trace_results_by_source(trace)) {
    Json row = best_source_row(request, number, result);
    if (!row.is_null()) compact_rows.push_back(std::move(row));
  }
  // Higher score first, then the lower source number (the trace may hold them in any order).
  std::sort(compact_rows.begin(), compact_rows.end(), [](const Json& a, const Json& b) {
    return std::pair(-int_of(get(a, "score")), int_of(get(a, "source_number"))) <
           std::pair(-int_of(get(b, "score")), int_of(get(b, "source_number")));
  });

  // Pointers are taken only after sorting; adding to or reordering the vector from here on would
  // leave them pointing at the wrong rows or at freed memory.
  std::vector<const Json*> compact_pool;
  for (const Json& row : compact_rows) compact_pool.push_back(&row);
  const std::vector<const Json*> target_pool = preferred_target_rows(user_text, trace, request);
  using Pool = const std::vector<const Json*>*;
  // The first pool can fill the whole limit, in which case the second contributes nothing.
  const std::array<Pool, 2> pools = query_intent_flags(user_text).empty()
                                        ? std::array<Pool, 2>{&compact_pool, &target_pool}
                                        : std::array<Pool, 2>{&target_pool, &compact_pool};
  std::set<Json> seen_sources;
  for (Pool pool : pools) {
    for (const Json* row : *pool) {
      if (!row->is_object()) continue;
      const Json& source = get(*row, "source_number");
      if (!source.is_number_integer() || seen_sources.contains(source)) continue;
      // Checked before the source is marked as seen, so a row with blank text does not stop the
      // other pool from supplying that source.
      if (canonical_evidence_candidate_text(text_of(get(*row, "text"))).empty()) continue;
      selected.push_back(*row);
      seen_sources.insert(source);
      // Testing after the insertion is enough because a limit below 1 has already returned.
      if (static_cast<long long>(selected.size()) >= limit) return selected;
    }
  }
  return selected;
}

}  // namespace kestrane
