#include "backend/webanswer/tool_call_line.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/hygiene/unfinished_answers.h"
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

enum class Pieces { WHOLE, BEGINNING, NONE };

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
    if (!matched) return Pieces::NONE;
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
      if (!whole_) return pieces == Pieces::NONE ? ToolLineStart::PROSE : ToolLineStart::UNDECIDED;
      if (tool_token) payload_at_ = pos_;
      return tool_token ? ToolLineStart::TOOL_LINE : ToolLineStart::PROSE;
    }
    if (!tool_token) return ToolLineStart::PROSE;
    skip_while([](char32_t cp) { return cp == '`'; });
    const size_t before_blanks = pos_;
    skip_while([](char32_t cp) { return is_space(cp); });
    if (at_end()) {
      payload_at_ = pos_;
      return ran_out(ToolLineStart::TOOL_LINE);
    }
    const char32_t next = peek();
    if (next == ':' || next == '{') {
      payload_at_ = next == ':' ? pos_ + 1 : pos_;
      return ToolLineStart::TOOL_LINE;
    }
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

  // Where a tool line's request may begin: after its colon, at its "{", or at the end of a line
  // that holds only the token. nullopt for a decision word or a full stop after the token.
  std::optional<size_t> payload_at() const { return payload_at_; }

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
  std::optional<size_t> payload_at_;
};

constexpr size_t NPOS = std::string_view::npos;

// The first character at or after `from` and before `to` that is not white space; npos if none.
size_t first_non_space(std::string_view text, size_t from = 0, size_t to = NPOS) {
  to = std::min(to, text.size());
  size_t at = from;
  while (at < to) {
    char32_t cp = 0;
    const size_t length = decode_utf8_at(text, at, cp);
    if (!is_space(cp)) return at;
    at += length;
  }
  return NPOS;
}

bool is_fence_line(std::string_view line) { return FENCED_BLOCK_MARKER_RE.match(line).has_value(); }

// A line still being written that is the start of a fence ("`", "~~").
bool may_become_fence_line(std::string_view line_so_far) {
  const size_t start = first_non_space(line_so_far);
  if (start == NPOS) return false;
  const std::string_view rest = line_so_far.substr(start);
  return std::string_view("```").starts_with(rest) || std::string_view("~~~").starts_with(rest);
}

// A whole line made only of token pieces ("WEB", "NO", "WEB_", "NONO") after white space. Nothing
// may follow the token: a line still being written is judged prose once something does.
bool is_piece_line(std::string_view line) {
  const size_t start = first_non_space(line);
  if (start == NPOS) return false;
  const std::string_view token = line.substr(start);
  size_t at = 0;
  while (at < token.size()) {
    char32_t cp = 0;
    at += decode_utf8_at(token, at, cp);
    if (!is_word_char(cp)) return false;
  }
  return read_pieces(to_upper(token)) == Pieces::WHOLE;
}

// Just past the "}" that closes the JSON object opening at `from`; nullopt while it is open.
std::optional<size_t> json_object_end(std::string_view text, size_t from) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t at = from; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return at + 1;
    }
  }
  return std::nullopt;
}

// Just past the line break of the line that holds `at`; at the end of the text that line is
// whole, before it npos (the line goes on).
size_t past_line(std::string_view text, size_t at, bool at_end) {
  const auto [line_break, length] = find_line_break(text, at);
  if (line_break != NPOS) return line_break + length;
  return at_end ? text.size() : NPOS;
}

}  // namespace

Json WebSearchRequestPayload::to_json() const {
  Json out = Json::object();
  out["query"] = query;
  out["review_mode"] = review_mode;
  out["review_mode_explicit"] = review_mode_explicit;
  return out;
}

namespace {

// The whole text passed through a hold that drops its tool text: what it released, what it
// found and where it ended, the same as when the text streams.
ToolLineHold held_whole(std::string_view text, bool inside_code_block = false) {
  ToolLineHold hold(ToolLineHold::Mode::DROP_TOOL_TEXT, inside_code_block);
  hold.add(text);
  hold.finish();
  return hold;
}

}  // namespace

