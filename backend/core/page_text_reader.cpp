#include "backend/core/page_text_reader.h"

#include <array>
#include <string_view>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/core/search_text.h"

namespace kestrane {
namespace {

constexpr std::array<std::string_view, 6> SKIP_TAGS = {"canvas", "noscript", "script",
                                                       "select", "style",    "svg"};
constexpr std::array<std::string_view, 18> LINE_BREAK_TAGS = {
    "article", "aside", "br", "div",    "figcaption", "footer", "h1", "h2",      "h3",
    "h4",      "h5",    "h6", "header", "li",         "main",   "p",  "section", "tr"};
constexpr std::array<std::string_view, 2> CELL_TAGS = {"td", "th"};
// Attributes whose text is read, in the fixed order they are appended.
constexpr std::array<std::string_view, 3> ATTR_TEXT = {"alt", "aria-label", "title"};

template <size_t N>
bool is_member(const std::array<std::string_view, N>& set, std::string_view tag) {
  for (std::string_view member : set) {
    if (member == tag) return true;
  }
  return false;
}

// The value of the last attribute called `name`; "" when absent or written without one.
std::string attribute(const HtmlAttributes& attrs, std::string_view name) {
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    if (it->name == name) return it->value.value_or("");
  }
  return "";
}

// Every run of white space as one blank; the ends keep theirs.
std::string squeeze_spaces(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  bool in_space = false;
  for (size_t i = 0; i < data.size();) {
    const unsigned char byte = static_cast<unsigned char>(data[i]);
    size_t len = 1;
    bool space;
    if (byte < 0x80) {  // most page text: no decoding needed
      space = is_space(byte);
    } else {
      char32_t cp;
      len = decode_utf8_at(data, i, cp);
      space = is_space(cp);
    }
    if (space) {
      if (!in_space) out.push_back(' ');
    } else {
      out.append(data.data() + i, len);
    }
    in_space = space;
    i += len;
  }
  return out;
}

char32_t first_char(std::string_view s) {
  char32_t cp;
  decode_utf8_at(s, 0, cp);
  return cp;
}

char32_t last_char(std::string_view s) {
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  char32_t cp;
  decode_utf8_at(s, start, cp);
  return cp;
}

}  // namespace

void PageTextParser::feed(std::string_view html) { tokenize_html(html, *this); }

void PageTextParser::add_part(std::string_view part) {
  joined_ += part;
  part_ends_.push_back(joined_.size());
}

std::string_view PageTextParser::last_part() const {
  if (part_ends_.empty()) return {};
  const std::size_t start = part_ends_.size() > 1 ? part_ends_[part_ends_.size() - 2] : 0;
  return std::string_view(joined_).substr(start);
}

std::vector<std::string> PageTextParser::parts() const {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (const std::size_t end : part_ends_) {
    out.emplace_back(joined_, start, end - start);
    start = end;
  }
  return out;
}

void PageTextParser::append_break() {
  if (!part_ends_.empty() && last_part() != "\n") add_part("\n");
}

void PageTextParser::handle_starttag(const std::string& tag, const HtmlAttributes& attrs) {
  if (is_member(SKIP_TAGS, tag)) {
    ++skip_depth_;
    return;
  }
  if (tag == "meta") {
    const std::string name = to_lower(attribute(attrs, "name"));
    const std::string prop = to_lower(attribute(attrs, "property"));
    std::string content = strip(attribute(attrs, "content"));
    if (!content.empty() && (name == "description" || prop == "og:description")) {
      meta_.push_back(std::move(content));
    }
  }
  if (skip_depth_ > 0) return;
  for (std::string_view name : ATTR_TEXT) {
    std::string value = strip(attribute(attrs, name));
    if (!value.empty()) add_part(value);
  }
  if (tag == "li") {
    append_break();
    add_part("- ");
  } else if (is_member(CELL_TAGS, tag)) {
    if (!part_ends_.empty() && last_part() != "\n" && last_part() != " | ") add_part(" | ");
  } else if (is_member(LINE_BREAK_TAGS, tag)) {
    append_break();
  }
}

void PageTextParser::handle_data(const std::string& data) {
  if (skip_depth_ > 0) return;
  std::string normalized = squeeze_spaces(data);
  if (normalized.empty() || normalized == " ") return;
  if (!part_ends_.empty() && is_alnum(last_char(last_part())) && is_alnum(first_char(normalized))) {
    add_part(" ");
  }
  add_part(normalized);
}

void PageTextParser::handle_endtag(const std::string& tag) {
  if (is_member(SKIP_TAGS, tag) && skip_depth_ > 0) {
    --skip_depth_;
    return;
  }
  if (skip_depth_ > 0) return;
  if (is_member(CELL_TAGS, tag)) {
    add_part(" ");
  } else if (tag == "li" || is_member(LINE_BREAK_TAGS, tag)) {
    append_break();
  }
}

std::string PageTextParser::text() const {
  // The meta lines and the body as one text, cleaned without first being joined; every
  // piece ends before a line feed, so no reference spans two.
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * meta_.size() + 2);
  for (size_t i = 0; i < meta_.size(); ++i) {
    if (i > 0) pieces.emplace_back("\n");
    pieces.emplace_back(meta_[i]);
  }
  pieces.emplace_back("\n");
  pieces.emplace_back(joined_);
  return clean_page_text_pieces(pieces);
}

}  // namespace kestrane
