#pragma once

// How likely a search result is to be a primary record for what the request asks about,
// from its URL and title alone: 0, 2 or 4 for other sites, 6 for a site named by the
// initials of an organisation the request names, 8 to 13 for government sites, matching
// university sites and the organisation's own site.

#include <string>
#include <string_view>
#include <vector>

#include "backend/webanswer/source_hosts.h"
#include "backend/webanswer/target_vocabulary.h"

namespace kestrane {

// A score at or above this marks a primary source for the request.
inline constexpr int PRIMARY_AUTHORITY_SCORE = 6;

// The request's side of the score, built once per call by callers that score many results.
struct AuthorityRequest {
  TermSet entity_terms;   // target_entity_terms
  TermSet target_terms;   // meaningful_target_tokens
  TermSet request_terms;  // target terms that are not entity terms
  std::vector<NameGroup> name_groups;
  std::vector<std::string> ordered_tokens;  // ordered_meaningful_tokens, for other request terms
};
AuthorityRequest authority_request(std::string_view user_text);

int target_authority_score(std::string_view user_text, std::string_view url,
                           std::string_view title = {});
int target_authority_score(const AuthorityRequest& request, std::string_view url,
                           std::string_view title = {});

bool is_likely_primary_record_url_for_target(std::string_view user_text, std::string_view url,
                                             std::string_view title = {});

}  // namespace kestrane
