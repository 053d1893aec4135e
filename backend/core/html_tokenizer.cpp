#include "backend/core/html_tokenizer.h"

#include "backend/common/ascii.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/core/html_entities.h"

namespace kestrane {
namespace {

constexpr size_t INCOMPLETE = std::string_view::npos;

// Bytes of the white-space character at `pos` (Unicode white space), 0 when none.
size_t space_len(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return is_space(c) ? 1 : 0;
  char32_t cp;
  bool valid = true;
  const size_t len = decode_utf8_at(s, pos, cp, &valid);
  return valid && is_space(cp) ? len : 0;
}

size_t skip_spaces(std::string_view s, size_t pos) {
  while (size_t len = space_len(s, pos)) pos += len;
  return pos;
}

// Tag names run up to these bytes (white space other than \v, '/', '>' and NUL).
bool ends_tag_name(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ' ' || c == '/' || c == '>' ||
         c == '\0';
}

std::string lower_name(std::string_view name) { return to_lower(name); }

class Tokenizer {
 public:
  Tokenizer(std::string_view s, HtmlHandler& handler) : s_(s), handler_(handler) {}

  size_t run() {
    size_t i = 0;
    const size_t n = s_.size();
    while (i < n) {
      if (!raw_element_.empty()) {
        const size_t next = read_raw_text(i);
        if (next == INCOMPLETE) return i;
        i = next;
        continue;
      }
      size_t j = s_.find('<', i);
      if (j == std::string_view::npos) j = n;
      if (i < j) emit_data(html_unescape(s_.substr(i, j - i)));
      i = j;
      if (i == n) break;
      const size_t next = read_markup(i);
      if (next == INCOMPLETE) return i;
      i = next;
    }
    return n;
  }

 private:
  void emit_data(const std::string& data) {
    if (!data.empty()) handler_.handle_data(data);
  }

  // `s_[i]` is '<'. Returns the position after the construct, or INCOMPLETE.
  size_t read_markup(size_t i) {
    const size_t n = s_.size();
    if (i + 1 >= n) return INCOMPLETE;
    const char next = s_[i + 1];
    if (is_ascii_alpha(next)) return read_start_tag(i);
    if (next == '/') return read_end_tag(i);
    if (s_.substr(i, 4) == "<!--") return read_comment(i);
    if (next == '?') return after_char(i + 2, '>');
    if (next == '!') {
      if (s_.substr(i, 9) == "<![CDATA[") {
        const size_t close = s_.find("]]>", i + 9);
        return close == std::string_view::npos ? INCOMPLETE : close + 3;
      }
      return after_char(i + 2, '>');
    }
    handler_.handle_data("<");
    return i + 1;
  }

  size_t after_char(size_t from, char c) const {
    const size_t pos = s_.find(c, from);
    return pos == std::string_view::npos ? INCOMPLETE : pos + 1;
  }

  size_t read_comment(size_t i) {
    size_t p = i + 4;
    // "<!-->" and "<!--->" are complete, empty comments.
    if (p < s_.size() && s_[p] == '>') return p + 1;
    if (s_.substr(p, 2) == "->") return p + 2;
    while (true) {
      const size_t dashes = s_.find("--", p);
      if (dashes == std::string_view::npos) return INCOMPLETE;
      if (s_.substr(dashes + 2, 1) == ">") return dashes + 3;
      if (s_.substr(dashes + 2, 2) == "!>") return dashes + 4;
      p = dashes + 1;
    }
  }

  // Whether an attribute name may start at `k`: after white space, a quote or '/'.
  bool opens_attribute(size_t k) const {
    size_t start = k - 1;
    while (start > 0 && (static_cast<unsigned char>(s_[start]) & 0xC0) == 0x80) --start;
    const char c = s_[start];
    return c == '"' || c == '\'' || c == '/' || space_len(s_, start) == k - start;
  }

  size_t read_start_tag(size_t i) {
    const size_t n = s_.size();
    size_t k = i + 1;
    while (k < n && !ends_tag_name(s_[k])) ++k;
    if (k >= n) return INCOMPLETE;
    std::string tag = lower_name(s_.substr(i + 1, k - i - 1));
    HtmlAttributes attrs;
    bool self_closing = false;
    while (true) {
      // White space and any '/' that does not close the tag.
      while (k < n) {
        if (size_t len = space_len(s_, k)) {
          k += len;
        } else if (s_[k] == '/' && (k + 1 >= n || s_[k + 1] != '>')) {
          ++k;
        } else {
          break;
        }
      }
      if (k >= n) return INCOMPLETE;
      if (s_[k] == '>') {
        ++k;
        break;
      }
      if (s_[k] == '/') {  // followed by '>'
        self_closing = true;
        k += 2;
        break;
      }
      if (!opens_attribute(k)) {
        const char c = s_[k];
        if (is_ascii_alpha(c) || c == '=') return INCOMPLETE;
        // Not a tag after all: its text so far is ordinary data.
        handler_.handle_data(std::string(s_.substr(i, k - i)));
        return k;
      }
      const size_t next = read_attribute(k, attrs);
      if (next == INCOMPLETE) return INCOMPLETE;
      k = next;
    }
    handler_.handle_starttag(tag, attrs);
    if (self_closing) {
      handler_.handle_endtag(tag);
    } else if (tag == "script" || tag == "style") {
      raw_element_ = tag;
    }
    return k;
  }

