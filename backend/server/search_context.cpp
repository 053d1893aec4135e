/*
 * Runs a turn's queries one after another, each with an image search started beside its text
 * search, and builds numbered grounding text from the results. The running source number links the
 * steps: it labels the traced results, goes into the formatted block and comes back as the next
 * free number. An error that must leave is held until the query's images are settled and its trace
 * entry is appended, and only then rethrown. The status message goes out once, after the last
 * query.
 */
#include "backend/server/search_context.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "backend/common/clock.h"
#include "backend/common/text.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/trace_timing.h"
#include "backend/core/typed_errors.h"
#include "backend/server/server_settings.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/compact_followup_guards.h"
#include "backend/webanswer/grounding_items.h"
#include "backend/webanswer/search_trace.h"

namespace kestrane {
namespace {

// Longer waits than this would overflow the condition variable's clock arithmetic.
constexpr double LONGEST_IMAGE_WAIT_MS = 1e9;

int per_query_limit(size_t query_count, long long search_limit) {
  long long limit = search_limit;
  // Several queries share the load by taking two to four results each: a search limit of 10
  // becomes 4, 3 stays 3 and 1 rises to 2. A single query keeps the configured limit.
  if (query_count > 1) limit = std::max(2LL, std::min(search_limit, 4LL));
  // The limit is clamped to the range of int before the cast, so an oversized setting cannot turn
  // into another number.
  return static_cast<int>(std::clamp<long long>(limit, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

Json tagged_attempts(const Json& attempts, const std::string& provider_query, const char* variant) {
  Json tagged = Json::array();
  // Anything but a list yields an empty list, so the caller can merge attempts without checking
  // first.
  if (!attempts.is_array()) return tagged;
  for (const Json& attempt : attempts) {
    Json copy = attempt;
    copy["provider_query"] = provider_query;
    copy["query_variant"] = variant;
    tagged.push_back(std::move(copy));
  }
  return tagged;
}

// The query's search with the zero-hit fallback: a quoted query that found nothing is
// searched once more without its outer quotes. Writes "attempts", "retried_after_error"
// and "outer_quote_zero_hit_fallback" into `entry`; returns the results and the query they
// answer.
std::pair<std::vector<SearchResult>, std::string> search_with_fallback(
    const WebSearchClient& client, const std::string& query, int limit, Json& entry,
    const SearchPause& pause, const StopRequested& stop_requested) {
  // An error from this first search leaves the function at once; the fallback is for a search that
  // succeeded with no hits, not for one that failed.
  std::vector<SearchResult> results =
      web_search_with_retry(client, query, limit, entry, pause, stop_requested);
  auto [unwrapped, quotes_removed] = normalize_compact_followup_query(query);
  if (!results.empty() || !quotes_removed) return {std::move(results), query};

  Json own_attempts = entry.contains("attempts") ? entry["attempts"] : Json::array();
  // The second search writes to its own scratch entry so that it cannot overwrite what the first
  // one recorded. Only its attempts are carried over, tagged with the query they used.
  Json scratch = Json::object();
  std::vector<SearchResult> fallback;
  std::string fallback_error;
  try {
    fallback = web_search_with_retry(client, unwrapped, limit, scratch, pause, stop_requested);
  } catch (const std::exception& error) {
    // A failed fallback is recorded but not raised: the first search did succeed, and its empty
    // result still stands as the answer.
    if (!is_search_failure(error)) throw;
    fallback_error = error_text(error);
  }
  Json attempts = tagged_attempts(own_attempts, query, "balanced_exact");
  for (Json& attempt : tagged_attempts(scratch.contains("attempts") ? scratch["attempts"] : Json(),
                                       unwrapped, "outer_wrapper_removed")) {
    attempts.push_back(std::move(attempt));
  }
  entry["attempts"] = std::move(attempts);
  Json record = Json::object();
  record["query"] = unwrapped;
  record["result_count"] = fallback.size();
  record["error"] = fallback_error;
  entry["outer_quote_zero_hit_fallback"] = std::move(record);
  // When the fallback finds nothing either, the original quoted query is reported as the effective
  // one.
  if (fallback.empty()) return {std::move(results), query};
  return {std::move(fallback), std::move(unwrapped)};
}

}  // namespace

SearchContextOptions search_context_options() {
  SearchContextOptions options;
  if (process_settings_installed()) {
    options.image_budget_seconds = process_settings().image_search_critical_path_budget_seconds;
  }
  return options;
}

std::string search_context_status_text(long long total_results) {
  if (total_results <= 0) return "Finding sources...";
  return "Reading " + std::to_string(total_results) + (total_results == 1 ? " source" : " sources");
}

SearchContext search_context(WebTurnHost& host, const std::vector<std::string>& queries,
                             long long start_index, Json* trace_searches,
                             const SearchContextOptions& options) {
  const std::shared_ptr<const WebSearchClient> client = host.web_search();
  const StopRequested stop_requested = stop_when_client_gone(host);
  const double budget_s = std::max(0.0, options.image_budget_seconds);
  std::vector<std::string> blocks;
  SearchContext context;
  long long running = start_index;
  long long total = 0;

  for (const std::string& query : queries) {
    const TraceTimingStart query_start = trace_timing_start();
    Json entry = Json::object();
    entry["query"] = query;
    entry["started_at"] = query_start.started_at;
    entry["start_source_index"] = running;
    entry["results"] = Json::array();
    entry["images"] = Json::array();

    auto holder = std::make_shared<ImageSearchHolder>();
    const TraceTimingStart image_start = trace_timing_start();
    // The image search starts before the text search so that the two overlap. Its holder is
    // shared, so a task that outlasts this loop pass still has a live object to write to.
    start_collect_images(options.image_starter, client, query, SEARCH_CONTEXT_IMAGE_LIMIT, holder);

    std::exception_ptr escaping;
    bool stopped = false;
    try {
      const int limit = per_query_limit(queries.size(), host.search_limit());
      entry["limit"] = limit;
      // Thrown inside the try block so that a missing client still gets a finished trace entry.
      if (!client) throw RuntimeError("no web search client is configured");
      auto [results, effective_query] =
          search_with_fallback(*client, query, limit, entry, options.retry_pause, stop_requested);
      entry["effective_query"] = effective_query;
      total += static_cast<long long>(results.size());
      entry["result_count"] = results.size();
      Json traced = Json::array();
      for (size_t i = 0; i < results.size(); ++i) {
        // These numbers must agree with the ones format_search_results assigns from the same
        // starting index, or the trace would point at the wrong sources.
        traced.push_back(trace_search_result(results[i], running + static_cast<long long>(i)));
      }
      entry["results"] = std::move(traced);
      GroundingItems block = format_search_results(effective_query, results, running);
      blocks.push_back(std::move(block.text));
      // The number advances only once the block is formatted, so a failed query leaves no gap and
      // the next one starts from the same index.
      running = block.next_index;
    } catch (const TransferStopped&) {
      // The client has gone: nobody waits for the images either.
      stopped = true;
      escaping = std::current_exception();
    } catch (const std::exception& error) {
      // A search failure becomes text in the grounding block and the loop goes on; other
      // exceptions are kept for the rethrow below.
      if (is_search_failure(error)) {
        std::string failure = error_text(error);
        entry["error"] = failure;
        blocks.push_back("Search failed for " + query + ": " + failure);
      } else {
        escaping = std::current_exception();
      }
    } catch (...) {
      escaping = std::current_exception();
    }

    // The image search may hold the query up only for what is left of its budget; a late
    // one is stopped and abandoned with its holder, which nobody reads again.
    const double waited_ms = current_clock().monotonic_ms() - image_start.started_ms;
    // The time the text search took counts against the image budget: with 1.5 s allowed and 1100
    // ms gone, 400 ms remain. Once the budget is spent, the wait is zero and only checks whether
    // the images are already there.
    const double remaining_ms =
        stopped ? 0.0 : std::clamp(budget_s * 1000.0 - waited_ms, 0.0, LONGEST_IMAGE_WAIT_MS);
    const bool finished =
        holder->completed.wait_for(std::chrono::duration<double, std::milli>(remaining_ms));
    if (!finished) holder->stop();
    std::vector<SearchImage> images;
    // The images are read only after completion was seen, because an unfinished task may still be
    // writing to the holder.
    if (finished) images = holder->images;
    entry["image_search_started_at"] = image_start.started_at;
    entry["image_search_elapsed_ms"] = elapsed_ms(image_start.started_ms);
    entry["image_search_timed_out"] = !finished;
    entry["image_search_critical_path_budget_ms"] = round_ms(budget_s * 1000.0);
    Json traced_images = Json::array();
    for (const SearchImage& image : images) traced_images.push_back(trace_search_image(image));
    entry["images"] = std::move(traced_images);
    context.images.insert(context.images.end(), images.begin(), images.end());
    entry["finished_at"] = trace_timestamp();
    entry["elapsed_ms"] = elapsed_ms(query_start.started_ms);
    if (trace_searches != nullptr) trace_searches->push_back(std::move(entry));
    // Rethrowing comes after the entry is stored, and it skips the remaining queries as well as
    // the status message.
    if (escaping) std::rethrow_exception(escaping);
  }

  // The count covers this call's results alone: starting at index 6 with three results, the
  // message says "Reading 3 sources" while next_index becomes 9.
  Json status = Json::object();
  status["type"] = "status";
  status["message"] = search_context_status_text(total);
  host.send_sse(status);

  context.text = strip(join(blocks, "\n\n"));
  context.next_index = running;
  return context;
}

}  // namespace kestrane
