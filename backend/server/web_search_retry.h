#pragma once
// The search path of a web turn: the "searching" status the page shows before a search,
// and one provider search (no page reads) tried a second time after a search failure, with
// every attempt recorded in the caller's trace entry.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/search_types.h"
#include "backend/core/web_search.h"

namespace kestrane {

class WebTurnHost;

// Pause between the two attempts of web_search_with_retry.
inline constexpr double SEARCH_RETRY_PAUSE_SECONDS = 0.6;

// {"type": "status", "status": "searching", "query": query}
Json search_status_stream_event(std::string_view query);
// Sends the searching status; false when the client is gone.
bool stream_search_status(WebTurnHost& host, std::string_view query);

// A failure of the search itself, worth one retry: the operating-system family (network,
// HTTP status, time-out, socket and TLS errors), the providers' own RuntimeError and a JSON
// reply that does not parse.
bool is_search_failure(const std::exception& error) noexcept;
// The error kinds a web-answer controller turns into a failed search: the search failures
// and every ValueError.
bool is_caught_search_error(const std::exception& error) noexcept;

// Blocks the calling thread for the given seconds (on the current clock).
using SearchPause = std::function<void(double seconds)>;
void sleep_seconds(double seconds);

// The results of the first attempt that returned (zero hits included). A search failure
// on the first attempt is retried once after the pause; the second failure is raised.
// Any other error is raised at once. query_trace["attempts"] lists the attempt records
// ("attempt", "started_at", "result_count" or "error", "finished_at", "elapsed_ms"), and
// "retried_after_error" is set true when the second attempt returned. A set `stop_requested`
// ends the search with TransferStopped, which is never retried.
std::vector<SearchResult> web_search_with_retry(const WebSearchClient& client,
                                                const std::string& query, int limit,
                                                Json& query_trace,
                                                const SearchPause& pause = sleep_seconds,
                                                const StopRequested& stop_requested = {});

}  // namespace kestrane
