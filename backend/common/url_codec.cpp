/*
 * Splits URLs into their parts and converts text to and from percent-encoded form. split_url cuts
 * without decoding, and parse_query_pairs cuts the query before it decodes names and values, so an
 * escaped delimiter stays data. Decoding rebuilds raw bytes first and repairs invalid UTF-8 at the
 * end, while encoding works byte by byte and leaves validity alone.
 */
#include "backend/common/url_codec.h"

#include "backend/common/ascii.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"

namespace kestrane {
namespace {

constexpr char HEX[] = "0123456789ABCDEF";

bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

UrlParts split_url(std::string_view input) {
  size_t lead = 0;
  while (lead < input.size() && static_cast<unsigned char>(input[lead]) <= 0x20) ++lead;
  std::string url;
  url.reserve(input.size() - lead);
  // Done before any cut, so a line break inside "ht\ntp:" does not hide the scheme.
  for (char c : input.substr(lead)) {
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
  }
  UrlParts parts;
  std::string_view rest = url;
  const size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    bool scheme_ok = true;
    for (char c : rest.substr(0, colon)) scheme_ok = scheme_ok && is_scheme_char(c);
    // In "a/b:c" the '/' before the colon is no scheme character, so the whole text stays in
    // `rest` and ends up as the path.
    if (scheme_ok) {
      for (char c : rest.substr(0, colon)) {
        parts.scheme.push_back(ascii_lower(c));
      }
      rest = rest.substr(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    // The search starts after the two slashes, which would otherwise match at once.
    // "//host:80/a?b" gives the netloc "host:80" and leaves "/a?b".
    const size_t delim = rest.find_first_of("/?#", 2);
    const size_t end = delim == std::string_view::npos ? rest.size() : delim;
    parts.netloc = std::string(rest.substr(2, end - 2));
    rest = rest.substr(end);
    const bool open = parts.netloc.find('[') != std::string::npos;
    const bool close = parts.netloc.find(']') != std::string::npos;
    if (open != close) parts.valid = false;
  }
  // The fragment is cut before the query because a '?' after '#' belongs to the fragment: "a#b?c"
  // has the fragment "b?c" and no query.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  return parts;
}

std::string percent_decode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it is. "%41" gives 4 *
    // 16 + 1 = 65, which is 'A'.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      bytes.push_back(
          static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Repair has to wait until all escapes are joined: in "%C3%A9" neither byte is valid alone, but
  // together they are "é".
  return sanitize_utf8(bytes);
}

std::string form_decode(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    // Replaced before the escapes are decoded, so that "%2B" still yields a real plus sign.
    if (c == '+') c = ' ';
  }
  return percent_decode(spaced);
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // With `<=` an empty query or a trailing '&' gives one last empty item, which is skipped;
  // `start` then becomes size + 1 and ends the loop.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    const size_t eq = item.find('=');
    // The first '=' divides the item, so "a=b=c" has the value "b=c". An empty name is accepted,
    // an empty value is not.
    if (eq != std::string_view::npos && eq + 1 < item.size()) {
      pairs.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

void append_percent_encoded(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(HEX[byte >> 4]);
  out.push_back(HEX[byte & 0x0F]);
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(ch) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_percent_encoded(out, c);
    }
  }
  return out;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // An '=' is written for each pair, even one with empty name and value, so non-empty output
    // reliably means that a pair came before.
    if (!out.empty()) out.push_back('&');
    out += form_encode(name);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

std::string encode_bidi_controls_in_url(std::string_view url) {
  // Every one of them is encoded as E2 80 xx, E2 81 xx or (U+061C) D8 9C.
  if (url.find_first_of("\xD8\xE2") == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size());
  size_t i = 0;
  while (i < url.size()) {
    char32_t cp;
    bool valid = true;
    const size_t n = decode_utf8_at(url, i, cp, &valid);
    if (valid && is_bidi_control(cp)) {
      for (size_t k = i; k < i + n; ++k) append_percent_encoded(out, url[k]);
    } else {
      // Copies the source bytes instead of encoding cp, which would turn an invalid sequence into
      // U+FFFD.
      out.append(url, i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace kestrane
