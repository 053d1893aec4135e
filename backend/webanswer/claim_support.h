#pragma once

// Claims of a synthesis review mapped to their sources and a support status, and the
// status under which a "confirmed" claim is presented to the answer model.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/source_authority.h"
#include "backend/webanswer/source_roles.h"

namespace kestrane {

inline constexpr size_t MAX_REVIEW_CLAIMS = 12;
inline constexpr size_t CLAIM_TEXT_LIMIT = 500;

// At most 12 {"claim", "sources", "status"} maps from a map (claim -> sources or record)
// or a list (records or plain claim texts); entries without claim text are dropped.
Json normalized_claim_support(const Json& value);

// How a page scores as an authority for the request's target (0..13): user text, url, title.
using AuthorityScorer =
    std::function<int(std::string_view user_text, std::string_view url, std::string_view title)>;

// A claim the review called "confirmed" stays so only when a source is a primary record or
// direct statement, scores as a primary authority in the trace, or two distinct sources are
// established reporting; otherwise "reported". Other statuses pass through. Without an
// `authority` scorer, target_authority_score scores the pages.
std::string synthesis_claim_presentation_status(std::string_view user_text, const Json& raw_status,
                                                const std::vector<long long>& claim_sources,
                                                const SourceRoleMap& roles,
                                                const Json& trace = Json(),
                                                const AuthorityScorer& authority = nullptr);

}  // namespace kestrane
