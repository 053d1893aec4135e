#pragma once

// The lenient tool-call line: a line that opens (after white space) with "WEB_SEARCH:" in
// any case, followed by a JSON object with `query` (and optionally `review_mode`) or by the
// query as plain text. Only the first such line of a text is read. And the wider tool line
// that no answer may hold, read or not, with the hold that keeps it off the page.

#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json.h"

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
// call ("web_search(\"q\")") is prose. Every line extract_web_search_request_payload reads is
// one.
bool is_tool_line(std::string_view line);  // up to its first line break

// Whether some line of `text` is a tool line.
bool holds_tool_line(std::string_view text);

// `text` without its tool lines (each with its line break).
std::string without_tool_lines(std::string_view text);

// What the start of a line that is still being written (no line break yet) already tells.
enum class ToolLineStart {
  PROSE,      // no ending makes it a tool line
  UNDECIDED,  // some endings do, some do not
  TOOL_LINE,  // every ending does
};
ToolLineStart tool_line_start(std::string_view line_so_far);

// Streamed text held back while the line it is on is, or may still become, a tool line: prose
// is released as soon as its line cannot become one. With END_AT_TOOL_LINE, a tool line and
// everything after it are held for good (the run asked for a search); with DROP_TOOL_LINES,
// each tool line is dropped and the text after it is judged anew.
class ToolLineHold {
 public:
  enum class Mode { END_AT_TOOL_LINE, DROP_TOOL_LINES };
  explicit ToolLineHold(Mode mode) : mode_(mode) {}

  // Takes the next piece; returns what may be shown now.
  std::string add(std::string_view piece);
  // The end of the text: the line still held is judged whole. Returns what may be shown.
  std::string finish();

  // The text held back: the line not yet decided, or from the tool line on.
  const std::string& held() const { return held_; }
  // A tool line was held (END_AT_TOOL_LINE) or dropped (DROP_TOOL_LINES).
  bool found_tool_line() const { return found_tool_line_; }

 private:
  // Releases whatever of held_ is decided; `at_end` judges its last line whole.
  std::string release(bool at_end);

  Mode mode_;
  std::string held_;
  bool in_prose_line_ = false;  // the current line is prose: the rest of it is released
  bool holding_for_good_ = false;
  bool found_tool_line_ = false;
};

}  // namespace kestrane
