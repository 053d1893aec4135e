#include "backend/core/page_text_reader.h"

#include <array>
#include <bit>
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

// Appends `data` with every run of white space as one blank; the ends keep theirs.
void append_squeezed(std::string& out, std::string_view data) {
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
}

bool all_space(std::string_view data) {
  for (size_t i = 0; i < data.size();) {
    char32_t cp;
    const size_t len = decode_utf8_at(data, i, cp);
    if (!is_space(cp)) return false;
    i += len;
  }
  return true;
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
  const std::size_t start = joined_.size();
  joined_ += part;
  mark_part_start(start);
}

void PageTextParser::mark_part_start(std::size_t start) {
  const std::size_t word = start / 64;
  if (word >= part_starts_.size()) part_starts_.resize(word + 1);
  part_starts_[word] |= std::uint64_t{1} << (start % 64);
  last_part_start_ = start;
}

std::string_view PageTextParser::last_part() const {
  return std::string_view(joined_).substr(joined_.empty() ? 0 : last_part_start_);
}

std::vector<std::string> PageTextParser::parts() const {
  std::vector<std::size_t> starts;
  for (std::size_t word = 0; word < part_starts_.size(); ++word) {
    for (std::uint64_t bits = part_starts_[word]; bits != 0; bits &= bits - 1) {
      starts.push_back(word * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
    }
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : joined_.size();
    out.emplace_back(joined_, starts[i], end - starts[i]);
  }
  return out;
}

void PageTextParser::append_break() {
  if (!joined_.empty() && last_part() != "\n") add_part("\n");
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
    if (!joined_.empty() && last_part() != "\n" && last_part() != " | ") add_part(" | ");
  } else if (is_member(LINE_BREAK_TAGS, tag)) {
    append_break();
  }
}

// Only the attributes read below: a tag of countless others costs nothing.
bool PageTextParser::keeps_attribute(std::string_view name) const {
  return name == "name" || name == "property" || name == "content" || is_member(ATTR_TEXT, name);
}

void PageTextParser::handle_data(const std::string& data) {
  if (skip_depth_ > 0) return;
  // Squeezed, white space alone is one blank, which adds nothing. Otherwise the squeezed
  // text starts with the data's first character, or with a blank when that is one.
  if (all_space(data)) return;
  if (!joined_.empty() && is_alnum(last_char(last_part())) && is_alnum(first_char(data))) {
    add_part(" ");
  }
  const std::size_t start = joined_.size();
  append_squeezed(joined_, data);  // straight into place: a large text run is copied once
  mark_part_start(start);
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
