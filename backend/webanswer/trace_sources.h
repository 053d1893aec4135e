#pragma once

// Read-only lookups over a search trace: its numbered results, the sources an answer
// cites, its first query, its latest search's failure and its current-news reviews.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/common/json.h"
#include "backend/webanswer/source_hosts.h"

namespace kestrane {

// Results keyed by source number, in the order their numbers were first met; a result
// put under a number already held replaces the earlier one in its place.
class TraceResults {
 public:
  using Entry = std::pair<long long, Json>;
  using const_iterator = std::vector<Entry>::const_iterator;

  void put(long long number, const Json& result);

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator find(long long number) const;
  bool contains(long long number) const { return positions_.contains(number); }
  // The entries by ascending source number, for readers that list sources in that order.
  std::vector<const Entry*> ascending() const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<long long, size_t> positions_;
};

// Every map-shaped result of every search of the trace, keyed by its integer
// `source_number`, in trace order; a later result replaces an earlier one with the same
// number.
TraceResults trace_results_by_source(const Json& trace);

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
