/*
 * Shortens an answer until two evidence rows both support it. The whole answer is tried first;
 * then ever shorter leading parts go through a chain of tests, and the first to pass them all is
 * returned. The term checks only filter: the faithfulness check against each row has the last
 * word. Each candidate is a beginning of the cleaned answer, so the repair adds no wording beyond
 * a closing period.
 */
#include "backend/webanswer/shared_prefix_repair.h"

#include <functional>
#include <set>
#include <vector>

#include "backend/common/ascii.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/webanswer/compact_faithfulness.h"
#include "backend/webanswer/compact_reply_checks.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/intent_flags.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/target_contract.h"
#include "backend/webanswer/term_sets.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

// The blank after the mark is required, so the comma in "1,200" is not a cut point.
const Regex& cut_point_re() {
  static const Regex RE(R"([,;]\s+)");
  return RE;
}

// A single capitalised word and a comma opening the sentence ("Yes, ...", "Also, ...").
const Regex& leading_aside_re() {
  static const Regex RE(R"(\s*([A-Z][A-Za-z0-9']*)\s*,)");
  return RE;
}

// A word must begin with a letter, so figures are passed over: the last match in "opened in 2019."
// is "in".
const Regex& word_re() {
  static const Regex RE(R"(\b[A-Za-z][A-Za-z0-9']*\b)");
  return RE;
}

// One row reduced to its word terms and its number tokens, so that two rows can be intersected.
struct RowSide {
  TermSet words;
  TermSet numbers;
};

RowSide row_side(const Json& candidate) {
  const std::string text = compact_row_text(candidate);
  return {normalized_literal_word_terms(text), compact_numeric_tokens(text)};
}

// Leading parts of the answer, shortest cut last: the parts before each comma or
// semicolon (last cut first), then the first n words for n from all-but-one down to 3.
// `visit` returns true to stop.
void for_each_leading_part(const std::string& answer,
                           const std::function<bool(const std::string&)>& visit) {
  std::vector<size_t> cuts;
  cut_point_re().for_each_match(answer, [&](const RegexMatchView& m) {
    cuts.push_back(m.start());
    return true;
  });
  // Walking the cuts backwards keeps as much as possible: "A, B; C" offers "A, B" first and then
  // "A".
  for (auto cut = cuts.rbegin(); cut != cuts.rend(); ++cut)
    if (visit(answer.substr(0, *cut))) return;

  const std::vector<std::string> words = split_ws(answer);
  // This guard also protects the loop below: with no words, the unsigned size minus one would wrap
  // to a huge count and index past the end of `ends`.
  if (words.size() < 4) return;
  std::string joined;
  std::vector<size_t> ends;  // ends[i]: length of the first i + 1 words joined by blanks
  for (const std::string& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
    ends.push_back(joined.size());
  }
  // Five words give prefixes of four and then three words. Runs of blanks are collapsed here,
  // while the parts cut above keep their original spacing.
  for (size_t n = words.size() - 1; n >= 3; --n)
    if (visit(joined.substr(0, ends[n - 1]))) return;
}

}  // namespace

std::string compact_answer_shared_prefix_repair(std::string_view user_text,
                                                std::string_view direct_answer,
                                                const Json& selected, const Json& corroborating) {
  if (!query_intent_flags(user_text).empty()) return "";
  const std::string answer = strip(clean_for_history(direct_answer));
  if (compact_direct_answer_is_source_faithful(answer, selected, user_text) &&
      compact_direct_answer_is_source_faithful(answer, corroborating, user_text))
    return answer;

  TermSet target_terms;
  // The value must be copied, because the contract it sits in is a temporary that is gone after
  // this statement.
  const Json contract_terms = build_target_contract(user_text)["target_terms"];
  if (contract_terms.is_array())
    for (const Json& term : contract_terms)
      if (term.is_string()) target_terms.insert(term.get<std::string>());
  // An empty set is a subset of any other, so without this exit the coverage test below would
  // accept every part.
  if (target_terms.empty()) return "";

  const TermSet request_words = normalized_literal_word_terms(user_text);
  const RowSide first = row_side(selected);
  const RowSide second = row_side(corroborating);
  const TermSet shared_words = term_intersection(first.words, second.words);
  const TermSet shared_numbers = term_intersection(first.numbers, second.numbers);

  std::set<std::string> seen;
  std::string repaired;
  for_each_leading_part(answer, [&](const std::string& part) {
    // Trailing marks are trimmed before the period is added, so a comma cut and a word prefix can
    // end up as the same sentence. `seen` then skips the repeat, ignoring case.
    const std::string sentence = rstrip_chars(part, " ,;:-.!?") + ".";
    if (!seen.insert(to_lower(sentence)).second) return false;
    if (!valid_compact_direct_answer(sentence)) return false;

    // A target term may be covered by a plain word or by a recognised name, so both kinds are
    // pooled before the test.
    TermSet covered = normalized_literal_word_terms(sentence);
    const TermSet sentence_entities = target_entity_terms(sentence);
    covered.insert(sentence_entities.begin(), sentence_entities.end());
    if (!is_term_subset(target_terms, covered)) return false;

    // Capitalised words that the request did not use are treated as new names, and each must stand
    // in both rows. An opening "Yes," is no name and is taken out first.
    TermSet names = term_difference(capitalized_word_terms(sentence), request_words);
    if (const auto aside = leading_aside_re().match(sentence))
      names.erase(normalize_query_token(ascii_lower(aside->group(1))));
    if (!is_term_subset(names, shared_words)) return false;
    // If only one row holds the number 40, a part that still contains 40 fails here and a shorter
    // part gets its turn.
    if (!is_term_subset(compact_numeric_tokens(sentence), shared_numbers)) return false;

    std::string last_word;
    word_re().for_each_match(sentence, [&](const RegexMatchView& m) {
      last_word = m.group();
      return true;
    });
    const std::string last_term = normalize_query_token(ascii_lower(last_word));
    // A word prefix can stop in the middle of a phrase. The last word must therefore carry meaning
    // or belong to a name, and it must also come from both rows or from the request.
    const bool substantive =
        !meaningful_query_tokens(last_word).empty() || sentence_entities.contains(last_term);
    if (last_term.empty() || !substantive ||
        !(shared_words.contains(last_term) || request_words.contains(last_term)))
      return false;

    if (!compact_direct_answer_is_source_faithful(sentence, selected, user_text) ||
        !compact_direct_answer_is_source_faithful(sentence, corroborating, user_text))
      return false;
    // Returning true ends the walk, so the first and longest acceptable part in visiting order is
    // kept; if none passes, `repaired` stays empty.
    repaired = sentence;
    return true;
  });
  return repaired;
}

}  // namespace kestrane
