#include "backend/core/search_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/url_codec.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/core/html_entities.h"

namespace kestrane {
namespace {

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py_str(value);
}

// How page cleaning sees a byte: kept as it is, foldable white space (blank, tab, CR,
// FF, VT), a line feed, or the first byte of what may be a no-break space (U+00A0).
enum FoldClass : unsigned char { KEPT, BLANK, FEED, NBSP_LEAD };

constexpr std::array<FoldClass, 256> FOLD_CLASS = [] {
  std::array<FoldClass, 256> table{};
  for (unsigned char c : {' ', '\t', '\r', '\f', '\v'}) table[c] = BLANK;
  table['\n'] = FEED;
  table[0xC2] = NBSP_LEAD;
  return table;
}();

FoldClass fold_class(char c) { return FOLD_CLASS[static_cast<unsigned char>(c)]; }

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Copies the run of kept bytes that starts at `i` to `dst` + `w`, sixteen bytes at a time
// while none of them needs folding (most of a page is such runs). Returns the end of
// the run; `w` moves past what was written.
size_t copy_kept_run(const char* p, size_t i, size_t n, char* dst, size_t& w) {
  for (; i + 16 <= n; i += 16, w += 16) {
    Bytes16 v;
    std::memcpy(&v, p + i, 16);
    const auto special = (v - 9 < 5) | (v == ' ') | (v == 0xC2);  // \t \n \v \f \r
    std::uint64_t halves[2];
    std::memcpy(halves, &special, 16);
    if ((halves[0] | halves[1]) != 0) break;
    std::memcpy(dst + w, &v, 16);
  }
  while (i < n && fold_class(p[i]) == KEPT) dst[w++] = p[i++];
  return i;
}

// Folds the white space of decoded page text as it arrives piece by piece and writes the
// result once, so a large page is walked a single time from input to output. A run of
// foldable white space becomes one blank when it holds no line feed; otherwise one line
// feed per group of line feeds (groups are split by blanks), at most two. Runs at either
// end are dropped: the final strip would remove them anyway.
class PageSpaceFolder {
 public:
  explicit PageSpaceFolder(size_t expected_size) { out_.resize(expected_size + SLACK); }

  void operator()(std::string_view piece) {
    // A piece writes at most its own bytes, a held lead byte and a run's two line feeds.
    if (w_ + piece.size() + SLACK > out_.size()) {
      out_.resize(std::max(out_.size() * 2, w_ + piece.size() + SLACK));
    }
    // Locals, not members: a store through a char pointer could alias them, so the
    // compiler would reload them after every byte.
    char* const dst = out_.data();
    const char* const p = piece.data();
    const size_t n = piece.size();
    size_t w = w_;
    size_t i = 0;
    if (held_nbsp_lead_ && n > 0) {
      held_nbsp_lead_ = false;
      if (p[0] == '\xa0') {
        extend_run(false);
        i = 1;
      } else {
        w = end_run(dst, w);
        dst[w++] = '\xc2';
      }
    }
    while (i < n) {
      const FoldClass cls = fold_class(p[i]);
      if (cls == KEPT) {
        w = end_run(dst, w);
        i = copy_kept_run(p, i, n, dst, w);
      } else if (cls == NBSP_LEAD) {
        if (i + 1 == n) {
          held_nbsp_lead_ = true;  // the next piece decides
          ++i;
        } else if (p[i + 1] == '\xa0') {
          extend_run(false);
          i += 2;
        } else {
          w = end_run(dst, w);
          dst[w++] = p[i++];
        }
      } else {
        extend_run(cls == FEED);
        ++i;
      }
    }
    w_ = w;
  }

  std::string finish() && {
    if (held_nbsp_lead_) {
      out_.resize(std::max(out_.size(), w_ + SLACK));
      w_ = end_run(out_.data(), w_);
      out_[w_++] = '\xc2';
    }
    out_.resize(w_);
    const std::string_view kept = strip_view(out_);
    const size_t front = kept.empty() ? 0 : static_cast<size_t>(kept.data() - out_.data());
    out_.resize(front + kept.size());
    out_.erase(0, front);
    return std::move(out_);
  }

 private:
  void extend_run(bool feed) {
    if (feed && !after_feed_) ++feeds_;
    after_feed_ = feed;
    in_run_ = true;
  }

  // A kept byte follows: the pending run becomes its blank or line feeds. Returns the
  // new write position.
  size_t end_run(char* dst, size_t w) {
    if (!in_run_) return w;
    if (w > 0) {
      if (feeds_ == 0) {
        dst[w++] = ' ';
      } else {
        dst[w++] = '\n';
        if (feeds_ > 1) dst[w++] = '\n';
      }
    }
    in_run_ = false;
    feeds_ = 0;
    after_feed_ = false;
    return w;
  }

  static constexpr size_t SLACK = 3;

  std::string out_;
  size_t w_ = 0;
  bool in_run_ = false;
  int feeds_ = 0;
  bool after_feed_ = false;
  bool held_nbsp_lead_ = false;
};

}  // namespace

std::string clean_text(std::string_view text) {
  return collapse_ws(remove_explicit_bidi_controls(html_unescape(text)));
}
std::string clean_text(const std::string& text) { return clean_text(std::string_view(text)); }
std::string clean_text(const char* text) { return clean_text(std::string_view(text)); }
std::string clean_text(const Json& value) { return clean_text(value_text(value)); }

std::string clean_result_url(std::string_view url) {
  for (char32_t cp : to_u32(percent_decode(split_url(url).netloc))) {
    if (is_bidi_control(cp)) return "";
  }
  return encode_bidi_controls_in_url(url);
}

std::string clean_page_text(std::string_view text) {
  PageSpaceFolder folder(text.size());
  html_unescape_to(text, folder);
  return std::move(folder).finish();
}

std::string clean_page_text_pieces(std::span<const std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  PageSpaceFolder folder(size);
  for (std::string_view piece : pieces) html_unescape_to(piece, folder);
  return std::move(folder).finish();
}

std::string clean_page_text(const std::string& text) {
  return clean_page_text(std::string_view(text));
}
std::string clean_page_text(const char* text) { return clean_page_text(std::string_view(text)); }
std::string clean_page_text(const Json& value) { return clean_page_text(value_text(value)); }

}  // namespace kestrane
