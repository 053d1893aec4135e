#pragma once

// URL text helpers with Python urllib.parse semantics: reference splitting, percent
// decoding (UTF-8, invalid sequences as U+FFFD), form-encoded query reading and writing.
// Pure functions; none throws.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane {

// urlsplit: scheme (lower-cased), netloc, path, query, fragment. Leading C0 controls and
// blanks are dropped and tab, CR and LF removed anywhere, as urlsplit does. A reference
// that begins with "//" has a netloc without a scheme. `valid` is false where urlsplit
// would raise (unbalanced '[' / ']' in the netloc); the parts are still filled.
struct UrlParts {
  std::string scheme;
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;
  bool valid = true;
};
UrlParts split_url(std::string_view url);

// unquote: %XX escapes decoded as UTF-8 bytes (invalid sequences as U+FFFD); a '%' not
// followed by two hex digits stays.
std::string percent_decode(std::string_view text);
// unquote_plus: '+' as a blank, then percent_decode.
std::string form_decode(std::string_view text);

// parse_qsl with default options: pairs split at '&', a pair without '=' or with an
// empty value skipped, names and values form-decoded.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// quote_plus: letters, digits and "_.-~" kept, ' ' as '+', every other byte as %XX
// (upper-case hex).
std::string form_encode(std::string_view text);
// Appends "%XY", the byte in upper-case hex.
void append_percent_encoded(std::string& out, unsigned char byte);

// urlencode: form-encoded name=value pairs joined by '&'.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// The URL with each bidirectional control (is_bidi_control, the marks included) written as
// its UTF-8 bytes percent-encoded (U+202E as "%E2%80%AE", U+061C as "%D8%9C"), so that a link
// cannot be shown as another; the request sends those bytes either way, so it still leads
// where it led. Everything else, invalid bytes included, stays as it is.
std::string encode_bidi_controls_in_url(std::string_view url);

}  // namespace kestrane
