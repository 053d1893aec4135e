/*
 * Runs a web search with at most one retry and writes what happened into the caller's trace,
 * beside small helpers that sort errors and announce the search to the page. Each attempt fills
 * its own record, which is closed on every way out: a result, a failure to retry, or an error
 * passed on.
 */
#include "backend/server/web_search_retry.h"

#include "backend/common/clock.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/trace_timing.h"
#include "backend/core/typed_errors.h"
#include "backend/server/web_turn_host.h"

namespace kestrane {

Json search_status_stream_event(std::string_view query) {
  Json event = Json::object();
  event["type"] = "status";
  event["status"] = "searching";
  event["query"] = std::string(query);
  return event;
}

bool stream_search_status(WebTurnHost& host, std::string_view query) {
  return host.send_sse(search_status_stream_event(query));
}

bool is_search_failure(const std::exception& error) noexcept {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, and it matches
  // derived error types too.
  return dynamic_cast<const OSError*>(&error) != nullptr ||
         dynamic_cast<const RuntimeError*>(&error) != nullptr ||
         dynamic_cast<const JSONDecodeError*>(&error) != nullptr;
}

bool is_caught_search_error(const std::exception& error) noexcept {
  return is_search_failure(error) || dynamic_cast<const ValueError*>(&error) != nullptr;
}

void sleep_seconds(double seconds) { current_clock().sleep_ms(seconds * 1000.0); }

std::vector<SearchResult> web_search_with_retry(const WebSearchClient& client,
                                                const std::string& query, int limit,
                                                Json& query_trace, const SearchPause& pause,
                                                const StopRequested& stop_requested) {
  Json attempts = Json::array();
  std::exception_ptr last_error;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    TraceTimingStart start = trace_timing_start();
    Json record = Json::object();
    record["attempt"] = attempt;
    record["started_at"] = start.started_at;
    // Call this once per attempt, since each call appends a record. It rewrites the trace's list
    // every time, so the attempt is already there when an exception leaves the function.
    auto close_record = [&] {
      record["finished_at"] = trace_timestamp();
      record["elapsed_ms"] = elapsed_ms(start.started_ms);
      attempts.push_back(record);
      query_trace["attempts"] = attempts;
    };
    try {
      std::vector<SearchResult> results =
          client.search_with_stop(query, limit, stop_requested, /*include_content=*/false);
      record["result_count"] = results.size();
      // Set only after the second search returned; two failures leave the key untouched.
      if (attempt == 2) query_trace["retried_after_error"] = true;
      close_record();
      return results;
    } catch (const std::exception& error) {
      if (!is_search_failure(error)) {
        close_record();
        throw;
      }
      // Keeps the exception alive beyond this handler with its original type. A second failure
      // replaces the first.
      last_error = std::current_exception();
      record["error"] = error_text(error);
      close_record();
    } catch (...) {
      close_record();
      throw;
    }
    // No wait follows the last attempt, and an empty pause function means an immediate retry.
    if (attempt == 1 && pause) pause(SEARCH_RETRY_PAUSE_SECONDS);
  }
  query_trace["attempts"] = attempts;
  // Reached only after two search failures, so last_error is set here.
  std::rethrow_exception(last_error);
}

}  // namespace kestrane
