#pragma once

// Lookups over a search trace's numbered results and the hosts behind URLs.

#include <map>
#include <string>
#include <string_view>

#include "backend/common/json.h"

namespace kestrane {

// Every map-shaped result of every search of the trace, keyed by its integer
// `source_number`; a later result replaces an earlier one with the same number.
std::map<long long, Json> trace_results_by_source(const Json& trace);

// The URL's host as a URL parser gives it (lower case, no user information or port);
// "" when the URL has no host or does not parse.
std::string url_host(std::string_view url);

// url_host of the value's text form; a bare host text (no "://") is taken itself, trimmed,
// lower-cased and cut before the first "/"; a leading "www." is removed.
std::string canonical_search_host(const Json& url);

}  // namespace kestrane
