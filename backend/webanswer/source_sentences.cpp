/*
 * Extracts candidate answer sentences from a text block of numbered titles, snippets and page
 * excerpts, best first. The block is split into titles and field texts, and the question yields
 * target terms, widened by words the sources themselves use in names. Sentences, the first title
 * joined to a sentence, and titles alone become candidates if they share enough target terms. They
 * are then sorted by one key and stripped of repeated answers. Since the overlap test compares
 * normalised terms, question and source words must keep passing through the same normalisation.
 */
#include "backend/webanswer/source_sentences.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>

#include "backend/common/ascii.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/webanswer/answer_anchors.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/evidence_dates.h"
#include "backend/webanswer/evidence_values.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

// Combinations are formed for this many distinct field sentences at most.
constexpr size_t MAX_COMBINED_SENTENCES = 80;

// The ranking key, compared field by field, larger first.
struct ScoredCandidate {
  // Set only when the question or the sources call for a date or value. As the first field of the
  // key it outweighs any overlap: a sentence with a date and 2 shared terms then beats one without
  // a date and 4.
  int has_value = 0;
  int not_dangling = 1;
  int not_truncated = 1;
  size_t overlap = 0;
  int kind = 1;
  // Zero or negative, so that among otherwise equal candidates the earlier one has the larger key.
  long long position = 0;
  std::string answer;

  auto key() const {
    return std::tie(has_value, not_dangling, not_truncated, overlap, kind, position, answer);
  }
};

// A sentence ending in "vs.", a colon, semicolon, comma or hyphen probably breaks off before its
// point, so it ranks lower but is not discarded.
bool ends_unfinished(std::string_view text) {
  static const Regex DANGLING(R"((?:\bvs\.?|[:;,-])\s*$)", RX_IGNORECASE);
  return DANGLING.test(text);
}

bool is_elided(std::string_view text) { return contains(text, "...") || contains(text, "…"); }

size_t shared_count(const TermSet& terms, const TermSet& others) {
  return std::count_if(terms.begin(), terms.end(),
                       [&](const std::string& term) { return others.contains(term); });
}

struct GroundingParts {
  std::vector<std::string> fields;
  std::vector<std::string> titles;
};

// Titles and snippet or page-excerpt texts, a page excerpt running on over the lines that
// follow it until a blank, title or field line.
GroundingParts grounding_parts(std::string_view source_context) {
  static const Regex TITLE_LINE(R"(\[\d+\]\s+(.+))");
  static const Regex FIELD_LINE(R"((?:Snippet|Page excerpt):\s*(.+))", RX_IGNORECASE);
  GroundingParts parts;
  bool in_page_excerpt = false;
  for (const std::string& raw_line : splitlines(source_context)) {
    const std::string line = strip(raw_line);
    if (line.empty()) {
      in_page_excerpt = false;
      continue;
    }
    // Skipped without touching the flag, so a page excerpt carries on after such a line.
    if (line.starts_with("URL:") || line.starts_with("Matched target terms:")) continue;
    if (const auto title = TITLE_LINE.fullmatch(line)) {
      parts.titles.push_back(strip(title->group(1)));
      in_page_excerpt = false;
    } else if (const auto field = FIELD_LINE.fullmatch(line)) {
      parts.fields.push_back(strip(field->group(1)));
      // A snippet line sets this to false, so unlabelled lines after it are ignored. The label is
      // matched in any letter case, hence the lower-casing.
      in_page_excerpt = to_lower(line).starts_with("page excerpt:");
    } else if (in_page_excerpt) {
      // Each continued line becomes a field of its own, so a sentence wrapped over two lines is
      // not rejoined.
      parts.fields.push_back(line);
    }
  }
  return parts;
}

}  // namespace

TermSet normalized_word_terms(std::string_view text) {
  // A word must start with a letter, so a bare number such as "2024" yields no term. The length
  // limit below applies to the normalised form, not to the word as written.
  static const Regex WORD("[A-Za-z][A-Za-z0-9']*");
  TermSet terms;
  WORD.for_each_match(text, [&](const RegexMatchView& m) {
    std::string term = normalize_query_token(ascii_lower(m.group()));
    if (term.size() >= 3) terms.insert(std::move(term));
    return true;
  });
  return terms;
}

// Adds acronyms and entity-shaped words to the meaningful tokens, so that they count towards the
// overlap even where the token filter leaves them out.
TermSet source_sentence_target_terms(std::string_view user_text) {
  TermSet terms = meaningful_target_tokens(user_text);
  for (const QueryToken& token : query_token_records(user_text)) {
    if (token_is_acronym(token.raw) || token_is_entity_shaped(token.raw, token.index)) {
      terms.insert(token.normalized);
    }
  }
  return terms;
}

