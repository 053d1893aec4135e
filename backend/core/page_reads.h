#pragma once

// Which result pages are worth reading, and the guarded read of one page into a short,
// query-relevant excerpt.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/core/failed_lookups.h"
#include "backend/core/fetch_environment.h"
#include "backend/core/http_exchange.h"
#include "backend/core/search_types.h"

namespace kestrane {

inline constexpr int PAGE_READ_LIMIT = 4;
inline constexpr size_t PAGE_READ_BYTES = 750000;
inline constexpr int PAGE_READ_TIMEOUT = 5;  // seconds per blocking step (FetchTimeouts)

// The four request headers of a page read, in order.
const HeaderList& page_read_headers();

// A cheap local pre-check (no resolution, no network): false for URLs that cannot be
// split, media and archive paths, schemes other than http(s), missing hosts, any user
// information, hosts that fail IDNA and non-public address literals. Never throws.
bool can_fetch_page(std::string_view url) noexcept;

// Reads one page through the guard (checked, pinned, no proxy, redirects checked) and
// returns its excerpt; "" when the content type is none of text/html, application/xhtml
// and text/plain (the body is then not read). At most PAGE_READ_BYTES are read and
// decoded as UTF-8 with replacement whatever the declared charset. Raises the guard's
// errors (PageFetchTargetRejected, GaiError, URLError, HTTPError, TimeoutError, OSError),
// and TransferStopped once a set `stop_requested` returns true. `failed_lookups`, the turn's
// record, is consulted and kept at every hop of the read.
std::string fetch_page_excerpt(const FetchEnvironment& env, std::string_view url,
                               std::string_view query, std::string_view title,
                               const StopRequested& stop_requested = {},
                               FailedLookups* failed_lookups = nullptr);

// How well a result's title (6), snippet (3), decoded URL (1) and compacted authority
// (10) hold each excerpt term of the query.
int search_result_content_score(std::string_view query, const SearchResult& result);

// The (position, result) pairs whose pages are read: all fetchable results when at most
// `limit`, else the first two fetchable and the best-scored others, in input order.
// A limit below 1 chooses nothing.
std::vector<std::pair<size_t, SearchResult>> content_fetch_candidates(
    std::string_view query, const std::vector<SearchResult>& results, int limit = PAGE_READ_LIMIT);

}  // namespace kestrane
