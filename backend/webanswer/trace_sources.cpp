#include "backend/webanswer/trace_sources.h"

#include <limits>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/value.h"
#include "backend/core/curl_url.h"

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
  std::optional<CurlUrl> parsed = CurlUrl::parse(url, CURLU_NON_SUPPORT_SCHEME);
  if (!parsed) return "";
  std::string host = parsed->part(CURLUPART_HOST).value_or("");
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
