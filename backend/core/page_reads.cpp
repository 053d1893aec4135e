/*
 * Picks which search results are worth reading and turns one page into a short excerpt. Candidate
 * selection first drops results whose URL fails a local check, then, if too many remain, ranks
 * them by how well they match the query's terms. The read itself goes through the guarded open,
 * whose header callback decides whether a body is wanted; an accepted body is decoded, reduced to
 * readable text and cut down for the query. Nothing is kept between calls except constant tables.
 */
#include "backend/core/page_reads.h"

#include <algorithm>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/url_codec.h"
#include "backend/common/utf8.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/fetch_guard.h"
#include "backend/core/page_excerpts.h"
#include "backend/core/page_text_reader.h"
#include "backend/core/public_address.h"
#include "backend/core/search_text.h"
#include "backend/core/url_parts.h"
#include "backend/core/web_search.h"

namespace kestrane {

namespace {

// Compared with a lower-cased path, so entries must be lower case.
const char* const REFUSED_ENDINGS[] = {".jpg", ".jpeg", ".png", ".gif", ".webp",
                                       ".svg", ".mp4",  ".mov", ".zip"};
const char* const ACCEPTED_TYPES[] = {"text/html", "application/xhtml", "text/plain"};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Matches by substring, so "text/html; charset=utf-8" passes. The caller must lower-case the value
// first; an empty one is refused.
bool accepted_content_type(std::string_view content_type) {
  for (const char* kind : ACCEPTED_TYPES) {
    if (content_type.find(kind) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Built on the first call and shared afterwards. It asks for an identity encoding because the body
// is decoded as text here without any decompression step.
const HeaderList& page_read_headers() {
  static const HeaderList HEADERS = {
      {"User-Agent", BROWSER_USER_AGENT},
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,*/*;q=0.5"},
      {"Accept-Encoding", "identity"},
      {"Accept-Language", "en-US,en;q=0.9"},
  };
  return HEADERS;
}

bool can_fetch_page(std::string_view url) noexcept {
  // The function is noexcept, so an exception escaping it would end the program; the outer handler
  // turns anything unexpected into a refusal.
  try {
    UrlParts parts;
    UrlAuthority authority;
    try {
      parts = split_url_strict(url);
      authority = parse_authority(parts.netloc);
    } catch (const ValueError&) {
      return false;
    }
    std::string path = to_lower(parts.path);
    for (const char* ending : REFUSED_ENDINGS) {
      if (ends_with(path, ending)) return false;
    }
    if ((parts.scheme != "http" && parts.scheme != "https") || parts.netloc.empty() ||
        !authority.hostname) {
      return false;
    }
    if (authority.has_userinfo) return false;
    std::string normalized_host;
    try {
      normalized_host = idna_to_ascii_host(*authority.hostname);
    } catch (const ValueError&) {
      return false;
    }
    std::string_view literal = normalized_host;
    // Drops an IPv6 zone before parsing: "fe80::1%eth0" becomes "fe80::1". Without a '%', find
    // gives npos and the whole host stays.
    literal = literal.substr(0, literal.find('%'));
    std::optional<IpAddress> address = parse_ip_literal(literal);
    // A host name passes here, since its addresses are only known once the open resolves it.
    if (!address) return true;
    return is_globally_routable_address(ip_to_text(*address));
  } catch (...) {
    return false;
  }
}

std::string fetch_page_excerpt(const FetchEnvironment& env, std::string_view url,
                               std::string_view query, std::string_view title,
                               const StopRequested& stop_requested, FailedLookups* failed_lookups) {
  // The open checks the URL and resolves it once, within the read's deadline, before anything
  // is connected.
  std::string content_type;
  bool accepted = false;
  PageResponse response = open_public_page(
      env, url, page_read_headers(),
      [&](int, const HeaderList& headers) {
        // Kept outside the callback because the type also selects the text reader after the open
        // returns. A missing header becomes "", which no accepted type matches.
        content_type = to_lower(find_header(headers, "Content-Type").value_or(""));
        accepted = accepted_content_type(content_type);
        if (!accepted) return BodyPlan{false, 0, false};
        return BodyPlan{true, PAGE_READ_BYTES, false};
      },
      stop_requested, failed_lookups);
  if (!accepted) return {};
  // The byte cap can cut a multi-byte character in half, so the body is made valid UTF-8 before
  // any reader sees it.
  std::string decoded = sanitize_utf8(response.body);
  std::string text;
  if (content_type.find("text/plain") != std::string::npos) {
    text = clean_page_text(decoded);
  } else {
    PageTextParser parser;
    parser.feed(decoded);
    text = parser.text();
  }
  return relevant_page_excerpt(text, query, title);
}

// Terms match as substrings, and a term and its stem score separately. One term found in all four
// places adds 6 + 3 + 1 + 10 = 20.
int search_result_content_score(std::string_view query, const SearchResult& result) {
  std::vector<std::string> terms = excerpt_terms(query);
  if (terms.empty()) return 0;
  static const Regex NON_ALNUM("[^a-z0-9]+");
  std::string title = to_lower(result.title);
  std::string snippet = to_lower(result.snippet);
  std::string url = to_lower(percent_decode(result.url));
  // Lower-cased before the pattern runs, as it would strip capitals. "blue-heron.example" becomes
  // "blueheronexample", so the term "blueheron" matches.
  std::string compact_domain = NON_ALNUM.sub(to_lower(split_url(result.url).netloc), "");
  int score = 0;
  for (const std::string& term : terms) {
    if (title.find(term) != std::string::npos) score += 6;
    if (snippet.find(term) != std::string::npos) score += 3;
    if (url.find(term) != std::string::npos) score += 1;
    if (compact_domain.find(term) != std::string::npos) score += 10;
  }
  return score;
}

std::vector<std::pair<size_t, SearchResult>> content_fetch_candidates(
    std::string_view query, const std::vector<SearchResult>& results, int limit) {
  std::vector<std::pair<size_t, SearchResult>> fetchable;
  for (size_t i = 0; i < results.size(); ++i) {
    if (can_fetch_page(results[i].url)) fetchable.emplace_back(i, results[i]);
  }
  // Must precede the cast, which would turn a negative limit into a huge cap.
  if (limit < 1) return {};
  size_t cap = static_cast<size_t>(limit);
  if (fetchable.size() <= cap) return fetchable;
  // Indexed by position in `results`, not in `fetchable`.
  std::vector<bool> chosen(results.size(), false);
  size_t count = 0;
  // The first two get in whatever their score; the min keeps a limit of 1 to one page.
  for (size_t i = 0; i < std::min<size_t>(2, cap); ++i) {
    chosen[fetchable[i].first] = true;
    ++count;
  }
  std::vector<std::pair<int, size_t>> ranked;  // (score, position)
  for (const auto& [position, result] : fetchable) {
    ranked.emplace_back(search_result_content_score(query, result), position);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // With limit 4 and scores 3, 0, 9, 12, 1, 9 at positions 0 to 5, positions 0 and 1 are already
  // in, then 3 and 2 follow; 2 beats 5 on the lower position.
  for (const auto& [score, position] : ranked) {
    if (count >= cap) break;
    if (!chosen[position]) {
      chosen[position] = true;
      ++count;
    }
  }
  std::vector<std::pair<size_t, SearchResult>> out;
  // Walking `fetchable` again restores input order, giving 0, 1, 2, 3 in that example.
  for (auto& entry : fetchable) {
    if (chosen[entry.first]) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace kestrane
