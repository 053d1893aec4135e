/*
 * Reduces URLs to host names and tests whether a site's label spells the initials of a name in the
 * request. The output of url_host feeds registrable_domain_label, and the resulting label is
 * compared letter by letter with the word groups of request_name_groups. Labels and group words
 * both pass through normalize_query_token, so a change there affects both sides of the comparison.
 */
#include "backend/webanswer/source_hosts.h"

#include "backend/common/regex.h"
#include "backend/common/unicode.h"
#include "backend/common/url_codec.h"
#include "backend/webanswer/initialism_coverage.h"
#include "backend/webanswer/query_tokens.h"
#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {
namespace {

constexpr size_t MIN_NAME_GROUP_WORDS = 3;
constexpr size_t MIN_INITIALISM_LABEL = 3;
constexpr size_t MAX_INITIALISM_LABEL = 8;

}  // namespace

std::string url_host(std::string_view url) {
  const UrlParts parts = split_url(url);
  if (!parts.valid || parts.netloc.empty()) return "";
  std::string_view host = parts.netloc;
  // The last "@" ends the user information, so "a@b@host:80" yields "host".
  const size_t at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  // An IPv6 address contains colons itself, so a bracketed host is cut at "]" and only other hosts
  // at ":".
  const size_t open = host.find('[');
  if (open != std::string_view::npos) {
    host.remove_prefix(open + 1);
    host = host.substr(0, host.find(']'));
  } else {
    host = host.substr(0, host.find(':'));
  }
  return to_lower(host);
}

bool is_likely_primary_record_url(std::string_view url) {
  const std::string host = url_host(url);
  return host.ends_with(".gov") || host.ends_with(".edu");
}

std::string registrable_domain_label(std::string_view host) {
  static const Regex NOT_ALNUM("[^a-z0-9]+");
  std::vector<std::string> labels;
  for (std::string& piece : NOT_ALNUM.split(to_lower(host))) {
    if (!piece.empty()) labels.push_back(normalize_query_token(piece));
  }
  const size_t n = labels.size();
  if (n == 0) return "";
  if (n == 1) return labels[0];
  if (n >= 3 && labels[n - 1].size() == 2 && labels[n - 2].size() <= 3) return labels[n - 3];
  return labels[n - 2];
}

std::vector<NameGroup> request_name_groups(std::string_view user_text) {
  std::vector<NameGroup> groups;
  NameGroup run;
  auto close_run = [&] {
    // Shorter runs are dropped here; the clear after the move puts the run back into a known empty
    // state.
    if (run.size() >= MIN_NAME_GROUP_WORDS) groups.push_back(std::move(run));
    run.clear();
  };
  initialism_word_re().for_each_match(user_text, [&](const RegexMatchView& m) {
    if (is_title_cased_word(m.group())) {
      // Stemmed before lower-casing: the suffix rule only strips lower-case endings.
      run.push_back(to_lower(normalize_query_token(ascii_alnum_only(m.group()))));
    } else {
      close_run();
    }
    return true;
  });
  // A run that reaches the end of the text has no later word to close it.
  close_run();
  return groups;
}

bool initialism_domain_label_match(const std::vector<NameGroup>& name_groups,
                                   std::string_view domain_label, std::string_view title) {
  if (domain_label.size() < MIN_INITIALISM_LABEL || domain_label.size() > MAX_INITIALISM_LABEL) {
    return false;
  }
  if (name_groups.empty()) return false;
  const TermSet title_terms = normalized_literal_word_terms(title);
  for (const NameGroup& group : name_groups) {
    // Equal lengths keep domain_label[i] in range and demand one letter per word: "North River
    // Trust" can fit "nrt", but only if the title holds all three words.
    if (group.size() != domain_label.size()) continue;
    bool match = true;
    for (size_t i = 0; match && i < group.size(); ++i) {
      // The empty test must come first, because front() on an empty string is undefined.
      match = !group[i].empty() && group[i].front() == domain_label[i] &&
              title_terms.contains(group[i]);
    }
    if (match) return true;
  }
  return false;
}

bool named_entity_initialism_domain_match(std::string_view user_text, std::string_view url,
                                          std::string_view title) {
  const std::string label = registrable_domain_label(url_host(url));
  if (label.size() < MIN_INITIALISM_LABEL || label.size() > MAX_INITIALISM_LABEL) return false;
  return initialism_domain_label_match(request_name_groups(user_text), label, title);
}

}  // namespace kestrane
