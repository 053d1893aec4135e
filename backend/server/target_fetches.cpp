/*
 * Reads chosen result pages in parallel and folds what they yield back into the turn's trace. The
 * repair entry point picks readable candidates and hands them to read_target_pages, which starts
 * one thread per candidate. Each thread turns its page into an excerpt and a record and puts them,
 * or the error raised, on a queue. The calling thread drains that queue, polls the caller's stop
 * while it waits, and joins the threads before it returns or raises. The threads borrow the
 * client, the query, the queue and the stop flag by reference, so that join must come before any
 * of these goes away.
 */
#include "backend/server/target_fetches.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/common/clip.h"
#include "backend/common/clock.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/core/page_enrichment.h"
#include "backend/core/trace_timing.h"
#include "backend/core/typed_errors.h"
#include "backend/server/web_turn_host.h"
#include "backend/webanswer/fetch_candidates.h"
#include "backend/webanswer/trace_queries.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {
namespace {

// How often a stop is looked for while page reads run.
constexpr std::chrono::milliseconds STOP_POLL{50};

struct ResultLocation {
  size_t search = 0;
  size_t result = 0;
};

// Where each numbered result sits in the trace's own searches, by the rules of
// trace_results_by_source (an integer source number; a later search wins).
std::map<long long, ResultLocation> trace_result_locations(const Json& trace) {
  std::map<long long, ResultLocation> locations;
  const Json& searches = get(trace, "searches");
  if (!searches.is_array()) return locations;
  for (size_t s = 0; s < searches.size(); ++s) {
    const Json& results = get(searches[s], "results");
    if (!results.is_array()) continue;
    for (size_t r = 0; r < results.size(); ++r) {
      const Json& number = get(results[r], "source_number");
      if (!number.is_number_integer()) continue;
      // An unsigned number above the signed maximum would turn negative in the conversion below
      // and be filed under a source that does not exist.
      if (number.is_number_unsigned() &&
          number.get<unsigned long long>() >
              static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        continue;
      }
      // Assignment overwrites, which is what makes the later search win: source 3 at
      // searches[0].results[2] and again at searches[1].results[0] ends as 3 -> {1, 0}.
      locations[number.get<long long>()] = {s, r};
    }
  }
  return locations;
}

// When `error` is set, `fetch` is only its default value and must not be used.
struct FinishedFetch {
  CandidateFetch fetch;
  std::exception_ptr error;
};

// Turns every outcome into a value. An exception leaving a thread's function would end the
// process, and the collecting loop needs one item per candidate, so a lost one would leave it
// waiting forever.
FinishedFetch run_fetch(const WebSearchClient& client, const Json& candidate,
                        const std::string& fetch_query, const StopRequested& stop_requested,
                        FailedLookups* failed_lookups) noexcept {
  FinishedFetch finished;
  try {
    finished.fetch =
        fetch_candidate(client, candidate, fetch_query, stop_requested, failed_lookups);
  } catch (...) {
    finished.error = std::current_exception();
  }
  return finished;
}

}  // namespace

CandidateFetch fetch_candidate(const WebSearchClient& client, Json candidate,
                               const std::string& fetch_query, const StopRequested& stop_requested,
                               FailedLookups* failed_lookups) {
  const std::string title = text_of(get(candidate, "title"));
  const std::string url = text_of(get(candidate, "url"));
  const TraceTimingStart start = trace_timing_start();
  Json record = Json::object();
  record["source_number"] = int_of(get(candidate, "source_number"), 0);
  record["title"] = clip_trace_text(title, TARGET_FETCH_TITLE_LIMIT);
  record["url"] = clip_trace_text(url, TARGET_FETCH_URL_LIMIT);
  record["query"] = clip_trace_text(fetch_query, TARGET_FETCH_QUERY_LIMIT);
  record["authority_score"] = int_of(get(candidate, "authority_score"), 0);
  const Json& matched = get(candidate, "matched_terms");
  record["matched_terms"] = matched.is_null() ? Json::array() : matched;
  record["started_at"] = start.started_at;
  // Called on each way out after the read, so the elapsed time covers the page read whether it
  // worked or failed.
  auto finish = [&] {
    record["finished_at"] = trace_timestamp();
    record["elapsed_ms"] = elapsed_ms(start.started_ms);
  };

  std::string excerpt;
  try {
    // Either option alone selects the stop-aware read, so `stop_requested` may be empty there when
    // only `failed_lookups` was given.
    excerpt = stop_requested || failed_lookups
                  ? client.fetch_page_excerpt_with_stop(url, fetch_query, title, stop_requested,
                                                        failed_lookups)
                  : client.fetch_page_excerpt(url, fetch_query, title);
    // The count is of the whole excerpt, not of the preview: 1200 code points are recorded as 1200
    // while the preview is clipped with a limit of 500.
    record["page_excerpt_chars"] = cp_length(excerpt);
    if (!excerpt.empty()) {
      record["page_excerpt_preview"] = clip_trace_text(excerpt, TARGET_FETCH_PREVIEW_LIMIT);
    }
  } catch (const std::exception& error) {
    // An error outside the expected kinds leaves no record behind, since the record is local. An
    // expected one becomes a normal return with an empty excerpt, which callers take as nothing to
    // write.
    if (!is_swallowed_page_read_error(error)) {
      finish();
      throw;
    }
    excerpt.clear();
    record["error"] = error_text(error);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return {std::move(candidate), std::move(excerpt), std::move(record)};
}

void sort_target_fetch_records(Json& records) {
  if (!records.is_array()) return;
  // Records arrive in the order the reads ended, so sorting gives a steady order: 3, unnumbered, 1
  // becomes 1, 3, unnumbered. Records with equal numbers keep their arrival order.
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    return int_of(get(a, "source_number"), TARGET_FETCH_UNNUMBERED_SOURCE) <
           int_of(get(b, "source_number"), TARGET_FETCH_UNNUMBERED_SOURCE);
  });
}

