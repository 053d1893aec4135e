#include "backend/webanswer/trace_sources.h"

#include <curl/curl.h>

#include <limits>
#include <memory>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"

namespace kestrane {

std::map<long long, Json> trace_results_by_source(const Json& trace) {
  std::map<long long, Json> results;
  const Json& searches = get(trace, "searches");
  if (!searches.is_array()) return results;
  for (const Json& search : searches) {
    const Json& search_results = get(search, "results");
    if (!search_results.is_array()) continue;
    for (const Json& result : search_results) {
      if (!result.is_object()) continue;
      const Json& number = get(result, "source_number");
      if (!number.is_number_integer()) continue;
      if (number.is_number_unsigned() &&
          number.get<unsigned long long>() >
              static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        continue;
      }
      results[number.get<long long>()] = result;
    }
  }
  return results;
}

std::string url_host(std::string_view url) {
  struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
  };
  struct CharDeleter {
    void operator()(char* text) const { curl_free(text); }
  };
  if (url.find('\0') != std::string_view::npos) return "";
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return "";
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return "";
  }
  char* raw_host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK || !raw_host) {
    return "";
  }
  std::unique_ptr<char, CharDeleter> owned(raw_host);
  std::string host = raw_host;
  // An IPv6 literal comes back in brackets; the host name itself has none.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return to_lower(host);
}

std::string canonical_search_host(const Json& url) {
  const std::string text = text_of(url);
  std::string host = url_host(text);
  if (host.empty() && text.find("://") == std::string::npos) {
    host = to_lower(strip(text));
    host = host.substr(0, host.find('/'));
  }
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

}  // namespace kestrane
