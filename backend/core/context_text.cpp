/*
 * Cleans and clips chat text, splits it into retrieval tokens and measures how far token sets
 * overlap. The tokenizer filters its matches by retrieval value, the turn frequencies count its
 * output, and salient tokens are those whose frequency stays within a cap set by the number of
 * turns. No state is kept between calls.
 */
#include "backend/core/context_text.h"

#include <algorithm>

#include "backend/common/ascii.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/hygiene/control_tokens.h"

namespace kestrane {

namespace {

const Regex CONTEXT_TOKEN_RE(R"([A-Za-z0-9][A-Za-z0-9_+#./-]*)");
constexpr std::string_view TOKEN_EDGE_MARKS = "._+-/#";
constexpr std::string_view CLIP_SUFFIX = "...";

}  // namespace

std::string clean_context_text(std::string_view text) {
  // Stripping comes first, since a removed token can leave a double space or a blank end for the
  // collapse to tidy.
  return collapse_ws(strip_control_tokens(text));
}

std::string clip_context_text(std::string_view text, std::int64_t limit) {
  std::string cleaned = clean_context_text(text);
  // Checked before the cast, which would turn a negative limit into a huge one.
  if (limit <= 0) return {};
  auto max_chars = static_cast<std::size_t>(limit);
  if (cp_length(cleaned) <= max_chars) return cleaned;
  // The suffix comes on top of the limit, so a limit of 10 can give 13 code points.
  return rstrip(cp_prefix(cleaned, max_chars)) + std::string(CLIP_SUFFIX);
}

std::vector<std::string> context_tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::unordered_set<std::string> seen;
  for (const RegexMatch &m : CONTEXT_TOKEN_RE.finditer(text)) {
    // Matches are ASCII only, so byte-wise trimming is exact.
    std::string raw_token = strip_chars(m.group(), TOKEN_EDGE_MARKS);
    std::string token = to_lower(raw_token);
    // Only accepted tokens are remembered: a rejected "us" does not keep a later "US" from being
    // taken as "us".
    if (!context_token_has_retrieval_value(raw_token, token) || seen.contains(token)) continue;
    seen.insert(token);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Tokens under four characters must earn their place: "404" and "v2" pass, "42" and "the" do not.
// The last test needs the original case, so "API" passes where "api" fails.
bool context_token_has_retrieval_value(std::string_view raw_token, std::string_view token) {
  if (token.empty()) return false;
  if (token.size() >= 4) return true;
  if (std::all_of(token.begin(), token.end(), is_ascii_digit)) return token.size() >= 3;
  bool has_letter = std::any_of(token.begin(), token.end(), is_ascii_alpha);
  bool has_digit = std::any_of(token.begin(), token.end(), is_ascii_digit);
  if (has_letter && has_digit) return true;
  auto letters = std::count_if(raw_token.begin(), raw_token.end(), is_ascii_alpha);
  auto upper = std::count_if(raw_token.begin(), raw_token.end(), is_ascii_upper);
  return letters >= 2 && letters <= 3 && upper >= 2;
}

std::string context_turn_text(const ThreadContextTurn &turn) {
  return turn.user_text + "\n" + turn.assistant_text;
}

std::unordered_map<std::string, std::int64_t> context_token_document_frequencies(
    const std::vector<ThreadContextTurn> &turns) {
  std::unordered_map<std::string, std::int64_t> frequencies;
  for (const ThreadContextTurn &turn : turns) {
    for (std::string &token : context_tokenize(context_turn_text(turn))) {
      // The tokenizer returns distinct tokens, so a turn adds at most 1 however often it repeats a
      // word.
      ++frequencies[std::move(token)];
    }
  }
  return frequencies;
}

std::int64_t context_max_common_document_count(std::int64_t turn_count) {
  if (turn_count <= 0) return 0;
  auto common = static_cast<std::int64_t>(static_cast<double>(turn_count) *
                                          CONTEXT_RELEVANCE_MAX_COMMON_RATIO);
  // 12 turns give 4 (4.2 cut down); up to 11 turns the floor of 3 decides, so among three turns
  // nothing is too common.
  return std::max<std::int64_t>(3, common);
}

std::vector<std::string> context_salient_tokens(
    std::string_view text, const std::vector<ThreadContextTurn> &reference_turns,
    bool require_seen) {
  std::vector<std::string> tokens = context_tokenize(text);
  if (tokens.empty()) return {};
  if (reference_turns.empty()) return require_seen ? std::vector<std::string>{} : tokens;

  auto frequencies = context_token_document_frequencies(reference_turns);
  std::int64_t max_common_count =
      context_max_common_document_count(static_cast<std::int64_t>(reference_turns.size()));
  std::vector<std::string> salient;
  for (std::string &token : tokens) {
    auto found = frequencies.find(token);
    std::int64_t document_count = found == frequencies.end() ? 0 : found->second;
    if (require_seen && document_count <= 0) continue;
    if (document_count > max_common_count) continue;
    salient.push_back(std::move(token));
  }
  return salient;
}

std::int64_t context_required_overlap_count(std::int64_t token_count) {
  if (token_count <= 2) return 1;
  // Adding 0.5 before the cut rounds halves up: 3 tokens need 2, 4 need 2 and 5 need 3.
  auto half = static_cast<std::int64_t>(
      static_cast<double>(token_count) * CONTEXT_RELEVANCE_OVERLAP_RATIO + 0.5);
  return std::max<std::int64_t>(2, half);
}

bool context_overlap_has_signal(const std::unordered_set<std::string> &query_tokens,
                                const std::unordered_set<std::string> &context_tokens) {
  if (query_tokens.empty() || context_tokens.empty()) return false;
  std::int64_t shared = 0;
  for (const std::string &token : query_tokens) shared += context_tokens.contains(token) ? 1 : 0;
  // The query's size alone sets the bar, so swapping the two sets can change the answer.
  return shared >= context_required_overlap_count(static_cast<std::int64_t>(query_tokens.size()));
}

bool context_low_information_user_text(std::string_view text) {
  std::string cleaned = clean_context_text(text);
  if (cleaned.empty() || cp_length(cleaned) > CONTEXT_LOW_INFORMATION_CHAR_LIMIT) return false;
  // "tell me more" leaves "tell" and "more" ("me" has no retrieval value), so it is within the
  // limit of 2.
  return context_tokenize(cleaned).size() <= CONTEXT_LOW_INFORMATION_TOKEN_LIMIT;
}

}  // namespace kestrane
