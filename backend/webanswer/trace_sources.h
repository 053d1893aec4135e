#pragma once

// Read-only lookups over a search trace: its numbered results, the sources an answer
// cites, its first query, its latest search's failure and its current-news reviews.

#include <map>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/webanswer/source_hosts.h"

namespace kestrane {

// Every map-shaped result of every search of the trace, keyed by its integer
// `source_number`; a later result replaces an earlier one with the same number.
std::map<long long, Json> trace_results_by_source(const Json& trace);

// The URL without its fragment and trailing "/": results of one page share it.
std::string page_key(std::string_view url);

// {"number", "title", "url"} maps for the http(s) results, ascending by source number; a
// URL equal to an earlier one apart from its fragment and trailing "/" is dropped. A blank
// title becomes the URL's host.
Json answer_sources_from_trace(const Json& trace);

// The first non-blank search query, trimmed; "" when none.
std::string primary_search_query(const Json& trace);

// The latest search carries an error and no results.
bool latest_search_failed_without_results(const Json& trace);

// Some result review classified the request as a current-news overview.
bool trace_has_current_news_overview_review(const Json& trace);

// url_host of the value's text form; a bare host text (no "://") is taken itself, trimmed,
// lower-cased and cut before the first "/"; a leading "www." is removed.
std::string canonical_search_host(const Json& url);

}  // namespace kestrane
