/*
 * Turns raw model text into what may be shown, by deleting delimited blocks and tokens first and
 * only then looking for bare labels. For a stream, split_visible_stream_text releases text up to a
 * last line that may still become a label; the caller keeps the held part and passes it in again
 * with the next text. For finished text, visible_text decides what survives, and its two wrappers
 * differ in whether a later label counts and in the note for a blocked answer. The functions keep
 * no state between calls.
 */
#include "backend/hygiene/control_tokens.h"

#include "backend/common/text.h"
#include "backend/common/unicode.h"

namespace kestrane {

const Regex THOUGHT_CHANNEL_RE(R"(<\|channel>thought\n.*?<channel\|>)", RX_DOTALL);
const Regex SPECIAL_CONTROL_TOKEN_RE(R"(<\|[^>]+\|>)");
// The line break or end required after the label keeps "thoughtful" from matching.
const Regex BARE_HIDDEN_CHANNEL_PREFIX_RE(R"(\A[ \t\r\n]*(?:thought|analysis)\s*(?:\n|\Z))",
                                          RX_IGNORECASE);
const Regex BARE_FINAL_CHANNEL_PREFIX_RE(R"(\A[ \t\r\n]*final\s*(?:\n|\Z))", RX_IGNORECASE);
const Regex BARE_HIDDEN_CHANNEL_LINE_RE(
    R"((?im)(?:^|\n)[ \t]*(?:thought|analysis)[ \t]*(?:\n|\Z))");
const Regex BARE_HIDDEN_CHANNEL_COMPLETE_LINE_RE(
    R"((?im)(?:^|\n)[ \t]*(?:thought|analysis)[ \t]*\n)");
const Regex BARE_FINAL_CHANNEL_LINE_RE(R"((?im)^[ \t]*final[ \t]*(?:\n|\Z))");

namespace {

bool has_visible_char(std::string_view text) { return !strip(text).empty(); }

// Steps shared by the whole-answer and continuation checks; `label_lines_later` adds the
// check for a label line after visible text.
VisibleAnswer visible_text(std::string_view text, bool label_lines_later,
                           std::string_view blocked_note) {
  std::string cleaned = strip_control_tokens(text);

  // Hidden text at the start is dropped up to the first final line: "thought\nplan\nfinal\nHi"
  // gives "Hi". With no final line, or only white space after it, the answer is blocked.
  if (auto lead = BARE_HIDDEN_CHANNEL_PREFIX_RE.match(cleaned)) {
    std::string_view rest = std::string_view(cleaned).substr(lead->end());
    if (auto final_line = BARE_FINAL_CHANNEL_LINE_RE.search(rest)) {
      std::string_view after = rest.substr(final_line->end());
      if (has_visible_char(after)) {
        return {std::string(after), std::string(NOTE_REASONING_BEFORE_FINAL), false};
      }
    }
    return {"", std::string(blocked_note), true};
  }

  if (label_lines_later) {
    if (auto line = BARE_HIDDEN_CHANNEL_LINE_RE.search(cleaned)) {
      // The cut drops all that follows the label, even a later final section:
      // "Hi\nthought\nx\nfinal\nBye" gives "Hi".
      std::string visible = rstrip(std::string_view(cleaned).substr(0, line->start()));
      if (!visible.empty()) return {visible, std::string(NOTE_TRAILING_REASONING), false};
      return {"", std::string(NOTE_REASONING_MARKER), true};
    }
  }

  // A lone "final" with nothing visible after it is kept as the answer itself.
  if (auto lead = BARE_FINAL_CHANNEL_PREFIX_RE.match(cleaned)) {
    std::string_view after = std::string_view(cleaned).substr(lead->end());
    if (has_visible_char(after)) {
      return {std::string(after), std::string(NOTE_FINAL_LABEL), false};
    }
  }
  return {cleaned, std::nullopt, false};
}

}  // namespace

std::string strip_control_tokens(std::string_view text) {
  if (text.empty()) return {};
  // Both patterns open with "<|": most saved answers hold none and skip the scans.
  if (text.find("<|") == std::string_view::npos) return std::string(text);
  // Blocks must go first: the token pattern can run from a stray "<|" inside a block through its
  // "<channel|>", taking the closer this pattern needs.
  std::string without_thoughts = THOUGHT_CHANNEL_RE.sub(text, std::string_view());
  return SPECIAL_CONTROL_TOKEN_RE.sub(without_thoughts, std::string_view());
}

std::string clean_for_history(std::string_view text) { return strip(strip_control_tokens(text)); }

std::optional<size_t> trailing_hidden_channel_prefix_start(std::string_view text) {
  size_t newline = text.rfind('\n');
  size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  std::string_view line = text.substr(line_start);
  size_t first = line.find_first_not_of(" \t\r");
  // An empty string is a prefix of every name, so without this exit a blank last line would count
  // as a possible label.
  if (first == std::string_view::npos) return std::nullopt;
  size_t last = line.find_last_not_of(" \t\r");
  std::string lowered = to_lower(line.substr(first, last - first + 1));
  for (std::string_view name : HIDDEN_CHANNEL_NAMES) {
    // The line must be a prefix of the name, so "Tho" and "analysis" match but "thoughts" does
    // not.
    if (name.starts_with(lowered)) return line_start;
  }
  return std::nullopt;
}

StreamSplit split_visible_stream_text(std::string_view text) {
  std::string cleaned = strip_control_tokens(text);
  // Only a label whose line break has arrived stops the stream; "thought" at the very end may
  // still grow into "thoughtful".
  if (auto label = BARE_HIDDEN_CHANNEL_COMPLETE_LINE_RE.search(cleaned)) {
    return {rstrip(std::string_view(cleaned).substr(0, label->start())), "",
            std::string(NOTE_TRAILING_REASONING)};
  }
  std::optional<size_t> start = trailing_hidden_channel_prefix_start(cleaned);
  if (!start) return {std::move(cleaned), "", std::nullopt};
  // The line breaks before a possible label stay held: they may belong to the label line.
  size_t cut = *start;
  while (cut > 0 && cleaned[cut - 1] == '\n') --cut;
  // For "Hi\n\nTho" the line starts at 4 and the cut moves back to 2: "Hi" is shown, "\n\nTho"
  // held.
  return {cleaned.substr(0, cut), cleaned.substr(cut), std::nullopt};
}

VisibleAnswer visible_answer_text_without_control_leak(std::string_view text) {
  return visible_text(text, true, NOTE_REASONING_MARKER);
}

// A label at the very start is still cut or blocked here.
VisibleAnswer continuation_visible_answer_text(std::string_view text) {
  return visible_text(text, false, NOTE_CONTINUATION_LEAK);
}

std::optional<std::string> assistant_response_control_leak_reason(std::string_view text) {
  if (BARE_HIDDEN_CHANNEL_LINE_RE.contains_match(strip_control_tokens(text))) {
    return std::string(NOTE_REASONING_MARKER);
  }
  return std::nullopt;
}

}  // namespace kestrane
