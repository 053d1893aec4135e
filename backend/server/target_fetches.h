#pragma once
// Reads, in full, the result pages of a turn's searches that most likely hold the answer:
// up to four at once on threads made for the call, with the turn's target text as the
// relevance query. Only the calling thread writes the trace: each new excerpt into its
// result, and one record per page read.
#include <cstddef>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/failed_lookups.h"
#include "backend/core/web_search.h"

namespace kestrane {

class WebTurnHost;

// Clips of a page-read record's texts.
inline constexpr size_t TARGET_FETCH_TITLE_LIMIT = 300;
inline constexpr size_t TARGET_FETCH_URL_LIMIT = 1000;
inline constexpr size_t TARGET_FETCH_QUERY_LIMIT = 500;
inline constexpr size_t TARGET_FETCH_PREVIEW_LIMIT = 500;
// Where a record without a source number sorts.
inline constexpr long long TARGET_FETCH_UNNUMBERED_SOURCE = 9999;

// One page read: the candidate it was made from, the excerpt ("" when the read failed or
// found nothing) and its record.
struct CandidateFetch {
  Json candidate;
  std::string excerpt;
  Json record;
};

// Reads the candidate's page with `fetch_query`. A read that fails in an expected way
// (network, time-out, refused target, decoding) is recorded under "error"; any other error
// is raised, TransferStopped too once `stop_requested` returns true. `failed_lookups` goes to
// the client's read, which keeps it (WebSearchClient::fetch_page_excerpt_with_stop): a page
// whose host's lookup already failed for good in the turn is not read and is recorded with
// that failure's error, a redirect into such a host fails at once, and a new such failure is
// kept there. Touches nothing but the client, `failed_lookups` and its own values.
CandidateFetch fetch_candidate(const WebSearchClient& client, Json candidate,
                               const std::string& fetch_query,
                               const StopRequested& stop_requested = {},
                               FailedLookups* failed_lookups = nullptr);

// Stable, by "source_number" (TARGET_FETCH_UNNUMBERED_SOURCE when it has none).
void sort_target_fetch_records(Json& records);

// Picks up to four readable candidates of the turn (from the best eight), reads them in
// parallel, writes each non-empty excerpt into the trace's result of that source and
// appends the records, sorted by source number, to "target_content_fetches". Returns the
// records; [] with the trace untouched when no page qualifies. An unexpected read error is
// raised once every read has ended; then no record of the call is appended. `failed_lookups`
// (the turn's, when given) is shared by the reads as fetch_candidate says.
Json repair_target_content_fetches(WebTurnHost& host, const std::string& user_text, Json& trace,
                                   FailedLookups* failed_lookups = nullptr);

// The reading half of the repair for chosen candidates: one thread per candidate, each
// excerpt written into the trace's result of its source when there is one, the records
// sorted and appended. Nothing is read or written for no candidates.
// A set `stop_requested` (asked from the calling thread only, while it waits) stops every
// read within 50 ms; the reads' TransferStopped is then raised once they have all ended.
Json read_target_pages(const WebSearchClient& client, const std::vector<Json>& candidates,
                       const std::string& fetch_query, Json& trace,
                       const StopRequested& stop_requested = {},
                       FailedLookups* failed_lookups = nullptr);

}  // namespace kestrane
