#include "backend/core/search_text.h"

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/core/html_entities.h"

namespace kestrane {
namespace {

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py_str(value);
}

// Bytes of the white space that page cleaning folds at `i`: blanks, tabs, CR, FF, VT and
// line feeds take one, a no-break space (U+00A0) takes two; anything else is 0.
size_t folded_space_width(std::string_view s, size_t i) {
  switch (s[i]) {
    case ' ':
    case '\t':
    case '\r':
    case '\f':
    case '\v':
    case '\n':
      return 1;
    case '\xc2':
      return i + 1 < s.size() && s[i + 1] == '\xa0' ? 2 : 0;
    default:
      return 0;
  }
}

}  // namespace

std::string clean_text(std::string_view text) { return collapse_ws(html_unescape(text)); }
std::string clean_text(const std::string& text) { return clean_text(std::string_view(text)); }
std::string clean_text(const char* text) { return clean_text(std::string_view(text)); }
std::string clean_text(const Json& value) { return clean_text(value_text(value)); }

std::string clean_page_text(std::string_view text) {
  std::string out = html_unescape(text);
  // One pass in place (a run never writes more bytes than it read), so a large page is
  // walked once and no stage copies it again. A run of foldable white space becomes one
  // blank when it holds no line feed; otherwise one line feed per group of line feeds
  // (groups are split by blanks), at most two.
  const std::string_view in(out);
  char* const dst = out.data();  // out[] would reload the buffer after every char store
  size_t w = 0;
  for (size_t r = 0; r < in.size();) {
    size_t width = folded_space_width(in, r);
    if (width == 0) {
      dst[w++] = in[r++];
      continue;
    }
    int feeds = 0;
    bool after_feed = false;
    do {
      const bool feed = in[r] == '\n';
      if (feed && !after_feed) ++feeds;
      after_feed = feed;
      r += width;
    } while (r < in.size() && (width = folded_space_width(in, r)) != 0);
    if (feeds == 0) {
      dst[w++] = ' ';
    } else {
      dst[w++] = '\n';
      if (feeds > 1) dst[w++] = '\n';
    }
  }
  out.resize(w);
  const std::string_view kept = strip_view(out);
  const size_t front = kept.empty() ? 0 : static_cast<size_t>(kept.data() - out.data());
  const size_t size = kept.size();
  out.resize(front + size);
  out.erase(0, front);
  return out;
}
std::string clean_page_text(const std::string& text) {
  return clean_page_text(std::string_view(text));
}
std::string clean_page_text(const char* text) { return clean_page_text(std::string_view(text)); }
std::string clean_page_text(const Json& value) { return clean_page_text(value_text(value)); }

}  // namespace kestrane