Json repair_target_content_fetches(WebTurnHost& host, const std::string& user_text, Json& trace,
                                   FailedLookups* failed_lookups) {
  Json records = Json::array();
  // This shared pointer keeps the client alive for the whole call, while the reading threads hold
  // only a plain reference to it.
  const std::shared_ptr<const WebSearchClient> client = host.web_search();
  if (!client) return records;

  // Candidates whose address may not be read give their places to the next ones.
  std::vector<Json> candidates;
  // Twice the limit is asked for to have spares: if the second and third of eight are refused, the
  // first, fourth, fifth and sixth are read.
  for (const Json& candidate :
       target_content_fetch_candidates(user_text, trace, 2 * TARGET_CONTENT_FETCH_LIMIT)) {
    if (candidates.size() >= TARGET_CONTENT_FETCH_LIMIT) break;
    if (client->can_fetch_page(text_of(get(candidate, "url")))) candidates.push_back(candidate);
  }
  if (candidates.empty()) return records;

  // The query text is a temporary that lives until this call returns. The threads may refer to it
  // because they are joined inside the call.
  return read_target_pages(*client, candidates, trace_target_text(user_text, trace), trace,
                           stop_when_client_gone(host), failed_lookups);
}

Json read_target_pages(const WebSearchClient& client, const std::vector<Json>& candidates,
                       const std::string& fetch_query, Json& trace,
                       const StopRequested& stop_requested, FailedLookups* failed_lookups) {
  Json records = Json::array();
  if (candidates.empty()) return records;
  // Positions stay valid through the whole call, because the loop below only sets keys inside
  // results and never adds or removes a search or a result.
  const std::map<long long, ResultLocation> locations = trace_result_locations(trace);

  // The readers see the stop through this flag; only this thread asks the caller's stop.
  std::atomic<bool> stop_seen{false};
  StopRequested reader_stop;
  // Left empty when the caller gave no stop, so that fetch_candidate can still tell that none was
  // asked for.
  if (stop_requested) reader_stop = [&stop_seen] { return stop_seen.load(); };
  BlockingQueue<FinishedFetch> finished;
  std::vector<std::thread> pool;
  // Reserving first means a failed allocation is raised before any thread runs. Later, a failing
  // emplace_back leaves no thread behind for that candidate, so the fallback cannot read it twice.
  pool.reserve(candidates.size());
  for (const Json& candidate : candidates) {
    try {
      pool.emplace_back(
          [&client, &finished, &fetch_query, &reader_stop, failed_lookups, candidate] {
            finished.put(run_fetch(client, candidate, fetch_query, reader_stop, failed_lookups));
          });
    } catch (...) {
      // No thread to spare: this page is read here instead.
      finished.put(run_fetch(client, candidate, fetch_query, stop_requested, failed_lookups));
    }
  }

  // The trace is written here only, one finished read at a time. After a failure the
  // remaining reads are only waited for.
  std::exception_ptr failure;
  // Counts candidates, not threads, because pages read on this thread are queued as well.
  for (size_t taken = 0; taken < candidates.size(); ++taken) {
    std::optional<FinishedFetch> next;
    // An empty wait is the moment to ask the caller's stop, and once it has said yes it is not
    // asked again. The loop goes on waiting after a stop, since each reader still has to deliver
    // its item.
    while (!(next = finished.get_for(STOP_POLL))) {
      if (stop_requested && !stop_seen.load() && stop_requested()) stop_seen.store(true);
    }
    FinishedFetch item = std::move(*next);
    // Only the first failure is kept. Excerpts written before it stay in the trace, although no
    // records are appended.
    if (failure) continue;
    if (item.error) {
      failure = item.error;
      continue;
    }
    try {
      CandidateFetch& fetch = item.fetch;
      // A candidate without a number looks up 0, which matches only if the trace itself has a
      // result numbered 0.
      const auto where = locations.find(int_of(get(fetch.candidate, "source_number"), 0));
      // An empty excerpt leaves the result as it was, so a failed read cannot blank an excerpt
      // already there.
      if (!fetch.excerpt.empty() && where != locations.end()) {
        trace["searches"][where->second.search]["results"][where->second.result]["page_excerpt"] =
            clip_trace_text(fetch.excerpt, TRACE_EXCERPT_LIMIT);
        fetch.record["updated_trace_result"] = true;
      }
      records.push_back(std::move(fetch.record));
    } catch (...) {
      // Kept for later instead of let out: leaving this scope with unjoined threads in `pool`
      // would end the process.
      failure = std::current_exception();
    }
  }
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);

  sort_target_fetch_records(records);
  // Indexing creates the key as null when it is missing. Records of earlier calls stay in front,
  // and only this call's records are sorted among themselves.
  Json& stored = trace["target_content_fetches"];
  if (stored.is_null()) stored = Json::array();
  for (const Json& record : records) stored.push_back(record);
  return records;
}

}  // namespace kestrane
