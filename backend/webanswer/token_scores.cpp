/*
 * Turns request text into its meaningful tokens. Each token is scored by shape, and the scores,
 * held by position alongside the tokens, choose between two rules: with a strong token present,
 * weaker words are kept by their place around it; without one, a single run near the end is taken.
 * The set and list variants all draw on that one selection.
 */
#include "backend/webanswer/token_scores.h"

#include <algorithm>
#include <optional>

#include "backend/common/ascii.h"

namespace kestrane {
namespace {

size_t letter_digit_length(std::string_view raw) {
  return static_cast<size_t>(std::count_if(raw.begin(), raw.end(), is_ascii_alnum));
}

bool holds_any(std::string_view raw, std::string_view chars) {
  return raw.find_first_of(chars) != std::string_view::npos;
}

// A weak word may join its neighbours only when its normal form is not a short filler.
bool long_enough(const QueryToken& token) { return token.normalized.size() >= 4; }

// At least one score must be strong, because the search for the first one has no bounds check.
std::vector<QueryToken> select_strong_case(const std::vector<QueryToken>& tokens,
                                           const std::vector<int>& scores) {
  const size_t n = tokens.size();
  size_t first_strong = 0;
  while (scores[first_strong] < STRONG_TOKEN_SCORE) ++first_strong;
  const bool short_request = n <= 3;
  std::vector<QueryToken> selected;
  for (size_t p = 0; p < n; ++p) {
    const int s = scores[p];
    const int previous = p > 0 ? scores[p - 1] : 0;
    const int next = p + 1 < n ? scores[p + 1] : 0;
    bool keep = false;
    if (s >= STRONG_TOKEN_SCORE) {
      keep = true;
    } else if (s == 2) {
      // A medium word before the first strong token survives only in a request of up to three
      // tokens, directly before a strong one: scores 2,3 keep both, while 2,3,0,0 keep only the 3.
      keep = p > first_strong || (short_request && next >= STRONG_TOKEN_SCORE);
    } else if (s == 1) {
      keep =
          long_enough(tokens[p]) && (previous >= STRONG_TOKEN_SCORE || next >= STRONG_TOKEN_SCORE);
    }
    if (keep) selected.push_back(tokens[p]);
  }
  return selected;
}

std::vector<QueryToken> select_weak_case(const std::vector<QueryToken>& tokens,
                                         const std::vector<int>& scores) {
  const size_t n = tokens.size();
  std::optional<size_t> last;
  for (size_t p = 0; p < n; ++p) {
    if (scores[p] >= MEDIUM_TOKEN_SCORE) last = p;
  }
  // With no medium token to anchor a run, every long enough weak word is kept, wherever it stands.
  if (!last) {
    std::vector<QueryToken> selected;
    for (size_t p = 0; p < n; ++p) {
      if (scores[p] >= 1 && long_enough(tokens[p])) selected.push_back(tokens[p]);
    }
    return selected;
  }
  // The last run of medium tokens, with at most one leading and any trailing weak words.
  size_t start = *last;
  while (start > 0 && scores[start - 1] >= MEDIUM_TOKEN_SCORE) --start;
  if (start > 0 && scores[start - 1] == 1 && long_enough(tokens[start - 1])) --start;
  size_t end = *last + 1;
  while (end < n && scores[end] >= 1 && long_enough(tokens[end])) ++end;
  // A run that starts past the first token is cut to its last two: scores 0,2,2,2 keep the final
  // two tokens, while 2,2,2 keeps all three.
  if (start > 0 && end - start > 2) start = end - 2;
  return std::vector<QueryToken>(tokens.begin() + static_cast<std::ptrdiff_t>(start),
                                 tokens.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

// The first matching test wins, so a digit gives 5 even to a short token.
int query_token_score(const QueryToken& record) {
  const std::string_view raw = record.raw;
  if (holds_any(raw, "0123456789$%")) return 5;
  if (token_is_acronym(raw)) return 5;
  if (token_is_entity_shaped(raw, record.index)) return 4;
  if (holds_any(raw, ".:-")) return 3;
  // Only ASCII letters and digits count towards the length: six give 2, seven give 3.
  const size_t length = letter_digit_length(raw);
  if (length >= 7) return 3;
  if (length >= 5) return 2;
  if (length >= 3) return 1;
  return 0;
}

std::vector<QueryToken> meaningful_query_token_records(std::string_view text) {
  const std::vector<QueryToken> tokens = query_token_records(text);
  if (tokens.empty()) return {};
  std::vector<int> scores;
  scores.reserve(tokens.size());
  for (const auto& token : tokens) scores.push_back(query_token_score(token));
  const bool any_strong =
      std::any_of(scores.begin(), scores.end(), [](int s) { return s >= STRONG_TOKEN_SCORE; });
  return any_strong ? select_strong_case(tokens, scores) : select_weak_case(tokens, scores);
}

TermSet meaningful_query_tokens(std::string_view text) {
  TermSet terms;
  for (auto& token : meaningful_query_token_records(text))
    terms.insert(std::move(token.normalized));
  return terms;
}

TermSet meaningful_target_tokens(std::string_view text) {
  TermSet terms = meaningful_query_tokens(text);
  // Generic words are removed after selection, so they still affect which neighbours were kept.
  std::erase_if(terms, [](const std::string& term) { return is_generic_target_fact_term(term); });
  return terms;
}

std::vector<std::string> ordered_meaningful_tokens(std::string_view text) {
  std::vector<std::string> ordered;
  for (auto& token : meaningful_query_token_records(text))
    ordered.push_back(std::move(token.normalized));
  return ordered;
}

}  // namespace kestrane
