/*
 * Turns a text query into image records with two GET requests: an HTML page that yields a token,
 * then a JSON endpoint that is sent the token with the same query. The JSON reply is walked row by
 * row, with its links and texts cleaned on the way. Nothing is kept between calls, so every search
 * fetches its own token. A page without a token gives an empty list, while a challenge page,
 * unparsable JSON or a reply of another shape raises.
 */
#include "backend/core/image_search.h"

#include <set>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/url_codec.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/provider_http.h"
#include "backend/core/search_text.h"
#include "backend/core/web_search.h"

namespace kestrane {

namespace {

// A member as a trimmed link (clean_result_url): "" when missing or falsy.
std::string address_text(const Json& row, const char* key) {
  return clean_result_url(strip(text_of(get(row, key))));
}

std::string cleaned_member(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? std::string() : clean_text(*it);
}

}  // namespace

// The optional quote is matched outside the group, and the group ends at a quote or "&":
// vqd="4-12", vqd='4-12' and vqd=4-12&x all give 4-12. An empty token does not match, so the
// search moves on to a later one.
std::optional<std::string> extract_duckduckgo_vqd(std::string_view page) {
  static const Regex VQD(R"(vqd=['"]?([^'"&]+))");
  std::optional<RegexMatch> match = VQD.search(page);
  if (!match) return std::nullopt;
  return match->group(1);
}

std::vector<SearchImage> images_from_reply(const Json& reply, int limit) {
  if (!reply.is_object()) throw ValueError("image reply was not a JSON object");
  auto rows = reply.find("results");
  if (rows == reply.end()) return {};
  if (!rows->is_array()) throw ValueError("image reply \"results\" was not a list");
  std::vector<SearchImage> images;
  std::set<std::string> seen;
  for (const Json& row : *rows) {
    // One malformed row discards the whole reply, images already taken included; rows past the
    // limit are not looked at.
    if (!row.is_object()) throw ValueError("image row was not a JSON object");
    std::string image = address_text(row, "image");
    std::string thumbnail = address_text(row, "thumbnail");
    if (image.empty() && thumbnail.empty()) continue;
    // Images and thumbnails share one set: after a row with image A, a row that has only thumbnail
    // A is skipped too.
    const std::string& identity = image.empty() ? thumbnail : image;
    if (!seen.insert(identity).second) continue;
    images.push_back(SearchImage{cleaned_member(row, "title"), image, thumbnail,
                                 address_text(row, "url"), cleaned_member(row, "source")});
    if (static_cast<long>(images.size()) >= limit) break;
  }
  return images;
}

std::vector<SearchImage> duckduckgo_image_search(const FetchEnvironment& env,
                                                 const std::string& base_url,
                                                 const std::string& query, int limit,
                                                 const StopRequested& stop_requested) {
  std::string trimmed = strip(query);
  if (trimmed.empty()) return {};
  std::string page_url =
      base_url + "/?" + encode_query({{"q", trimmed}, {"iax", "images"}, {"ia", "images"}});
  HeaderList page_headers = {
      {"User-Agent", BROWSER_USER_AGENT},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"}};
  std::string page =
      sanitize_utf8(provider_get(env, page_url, page_headers, {}, stop_requested).body);
  // Tested before the token search, since a challenge page without a token would otherwise pass
  // for a search with no results.
  if (is_duckduckgo_challenge(page)) {
    throw RuntimeError("DuckDuckGo returned a temporary challenge page");
  }
  std::optional<std::string> vqd = extract_duckduckgo_vqd(page);
  if (!vqd) return {};
  std::string json_url =
      base_url + "/i.js?" +
      encode_query(
          {{"l", "us-en"}, {"o", "json"}, {"q", trimmed}, {"vqd", *vqd}, {"f", ",,,"}, {"p", "1"}});
  HeaderList json_headers = {{"User-Agent", BROWSER_USER_AGENT},
                             {"Accept", "application/json, text/javascript, */*; q=0.01"},
                             {"Accept-Language", "en-US,en;q=0.9"},
                             {"Referer", page_url}};
  std::string body =
      sanitize_utf8(provider_get(env, json_url, json_headers, {}, stop_requested).body);
  JsonParse parsed = json_loads(body);
  if (!parsed.ok) throw JSONDecodeError(parsed.error);
  return images_from_reply(parsed.value, limit);
}

}  // namespace kestrane
