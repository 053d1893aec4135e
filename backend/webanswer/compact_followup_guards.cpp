/*
 * Decides whether a follow-up search is well formed and differs enough from the current query to
 * be worth running. Queries pass through cleaned_compact_text before their form is checked, and
 * the target check runs the form check itself. Removing quotes round a whole query is a separate
 * step that validates nothing, and the other checks do not do it for the caller. The target check
 * then demands the request's target terms and accepts either a clearly shorter query or one that
 * adds something specific.
 */
#include "backend/webanswer/compact_followup_guards.h"

#include <algorithm>
#include <vector>

#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/compact_reply_checks.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

// Both length limits count code points, not bytes, so non-Latin queries get the same room.
constexpr size_t MIN_QUERY_CHARS = 4;
constexpr size_t MAX_QUERY_CHARS = 300;
constexpr size_t MIN_MEANINGFUL_TOKENS = 2;
constexpr size_t MIN_NEW_SPECIFIC_TERMS = 2;
constexpr size_t MIN_DROPPED_WORDS = 2;

struct QuotePair {
  std::string_view open, close;
};
// Straight quotes close themselves; curly ones only with their partner.
constexpr QuotePair QUOTE_PAIRS[] = {{"\"", "\""}, {"\u201C", "\u201D"}};

// Steps by whole code points, so the bytes of a multi-byte space are not taken for text.
bool has_non_space(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    pos += decode_utf8_at(text, pos, cp);
    if (!is_space(cp)) return true;
  }
  return false;
}

// Joins three readings of the query, so that a target term is found whichever of them yields it.
TermSet query_terms(std::string_view query) {
  TermSet terms = meaningful_query_tokens(query);
  terms.merge(normalized_literal_word_terms(query));
  terms.merge(target_entity_terms(query));
  return terms;
}

// Needs both sets in the same sort order; an empty inner set counts as included.
bool includes_all(const TermSet& outer, const TermSet& inner) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

// Counts repeated words each time, unlike the term sets, because it measures the length of the
// query.
size_t literal_token_count(std::string_view query) {
  size_t count = 0;
  for (const QueryToken& token : query_token_records(query)) {
    if (!token.normalized.empty()) ++count;
  }
  return count;
}

}  // namespace

bool valid_compact_followup_query(std::string_view query) {
  const std::string text = cleaned_compact_text(query);
  const size_t length = cp_length(text);
  return length >= MIN_QUERY_CHARS && length <= MAX_QUERY_CHARS &&
         text.find('\n') == std::string::npos && !compact_forbidden_text_re().test(text) &&
         meaningful_query_token_records(text).size() >= MIN_MEANINGFUL_TOKENS;
}

std::pair<std::string, bool> normalize_compact_followup_query(std::string_view query) {
  std::string text = cleaned_compact_text(query);
  for (const QuotePair& pair : QUOTE_PAIRS) {
    if (!text.starts_with(pair.open)) continue;
    // One quote mark alone is both the opening and the closing one: nothing inside.
    if (text.size() < pair.open.size() + pair.close.size() || !text.ends_with(pair.close)) break;
    std::string interior = strip(std::string_view(text).substr(
        pair.open.size(), text.size() - pair.open.size() - pair.close.size()));
    // A text such as "a" and "b", with both pairs of marks, begins and ends with a quote but is
    // not one quoted whole; stripping its outer marks would leave unbalanced ones, so it is
    // returned as it was.
    if (interior.empty() || interior.find(pair.open) != std::string::npos ||
        interior.find(pair.close) != std::string::npos) {
      break;
    }
    return {std::move(interior), true};
  }
  return {std::move(text), false};
}

bool text_has_explicit_balanced_quote_expression(std::string_view text) {
  const std::string cleaned = cleaned_compact_text(text);
  const std::string_view view = cleaned;
  for (const QuotePair& pair : QUOTE_PAIRS) {
    size_t open = view.find(pair.open);
    while (open != std::string_view::npos) {
      const size_t inside = open + pair.open.size();
      const size_t close = view.find(pair.close, inside);
      // Without a closing mark after this opening one, no later opening mark of the kind can have
      // one either, so the search moves on to the next kind.
      if (close == std::string_view::npos) break;
      if (has_non_space(view.substr(inside, close - inside))) return true;
      // Resumes after the closing mark, so that it is not read as an opening one. An empty pair is
      // passed over and a later pair with content still counts.
      open = view.find(pair.open, close + pair.close.size());
    }
  }
  return false;
}

bool compact_followup_query_is_target_preserving(std::string_view user_text,
                                                 std::string_view current_query,
                                                 std::string_view followup_query) {
  if (!valid_compact_followup_query(followup_query)) return false;
  // An empty trace: the contract is built afresh from the request.
  const TermSet target_terms = trace_target_terms(user_text, Json::object());
  // Without target terms the inclusion test below would hold for any query.
  if (target_terms.empty()) return false;
  const TermSet followup_terms = query_terms(followup_query);
  if (!includes_all(followup_terms, target_terms)) return false;
  const TermSet current_terms = query_terms(current_query);
  // True when the two are equal once reduced by compact_alnum, as with "10:30" and "1030"; such a
  // query is refused on both paths.
  const bool reworded = compact_alnum(followup_query) == compact_alnum(current_query);

  // Example: against a current query of seven words, a follow-up without new terms may have at
  // most five (5 + 2 <= 7).
  if (includes_all(current_terms, followup_terms)) {
    // Adds nothing: only a clearly broader query is worth another search.
    return literal_token_count(followup_query) + MIN_DROPPED_WORDS <=
               literal_token_count(current_query) &&
           !reworded;
  }
  // Compares meaningful tokens only, so added filler words do not count as new.
  const TermSet current_specific = meaningful_query_tokens(current_query);
  size_t new_specific = 0;
  for (const std::string& term : meaningful_query_tokens(followup_query)) {
    if (!current_specific.contains(term)) ++new_specific;
  }
  const std::vector<std::string> current_values = evidence_value_phrases(current_query);
  bool new_value = false;
  for (const std::string& value : evidence_value_phrases(followup_query)) {
    if (std::find(current_values.begin(), current_values.end(), value) == current_values.end()) {
      new_value = true;
    }
  }
  // One new term is too little by itself, but a single new value, such as another date, is enough.
  if (new_specific < MIN_NEW_SPECIFIC_TERMS && !new_value) return false;
  return !reworded;
}

}  // namespace kestrane
