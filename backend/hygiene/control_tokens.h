#pragma once

// Removal of control tokens, thinking blocks and bare channel labels from model text,
// for streaming (hold back a line that may still become a label) and for whole answers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/regex.h"

namespace kestrane {

// "<|channel>thought\n ... <channel|>" (shortest), dot matches newline.
extern const Regex THOUGHT_CHANNEL_RE;
// "<|" ... "|>" with no ">" in between (line breaks allowed).
extern const Regex SPECIAL_CONTROL_TOKEN_RE;
// A hidden / final label at the very start of the text.
extern const Regex BARE_HIDDEN_CHANNEL_PREFIX_RE;
extern const Regex BARE_FINAL_CHANNEL_PREFIX_RE;
// A line anywhere holding only a hidden label (ended by a line break or the text's end).
extern const Regex BARE_HIDDEN_CHANNEL_LINE_RE;
// The same, but only when the line break after the label has arrived.
extern const Regex BARE_HIDDEN_CHANNEL_COMPLETE_LINE_RE;
extern const Regex BARE_FINAL_CHANNEL_LINE_RE;

inline constexpr std::string_view HIDDEN_CHANNEL_NAMES[] = {"thought", "analysis"};

inline constexpr std::string_view NOTE_REASONING_BEFORE_FINAL =
    "stripped visible reasoning channel before final answer text";
inline constexpr std::string_view NOTE_TRAILING_REASONING =
    "stripped trailing visible reasoning channel";
inline constexpr std::string_view NOTE_FINAL_LABEL = "stripped visible final channel label";
inline constexpr std::string_view NOTE_REASONING_MARKER = "visible reasoning channel marker";
inline constexpr std::string_view NOTE_CONTINUATION_LEAK =
    "visible reasoning channel leaked into continuation output";

// Thinking blocks and control tokens removed; white space untouched.
std::string strip_control_tokens(std::string_view text);
// strip_control_tokens, then white space trimmed at both ends: the form saved, sent back
// to the model and parsed.
std::string clean_for_history(std::string_view text);

// Byte offset where the last line starts when that line (blanks, tabs and CRs trimmed)
// may still grow into "thought" or "analysis".
std::optional<size_t> trailing_hidden_channel_prefix_start(std::string_view text);

struct StreamSplit {
  std::string visible;              // safe to show now
  std::string held;                 // keep as the next pending text
  std::optional<std::string> note;  // set: stop the generation
};

// One streamed step over the pending text.
StreamSplit split_visible_stream_text(std::string_view text);

struct VisibleAnswer {
  std::string visible;
  std::optional<std::string> note;
  bool blocked = false;
};

// A whole answer, or the pending text at the end of a stream.
VisibleAnswer visible_answer_text_without_control_leak(std::string_view text);
// The text of one continuation round: a label line after visible text is accepted.
VisibleAnswer continuation_visible_answer_text(std::string_view text);

// "visible reasoning channel marker" when a hidden label line appears anywhere.
std::optional<std::string> assistant_response_control_leak_reason(std::string_view text);

}  // namespace kestrane