// Picks up question words that the sources use within names, whatever shape the user gave them.
// Generic fact words are excluded, and low-scoring words need to be acronyms to stay.
TermSet context_confirmed_source_target_terms(std::string_view user_text,
                                              std::string_view source_context) {
  const TermSet name_terms = named_entity_terms(source_context);
  TermSet terms;
  for (const QueryToken& token : query_token_records(user_text)) {
    if (is_generic_target_fact_term(token.normalized)) continue;
    if (query_token_score(token) < MEDIUM_TOKEN_SCORE && !token_is_acronym(token.raw)) continue;
    if (name_terms.contains(token.normalized)) terms.insert(token.normalized);
  }
  return terms;
}

std::vector<std::string> source_context_answer_sentences(std::string_view source_context,
                                                         std::string_view user_text) {
  // The lookbehind leaves the end mark on its sentence, and a spaced bar also separates: "Open
  // daily. Closed Monday | Tickets $5" gives three pieces.
  static const Regex SENTENCE_SPLIT(R"((?<=[.!?])\s+|\s+\|\s+)");
  TermSet target_terms = source_sentence_target_terms(user_text);
  target_terms.merge(context_confirmed_source_target_terms(user_text, source_context));
  // Two shared terms are needed, or one if there is only one target term. With no target terms the
  // requirement is 0 and every sentence qualifies.
  const size_t required_overlap = std::min<size_t>(2, target_terms.size());
  const bool prefer_value = target_requires_deadline_date_value(user_text) ||
                            source_context_has_event_listing(source_context);
  const auto overlap_of = [&](std::string_view text) {
    return shared_count(target_terms, normalized_word_terms(text));
  };
  const auto has_value = [&](std::string_view sentence) {
    return prefer_value && DATE_OR_VALUE_RE.test(sentence) ? 1 : 0;
  };

  const GroundingParts parts = grounding_parts(source_context);
  std::vector<std::string> field_sentences;
  std::set<std::string> seen_sentences;
  std::vector<ScoredCandidate> scored;
  for (const std::string& field : parts.fields) {
    const std::string collapsed = collapse_ws(field);
    if (collapsed.empty()) continue;
    for (const std::string& piece : SENTENCE_SPLIT.split(collapsed)) {
      std::string sentence = strip_chars(piece, " \t\r\n-");
      if (sentence.empty()) continue;
      // Collected before the overlap test, so a sentence too weak on its own can still be paired
      // with the title below.
      if (seen_sentences.insert(sentence).second) field_sentences.push_back(sentence);
      const size_t overlap = overlap_of(sentence);
      if (overlap < required_overlap) continue;
      scored.push_back({has_value(sentence), ends_unfinished(sentence) ? 0 : 1,
                        is_elided(sentence) ? 0 : 1, overlap, 1,
                        -static_cast<long long>(scored.size()),
                        target_anchor_direct_answer(sentence)});
    }
  }

  // Lends the first title's words to sentences that omit the subject: "Open until 5 pm." shares
  // nothing with a question about a museum, but may qualify once the title names it.
  if (!parts.titles.empty() && !field_sentences.empty()) {
    const std::string title = rstrip_chars(target_anchor_direct_answer(parts.titles.front()), ".");
    const size_t count = std::min(field_sentences.size(), MAX_COMBINED_SENTENCES);
    for (size_t index = 0; index < count; ++index) {
      const std::string& sentence = field_sentences[index];
      const std::string combined = title + ". " + sentence;
      const size_t overlap = overlap_of(combined);
      if (overlap < required_overlap) continue;
      // Value and elision are judged on the sentence alone, so a date in the title earns nothing.
      // Kind 0 places the pair behind an uncombined candidate that is equal in all earlier fields.
      scored.push_back({has_value(sentence), ends_unfinished(combined) ? 0 : 1,
                        is_elided(sentence) ? 0 : 1, overlap, 0, -static_cast<long long>(index),
                        target_anchor_direct_answer(combined)});
    }
  }

  for (const std::string& raw_title : parts.titles) {
    const std::string title = collapse_ws(raw_title);
    if (title.empty()) continue;
    const size_t overlap = overlap_of(title);
    if (overlap < required_overlap) continue;
    // A title has its value flag fixed at 0, so it ranks below each candidate that was credited
    // with a date or value.
    scored.push_back({0, 1, 1, overlap, 1, -static_cast<long long>(scored.size()),
                      target_anchor_direct_answer(title)});
  }

  std::sort(scored.begin(), scored.end(),
            [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.key() > b.key(); });
  std::vector<std::string> answers;
  std::set<std::string> seen_answers;
  for (ScoredCandidate& candidate : scored) {
    // Sorting came first, so the copy kept for a repeated answer is its best-ranked one. The set
    // takes its own copy before the string is moved out.
    if (seen_answers.insert(candidate.answer).second)
      answers.push_back(std::move(candidate.answer));
  }
  return answers;
}

}  // namespace kestrane
