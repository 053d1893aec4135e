#pragma once

// The web-search client: one configured provider (the DuckDuckGo HTML results page, the
// Brave Search web API or a SearXNG instance) turns a query into result records, the
// best result pages are optionally read and excerpted, and DuckDuckGo image search
// gives pictures. One instance lives for the whole process and is shared by all threads;
// it holds only immutable settings.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/fetch_environment.h"
#include "backend/core/http_exchange.h"
#include "backend/core/page_reads.h"
#include "backend/core/search_types.h"

namespace kestrane {

// Where the providers live, as scheme://host[:port]. Production uses the defaults;
// nothing in the environment or on the command line changes them (tests inject their own
// through the constructor).
struct WebSearchEndpoints {
  std::string duckduckgo_html = "https://html.duckduckgo.com";
  std::string duckduckgo = "https://duckduckgo.com";
  std::string brave = "https://api.search.brave.com";
};

inline constexpr const char* BROWSER_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15";

// The seam callers use, so tests can script searches.
class WebSearchClient {
 public:
  virtual ~WebSearchClient();
  virtual std::vector<SearchResult> search(const std::string& query, int limit = 5,
                                           bool include_content = false,
                                           int content_attempts = 1) const = 0;
  // The same search, ended with TransferStopped once `stop_requested` (asked from the
  // calling thread and, while result pages are read, from their reader threads) returns
  // true. This fallback can only tell after the search; WebSearch stops the request itself.
  virtual std::vector<SearchResult> search_with_stop(const std::string& query, int limit,
                                                     const StopRequested& stop_requested,
                                                     bool include_content = false,
                                                     int content_attempts = 1) const;
  virtual std::vector<SearchImage> search_images(const std::string& query, int limit = 4) const = 0;
  // The same image search, ended with TransferStopped once `stop_requested` (asked from the
  // calling thread) returns true. This fallback can only tell before and after the search;
  // WebSearch stops the lookup and the transfer themselves.
  virtual std::vector<SearchImage> search_images_with_stop(
      const std::string& query, int limit, const StopRequested& stop_requested) const;
  virtual bool can_fetch_page(const std::string& url) const = 0;
  virtual std::string fetch_page_excerpt(const std::string& url, const std::string& query,
                                         const std::string& title) const = 0;
  // The same read, ended with TransferStopped once `stop_requested` (asked from the calling
  // thread) returns true. This fallback can only tell before and after the read, and keeps
  // `failed_lookups` for the page's own URL around the whole read
  // (FailedLookups::read_without_hops); WebSearch stops the lookup and the transfer
  // themselves, and keeps the turn's record at every hop of the read.
  virtual std::string fetch_page_excerpt_with_stop(const std::string& url, const std::string& query,
                                                   const std::string& title,
                                                   const StopRequested& stop_requested,
                                                   FailedLookups* failed_lookups = nullptr) const;
};

class WebSearch final : public WebSearchClient {
 public:
  // The real hosts over the system environment (getaddrinfo, the global-address test and
  // the CA bundle, loaded on first use: a missing bundle raises here, at start-up).
  WebSearch(std::string provider, std::optional<std::string> brave_api_key,
            std::optional<std::string> searxng_url);
  WebSearch(std::string provider, std::optional<std::string> brave_api_key,
            std::optional<std::string> searxng_url, WebSearchEndpoints endpoints,
            std::shared_ptr<const FetchEnvironment> environment);

  const std::string& provider() const { return provider_; }

  std::vector<SearchResult> search(const std::string& query, int limit = 5,
                                   bool include_content = false,
                                   int content_attempts = 1) const override;
  // The provider's name lookup and request stop within 50 ms of the stop, the DuckDuckGo
  // retry pause at once; result pages being read stop as fast and none is started after it.
  std::vector<SearchResult> search_with_stop(const std::string& query, int limit,
                                             const StopRequested& stop_requested,
                                             bool include_content = false,
                                             int content_attempts = 1) const override;
  std::vector<SearchResult> search_duckduckgo_html(const std::string& query, int limit,
                                                   const StopRequested& stop_requested = {}) const;
  std::vector<SearchResult> search_brave(const std::string& query, int limit,
                                         const StopRequested& stop_requested = {}) const;
  std::vector<SearchResult> search_searxng(const std::string& query, int limit,
                                           const StopRequested& stop_requested = {}) const;

  std::vector<SearchImage> search_images(const std::string& query, int limit = 4) const override;
  // Either request's lookup and transfer stop within 50 ms of the stop.
  std::vector<SearchImage> search_images_with_stop(
      const std::string& query, int limit, const StopRequested& stop_requested) const override;
  std::vector<SearchImage> search_duckduckgo_images(const std::string& query, int limit,
                                                    const StopRequested& stop_requested = {}) const;

  bool can_fetch_page(const std::string& url) const override;
  std::string fetch_page_excerpt(const std::string& url, const std::string& query,
                                 const std::string& title) const override;
  // The lookup and the transfer stop within 50 ms of the stop.
  std::string fetch_page_excerpt_with_stop(const std::string& url, const std::string& query,
                                           const std::string& title,
                                           const StopRequested& stop_requested,
                                           FailedLookups* failed_lookups = nullptr) const override;
  std::vector<SearchResult> enrich_results_with_page_content(
      const std::string& query, const std::vector<SearchResult>& results,
      int limit = PAGE_READ_LIMIT, int attempts = 1,
      const StopRequested& stop_requested = {}) const;

 private:
  std::string provider_;
  std::optional<std::string> brave_api_key_;
  std::optional<std::string> searxng_url_;
  WebSearchEndpoints endpoints_;
  std::shared_ptr<const FetchEnvironment> environment_;
};

// Why the configured provider's address is not used, or nothing: a SEARXNG_URL with a user
// name or password, which no search request sends, while SearXNG is the provider. Said once
// at start and raised by every search instead of any request.
std::optional<std::string> unused_provider_address_reason(
    std::string_view provider, const std::optional<std::string>& searxng_url);

// True when a DuckDuckGo page is a bot challenge instead of results.
bool is_duckduckgo_challenge(std::string_view page);

}  // namespace kestrane
