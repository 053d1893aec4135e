#include "backend/webanswer/tool_call_line.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/webanswer/router_line.h"

namespace kestrane {

namespace {

constexpr std::string_view MARKER = "WEB_SEARCH:";
constexpr size_t MARKER_CHARS = 11;

// Upper-casing maps each code point on its own to at least one code point, so the first
// 11 code points decide whether the upper-cased line begins with the marker.
bool opens_with_marker(std::string_view trimmed_line) {
  return to_upper(cp_prefix(trimmed_line, MARKER_CHARS)).starts_with(MARKER);
}

bool names_review_mode(const Json& raw) {
  if (!raw.is_string()) return false;
  const std::string mode = replace_all(
      replace_all(to_lower(strip(raw.get_ref<const std::string&>())), "-", "_"), " ", "_");
  return mode == "uncertain" || mode == "single_fact" || mode == "synthesis";
}

std::optional<WebSearchRequestPayload> read_json_payload(std::string_view payload) {
  // Ordinary reader: NaN/Infinity accepted, a repeated key keeps its last value.
  const JsonParse parsed = json_loads(payload);
  if (!parsed.ok || !parsed.value.is_object()) return std::nullopt;
  const Json& object = parsed.value;
  auto query_it = object.find("query");
  if (query_it == object.end() || !query_it->is_string()) return std::nullopt;
  const std::string query = strip(query_it->get_ref<const std::string&>());
  if (query.empty()) return std::nullopt;
  auto mode_it = object.find("review_mode");
  static const Json ABSENT;
  const Json& raw_mode = mode_it == object.end() ? ABSENT : *mode_it;
  return WebSearchRequestPayload{cp_prefix(query, SERVICEABLE_WEB_MAX_QUERY_CHARS),
                                 normalized_search_review_mode(raw_mode),
                                 names_review_mode(raw_mode)};
}

constexpr std::string_view TOOL_WORDS[] = {"WEB_SEARCH", "NO_SEARCH"};
constexpr std::string_view TOOL_TOKEN_PIECES[] = {"WEB", "NO", "SEARCH", "_"};
constexpr std::string_view REVIEW_MODE_WORDS[] = {"SINGLE_FACT", "SYNTHESIS", "UNCERTAIN"};

enum class Pieces { WHOLE, BEGINNING, NO };

// Whether an upper-case token is made of the pieces, or is a beginning of such a token. No
// piece begins another's first letter, so the pieces are read greedily.
Pieces read_pieces(std::string_view upper) {
  size_t at = 0;
  while (at < upper.size()) {
    const std::string_view rest = upper.substr(at);
    bool matched = false;
    for (std::string_view piece : TOOL_TOKEN_PIECES) {
      if (rest.starts_with(piece)) {
        at += piece.size();
        matched = true;
        break;
      }
      if (piece.starts_with(rest)) return Pieces::BEGINNING;
    }
    if (!matched) return Pieces::NO;
  }
  return Pieces::WHOLE;
}

bool holds_tool_word(std::string_view upper) {
  for (std::string_view word : TOOL_WORDS) {
    if (upper.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool holds_small_letter(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    char32_t cp = 0;
    at += decode_utf8_at(text, at, cp);
    if (is_lower(cp)) return true;
  }
  return false;
}

// The bytes of a line still being written that decode: a code point cut by the stream is
// left for the next piece.
std::string_view without_cut_code_point(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? text.substr(0, text.size() - back) : text;
  }
  return text;
}

// Reads one line, whole or still being written (`whole` false: more may follow).
class LineReader {
 public:
  LineReader(std::string_view line, bool whole) : line_(line), whole_(whole) {}

  ToolLineStart judge() {
    skip_while([](char32_t cp) { return is_space(cp); });
    skip_while([](char32_t cp) { return cp == '`'; });
    if (at_end()) return ran_out(ToolLineStart::PROSE);
    const std::string token = read_while([](char32_t cp) { return is_word_char(cp); });
    if (token.empty()) return ToolLineStart::PROSE;
    const std::string upper = to_upper(token);
    const Pieces pieces = read_pieces(upper);
    const bool tool_token = pieces == Pieces::WHOLE && holds_tool_word(upper);
    if (at_end()) {
      if (!whole_) return pieces == Pieces::NO ? ToolLineStart::PROSE : ToolLineStart::UNDECIDED;
      return tool_token ? ToolLineStart::TOOL_LINE : ToolLineStart::PROSE;
    }
    if (!tool_token) return ToolLineStart::PROSE;
    skip_while([](char32_t cp) { return cp == '`'; });
    const size_t before_blanks = pos_;
    skip_while([](char32_t cp) { return is_space(cp); });
    if (at_end()) return ran_out(ToolLineStart::TOOL_LINE);
    const char32_t next = peek();
    if (next == ':' || next == '{') return ToolLineStart::TOOL_LINE;
    if (next == '.') {
      skip_while([](char32_t cp) { return cp == '.'; });
      skip_while([](char32_t cp) { return is_space(cp); });
      return at_end() ? ran_out(ToolLineStart::TOOL_LINE) : ToolLineStart::PROSE;
    }
    if (pos_ == before_blanks) return ToolLineStart::PROSE;
    // A decision word: upper-case ("SYNTHESIS", "I") or a review mode in any case.
    const std::string word = read_while([](char32_t cp) { return is_alpha(cp) || cp == '_'; });
    if (word.empty()) return ToolLineStart::PROSE;
    const std::string upper_word = to_upper(word);
    const bool decision_word =
        str_isupper(word) || std::find(std::begin(REVIEW_MODE_WORDS), std::end(REVIEW_MODE_WORDS),
                                       upper_word) != std::end(REVIEW_MODE_WORDS);
    if (at_end() && !whole_) {
      // Without a small letter so far, the word may still end upper-case.
      bool may_grow = !holds_small_letter(word);
      for (std::string_view mode : REVIEW_MODE_WORDS) {
        may_grow = may_grow || mode.starts_with(upper_word);
      }
      return may_grow ? ToolLineStart::UNDECIDED : ToolLineStart::PROSE;
    }
    return decision_word ? ToolLineStart::TOOL_LINE : ToolLineStart::PROSE;
  }

 private:
  bool at_end() const { return pos_ >= line_.size(); }
  // What a line that ends here is; undecided while more may follow.
  ToolLineStart ran_out(ToolLineStart when_whole) const {
    return whole_ ? when_whole : ToolLineStart::UNDECIDED;
  }
  char32_t peek(size_t* length = nullptr) const {
    char32_t cp = 0;
    const size_t n = decode_utf8_at(line_, pos_, cp);
    if (length) *length = n;
    return cp;
  }
  template <typename Keep>
  std::string read_while(Keep keep) {
    const size_t from = pos_;
    skip_while(keep);
    return std::string(line_.substr(from, pos_ - from));
  }
  template <typename Keep>
  void skip_while(Keep keep) {
    while (!at_end()) {
      size_t length = 0;
      if (!keep(peek(&length))) return;
      pos_ += length;
    }
  }

  std::string_view line_;
  bool whole_;
  size_t pos_ = 0;
};

size_t first_non_space(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    char32_t cp = 0;
    const size_t length = decode_utf8_at(text, at, cp);
    if (!is_space(cp)) return at;
    at += length;
  }
  return std::string_view::npos;
}

}  // namespace

Json WebSearchRequestPayload::to_json() const {
  Json out = Json::object();
  out["query"] = query;
  out["review_mode"] = review_mode;
  out["review_mode_explicit"] = review_mode_explicit;
  return out;
}

std::optional<WebSearchRequestPayload> extract_web_search_request_payload(std::string_view text) {
  for (const std::string& raw_line : splitlines(text)) {
    const std::string line = strip(raw_line);
    if (!opens_with_marker(line)) continue;
    // The first request line decides, usable or not.
    const size_t colon = line.find(':');
    const std::string payload = strip(std::string_view(line).substr(colon + 1));
    if (payload.empty()) return std::nullopt;
    if (payload.front() == '{') return read_json_payload(payload);
    return WebSearchRequestPayload{cp_prefix(payload, SERVICEABLE_WEB_MAX_QUERY_CHARS), "uncertain",
                                   false};
  }
  return std::nullopt;
}

std::optional<std::string> extract_web_search_request(std::string_view text) {
  auto payload = extract_web_search_request_payload(text);
  if (!payload) return std::nullopt;
  return std::move(payload->query);
}

bool is_tool_line(std::string_view line) {
  line = line.substr(0, find_line_break(line, 0).first);
  return LineReader(line, /*whole=*/true).judge() == ToolLineStart::TOOL_LINE;
}

bool holds_tool_line(std::string_view text) {
  for (const std::string& line : splitlines(text)) {
    if (is_tool_line(line)) return true;
  }
  return false;
}

std::string without_tool_lines(std::string_view text) {
  std::string kept;
  for (const std::string& line : splitlines(text, /*keepends=*/true)) {
    if (!is_tool_line(line)) kept += line;
  }
  return kept;
}

ToolLineStart tool_line_start(std::string_view line_so_far) {
  return LineReader(without_cut_code_point(line_so_far), /*whole=*/false).judge();
}

std::string ToolLineHold::add(std::string_view piece) {
  held_ += piece;
  return release(/*at_end=*/false);
}

std::string ToolLineHold::finish() { return release(/*at_end=*/true); }

std::string ToolLineHold::release(bool at_end) {
  std::string out;
  while (!holding_for_good_) {
    if (in_prose_line_) {
      const auto [at, length] = find_line_break(held_, 0);
      if (at == std::string::npos) {
        out += held_;
        held_.clear();
        return out;
      }
      out.append(held_, 0, at + length);
      held_.erase(0, at + length);
      in_prose_line_ = false;
      continue;
    }
    // held_ is the start of a line, after any blank lines, which go with it.
    const size_t start = first_non_space(held_);
    if (start == std::string::npos) {
      if (at_end) {
        out += held_;
        held_.clear();
      }
      return out;
    }
    const auto [line_end, break_length] = find_line_break(held_, start);
    const std::string_view line = std::string_view(held_).substr(start, line_end - start);
    const ToolLineStart verdict =
        line_end != std::string::npos || at_end
            ? (is_tool_line(line) ? ToolLineStart::TOOL_LINE : ToolLineStart::PROSE)
            : tool_line_start(line);
    if (verdict == ToolLineStart::UNDECIDED) return out;
    if (verdict == ToolLineStart::PROSE) {
      in_prose_line_ = true;
      continue;
    }
    found_tool_line_ = true;
    if (mode_ == Mode::END_AT_TOOL_LINE) {
      holding_for_good_ = true;
      return out;
    }
    // Dropped with its line break, once the line has ended.
    if (line_end == std::string::npos) {
      if (at_end) held_.clear();
      return out;
    }
    held_.erase(0, line_end + break_length);
  }
  return out;
}

}  // namespace kestrane
