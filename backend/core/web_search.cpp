/*
 * Turns a query into result records through one of three providers, and reads pages and pictures
 * on request. A search is routed by the lower-cased provider name; the chosen routine builds its
 * URL, fetches with provider_get, and either parses an HTML page or checks a JSON reply whose rows
 * are then trimmed and cleaned. When content is wanted, the records go on to page enrichment,
 * whose reads share one record of failed lookups. The stop callback is handed down along this
 * path, and an empty one means that nobody will ask for a stop. A JSON reply of the wrong shape
 * raises an error, while a missing result member just gives no results.
 */
#include "backend/core/web_search.h"

#include <algorithm>
#include <cstdio>

#include "backend/common/clock.h"
#include "backend/common/json.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/url_codec.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/core/duckduckgo_reader.h"
#include "backend/core/failed_lookups.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/fetch_guard.h"
#include "backend/core/image_search.h"
#include "backend/core/page_enrichment.h"
#include "backend/core/provider_http.h"
#include "backend/core/search_text.h"

namespace kestrane {

namespace {

const char* const DDG_ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
const char* const ACCEPT_LANGUAGE = "en-US,en;q=0.9";

// Returns the body unchanged if it is valid UTF-8 and throws at the first bad byte, so JSON
// replies are never silently repaired. For the three bytes 'a', 'b', 0xff the loop advances twice
// by 1 and reports byte 0xff in position 2.
std::string strict_utf8(const std::string& body) {
  size_t pos = 0;
  while (pos < body.size()) {
    char32_t cp = 0;
    bool valid = true;
    size_t length = decode_utf8_at(body, pos, cp, &valid);
    if (!valid) {
      char text[96];
      std::snprintf(text, sizeof text, "'utf-8' codec can't decode byte 0x%02x in position %zu",
                    static_cast<unsigned char>(body[pos]), pos);
      throw UnicodeDecodeError(text);
    }
    // The decoded length moves the position to the next character, so the position in the error
    // counts bytes, not characters.
    pos += length;
  }
  return body;
}

// Turns the parser's ok flag into an exception, so callers can use the returned value without
// testing it. The move is spelled out because returning a member of a local object would otherwise
// copy it.
Json parse_json_reply(const std::string& text) {
  JsonParse parsed = json_loads(text);
  if (!parsed.ok) throw JSONDecodeError(parsed.error);
  return std::move(parsed.value);
}

// The "results" rows of a reply object; none when the member is missing.
const Json& result_rows(const Json& container, const char* what) {
  // Static, because the function returns a reference and an empty list made in the call would be
  // gone by then. The other reference returned points into the container, which must outlive its
  // use.
  static const Json NONE = Json::array();
  if (!container.is_object()) throw ValueError(std::string(what) + " was not a JSON object");
  auto it = container.find("results");
  if (it == container.end()) return NONE;
  if (!it->is_array()) throw ValueError(std::string(what) + " \"results\" was not a list");
  return *it;
}

// A missing member becomes an empty string, so a row without a snippet still gives a result. The
// row must already be known to be an object.
Json member_or_empty(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? Json("") : *it;
}

// Cut first, then drop rows without a title or URL.
std::vector<SearchResult> rows_to_results(const Json& rows, int limit, const char* snippet_key) {
  std::vector<SearchResult> out;
  // The sign is tested before the cast, since a negative limit would become a huge size_t; zero or
  // less takes no rows. With limit 3 and five rows, rows 0 to 2 are looked at, and if one of them
  // is dropped two results come back, not topped up from row 3.
  size_t take = limit > 0 ? std::min(rows.size(), static_cast<size_t>(limit)) : 0;
  for (size_t i = 0; i < take; ++i) {
    const Json& row = rows[i];
    // A row of the wrong type fails the whole search, whereas a row that merely lacks a title or
    // URL is skipped below.
    if (!row.is_object()) throw ValueError("search result row was not a JSON object");
    if (!truthy(get(row, "title")) || !truthy(get(row, "url"))) continue;
    const Json& url = get(row, "url");
    // A URL that is present but not a string is turned into text first, because get<std::string>()
    // throws on any other JSON type. Cleaning may leave nothing, and such a row is dropped as
    // well.
    std::string link = clean_result_url(url.is_string() ? url.get<std::string>() : text_of(url));
    if (link.empty()) continue;
    out.push_back(SearchResult{clean_text(member_or_empty(row, "title")), std::move(link),
                               clean_text(member_or_empty(row, snippet_key)), ""});
  }
  return out;
}

// Slept in short slices when a stop may come, so the pause ends with it.
void pause(double seconds, const StopRequested& stop_requested) {
  constexpr double SLICE_MS = 50.0;
  // A pause of 0.12 s gives 120 ms, slept as 50, 50 and 20, with the stop asked before each slice.
  double left = seconds * 1000.0;
  if (!stop_requested) {
    current_clock().sleep_ms(left);
    return;
  }
  while (left > 0) {
    if (stop_requested()) throw TransferStopped();
    current_clock().sleep_ms(std::min(left, SLICE_MS));
    left -= SLICE_MS;
  }
  // Catches a stop that came during the last slice, which the loop no longer asks about.
  if (stop_requested()) throw TransferStopped();
}

}  // namespace

WebSearchClient::~WebSearchClient() = default;

// Asks before the search, so a stop already made costs no request, and again after it, so results
// that arrive too late are discarded instead of returned.
std::vector<SearchResult> WebSearchClient::search_with_stop(const std::string& query, int limit,
                                                            const StopRequested& stop_requested,
                                                            bool include_content,
                                                            int content_attempts) const {
  if (stop_requested && stop_requested()) throw TransferStopped();
  std::vector<SearchResult> results = search(query, limit, include_content, content_attempts);
  if (stop_requested && stop_requested()) throw TransferStopped();
  return results;
}

std::vector<SearchImage> WebSearchClient::search_images_with_stop(
    const std::string& query, int limit, const StopRequested& stop_requested) const {
  if (stop_requested && stop_requested()) throw TransferStopped();
  std::vector<SearchImage> images = search_images(query, limit);
  if (stop_requested && stop_requested()) throw TransferStopped();
  return images;
}

std::string WebSearchClient::fetch_page_excerpt_with_stop(const std::string& url,
                                                          const std::string& query,
                                                          const std::string& title,
                                                          const StopRequested& stop_requested,
                                                          FailedLookups* failed_lookups) const {
  // Both stop checks sit inside the callable, so they also run when the read goes through the
  // failed-lookup record. Without a record the same callable is run directly.
  auto read = [&] {
    if (stop_requested && stop_requested()) throw TransferStopped();
    std::string excerpt = fetch_page_excerpt(url, query, title);
    if (stop_requested && stop_requested()) throw TransferStopped();
    return excerpt;
  };
  return failed_lookups ? failed_lookups->read_without_hops(url, read) : read();
}

WebSearch::WebSearch(std::string provider, std::optional<std::string> brave_api_key,
                     std::optional<std::string> searxng_url)
    : WebSearch(std::move(provider), std::move(brave_api_key), std::move(searxng_url),
                WebSearchEndpoints{}, system_fetch_environment()) {}

// Nothing is validated here: a missing key or address shows up when a search is made. The provider
// name keeps its given spelling, so each comparison has to lower-case it first.
WebSearch::WebSearch(std::string provider, std::optional<std::string> brave_api_key,
                     std::optional<std::string> searxng_url, WebSearchEndpoints endpoints,
                     std::shared_ptr<const FetchEnvironment> environment)
    : provider_(std::move(provider)),
      brave_api_key_(std::move(brave_api_key)),
      searxng_url_(std::move(searxng_url)),
      endpoints_(std::move(endpoints)),
      environment_(std::move(environment)) {}

// All three conditions must hold before a reason is given: SearXNG in any letter case, an address
// present, and credentials in it. With another provider the same address is ignored and gives no
// reason.
std::optional<std::string> unused_provider_address_reason(
    std::string_view provider, const std::optional<std::string>& searxng_url) {
  if (to_lower(provider) != "searxng" || !searxng_url || !url_has_credentials(*searxng_url)) {
    return std::nullopt;
  }
  // The address itself is not repeated: it holds the password.
  return "SEARXNG_URL is not used: it holds a user name or password, which are never sent";
}

// The markers are written in lower case and the page is lowered to match; a single one is enough.
bool is_duckduckgo_challenge(std::string_view page) {
  std::string lowered = to_lower(page);
  for (const char* marker :
       {"unfortunately, bots use duckduckgo too", "anomaly-modal", "challenge-form"}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<SearchResult> WebSearch::search(const std::string& query, int limit,
                                            bool include_content, int content_attempts) const {
  return search_with_stop(query, limit, {}, include_content, content_attempts);
}

// Any name other than "brave" or "searxng" falls through to DuckDuckGo, so a mistyped provider
// still searches. Image search is stricter and wants the exact name.
std::vector<SearchResult> WebSearch::search_with_stop(const std::string& query, int limit,
                                                      const StopRequested& stop_requested,
                                                      bool include_content,
                                                      int content_attempts) const {
  std::string provider = to_lower(provider_);
  std::vector<SearchResult> results;
  if (provider == "brave") {
    results = search_brave(query, limit, stop_requested);
  } else if (provider == "searxng") {
    results = search_searxng(query, limit, stop_requested);
  } else {
    results = search_duckduckgo_html(query, limit, stop_requested);
  }
  if (!include_content) return results;
  // At least one read attempt is made per call: a content_attempts of 0 or less is raised to 1.
  return enrich_results_with_page_content(query, results, PAGE_READ_LIMIT,
                                          std::max(1, content_attempts), stop_requested);
}

// Makes at most two requests. A page that is neither a challenge nor a 202 is final, even with no
// results in it; otherwise one pause and one retry follow, and then an error.
std::vector<SearchResult> WebSearch::search_duckduckgo_html(
    const std::string& query, int limit, const StopRequested& stop_requested) const {
  std::string url = endpoints_.duckduckgo_html + "/html/?" + encode_query({{"q", query}});
  HeaderList headers = {{"User-Agent", BROWSER_USER_AGENT},
                        {"Accept", DDG_ACCEPT},
                        {"Accept-Language", ACCEPT_LANGUAGE}};
  int last_status = 0;
  bool last_challenge = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ProviderReply reply = provider_get(*environment_, url, headers, {}, stop_requested);
    // A status of 0 is treated as 200, so such a reply is judged by its page alone.
    last_status = reply.status == 0 ? 200 : reply.status;
    // Broken bytes in an HTML page are repaired here, unlike in the JSON replies, so one bad
    // character does not cost the whole search.
    std::string page = sanitize_utf8(reply.body);
    last_challenge = is_duckduckgo_challenge(page);
    if (last_status != 202 && !last_challenge) {
      DuckDuckGoHTMLParser parser;
      parser.feed(page);
      const std::vector<SearchResult>& results = parser.results();
      // The parser collects from the whole page, so the limit is applied afterwards; zero or less
      // returns an empty list.
      size_t take = limit > 0 ? std::min(results.size(), static_cast<size_t>(limit)) : 0;
      return std::vector<SearchResult>(results.begin(), results.begin() + static_cast<long>(take));
    }
    if (attempt == 0) {
      pause(environment_->timeouts().duckduckgo_retry_pause_seconds, stop_requested);
    }
  }
  // Reached only after two unusable replies, and the last one picks the message. A 202 that also
  // carries a challenge page is reported as a challenge.
  if (last_challenge) throw RuntimeError("DuckDuckGo returned a temporary challenge page");
  throw RuntimeError(
      "DuckDuckGo returned HTTP 202, likely a temporary rate-limit/challenge response");
}

std::vector<SearchResult> WebSearch::search_brave(const std::string& query, int limit,
                                                  const StopRequested& stop_requested) const {
  if (!brave_api_key_ || brave_api_key_->empty()) {
    throw RuntimeError("BRAVE_SEARCH_API_KEY is not set");
  }
  // The request asks for no more than 10 rows, so a limit of 25 sends count=10 and yields at most
  // what Brave returns for that. The limit is applied once more to the rows received.
  std::string url = endpoints_.brave + "/res/v1/web/search?" +
                    encode_query({{"q", query}, {"count", std::to_string(std::min(limit, 10))}});
  HeaderList headers = {{"Accept", "application/json"}, {"X-Subscription-Token", *brave_api_key_}};
  ProviderReply reply =
      provider_get(*environment_, url, headers, {"X-Subscription-Token"}, stop_requested);
  Json data = parse_json_reply(strict_utf8(reply.body));
  if (!data.is_object()) throw ValueError("Brave reply was not a JSON object");
  auto web = data.find("web");
  // A reply without a "web" member means no web hits, not a failure.
  if (web == data.end()) return {};
  return rows_to_results(result_rows(*web, "Brave reply \"web\""), limit, "description");
}

std::vector<SearchResult> WebSearch::search_searxng(const std::string& query, int limit,
                                                    const StopRequested& stop_requested) const {
  if (!searxng_url_ || searxng_url_->empty()) throw RuntimeError("SEARXNG_URL is not set");
  // Asked with the fixed name "searxng", because this method can be called directly whatever
  // provider is configured. It comes before the URL is built, so an address with credentials leads
  // to no request.
  if (std::optional<std::string> unused = unused_provider_address_reason("searxng", searxng_url_)) {
    throw RuntimeError(*unused);
  }
  std::string base = *searxng_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/search?" + encode_query({{"q", query}, {"format", "json"}});
  HeaderList headers = {{"User-Agent", "BrindleTUI/1.0"}};
  // The user's own instance may live on the local network; where it redirects to may not.
  ProviderReply reply =
      provider_get(*environment_, url, headers, {}, stop_requested, ProviderHost::USER_INSTANCE);
  Json data = parse_json_reply(strict_utf8(reply.body));
  return rows_to_results(result_rows(data, "SearXNG reply"), limit, "content");
}

std::vector<SearchImage> WebSearch::search_images(const std::string& query, int limit) const {
  return search_images_with_stop(query, limit, {});
}

std::vector<SearchImage> WebSearch::search_images_with_stop(
    const std::string& query, int limit, const StopRequested& stop_requested) const {
  // Other providers give an empty list without any request or error, so callers need not check the
  // provider first.
  if (to_lower(provider_) != "duckduckgo") return {};
  return search_duckduckgo_images(query, limit, stop_requested);
}

std::vector<SearchImage> WebSearch::search_duckduckgo_images(
    const std::string& query, int limit, const StopRequested& stop_requested) const {
  return duckduckgo_image_search(*environment_, endpoints_.duckduckgo, query, limit,
                                 stop_requested);
}

bool WebSearch::can_fetch_page(const std::string& url) const {
  // The namespace must be spelled out here and in the calls below: an unqualified name would find
  // the member itself, and this call would recurse without end.
  return kestrane::can_fetch_page(url);
}

std::string WebSearch::fetch_page_excerpt(const std::string& url, const std::string& query,
                                          const std::string& title) const {
  return kestrane::fetch_page_excerpt(*environment_, url, query, title);
}

std::string WebSearch::fetch_page_excerpt_with_stop(const std::string& url,
                                                    const std::string& query,
                                                    const std::string& title,
                                                    const StopRequested& stop_requested,
                                                    FailedLookups* failed_lookups) const {
  return kestrane::fetch_page_excerpt(*environment_, url, query, title, stop_requested,
                                      failed_lookups);
}

std::vector<SearchResult> WebSearch::enrich_results_with_page_content(
    const std::string& query, const std::vector<SearchResult>& results, int limit, int attempts,
    const StopRequested& stop_requested) const {
  // The fetcher holds its own share of the environment, but the stop callback and the lookup
  // record are captured by reference. It must therefore not be kept beyond this call, and the
  // callback must bear being asked from the reader threads.
  auto environment = environment_;
  // One record for the reads of these results, kept at every hop of each.
  FailedLookups failed_lookups;
  PageExcerptFetcher fetch = [environment, &stop_requested, &failed_lookups](
                                 const std::string& url, const std::string& q,
                                 const std::string& title) {
    return kestrane::fetch_page_excerpt(*environment, url, q, title, stop_requested,
                                        &failed_lookups);
  };
  // The record is passed twice, inside the fetcher and to the enrichment, so both see the same
  // failures. It is new for each call, so a failed lookup does not carry over to the next search.
  return kestrane::enrich_results_with_page_content(
      fetch, query, results, limit, attempts, environment_->timeouts().page_retry_pause_seconds,
      &failed_lookups);
}

}  // namespace kestrane
