#include "backend/webanswer/initialism_coverage.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/common/regex.h"
#include "backend/webanswer/query_tokens.h"

namespace kestrane {

bool is_title_cased_word(std::string_view word) {
  if (word.empty() || word.front() < 'A' || word.front() > 'Z') return false;
  for (char c : word.substr(1)) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

namespace {

// The initials, each optionally followed by a full stop, standing alone as a token.
std::string initialism_pattern(const std::vector<std::string>& group) {
  std::string pattern = "(?<![A-Za-z0-9])";
  for (size_t i = 0; i < group.size(); ++i) {
    if (i > 0) pattern += "\\.?";
    pattern += regex_escape(std::string(1, group[i].front()));
  }
  pattern += "\\.?(?![A-Za-z0-9])";
  return pattern;
}

bool evidence_names_initialism(const std::string& pattern, std::string_view evidence_text) {
  try {
    return Regex(pattern).contains_match(evidence_text);
  } catch (const std::invalid_argument&) {
    // A run of thousands of title-cased words outgrows the regex engine's pattern size;
    // no evidence writes such an initialism, so it reads as not found.
    return false;
  }
}

}  // namespace

TermSet primary_evidence_initialism_coverage_terms(std::string_view user_text,
                                                   std::string_view evidence_text) {
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> run;
  auto close_run = [&] {
    if (run.size() >= 2) groups.push_back(std::move(run));
    run.clear();
  };
  initialism_word_re().for_each_match(user_text, [&](const RegexMatchView& m) {
    std::string cleaned = ascii_alnum_only(m.group());
    if (is_title_cased_word(cleaned)) {
      run.push_back(std::move(cleaned));
    } else {
      close_run();
    }
    return true;
  });
  close_run();

  TermSet terms;
  if (evidence_text.empty()) return terms;
  // Requests repeat names; each distinct initialism is compiled and searched once.
  std::map<std::string, bool> found_by_pattern;
  for (const auto& group : groups) {
    const std::string pattern = initialism_pattern(group);
    auto [it, fresh] = found_by_pattern.try_emplace(pattern, false);
    if (fresh) it->second = evidence_names_initialism(pattern, evidence_text);
    if (!it->second) continue;
    for (const auto& word : group) {
      std::string term = token_normal_form(word);
      if (!term.empty()) terms.insert(std::move(term));
    }
  }
  return terms;
}

}  // namespace kestrane
