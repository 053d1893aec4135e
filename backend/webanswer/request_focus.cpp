/*
 * Narrows a chat message to the part that carries its request, then to its target words. The
 * message is split into segments, each is tested for a strong token, and the span from the first
 * to the last strong segment becomes the focus. The target text is built separately, by scanning
 * whatever text it is given for target terms and short upper-case tokens. Both steps fall back to
 * the stripped input rather than return nothing useful.
 */
#include "backend/webanswer/request_focus.h"

#include <optional>

#include "backend/common/text.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

// At most 5 characters with a letter and no lower-case letter: NYSE, U.S., FAA.
bool is_short_upper_token(std::string_view match) {
  if (match.size() > 5) return false;
  bool has_letter = false;
  for (char c : match) {
    if (c >= 'a' && c <= 'z') return false;
    if (c >= 'A' && c <= 'Z') has_letter = true;
  }
  return has_letter;
}

}  // namespace

std::vector<std::string> request_segments(std::string_view text) {
  std::vector<std::string> segments;
  for (const auto& piece : request_segment_split_re().split(text)) {
    std::string segment = strip(piece);
    if (!segment.empty()) segments.push_back(std::move(segment));
  }
  return segments;
}

bool segment_carries_request_salience(std::string_view segment) {
  for (const auto& token : query_token_records(segment)) {
    if (query_token_score(token) >= STRONG_TOKEN_SCORE) return true;
  }
  return false;
}

std::string request_focus_text(std::string_view text) {
  const std::vector<std::string> segments = request_segments(text);
  // A single segment cannot be narrowed, so scoring is skipped.
  if (segments.size() < 2) return strip(text);
  std::optional<size_t> first;
  size_t last = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!segment_carries_request_salience(segments[i])) continue;
    if (!first) first = i;
    last = i;
  }
  if (!first) return strip(text);
  // Weak segments between two strong ones stay in: with only segments 1 and 3 of 0 to 4 strong, 1,
  // 2 and 3 are kept. They are joined by spaces, so line breaks between segments are lost.
  const std::vector<std::string> kept(segments.begin() + static_cast<std::ptrdiff_t>(*first),
                                      segments.begin() + static_cast<std::ptrdiff_t>(last + 1));
  std::string focus = strip(join(kept, " "));
  return focus.empty() ? strip(text) : focus;
}

std::string cleaned_target_text(std::string_view text, const TermSet& target_terms) {
  std::vector<std::string> words;
  query_token_re().for_each_match(text, [&](const RegexMatchView& m) {
    const std::string_view match = m.group();
    // The normal form is used for the lookup alone; the word that is kept has the spelling of the
    // text.
    if (!target_terms.contains(token_normal_form(match)) && !is_short_upper_token(match)) {
      return true;
    }
    const std::string_view word = trim_token_edges(match);
    if (!word.empty()) words.emplace_back(word);
    return true;
  });
  if (words.empty()) return strip(text);
  return join(words, " ");
}

std::string cleaned_target_text(std::string_view text) {
  return cleaned_target_text(text, meaningful_target_tokens(text));
}

}  // namespace kestrane