std::optional<WebSearchRequestPayload> extract_web_search_request_payload(std::string_view text) {
  const ToolLineHold hold = held_whole(text);
  // The first request decides, usable or not.
  const std::string_view request = hold.first_request();
  if (request.empty()) return std::nullopt;
  const std::string payload = strip(request.substr(request.find(':') + 1));
  if (payload.empty()) return std::nullopt;
  if (payload.front() == '{') return read_json_payload(payload);
  return WebSearchRequestPayload{cp_prefix(payload, SERVICEABLE_WEB_MAX_QUERY_CHARS), "uncertain",
                                 false};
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

bool holds_tool_text(std::string_view text) { return held_whole(text).found_tool_text(); }

std::string without_tool_text(std::string_view text, bool inside_code_block) {
  return held_whole(text, inside_code_block).released();
}

bool ends_inside_code_block(std::string_view text) { return held_whole(text).inside_code_block(); }

ToolLineStart tool_line_start(std::string_view line_so_far) {
  return LineReader(line_so_far, /*whole=*/false).judge();
}

namespace {

// What text held from a line start is, as far as it is known.
struct Decision {
  enum Kind { UNDECIDED, PROSE, CODE, TOOL_TEXT } kind = UNDECIDED;
  // CODE: past the fence that opens the code; TOOL_TEXT: past the block (npos while it goes on).
  size_t end = NPOS;
  // TOOL_TEXT: the request lines, when its tool line opens with the marker.
  size_t request_from = NPOS;
  size_t request_to = NPOS;
};

// The block of the tool line at `line_start`: the line and, when its request's JSON object goes
// on past it, the lines up to the one that closes the object.
Decision tool_block(std::string_view text, size_t line_start, std::optional<size_t> payload_at,
                    bool at_end) {
  const auto [line_break, break_length] = find_line_break(text, line_start);
  const size_t line_to = line_break == NPOS ? text.size() : line_break;
  const size_t after_line = line_break == NPOS ? NPOS : line_break + break_length;
  Decision block{Decision::TOOL_TEXT};
  size_t json_from = NPOS;
  if (payload_at) {
    const size_t payload = first_non_space(text, line_start + *payload_at, line_to);
    if (payload != NPOS && text[payload] == '{') {
      json_from = payload;
    } else if (payload == NPOS && after_line != NPOS) {
      // Nothing after the token on its line: the object may open on the next one.
      const size_t next = first_non_space(text, after_line);
      if (next != NPOS && text[next] == '{') json_from = next;
      if (next != NPOS && text[next] != '{') block.end = after_line;
      if (next == NPOS && at_end) block.end = text.size();
    } else {
      block.end = past_line(text, line_start, at_end);
    }
  } else {
    block.end = past_line(text, line_start, at_end);
  }
  if (json_from != NPOS) {
    const std::optional<size_t> closed = json_object_end(text, json_from);
    block.end = closed ? past_line(text, *closed, at_end) : (at_end ? text.size() : NPOS);
  }
  if (opens_with_marker(text.substr(line_start, line_to - line_start))) {
    block.request_from = line_start;
    block.request_to = block.end == NPOS ? text.size() : block.end;
  }
  return block;
}

// The fenced block whose opening fence ends at `opened`: tool text when it holds only a
// readable JSON request, else code.
Decision fenced_block(std::string_view text, size_t opened, bool at_end) {
  const Decision undecided{Decision::UNDECIDED};
  const Decision code{Decision::CODE, opened};
  const size_t start = first_non_space(text, opened);
  if (start == NPOS) return at_end ? code : undecided;
  const auto [line_break, break_length] = find_line_break(text, start);
  const bool whole = line_break != NPOS || at_end;
  const size_t line_to = line_break == NPOS ? text.size() : line_break;
  const std::string_view line = text.substr(start, line_to - start);
  if (!opens_with_marker(line)) {
    const bool may_become_marker = !whole && MARKER.starts_with(to_upper(line));
    return may_become_marker ? undecided : code;
  }
  size_t json_from = first_non_space(text, start + line.find(':') + 1, line_to);
  if (json_from == NPOS) {
    if (!whole) return undecided;
    if (line_break == NPOS) return code;
    json_from = first_non_space(text, line_break + break_length);
    if (json_from == NPOS) return at_end ? code : undecided;
  }
  if (text[json_from] != '{') return code;
  const std::optional<size_t> closed = json_object_end(text, json_from);
  if (!closed) return at_end ? code : undecided;
  const auto [json_break, json_break_length] = find_line_break(text, *closed);
  const size_t json_line_to = json_break == NPOS ? text.size() : json_break;
  if (first_non_space(text, *closed, json_line_to) != NPOS) return code;
  if (!read_json_payload(text.substr(json_from, *closed - json_from))) return code;
  if (json_break == NPOS && !at_end) return undecided;
  Decision request{Decision::TOOL_TEXT, text.size(), start, json_line_to};
  const size_t fence = json_break == NPOS ? NPOS : first_non_space(text, json_break);
  if (fence == NPOS) return at_end ? request : undecided;
  const auto [fence_break, fence_break_length] = find_line_break(text, fence);
  const bool fence_whole = fence_break != NPOS || at_end;
  const std::string_view fence_line =
      text.substr(fence, (fence_break == NPOS ? text.size() : fence_break) - fence);
  if (is_fence_line(fence_line)) {
    if (!fence_whole) return undecided;
    if (fence_break != NPOS) request.end = fence_break + fence_break_length;
    return request;
  }
  return !fence_whole && may_become_fence_line(fence_line) ? undecided : code;
}

Decision decide(std::string_view text, bool at_end) {
  bool after_pieces = false;
  size_t start = first_non_space(text);
  for (;;) {
    if (start == NPOS) return {at_end ? Decision::PROSE : Decision::UNDECIDED};
    const auto [line_break, break_length] = find_line_break(text, start);
    const bool whole = line_break != NPOS || at_end;
    const size_t line_to = line_break == NPOS ? text.size() : line_break;
    const std::string_view line = text.substr(start, line_to - start);
    if (is_fence_line(line)) {
      if (after_pieces) return {Decision::PROSE};
      if (!whole) return {Decision::UNDECIDED};
      return fenced_block(text, past_line(text, start, at_end), at_end);
    }
    if (!whole && may_become_fence_line(line)) return {Decision::UNDECIDED};
    LineReader reader(line, whole);
    const ToolLineStart verdict = reader.judge();
    if (verdict == ToolLineStart::UNDECIDED) return {Decision::UNDECIDED};
    if (verdict == ToolLineStart::TOOL_LINE) {
      return tool_block(text, start, reader.payload_at(), at_end);
    }
    // Pieces of a token belong to a tool line that follows them.
    if (line_break == NPOS || !is_piece_line(line)) return {Decision::PROSE};
    after_pieces = true;
    start = first_non_space(text, line_break + break_length);
  }
}

}  // namespace

bool ToolLineHold::inside_code_block() const {
  // A fence still being written closes the block once its line ends.
  return place_ == Place::CODE_LINE && !is_fence_line(code_line_);
}

std::string ToolLineHold::add(std::string_view piece) {
  // A carriage return may be the first half of CRLF, one line break: it waits for what follows.
  std::string text = carried_return_ ? "\r" : "";
  text += decoder_.feed(piece);
  carried_return_ = text.ends_with('\r');
  if (carried_return_) text.pop_back();
  held_ += text;
  return release(/*at_end=*/false);
}

std::string ToolLineHold::finish() {
  if (carried_return_) held_ += '\r';
  carried_return_ = false;
  held_ += decoder_.flush();
  return release(/*at_end=*/true);
}

std::string ToolLineHold::release(bool at_end) {
  std::string out;
  while (!holding_for_good_ && !held_.empty()) {
    if (place_ != Place::LINE_START) {
      // The rest of a prose or code line goes at once; a code line that is a fence ends the code.
      const auto [at, length] = find_line_break(held_, 0);
      const size_t taken = at == NPOS ? held_.size() : at + length;
      out.append(held_, 0, taken);
      if (place_ == Place::CODE_LINE) code_line_.append(held_, 0, at == NPOS ? taken : at);
      held_.erase(0, taken);
      if (at == NPOS) break;
      if (place_ == Place::CODE_LINE && !is_fence_line(code_line_)) {
        code_line_.clear();
        continue;
      }
      code_line_.clear();
      place_ = Place::LINE_START;
      continue;
    }
    const Decision decision = decide(held_, at_end);
    if (decision.kind == Decision::UNDECIDED) break;
    if (decision.kind == Decision::PROSE) {
      place_ = Place::PROSE_LINE;
      continue;
    }
    if (decision.kind == Decision::CODE) {
      out.append(held_, 0, decision.end);
      held_.erase(0, decision.end);
      place_ = Place::CODE_LINE;
      continue;
    }
    found_tool_text_ = true;
    if (mode_ == Mode::END_AT_TOOL_TEXT) {
      holding_for_good_ = true;
      break;
    }
    if (decision.end == NPOS) break;
    if (first_request_.empty() && decision.request_from != NPOS) {
      first_request_ =
          held_.substr(decision.request_from, decision.request_to - decision.request_from);
    }
    held_.erase(0, decision.end);
  }
  released_ += out;
  return out;
}

}  // namespace kestrane
