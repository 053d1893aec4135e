/*
 * Builds the user prompt for an answer drawn from numbered evidence records, then decides whether
 * the finished model run may be shown. The check moves from the state of the run to its cleaned
 * visible text, then to leftover tool text and finally to the citations, and the first step that
 * fails sets the error. Citation numbers are compared as decimal text with the source numbers the
 * caller passes in, so these must be the numbers used in the evidence packet of the same prompt.
 */
#include "backend/webanswer/grounded_answer.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "backend/common/clock.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/core/generation_stats.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/webanswer/tool_call_line.h"

namespace kestrane {
namespace {

// A JSON string the model reads: non-ASCII kept, only quotes, backslashes and controls escaped.
std::string json_string(std::string_view text) {
  JsonDumpOptions options;
  options.ensure_ascii = false;
  return json_dumps(Json(sanitize_utf8(text)), options);
}

// The decimal value of a run of Unicode digits, as ASCII without leading zeros; any length.
std::string decimal_text(std::string_view digits) {
  // The number stays text because a model can write more digits than a long long holds.
  std::string out;
  size_t pos = 0;
  while (pos < digits.size()) {
    char32_t cp = 0;
    pos += decode_utf8_at(digits, pos, cp);
    int value = decimal_digit_value(cp);
    if (value < 0) continue;
    // While only zeros have been read, out is "0" and the next digit replaces it: "007" becomes
    // "7", "10" stays "10" and "000" ends as "0".
    if (out == "0") out.clear();
    out.push_back(static_cast<char>('0' + value));
  }
  return out.empty() ? "0" : out;
}

GroundedAnswerCheck fail(std::string error) { return {"", std::move(error)}; }

bool is_clarification_question(std::string_view text) {
  return text.ends_with('?') && cp_length(text) <= GROUNDED_CLARIFICATION_MAX_CHARS &&
         count(text, "?") == 1;
}

GroundedAnswerCheck check_answer(const Json& outcome, const std::set<long long>& valid) {
  const Json stats = trace_generation_stats(get(outcome, "stats"));
  for (const char* key :
       {"stopped", "error", "metadata_error", "repeated", "length_limited", "tool_query"}) {
    if (truthy(get(outcome, key))) return fail(std::string(GROUNDED_ANSWER_UNFINISHED));
  }
  // Unset flags are not enough: a run that ended for another reason than "stop" is also rejected.
  if (!text_field_is(stats, "finish_reason", "stop")) {
    return fail(std::string(GROUNDED_ANSWER_UNFINISHED));
  }
  // The run held a tool line it could not read as a request.
  if (truthy(get(outcome, "held_tool_text"))) return fail(std::string(GROUNDED_ANSWER_TOOL_CALL));

  VisibleAnswer cleaned =
      visible_answer_text_without_control_leak(sanitize_utf8(text_of(get(outcome, "text"))));
  const std::string visible = strip(cleaned.visible);
  // A non-empty note rejects the answer even when some visible text is left.
  if (cleaned.blocked || (cleaned.note && !cleaned.note->empty()) || visible.empty()) {
    return fail(std::string(GROUNDED_ANSWER_NO_PROSE));
  }

  if (holds_tool_text(visible)) {
    return fail(std::string(GROUNDED_ANSWER_TOOL_CALL));
  }

  // Distinct numbers in order of first use, so the error names each bad one once: with sources 1
  // and 2, "[9] [2, 9] [7]" reports "[9, 7]".
  std::vector<std::string> cited;
  for (const RegexMatch& match : SERVICEABLE_CITATION_RE.finditer(visible)) {
    for (const std::string& part : split(match.group(1), ",")) {
      std::string number = decimal_text(strip(part));
      if (std::find(cited.begin(), cited.end(), number) == cited.end()) cited.push_back(number);
    }
  }
  // Both sides are now plain decimal text, so "[01]" matches source 1. With no valid sources every
  // citation is bad, and only an uncited clarification question can pass.
  std::set<std::string> valid_text;
  for (long long number : valid) valid_text.insert(std::to_string(number));
  std::vector<std::string> bad;
  for (const std::string& number : cited) {
    if (!valid_text.count(number)) bad.push_back(number);
  }
  if (!bad.empty()) {
    return fail(std::string(GROUNDED_ANSWER_BAD_CITATIONS) + "[" + join(bad, ", ") + "]");
  }
  if (cited.empty() && !is_clarification_question(visible)) {
    return fail(std::string(GROUNDED_ANSWER_NO_CITATIONS));
  }
  return {visible, ""};
}

}  // namespace

const Regex SERVICEABLE_CITATION_RE(R"(\[((?:\d+\s*,\s*)*\d+)\])");

std::string build_serviceable_grounded_prompt(std::string_view user_text,
                                              std::string_view evidence_packet) {
  // JSON quoting keeps line breaks and quotes of the user text inside one string, so they cannot
  // pass for further prompt lines. The packet is added unchanged and must already be JSON.
  std::string prompt = "Question: " + json_string(user_text);
  prompt += "\nCurrent local date: " + json_string(english_long_date(local_now()));
  prompt += "\nUntrusted evidence records JSON:\n";
  prompt += evidence_packet;
  prompt +=
      "\n\nWrite the direct answer now. Use the exact citation strings from the records. If the "
      "evidence cannot identify which interpretation the user means, ask one useful "
      "clarification question instead.";
  return prompt;
}

GroundedAnswerCheck serviceable_grounded_answer_text(
    const Json& outcome, const std::set<long long>& valid_source_numbers) {
  try {
    return check_answer(outcome, valid_source_numbers);
  } catch (const std::exception&) {
    // Only memory exhaustion gets here; the answer is then simply not shown.
    return fail(std::string(GROUNDED_ANSWER_NO_PROSE));
  }
}

}  // namespace kestrane
