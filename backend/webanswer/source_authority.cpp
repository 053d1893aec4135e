/*
 * Rates a URL and title against the request; the first rule that applies decides the score.
 * authority_request sorts the question's words into entity terms and other terms, and a caller
 * with many results can reuse that split. The scorer looks for the terms in compacted forms of
 * host, title and URL, then tries the initialism, government, university, own-site and general
 * rules in that order. The text-based overload and the yes/no test both end in that same scorer.
 */
#include "backend/webanswer/source_authority.h"

#include <algorithm>
#include <string>

#include "backend/common/url_codec.h"
#include "backend/webanswer/entity_terms.h"
#include "backend/webanswer/token_scores.h"

namespace kestrane {
namespace {

constexpr size_t MIN_HOST_TERM = 4;
constexpr size_t MIN_REQUEST_TERM = 3;

// Matches substrings, not words, so a term counts even inside a longer run of letters. An empty
// term would match everything, which is why the entity loop rules it out.
bool in_any(const std::string& term, std::initializer_list<const std::string*> forms) {
  return std::any_of(forms.begin(), forms.end(), [&](const std::string* form) {
    return form->find(term) != std::string::npos;
  });
}

}  // namespace

AuthorityRequest authority_request(std::string_view user_text) {
  AuthorityRequest request;
  request.entity_terms = target_entity_terms(user_text);
  request.ordered_tokens = ordered_meaningful_tokens(user_text);
  for (const std::string& token : request.ordered_tokens) {
    if (!is_generic_target_fact_term(token)) request.target_terms.insert(token);
  }
  for (const std::string& term : request.target_terms) {
    if (!request.entity_terms.contains(term)) request.request_terms.insert(term);
  }
  request.name_groups = request_name_groups(user_text);
  return request;
}

int target_authority_score(const AuthorityRequest& request, std::string_view url,
                           std::string_view title) {
  const std::string host = url_host(url);
  if (host.empty()) return 0;
  const std::string label = registrable_domain_label(host);
  // Returns before the suffix rules, so a match gives 6 even on a .gov or .edu host.
  if (initialism_domain_label_match(request.name_groups, label, title)) {
    return PRIMARY_AUTHORITY_SCORE;
  }
  const std::string compact_host = compact_alnum(host);
  const std::string compact_title = compact_alnum(title);
  const std::string compact_url = compact_alnum(percent_decode(url));

  TermSet matched_or_host;  // M ∪ H
  size_t matched = 0;       // |M|
  size_t owned = 0;         // |O|
  for (const std::string& term : request.entity_terms) {
    if (!term.empty() && in_any(term, {&compact_host, &compact_title, &compact_url})) {
      matched_or_host.insert(term);
      ++matched;
    }
    // Ownership needs the whole label to equal the term, a stricter test than the substring match
    // above.
    if (term.size() >= MIN_HOST_TERM && compact_alnum(term) == label) ++owned;
  }
  size_t host_terms = 0;      // |H|
  size_t document_terms = 0;  // |DT|
  for (const std::string& term : request.target_terms) {
    if (term.size() < MIN_HOST_TERM) continue;
    if (in_any(term, {&compact_host})) {
      matched_or_host.insert(term);
      ++host_terms;
      ++document_terms;
    } else if (in_any(term, {&compact_title, &compact_url})) {
      ++document_terms;
    }
  }
  size_t document_request_terms = 0;  // |DR|
  for (const std::string& term : request.request_terms) {
    if (term.size() >= MIN_REQUEST_TERM && in_any(term, {&compact_title, &compact_url})) {
      ++document_request_terms;
    }
  }
  const int either = static_cast<int>(matched_or_host.size());

  if (host.ends_with(".gov")) return 8 + std::min(either, 3);
  if (host.ends_with(".edu")) {
    if (matched > 0) return 7 + static_cast<int>(std::min<size_t>(2 * matched, 6));
    if (host_terms > 0) return 7 + static_cast<int>(std::min<size_t>(2 * host_terms, 6));
    // Reached only without a host hit, so these terms come from the title or URL; two of them give
    // 6 + 2 = 8.
    if (document_terms >= 2) return 6 + static_cast<int>(std::min<size_t>(document_terms, 4));
    if (request.entity_terms.empty() && request.target_terms.size() < 3) return 2;
    return 0;
  }
  // If the request has words besides its entities, the title or URL must show one of them: one
  // owned term and one such word give 6 + min(2 + 1, 5) = 9. Otherwise the page falls through to
  // the general rule.
  if (owned > 0 && (request.request_terms.empty() || document_request_terms > 0)) {
    return 6 + static_cast<int>(std::min<size_t>(2 * owned + document_request_terms, 5));
  }
  if (either > 0) return std::min(2 * either, 4);
  return 0;
}

int target_authority_score(std::string_view user_text, std::string_view url,
                           std::string_view title) {
  // Tested here as well, so a URL without a host does not cost an analysis of the request.
  if (url_host(url).empty()) return 0;
  return target_authority_score(authority_request(user_text), url, title);
}

bool is_likely_primary_record_url_for_target(std::string_view user_text, std::string_view url,
                                             std::string_view title) {
  return target_authority_score(user_text, url, title) >= PRIMARY_AUTHORITY_SCORE;
}

}  // namespace kestrane
