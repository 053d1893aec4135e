/*
 * Turns text into tokens that can be compared through a shared normal form. A regex match has its
 * edges trimmed, is cut to lower-case ASCII letters and digits, and then loses at most one suffix;
 * the literal-word path skips the cut so that apostrophes survive. The shape tests work on the raw
 * spelling instead, because capitals are gone from the normal form.
 */
#include "backend/webanswer/query_tokens.h"

#include "backend/common/ascii.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"

namespace kestrane {
namespace {

std::string drop_suffix(std::string_view token, size_t n) {
  return std::string(token.substr(0, token.size() - n));
}

// Expects ASCII letters and digits, as ascii_alnum_only leaves them. "G7" passes, while "2024"
// fails for want of a letter.
bool cleaned_is_acronym(std::string_view cleaned) {
  if (cleaned.size() < 2 || cleaned.size() > 8) return false;
  bool has_letter = false;
  for (char c : cleaned) {
    if (is_ascii_lower(c)) return false;
    if (is_ascii_upper(c)) has_letter = true;
  }
  return has_letter;
}

}  // namespace

// The first rule that fits returns, so "trainings" gives "training" and not "train". The length
// floors protect short words: "guidance" (8) gives "guid" and "closed" (6) gives "clos", but
// "string" (6), "used" (4) and "gas" (3) stay whole. The results need not be words, as long as
// both sides of a comparison go through the same rule.
std::string normalize_query_token(std::string_view token) {
  const size_t length = cp_length(token);
  if (length > 7 && (token.ends_with("ance") || token.ends_with("ence"))) {
    return drop_suffix(token, 4);
  }
  if (length > 6 && token.ends_with("ing")) return drop_suffix(token, 3);
  if (length > 5 && token.ends_with("ed")) return drop_suffix(token, 2);
  if (length > 3 && token.ends_with("s")) return drop_suffix(token, 1);
  return std::string(token);
}

std::string ascii_alnum_only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (is_ascii_alnum(c)) out.push_back(c);
  }
  return out;
}

std::string lower_ascii_alnum_only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (is_ascii_alnum(c)) out.push_back(ascii_lower(c));
  }
  return out;
}

std::string_view trim_token_edges(std::string_view match) {
  const size_t first = match.find_first_not_of(TOKEN_EDGE_CHARS);
  if (first == std::string_view::npos) return {};
  return match.substr(first, match.find_last_not_of(TOKEN_EDGE_CHARS) - first + 1);
}

// Cleaning comes first, so the length floors see letters and digits only: "U.S." becomes "us", too
// short to lose its "s".
std::string token_normal_form(std::string_view s) {
  return normalize_query_token(lower_ascii_alnum_only(s));
}

std::vector<QueryToken> query_token_records(std::string_view text) {
  std::vector<QueryToken> tokens;
  size_t ordinal = 0;
  query_token_re().for_each_match(text, [&](const RegexMatchView& m) {
    const size_t index = ordinal++;
    std::string raw(trim_token_edges(m.group()));
    std::string normalized = token_normal_form(raw);
    // A match of punctuation only still uses up its ordinal.
    if (!normalized.empty()) {
      tokens.push_back(QueryToken{std::move(raw), std::move(normalized), index});
    }
    return true;
  });
  return tokens;
}

TermSet normalized_literal_word_terms(std::string_view text) {
  TermSet terms;
  literal_word_re().for_each_match(text, [&](const RegexMatchView& m) {
    std::string word;
    for (char c : m.group()) word.push_back(ascii_lower(c));
    // Turning the curly apostrophe into the plain one lets the possessive test below see both
    // spellings alike.
    word = replace_all(word, "\u2019", "'");
    std::vector<std::string> variants{word};
    // Both variants still go through the suffix rule: "acme's" loses its "s" and gives "acme'",
    // while the bare variant gives "acme".
    if (word.size() > 2 && word.ends_with("'s")) variants.push_back(drop_suffix(word, 2));
    for (const auto& variant : variants) {
      std::string term = normalize_query_token(variant);
      if (!term.empty()) terms.insert(std::move(term));
    }
    return true;
  });
  return terms;
}

bool token_is_acronym(std::string_view raw) { return cleaned_is_acronym(ascii_alnum_only(raw)); }

bool token_is_entity_shaped(std::string_view raw, size_t index) {
  const std::string cleaned = ascii_alnum_only(raw);
  if (cleaned.empty()) return false;
  if (cleaned_is_acronym(cleaned)) return true;
  bool has_upper = false;
  bool has_lower = false;
  for (char c : cleaned) {
    has_upper = has_upper || is_ascii_upper(c);
    has_lower = has_lower || is_ascii_lower(c);
  }
  const bool starts_upper = is_ascii_upper(cleaned.front());
  // Inner capitals (eSports, mRNA, 5GHz) mark a name wherever the word stands.
  if (has_upper && has_lower && !starts_upper) return true;
  // A capital on the first token may only start the sentence.
  return index > 0 && starts_upper && has_lower;
}

}  // namespace kestrane
