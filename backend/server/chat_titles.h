#pragma once
// Chat titles: the first-message title, the fitting rule every title passes through, and
// the prompt and output cleaning of the short model call that names a new chat. Pure text
// functions; none throws for any text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// Code points of the longest title, also the number quoted in the title prompt.
inline constexpr size_t TITLE_MAX_CHARS = 33;
// Code points of the user's message and of the answer quoted in the title prompt.
inline constexpr size_t TITLE_CONTEXT_CHARS = 1200;
inline constexpr std::string_view FALLBACK_CHAT_TITLE = "New conversation";

// White space collapsed and cut to at most `limit` code points, preferring a cut between
// words (only when the last blank kept lies at position 12 or later). Empty only for a
// title of white space.
std::string fit_chat_title(std::string_view title, size_t limit = TITLE_MAX_CHARS);

// The first six words of the message without punctuation or symbols, fitted; never empty.
std::string title_from_first_message(std::string_view text);

// White space collapsed; beyond `limit` code points cut and followed by "...".
std::string clip_title_context(std::string_view text, size_t limit = TITLE_CONTEXT_CHARS);

// The user turn of the title model call.
std::string build_chat_title_prompt(std::string_view user_text, std::string_view assistant_text);

// A usable title from the model's raw output, without explicit bidirectional controls or tool
// text; nullopt when it holds none (empty, only hidden text or tool text, or a generic title
// such as "Untitled").
std::optional<std::string> clean_generated_chat_title(std::string_view text);

}  // namespace kestrane
