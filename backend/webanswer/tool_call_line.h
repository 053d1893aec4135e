#pragma once

// The lenient tool-call line: a line that opens (after white space) with "WEB_SEARCH:" in
// any case, followed by a JSON object with `query` (and optionally `review_mode`), which may go
// on over the next lines, or by the query as plain text. Only the first such request of a
// text's tool text is read. And the wider tool text that no answer may hold, read or not, with
// the hold that keeps it off the page.

#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/common/utf8.h"

namespace kestrane {

struct WebSearchRequestPayload {
  std::string query;                  // 1..300 characters, trimmed before the cut
  std::string review_mode;            // "single_fact", "synthesis" or "uncertain"
  bool review_mode_explicit = false;  // the request named one of the three modes

  // {"query", "review_mode", "review_mode_explicit"} in that order.
  Json to_json() const;
  bool operator==(const WebSearchRequestPayload&) const = default;
};

std::optional<WebSearchRequestPayload> extract_web_search_request_payload(std::string_view text);
std::optional<std::string> extract_web_search_request(std::string_view text);

// A tool line: a line that opens, after white space and optional backticks, with a token of
// word characters made only of the pieces WEB, NO, SEARCH and "_" (in any case) that holds
// WEB_SEARCH or NO_SEARCH, such as WEB_SEARCH, NO_SEARCH or a stutter (WEBWEB_SEARCH,
// WEB_WEB_SEARCH, WEB_SEARCH_SEARCH). After the token (and closing backticks) comes a colon or a
// "{", the end of the line (a full stop allowed), or a blank and a word that is upper-case or a
// review mode (a decision such as "WEB_SEARCH SYNTHESIS"). Such a word inside a line or inside a
// longer token ("def web_search(query):", "KESTRANE_WEB_SEARCH: 1", "Arduino_search():") or a
// call ("web_search(\"q\")") is prose. Every request extract_web_search_request_payload reads
// is on one.
bool is_tool_line(std::string_view line);  // up to its first line break

// Tool text is what the model addresses to the program, taken as a block:
// - a tool line outside a fenced code block, with the lines made only of token pieces ("WEB",
//   "NO", "WEB_", "NONO") and the blank lines directly before it, and, when its request's JSON
//   object goes on past the line (opened and not closed, or the object on the next line after
//   a bare "WEB_SEARCH:"), every line up to the one that closes it or the end of the text;
// - a fenced code block that holds only a readable JSON request, fences included.
// Any other line of a fenced block is code, and a line of pieces that no tool line follows is
// prose ("No" stays an answer).

// Whether `text` holds tool text.
bool holds_tool_text(std::string_view text);

// `text` without its tool text; `inside_code_block`: `text` goes on an answer whose last line
// is inside a fenced code block.
std::string without_tool_text(std::string_view text, bool inside_code_block = false);

// Whether the last line of `text` is inside a fenced code block (the fence not yet closed).
bool ends_inside_code_block(std::string_view text);

// What the start of a line that is still being written (no line break yet, whole code points)
// already tells.
enum class ToolLineStart {
  PROSE,      // no ending makes it a tool line
  UNDECIDED,  // some endings do, some do not
  TOOL_LINE,  // every ending does
};
ToolLineStart tool_line_start(std::string_view line_so_far);

// Streamed text held back while it is, or may still become, tool text: prose and code are
// released as soon as they cannot become tool text. With END_AT_TOOL_TEXT, tool text and
// everything after it are held for good (the run asked for a search); with DROP_TOOL_TEXT,
// each block of tool text is dropped once it has ended and the text after it is judged anew.
// Pieces may cut a code point anywhere: the hold waits for its last bytes.
class ToolLineHold {
 public:
  enum class Mode { END_AT_TOOL_TEXT, DROP_TOOL_TEXT };
  // `inside_code_block`: the text goes on an answer whose last line is inside a fenced code
  // block, as a continuation of the answer does.
  explicit ToolLineHold(Mode mode, bool inside_code_block = false)
      : mode_(mode), place_(inside_code_block ? Place::CODE_LINE : Place::LINE_START) {}

  // Takes the next piece; returns what may be shown now.
  std::string add(std::string_view piece);
  // The end of the text: what is still held is judged whole. Returns what may be shown.
  std::string finish();

  // The text held back: what is not yet decided, or from the tool text on.
  const std::string& held() const { return held_; }
  // Tool text was held (END_AT_TOOL_TEXT) or dropped (DROP_TOOL_TEXT).
  bool found_tool_text() const { return found_tool_text_; }
  // Everything released so far.
  const std::string& released() const { return released_; }
  // The last line released is inside a fenced code block.
  bool inside_code_block() const;

  // The request lines of the first block of tool text that opens with "WEB_SEARCH:", as
  // written: its tool line and the JSON that goes on past it (no fences, no pieces before
  // it). Empty until such a block has ended (DROP_TOOL_TEXT) or begun (END_AT_TOOL_TEXT).
  const std::string& first_request() const { return first_request_; }

 private:
  enum class Place { LINE_START, PROSE_LINE, CODE_LINE };

  std::string release(bool at_end);

  Mode mode_;
  Place place_;
  Utf8StreamDecoder decoder_;
  std::string held_;
  std::string released_;
  std::string code_line_;  // the code line being released, to see a closing fence
  std::string first_request_;
  bool carried_return_ = false;
  bool holding_for_good_ = false;
  bool found_tool_text_ = false;
};

}  // namespace kestrane
