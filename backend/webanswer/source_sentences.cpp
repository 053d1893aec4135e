#include "backend/webanswer/source_sentences.h"

#include <string>

#include "backend/common/ascii.h"
#include "backend/common/regex.h"
#include "backend/webanswer/query_tokens.h"

namespace kestrane {

TermSet normalized_word_terms(std::string_view text) {
  static const Regex WORD("[A-Za-z][A-Za-z0-9']*");
  TermSet terms;
  WORD.for_each_match(text, [&](const RegexMatchView& m) {
    std::string word(m.group());
    for (char& c : word) c = ascii_lower(c);
    std::string term = normalize_query_token(word);
    if (term.size() >= 3) terms.insert(std::move(term));
    return true;
  });
  return terms;
}

}  // namespace kestrane
