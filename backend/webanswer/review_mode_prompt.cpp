/*
 * Asks for the answer structure of a user message as a single token and turns the reply into a
 * lower-case label. The prompt offers three tokens but the reader tests for two, so an explicit
 * UNCERTAIN and an unreadable reply end up the same.
 */
#include "backend/webanswer/review_mode_prompt.h"

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/webanswer/compact_reply_checks.h"
#include "backend/webanswer/prompt_lines.h"

namespace kestrane {
namespace {

constexpr std::string_view SHAPE_DEFINITIONS =
    "SINGLE_FACT means one specific status, value, name, date, relationship, or yes/no fact can "
    "answer the request. SYNTHESIS means a useful answer must combine multiple requested facets "
    "or several distinct source claims into an overview. A plural noun by itself does not force "
    "synthesis, and difficulty finding evidence does not change the answer structure. Use "
    "UNCERTAIN only when the requested structure genuinely cannot be determined.";

}  // namespace

std::string build_review_mode_prompt(std::string_view user_text) {
  return join_prompt_lines({"Classify the answer structure requested by this user message.", "",
                            "User message:", user_text, "", SHAPE_DEFINITIONS, "",
                            "Output exactly one token: SINGLE_FACT, SYNTHESIS, or UNCERTAIN."});
}

std::string parse_review_mode(std::string_view text) {
  // Only a "text" fence: a "json" label stays in front of the token and fails it.
  static const Regex LEADING_FENCE(R"(^```(?:text)?\s*)", RX_IGNORECASE);
  // The reply is stripped before this runs, so $ meets the closing backticks; "synthesis\n```" is
  // cut to "synthesis".
  static const Regex TRAILING_FENCE(R"(\s*```$)");
  std::string reply = strip(LEADING_FENCE.sub(cleaned_compact_text(text), "", 1));
  reply = to_upper(strip(TRAILING_FENCE.sub(reply, "", 1)));
  // Equality covers the whole string: a token with a period or an explanation still attached falls
  // through to "uncertain".
  if (reply == "SINGLE_FACT") return "single_fact";
  if (reply == "SYNTHESIS") return "synthesis";
  return "uncertain";
}

}  // namespace kestrane
