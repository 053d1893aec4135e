#pragma once

// Reads the most promising result pages in parallel and puts each page's excerpt into its
// result's content. A read that fails in an expected way (network, time-out, refused
// target, bad reply) only leaves its result as it was.

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/failed_lookups.h"
#include "backend/core/page_reads.h"
#include "backend/core/search_types.h"

namespace kestrane {

// Reads one page: (url, query, title) -> excerpt. Raises on failure.
using PageExcerptFetcher = std::function<std::string(
    const std::string& url, const std::string& query, const std::string& title)>;

// Never more page reads at once than this, whatever the limit.
inline constexpr size_t PAGE_READ_WORKERS = 4;

// True for the error kinds a page read may end in without failing the search:
// operating-system errors (URL, HTTP status, time-out, resolver, socket and TLS errors),
// runtime errors and value errors (refused targets, decoding).
bool is_swallowed_page_read_error(const std::exception& error) noexcept;

// The results in their order, each candidate (content_fetch_candidates) read on a pool of
// at most PAGE_READ_WORKERS threads with max(1, attempts) tries and `retry_pause_seconds`
// between tries; a read that ran out its whole deadline (DeadlineExceeded) or whose host's
// lookup failed for good (FailedLookups::note) is not tried again, and once a host's lookup
// failed for good no later read of that host asks the name server. `failed_lookups` is that
// record as `fetch` keeps it at every hop of its reads; when null, the reads keep one of their
// own around each read (FailedLookups::read_without_hops). An empty excerpt is a finished read
// and leaves the result unchanged. An error of another kind is raised after every read has
// ended.
std::vector<SearchResult> enrich_results_with_page_content(
    const PageExcerptFetcher& fetch, std::string_view query,
    const std::vector<SearchResult>& results, int limit = PAGE_READ_LIMIT, int attempts = 1,
    double retry_pause_seconds = 0.15, FailedLookups* failed_lookups = nullptr);

}  // namespace kestrane
