/*
 * Copies the results, then lets a small pool of threads read the candidate pages while the calling
 * thread collects the outcomes. Workers claim candidates through a shared atomic counter and post
 * one item per claim to a blocking queue, so only the calling thread writes to the result copy and
 * it needs no lock. Errors of the expected kinds end as an empty excerpt. Other errors travel
 * through the queue as exception pointers, and the first to arrive is rethrown once the threads
 * are joined.
 */
#include "backend/core/page_enrichment.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "backend/common/blocking_queue.h"
#include "backend/common/clock.h"
#include "backend/core/failed_lookups.h"
#include "backend/core/fetch_errors.h"

namespace kestrane {

// The casts match derived classes too. Anything outside these families, such as std::bad_alloc,
// gives false and ends the whole enrichment.
bool is_swallowed_page_read_error(const std::exception& error) noexcept {
  return dynamic_cast<const OSError*>(&error) != nullptr ||
         dynamic_cast<const RuntimeError*>(&error) != nullptr ||
         dynamic_cast<const ValueError*>(&error) != nullptr ||
         dynamic_cast<const std::system_error*>(&error) != nullptr ||
         dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
         dynamic_cast<const std::out_of_range*>(&error) != nullptr;
}

std::vector<SearchResult> enrich_results_with_page_content(const PageExcerptFetcher& fetch,
                                                           std::string_view query,
                                                           const std::vector<SearchResult>& results,
                                                           int limit, int attempts,
                                                           double retry_pause_seconds,
                                                           FailedLookups* failed_lookups) {
  std::vector<SearchResult> enriched = results;
  std::vector<std::pair<size_t, SearchResult>> candidates =
      content_fetch_candidates(query, results, limit);
  if (candidates.empty()) return enriched;

  const std::string query_text(query);
  const int tries = std::max(1, attempts);
  // A fetcher given the caller's record keeps it at every hop; the reads of one without it
  // keep a record of their own around each read.
  FailedLookups own_record;
  auto read = [&](const SearchResult& result) {
    if (failed_lookups) return fetch(result.url, query_text, result.title);
    return own_record.read_without_hops(
        result.url, [&] { return fetch(result.url, query_text, result.title); });
  };
  // An empty string stands both for a page without an excerpt and for a read given up on; the
  // collecting loop treats the two alike.
  auto fetch_with_retry = [&](const SearchResult& result) -> std::string {
    for (int attempt = 0; attempt < tries; ++attempt) {
      try {
        return read(result);
      } catch (const std::exception& error) {
        if (!is_swallowed_page_read_error(error)) throw;
        // A name server or page that held one read to its deadline would hold the next too,
        // and a resolver that gave the host up, or said it has none, would say so again.
        if (FailedLookups::failed_for_good(result.url, error) ||
            dynamic_cast<const DeadlineExceeded*>(&error) != nullptr) {
          break;
        }
      }
      // No pause follows the last try: three tries sleep at most twice.
      if (attempt + 1 < tries) {
        current_clock().sleep_ms(retry_pause_seconds * 1000.0);
      }
    }
    return std::string();
  };

  struct Done {
    size_t index = 0;
    std::string value;
    std::exception_ptr error;
  };
  BlockingQueue<Done> done;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      // Each index goes to one worker. A value past the end is a worker's signal to stop.
      size_t index = next.fetch_add(1);
      if (index >= candidates.size()) return;
      Done item;
      item.index = index;
      try {
        item.value = fetch_with_retry(candidates[index].second);
      } catch (...) {
        // An exception leaving a thread function would terminate the process, and the collector
        // waits for one item per candidate, so a failure must be posted too.
        item.error = std::current_exception();
      }
      done.put(std::move(item));
    }
  };

  size_t workers = std::min(candidates.size(), PAGE_READ_WORKERS);
  std::vector<std::thread> pool;
  pool.reserve(workers);
  size_t expected = candidates.size();
  try {
    for (size_t i = 0; i < workers; ++i) pool.emplace_back(work);
  } catch (...) {
    // With no thread started nothing would fill the queue, and the collecting loop would wait
    // forever.
    if (pool.empty()) throw;
    // The started threads take every task between them.
  }

  std::exception_ptr first_error;
  for (size_t taken = 0; taken < expected; ++taken) {
    Done item = done.get();
    // After an error the loop still takes the remaining items, so every read has ended before the
    // rethrow.
    if (first_error) continue;
    if (item.error) {
      first_error = item.error;
      continue;
    }
    if (item.value.empty()) continue;
    size_t position = candidates[item.index].first;
    enriched[position] = with_content(enriched[position], std::move(item.value));
  }
  // Joining comes before any exit because the workers use this function's locals, and destroying a
  // joinable std::thread terminates the process.
  for (std::thread& thread : pool) thread.join();
  if (first_error) std::rethrow_exception(first_error);
  return enriched;
}

}  // namespace kestrane
