#pragma once

// A follow-up search restricted to the best primary site among the turn's results, when no
// accepted answer is anchored to a primary source yet.

#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

inline constexpr size_t SOURCE_FOCUSED_QUERY_LIMIT = 300;

// "site:<host> <target text> <intent terms> <action terms>", cut to 300 characters: the
// host of the primary result (authority 6+) that names most of the request's entities,
// then the highest authority, then the first host in character order; intent and action
// terms the target text does not already hold as whole words. "" for a target of fewer
// than 3 terms, when a primary anchor is already accepted, without a primary host, or when
// the query is the current one up to letter case. May record an anchor conflict or value
// binding in the trace (through the primary anchor check).
std::string build_source_focused_followup_query(std::string_view user_text,
                                                std::string_view current_query, Json& trace);

// The same query, only after a fetch of a primary, on-target page failed, and only when it
// differs from the current query under full case folding.
std::string target_bound_primary_fetch_retry_query(std::string_view user_text,
                                                   std::string_view current_query, Json& trace);

}  // namespace kestrane
