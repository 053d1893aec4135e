/*
 * Turns results already in the trace into a follow-up search limited to one site. The builder
 * gives up early on a thin target or an accepted anchor, then scores each result that has a host,
 * picks the best host among those reaching the primary score, and appends the intent and action
 * words the target text lacks. An empty string means no follow-up at every exit. The retry
 * function puts a failed-fetch check in front of the same builder. Because the anchor check may
 * write to the trace, a call can change it even when it returns nothing.
 */
#include "backend/webanswer/source_focused_query.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/webanswer/anchor_terms.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/fetch_retry.h"
#include "backend/webanswer/intent_flags.h"
#include "backend/webanswer/primary_anchor.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/token_scores.h"
#include "backend/webanswer/trace_queries.h"
#include "backend/webanswer/trace_sources.h"

namespace kestrane {
namespace {

constexpr size_t MIN_TARGET_TERMS = 3;

// One result that reached the primary score; a host with several such results appears several
// times.
struct HostCandidate {
  size_t identity_overlap;
  int authority;
  std::string host;
};

bool word_char_before(std::string_view text, size_t pos) {
  if (pos == 0) return false;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so that an accented
  // letter before the term is decoded whole instead of from its middle.
  size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  char32_t cp = 0;
  decode_utf8_at(text, start, cp);
  return is_word_char(cp);
}

bool word_char_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  char32_t cp = 0;
  decode_utf8_at(text, pos, cp);
  return is_word_char(cp);
}

// `term` (letters and digits) stands in `text` between word boundaries.
bool has_whole_word(std::string_view text, std::string_view term) {
  if (term.empty()) return false;
  // A hit inside a longer word does not end the search: for "rate" in "corporate rate" the first
  // hit follows an "o" and is rejected, the second stands alone.
  for (size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + 1)) {
    if (!word_char_before(text, at) && !word_char_at(text, at + term.size())) return true;
  }
  return false;
}

// The terms in sorted order, re-read as meaningful tokens, without those the lower-case
// target text already holds as whole words.
std::vector<std::string> missing_terms(const TermSet& terms, std::string_view lower_target) {
  std::vector<std::string> kept;
  for (std::string& term : ordered_meaningful_tokens(join({terms.begin(), terms.end()}, " "))) {
    if (!has_whole_word(lower_target, term)) kept.push_back(std::move(term));
  }
  return kept;
}

}  // namespace

std::string build_source_focused_followup_query(std::string_view user_text,
                                                std::string_view current_query, Json& trace) {
  if (trace_target_terms(user_text, trace).size() < MIN_TARGET_TERMS) return "";
  if (accepted_primary_target_anchor_review(user_text, trace)) return "";
  const TermSet entity_terms = target_entity_terms(user_text);
  const AuthorityRequest authority = authority_request(user_text);
  std::vector<HostCandidate> hosts;
  for (const auto& [source_number, result] : trace_results_by_source(trace)) {
    const Json& url = get(result, "url");
    std::string host = canonical_search_host(url);
    if (host.empty()) continue;
    const std::string url_text = text_of(url);
    const std::string title = text_of(get(result, "title"));
    const TermSet context_terms =
        meaningful_target_tokens(title + "\n" + url_text + "\n" + text_of(get(result, "snippet")));
    // Entity terms must equal whole tokens of the title, URL or snippet here, unlike the substring
    // match inside the authority score.
    const size_t overlap =
        std::count_if(entity_terms.begin(), entity_terms.end(),
                      [&](const std::string& term) { return context_terms.contains(term); });
    const int score = target_authority_score(authority, url_text, title);
    if (score < PRIMARY_AUTHORITY_SCORE) continue;
    hosts.push_back({overlap, score, std::move(host)});
  }
  // Must come before the selection below, since min_element on an empty list returns end(), which
  // cannot be dereferenced.
  if (hosts.empty()) return "";
  const HostCandidate& best = *std::min_element(
      hosts.begin(), hosts.end(), [](const HostCandidate& a, const HostCandidate& b) {
        // Overlap and authority swap sides so that larger values come first, while the host stays
        // ascending: overlap 2 with authority 8 beats overlap 1 with authority 11.
        return std::tie(b.identity_overlap, b.authority, a.host) <
               std::tie(a.identity_overlap, a.authority, b.host);
      });

  const std::string target_text = trace_target_text(user_text, trace);
  const std::string lower_target = to_lower(target_text);
  std::vector<std::string> parts = {"site:" + best.host, target_text};
  for (std::string& term : missing_terms(date_value_intent_terms(user_text), lower_target)) {
    parts.push_back(std::move(term));
  }
  for (std::string& term : missing_terms(target_anchor_action_terms(user_text), lower_target)) {
    parts.push_back(std::move(term));
  }
  const std::string query = strip(join(parts, " "));
  if (query.empty() || to_lower(query) == to_lower(strip(current_query))) return "";
  return cp_prefix(query, SOURCE_FOCUSED_QUERY_LIMIT);
}

std::string target_bound_primary_fetch_retry_query(std::string_view user_text,
                                                   std::string_view current_query, Json& trace) {
  // Tested first, so the builder and its possible trace writes are skipped when no retry is
  // required.
  if (!failed_primary_target_fetch_requires_retry(trace)) return "";
  std::string retry = build_source_focused_followup_query(user_text, current_query, trace);
  // Sees the query after its cut to the limit, whereas the builder compared the uncut one.
  if (retry.empty() || casefold(retry) == casefold(strip(current_query))) return "";
  return retry;
}

}  // namespace kestrane
