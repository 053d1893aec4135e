/*
 * Derives chat titles along two paths: straight from the words of the user's message, or from a
 * model's raw reply to the prompt built here. Both paths end in the same fitting step, so the
 * length limit holds whatever the model returns. The reply is reduced to one line and stripped
 * layer by layer, and a reply with nothing usable left yields no title.
 */
#include "backend/server/chat_titles.h"

#include <vector>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/webanswer/tool_call_line.h"

namespace kestrane {
namespace {

const Regex WHITE_SPACE_RUN_RE(R"(\s+)");
const Regex NOT_TITLE_CHAR_RE(R"([^\w\s-])");
const Regex LIST_MARKER_RE(R"(^\s*(?:[-*]|\d+[.)])\s*)");
const Regex TITLE_LABEL_RE(R"(^\s*(?:chat\s+title|conversation\s+title|title)\s*[:=-]\s*)",
                           RX_IGNORECASE);
const Regex END_PUNCTUATION_RE(R"([.!?]+$)");
// Has no anchors because it is used with fullmatch: "Title" alone is refused, "Title deeds" is
// kept.
const Regex GENERIC_TITLE_RE(R"((new conversation|untitled|chat title|conversation title|title))",
                             RX_IGNORECASE);

constexpr size_t MIN_WORD_CUT_POSITION = 12;
constexpr size_t FIRST_MESSAGE_WORDS = 6;

}  // namespace

std::string fit_chat_title(std::string_view title, size_t limit) {
  std::string cleaned = collapse_ws(title);
  if (cp_length(cleaned) <= limit) return cleaned;
  std::string candidate = rstrip(cp_prefix(cleaned, limit));
  // A blank right after the cut means the cut fell on a word's end. With limit 22, "Plan a weekend
  // trip to Rome" keeps "Plan a weekend trip to" whole.
  if (!candidate.empty() && cp_slice(cleaned, static_cast<std::ptrdiff_t>(limit),
                                     static_cast<std::ptrdiff_t>(limit + 1)) == " ") {
    return candidate;
  }
  // Otherwise the cut may have split a word, so it moves back to the last blank. With limit 24 the
  // candidate ends in "to R", its last blank is at 22, and "R" goes; with limit 10, "Plan a wee"
  // has its last blank at 6, below 12, and stays as it is.
  long long boundary = rfind_cp(candidate, " ");
  if (boundary >= static_cast<long long>(MIN_WORD_CUT_POSITION)) {
    return rstrip(cp_prefix(candidate, static_cast<size_t>(boundary)));
  }
  return candidate;
}

std::string title_from_first_message(std::string_view text) {
  // Symbols are deleted, not replaced by blanks, so "What's" becomes "Whats"; a lone "&" leaves
  // two blanks, which the split below absorbs.
  std::string cleaned = NOT_TITLE_CHAR_RE.sub(collapse_ws(text), "");
  std::vector<std::string> words = split_ws(cleaned);
  if (words.size() > FIRST_MESSAGE_WORDS) words.resize(FIRST_MESSAGE_WORDS);
  std::string title = join(words, " ");
  if (title.empty()) title = std::string(FALLBACK_CHAT_TITLE);
  return fit_chat_title(title, TITLE_MAX_CHARS);
}

std::string clip_title_context(std::string_view text, size_t limit) {
  std::string cleaned = collapse_ws(text);
  if (cp_length(cleaned) <= limit) return cleaned;
  // The dots come on top of the limit, so the result can be up to three code points longer than
  // it.
  return rstrip(cp_prefix(cleaned, limit)) + "...";
}

std::string build_chat_title_prompt(std::string_view user_text, std::string_view assistant_text) {
  const std::vector<std::string> lines = {
      "Generate a concise title for this chat's first exchange.",
      "",
      "Rules:",
      "- Output only the title, with no label, quotes, markdown, or ending punctuation.",
      "- Use 2 to 5 words.",
      "- Keep it under " + std::to_string(TITLE_MAX_CHARS) +
          " characters so it fits in a compact sidebar.",
      "- Make it sound like a polished chat sidebar title, not a report heading.",
      "- Prefer specific, natural wording over dry labels.",
      "- Avoid generic endings like overview, explanation, inquiry, process, session, or "
      "initiated when a sharper title fits.",
      "- Capture the user's actual task or topic; use the assistant response only for context.",
      "- Do not answer the user and do not call tools.",
      "",
      "User message:",
      clip_title_context(user_text),
      "",
      "Assistant response:",
      clip_title_context(assistant_text),
      "",
      "Title:",
  };
  return join(lines, "\n");
}

std::optional<std::string> clean_generated_chat_title(std::string_view text) {
  // A model that answers with a tool call names nothing: its tool text is no title.
  std::string cleaned = strip(without_tool_text(
      replace_all(remove_explicit_bidi_controls(clean_for_history(text)), "\r", "\n")));
  if (cleaned.empty()) return std::nullopt;
  std::string line;
  // Only the first line with visible text counts; any explanation the model adds below it is
  // dropped.
  for (const std::string& candidate : splitlines(cleaned)) {
    std::string stripped = strip(candidate);
    if (!stripped.empty()) {
      line = stripped;
      break;
    }
  }
  // The order matters, since each pattern is anchored to what the step before exposes: 1. Title:
  // "Trip to Rome." loses the marker, then the label, then the quotes, and only then is the full
  // stop at the end where it can be removed.
  line = LIST_MARKER_RE.sub(line, "", 1);
  line = TITLE_LABEL_RE.sub(line, "", 1);
  line = strip_chars(line, " \t\"'`*_");
  line = WHITE_SPACE_RUN_RE.sub(line, " ");
  line = strip(END_PUNCTUATION_RE.sub(line, ""));
  // Checked after the stripping, so a decorated "**Untitled.**" is refused as well.
  if (line.empty() || GENERIC_TITLE_RE.fullmatch(line)) return std::nullopt;
  std::string title = fit_chat_title(line, TITLE_MAX_CHARS);
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace kestrane