  // An attribute name starts at `k` (any character but white space, '/' and '>').
  size_t read_attribute(size_t k, HtmlAttributes& attrs) {
    const size_t n = s_.size();
    const size_t name_start = k;
    ++k;  // the first character may be '='
    while (k < n && s_[k] != '/' && s_[k] != '>' && s_[k] != '=' && space_len(s_, k) == 0) ++k;
    if (k >= n) return INCOMPLETE;
    HtmlAttribute attr{lower_name(s_.substr(name_start, k - name_start)), std::nullopt};
    const bool kept = handler_.keeps_attribute(attr.name);
    auto keep = [&] {
      if (kept) attrs.push_back(std::move(attr));
    };
    size_t p = skip_spaces(s_, k);
    if (p < n && s_[p] == '=') {
      const size_t eq_start = p;
      while (p < n && s_[p] == '=') ++p;
      const size_t eq_end = p;
      p = skip_spaces(s_, p);
      if (p >= n) return INCOMPLETE;
      size_t value_start = p;
      if (s_[p] == '"' || s_[p] == '\'') {
        const size_t close = s_.find(s_[p], p + 1);
        if (close != std::string_view::npos) {
          if (kept) attr.value = html_unescape(s_.substr(p + 1, close - p - 1));
          keep();
          return close + 1;
        }
        // An unclosed quote is no value. Like a backtracking reader: with blanks after
        // the '=' the value is empty; after a run of '=' the last '=' starts a bare
        // value; otherwise the attribute has no value.
        if (p > eq_end) {
          attr.value = "";
          keep();
          return eq_end;
        }
        if (eq_end - eq_start < 2) {
          keep();
          return k;
        }
        value_start = eq_end - 1;
      }
      p = value_start;
      while (p < n && s_[p] != '>' && space_len(s_, p) == 0) ++p;
      if (kept) attr.value = html_unescape(s_.substr(value_start, p - value_start));
      k = p;
    }
    keep();
    return k;
  }

  size_t read_end_tag(size_t i) {
    const size_t n = s_.size();
    const size_t gt = s_.find('>', i + 2);
    if (gt == std::string_view::npos) return INCOMPLETE;
    // "</ name >" with a plain name.
    const size_t q = skip_spaces(s_, i + 2);
    if (q < gt && is_ascii_alpha(s_[q])) {
      size_t e = q + 1;
      while (e < gt && (is_ascii_alnum(s_[e]) || s_[e] == '-' || s_[e] == '.' || s_[e] == ':' ||
                        s_[e] == '_')) {
        ++e;
      }
      if (skip_spaces(s_, e) == gt) {
        handler_.handle_endtag(lower_name(s_.substr(q, e - q)));
        return gt + 1;
      }
    }
    // A name followed by other text up to '>': the text is ignored.
    if (i + 2 < n && is_ascii_alpha(s_[i + 2])) {
      size_t e = i + 3;
      while (e < gt && !ends_tag_name(s_[e])) ++e;
      handler_.handle_endtag(lower_name(s_.substr(i + 2, e - i - 2)));
      return gt + 1;
    }
    return gt + 1;  // "</>" or a bogus comment
  }

  // Inside script or style: raw text up to "</name>" (spaces allowed around the name).
  size_t read_raw_text(size_t i) {
    size_t p = i;
    while (true) {
      const size_t open = s_.find("</", p);
      if (open == std::string_view::npos) return INCOMPLETE;
      const size_t q = skip_spaces(s_, open + 2);
      const std::string_view name = s_.substr(q, raw_element_.size());
      if (ascii_iequals(name, raw_element_)) {
        const size_t r = skip_spaces(s_, q + raw_element_.size());
        if (r < s_.size() && s_[r] == '>') {
          if (open > i) handler_.handle_data(std::string(s_.substr(i, open - i)));
          const std::string tag = raw_element_;
          raw_element_.clear();
          handler_.handle_endtag(tag);
          return r + 1;
        }
      }
      p = open + 2;
    }
  }

  std::string_view s_;
  HtmlHandler& handler_;
  std::string raw_element_;  // "script" or "style" while inside one
};

}  // namespace

size_t tokenize_html(std::string_view html, HtmlHandler& handler) {
  return Tokenizer(html, handler).run();
}

}  // namespace kestrane
