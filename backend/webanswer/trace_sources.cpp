/*
 * Answers questions about a search trace by walking its JSON, and skips parts of the wrong shape
 * instead of failing on them. Numbered results are first gathered into an ordered, indexed
 * collection; the source list then reads that in number order, keeps web addresses and drops
 * repeated pages. The other lookups go straight to the searches or reviews.
 */
#include "backend/webanswer/trace_sources.h"

#include <algorithm>
#include <limits>
#include <set>

#include "backend/common/ascii.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/webanswer/review_labels.h"

namespace kestrane {

void TraceResults::put(long long number, const Json& result) {
  // The index stored is the slot a new entry is about to take. For a number already held
  // try_emplace changes nothing, so numbers 3, 1, 3 leave two entries, with the later result for 3
  // still in slot 0.
  const auto [at, fresh] = positions_.try_emplace(number, entries_.size());
  if (fresh) {
    entries_.emplace_back(number, result);
  } else {
    entries_[at->second].second = result;
  }
}

TraceResults::const_iterator TraceResults::find(long long number) const {
  const auto at = positions_.find(number);
  return at == positions_.end() ? entries_.end() : entries_.begin() + at->second;
}

// The pointers lead into entries_, so they hold only while this object lives and no put() adds an
// entry.
std::vector<const TraceResults::Entry*> TraceResults::ascending() const {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const Entry& entry : entries_) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry* a, const Entry* b) { return a->first < b->first; });
  return sorted;
}

TraceResults trace_results_by_source(const Json& trace) {
  TraceResults results;
  const Json& searches = get(trace, "searches");
  if (!searches.is_array()) return results;
  for (const Json& search : searches) {
    const Json& search_results = get(search, "results");
    if (!search_results.is_array()) continue;
    for (const Json& result : search_results) {
      if (!result.is_object()) continue;
      const Json& number = get(result, "source_number");
      if (!number.is_number_integer()) continue;
      // An unsigned value above the long long maximum would turn negative in the conversion below
      // and be filed under a wrong number.
      if (number.is_number_unsigned() &&
          number.get<unsigned long long>() >
              static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        continue;
      }
      results.put(number.get<long long>(), result);
    }
  }
  return results;
}

std::string page_key(std::string_view url) {
  static const Regex FRAGMENT("#.*$");
  return rstrip_chars(FRAGMENT.sub(url, ""), "/");
}

Json answer_sources_from_trace(const Json& trace) {
  Json sources = Json::array();
  std::set<std::string> seen;
  // Kept in a named local because the entries walked below are pointers into it.
  const TraceResults results = trace_results_by_source(trace);
  for (const TraceResults::Entry* entry : results.ascending()) {
    const auto& [number, result] = *entry;
    const std::string url = strip(text_of(get(result, "url")));
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme) c = ascii_lower(c);
    if (!scheme.starts_with("http://") && !scheme.starts_with("https://")) continue;
    // Entries come in ascending order, so the lowest source number keeps a page that several
    // results share.
    if (!seen.insert(page_key(url)).second) continue;
    std::string title = strip(text_of(get(result, "title")));
    if (title.empty()) title = url_host(url);
    sources.push_back(Json{{"number", number}, {"title", std::move(title)}, {"url", url}});
  }
  return sources;
}

std::string primary_search_query(const Json& trace) {
  const Json& searches = get(trace, "searches");
  if (!searches.is_array()) return "";
  for (const Json& search : searches) {
    if (!search.is_object()) continue;
    std::string query = strip(text_of(get(search, "query")));
    if (!query.empty()) return query;
  }
  return "";
}

bool latest_search_failed_without_results(const Json& trace) {
  const Json& searches = get(trace, "searches");
  if (!searches.is_array() || searches.empty()) return false;
  const Json& latest = searches.back();
  if (!latest.is_object() || !truthy(get(latest, "error"))) return false;
  const Json& results = get(latest, "results");
  return !results.is_array() || results.empty();
}

bool trace_has_current_news_overview_review(const Json& trace) {
  static const LabelSet OVERVIEW{"current_news_overview"};
  const Json& reviews = get(trace, "result_reviews");
  if (!reviews.is_array()) return false;
  for (const Json& review : reviews) {
    const Json& parsed = get(review, "parsed");
    if (!parsed.is_object()) continue;
    // The fallback label is empty, so a non-empty result means the intent matched the one label in
    // the set.
    if (!normalize_review_label(get(parsed, "synthesis_intent"), OVERVIEW, "").empty()) {
      return true;
    }
  }
  return false;
}

std::string canonical_search_host(const Json& url) {
  const std::string text = text_of(url);
  std::string host = url_host(text);
  // Text with "://" but no host stays empty; only bare text such as "Example.org/a" is read as a
  // host, here "example.org".
  if (host.empty() && text.find("://") == std::string::npos) {
    host = to_lower(strip(text));
    host = host.substr(0, host.find('/'));
  }
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

}  // namespace kestrane
