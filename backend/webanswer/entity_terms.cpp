#include "backend/webanswer/entity_terms.h"

#include <vector>

#include "backend/common/unicode.h"
#include "backend/webanswer/query_tokens.h"

namespace kestrane {
namespace {

bool has_lower(std::string_view s) {
  for (char c : s) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

bool starts_upper(std::string_view s) { return !s.empty() && s.front() >= 'A' && s.front() <= 'Z'; }

// Cleaned forms always start with a letter, so length and case decide.
bool is_upper_acronym(std::string_view cleaned) {
  return cleaned.size() >= 2 && cleaned.size() <= 8 && !has_lower(cleaned);
}

bool is_capitalised(std::string_view cleaned) {
  return starts_upper(cleaned) && has_lower(cleaned);
}

bool is_name_shaped(std::string_view cleaned) {
  return is_upper_acronym(cleaned) || is_capitalised(cleaned);
}

void flush_span(std::vector<std::string>& span, TermSet& terms) {
  if (span.empty()) return;
  std::string together;
  std::string initials;
  for (const auto& cleaned : span) {
    std::string part = token_normal_form(cleaned);
    if (part.size() >= 3 || token_is_acronym(cleaned)) terms.insert(part);
    together += part;
    if (!part.empty()) initials.push_back(part.front());
  }
  if (together.size() >= 6) terms.insert(together);
  if (span.size() >= 2 && initials.size() >= 3) terms.insert(initials);
  span.clear();
}

}  // namespace

std::string compact_alnum(std::string_view text) {
  // Lower-case first: a few non-ASCII letters lower to ASCII (the Kelvin sign to "k").
  const std::string lowered = to_lower(text);
  std::string out;
  out.reserve(lowered.size());
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

TermSet named_entity_terms(std::string_view text) {
  std::vector<std::string> words;
  entity_word_re().for_each_match(text, [&](const RegexMatchView& m) {
    words.push_back(ascii_alnum_only(m.group()));
    return true;
  });
  const size_t n = words.size();
  TermSet terms;
  std::vector<std::string> span;
  for (size_t i = 0; i < n; ++i) {
    const std::string& cleaned = words[i];
    const bool has_next = i + 1 < n;
    bool joins = is_upper_acronym(cleaned);
    if (!joins && is_capitalised(cleaned)) {
      // A capital on the text's first word may only open the sentence, unless a name
      // follows or the text is a short name-like phrase.
      joins = i > 0 || (has_next && is_name_shaped(words[i + 1])) ||
              (n <= 3 && has_next && words[i + 1].size() >= 4);
    }
    if (joins) {
      span.push_back(cleaned);
    } else {
      flush_span(span, terms);
    }
  }
  flush_span(span, terms);
  return terms;
}

TermSet target_entity_terms(std::string_view text) { return named_entity_terms(text); }

}  // namespace kestrane
