/*
 * Judges from an answer's text and the flags of its outcome whether the answer broke off, and
 * turns that into a continuation reason, a continuation prompt or a refusal to save. The
 * structural check is the shared base: the cut-off guess, the continuation decision, the prompt
 * builder and the save check all call it, so a change to its tests moves all four. The rest
 * compares token counts with a cap and builds the log record of an unsaved answer. Nothing here
 * keeps state between calls.
 */
#include "backend/hygiene/unfinished_answers.h"

#include <climits>
#include <cmath>

#include "backend/common/clip.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/hygiene/control_tokens.h"

namespace kestrane {

const Regex FENCED_BLOCK_MARKER_RE(R"((?m)^\s*(?:```|~~~))");
const Regex CODE_DANGLING_TAIL_RE(
    R"(^\s*(?:if|elif|else|for|while|try|except|finally|with|def|class|return|import|from|yield|raise|assert|print)\s*$)",
    RX_IGNORECASE);

namespace {

// Needs at least three blanks, colons or dashes between two pipes, so `|:--|` matches and `|--|`
// does not.
const Regex TABLE_SEPARATOR_CELL_RE(R"(\|[\s:-]{3,}\|)");
const Regex TRAILING_EMPHASIS_RE(R"([*_~]+$)");
const Regex LIST_ITEM_RE(R"(^\s*(?:[-*+]|\d+[.)])\s+)");
const Regex WORD_RE(R"([A-Za-z0-9']+)");
// Closing quotes, backticks and brackets count as an ending like a full stop; a comma, colon or
// semicolon does not, so a line ending in one can still be taken for a broken sentence.
const Regex TERMINAL_PUNCTUATION_RE(R"re([.!?。！？`'\"\)\]\}]$)re");

constexpr size_t LIKELY_CUTOFF_MIN_CHARS = 120;
constexpr size_t LIKELY_CUTOFF_MIN_WORDS = 3;
constexpr size_t NOT_SAVED_PREVIEW_CHARS = 500;

bool flag_set(const Json& record, std::string_view key) { return truthy(get(record, key)); }

bool starts_with_pipe_and_ends_with_pipe(std::string_view line) {
  return line.starts_with('|') && line.ends_with('|');
}

bool is_indented_code_line(std::string_view line) {
  return line.starts_with("    ") || line.starts_with('\t');
}

// int() of a count or cap as Python would take it: numbers truncated toward zero, flags as
// 1 / 0, texts only when they spell a whole number. Values beyond 64 bits saturate.
std::optional<long long> whole_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Handled apart from the signed branch so that a count above LLONG_MAX is capped here instead of
  // being converted to a signed number.
  if (value.is_number_unsigned()) {
    auto n = value.get<unsigned long long>();
    return n > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(n);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // NaN and infinity give no number at all; only finite values reach the capping below.
    if (!std::isfinite(d)) return std::nullopt;
    // Converting a double outside the range of long long is undefined, so both bounds are tested
    // before the cast. The literal is 2^63, one more than LLONG_MAX, hence `>=`.
    if (d >= 9.2233720368547758e18) return LLONG_MAX;
    if (d <= -9.2233720368547758e18) return LLONG_MIN;
    return static_cast<long long>(d);
  }
  if (value.is_string()) return parse_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

// An open last row counts when one of the three nonblank lines before it is a closed separator
// row, or when it holds two pipes itself. After `|---|---|` the line `| a` is unfinished; with no
// table above, `| a` passes and `| a | b` does not.
bool markdown_table_row_is_unfinished(const std::vector<std::string>& lines) {
  if (lines.empty()) return false;
  std::string last_line = strip(lines.back());
  if (!last_line.starts_with('|') || last_line.ends_with('|')) return false;

  std::vector<std::string> nonblank_before;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string line = strip(lines[i]);
    if (!line.empty()) nonblank_before.push_back(std::move(line));
  }
  size_t from = nonblank_before.size() > 3 ? nonblank_before.size() - 3 : 0;
  for (size_t i = from; i < nonblank_before.size(); ++i) {
    const std::string& line = nonblank_before[i];
    if (starts_with_pipe_and_ends_with_pipe(line) && TABLE_SEPARATOR_CELL_RE.contains_match(line)) {
      return true;
    }
  }
  return count(last_line, "|") >= 2;
}

// The tests run from fence to table to code line and the first hit wins, so an open fence hides a
// table row left open inside it. Blank text has no reason.
std::optional<std::string> assistant_response_incomplete_reason(std::string_view text) {
  std::string stripped = rstrip(text);
  if (stripped.empty()) return std::nullopt;

  // Opening and closing markers match alike, so an odd count means one is unpaired: three markers
  // leave the last block open.
  if (FENCED_BLOCK_MARKER_RE.finditer(stripped).size() % 2 == 1) {
    return std::string(REASON_UNFINISHED_FENCE);
  }

  std::vector<std::string> lines = splitlines(stripped);
  // Only the right side is stripped, because the indentation on the left is what marks the line as
  // code below.
  std::string last_line = lines.empty() ? std::string() : rstrip(lines.back());
  if (markdown_table_row_is_unfinished(lines)) return std::string(REASON_UNFINISHED_TABLE_ROW);

  // A bare `for` or `return` is a cut-off only near code. The last line or one of the four before
  // it must be indented: with ten lines, indexes 5 to 8 are searched.
  bool code_context = is_indented_code_line(last_line);
  size_t before_last = lines.empty() ? 0 : lines.size() - 1;
  for (size_t i = before_last > 4 ? before_last - 4 : 0; !code_context && i < before_last; ++i) {
    code_context = is_indented_code_line(lines[i]);
  }
  if (code_context && CODE_DANGLING_TAIL_RE.contains_match(last_line)) {
    return std::string(REASON_UNFINISHED_CODE_LINE);
  }
  return std::nullopt;
}

std::optional<std::string> assistant_response_likely_cutoff_reason(std::string_view text) {
  if (auto structural = assistant_response_incomplete_reason(text)) return structural;

  std::string stripped = rstrip(text);
  // Counted in code points, not bytes; a text of exactly 120 is still examined.
  if (cp_length(stripped) < LIKELY_CUTOFF_MIN_CHARS) return std::nullopt;
  std::vector<std::string> lines = splitlines(stripped);
  std::string last_line = lines.empty() ? std::string() : strip(lines.back());
  if (last_line.empty()) return std::nullopt;

  // Emphasis marks are removed first so that `**Done.**` is judged by its full stop and not by the
  // asterisks.
  std::string terminal_line = rstrip(TRAILING_EMPHASIS_RE.sub(last_line, std::string_view()));
  if (TERMINAL_PUNCTUATION_RE.contains_match(terminal_line)) return std::nullopt;
  // List items and closed table rows normally end without punctuation, so they are no sign of a
  // cut.
  if (LIST_ITEM_RE.match(last_line)) return std::nullopt;
  if (starts_with_pipe_and_ends_with_pipe(last_line)) return std::nullopt;
  // A short last line such as a sign-off of two words is left alone. Only ASCII letters, digits
  // and apostrophes form words here.
  if (WORD_RE.finditer(last_line).size() < LIKELY_CUTOFF_MIN_WORDS) return std::nullopt;
  return std::string(REASON_UNFINISHED_SENTENCE);
}

std::optional<std::string> answer_continuation_reason(const Json& outcome,
                                                      std::string_view assistant_text) {
  if (flag_set(outcome, "stopped") || flag_set(outcome, "tool_query") ||
      flag_set(outcome, "held_tool_text") || flag_set(outcome, "repeated")) {
    return std::nullopt;
  }
  bool metadata_error = flag_set(outcome, "metadata_error");
  // An error ends the matter unless `metadata_error` is set too; in that case the text itself is
  // examined below.
  if (flag_set(outcome, "error") && !metadata_error) return std::nullopt;
  if (flag_set(outcome, "length_limited")) return std::string(REASON_TOKEN_LIMIT);
  if (auto structural = assistant_response_incomplete_reason(assistant_text)) return structural;
  // Structural reasons have returned already, so only the sentence guess can be left here. It
  // counts just with `metadata_error`; otherwise an answer that merely lacks a final full stop
  // would be run again.
  if (metadata_error && assistant_response_likely_cutoff_reason(assistant_text)) {
    return std::string(REASON_MISSING_STATS);
  }
  return std::nullopt;
}

// Keeps the end of the text, since a continuation has to join there. The limit is in code points,
// and the result can be shorter once leading blanks are gone.
std::string clip_continuation_prompt_text(std::string_view text, size_t limit) {
  std::string cleaned = strip(clean_for_history(text));
  if (cp_length(cleaned) <= limit) return cleaned;
  return lstrip(cp_suffix(cleaned, limit));
}

std::string build_answer_continuation_system_prompt(std::optional<std::string_view>) {
  return std::string(ANSWER_CONTINUATION_SYSTEM_SUFFIX);
}

std::string build_answer_continuation_prompt(std::string_view original_user_text,
                                             std::string_view assistant_text,
                                             std::string_view reason) {
  std::vector<std::string> rules = {
      "- Do not restart, summarize, apologize, or say that you are continuing.",
      "- Do not repeat text that is already in the answer.",
      "- Begin with the next needed characters, including a leading space or newline if the "
      "sentence needs one.",
      "- If a paragraph, list, table, or fenced code block was open, finish it cleanly.",
  };
  // Worked out from the text again because `reason` may name something else: a run that hit the
  // token limit can also have an open fence. With no structural reason, the comparisons below are
  // simply false.
  std::optional<std::string> structural = assistant_response_incomplete_reason(assistant_text);
  if (structural == REASON_UNFINISHED_FENCE) {
    rules.push_back("- The current answer is inside an unmatched Markdown fenced code block.");
    rules.push_back(
        "- If the next characters belong inside that code block, write only those characters; "
        "otherwise close the fence first, then continue the surrounding answer.");
  } else if (structural == REASON_UNFINISHED_TABLE_ROW) {
    rules.push_back("- The current answer is inside an unfinished Markdown table row.");
    rules.push_back(
        "- Continue that row first, close it with a pipe character, and only then continue with "
        "any later rows or prose.");
  }
  rules.push_back("- Stop only when the original request is fully answered.");

  std::vector<std::string> lines;
  lines.push_back(
      "The previous assistant response was cut off before it fully answered the user (" +
      std::string(reason) + "). Continue that exact same answer from where it stopped.");
  lines.push_back("");
  lines.push_back("Rules:");
  lines.insert(lines.end(), rules.begin(), rules.end());
  lines.push_back("");
  lines.push_back("Original user request:");
  lines.push_back(
      clip_continuation_prompt_text(original_user_text, ANSWER_CONTINUATION_REQUEST_CHARS));
  lines.push_back("");
  lines.push_back("Current answer tail:");
  lines.push_back(clip_continuation_prompt_text(assistant_text, ANSWER_CONTINUATION_TAIL_CHARS));
  return join(lines, "\n");
}

// The first matching cause supplies the message, so a leaked control channel is named even when
// the run was also stopped. The sentence guess is not used: an answer that only lacks final
// punctuation can still be saved.
std::optional<std::string> assistant_response_save_block_reason(const Json& outcome,
                                                                std::string_view assistant_text) {
  if (flag_set(outcome, "visible_control_leak")) {
    return "Internal reasoning/control-channel text appeared during continuation, so the partial "
           "answer was not saved into chat context.";
  }
  if (flag_set(outcome, "repeated")) {
    return "Repeated output was detected, so the partial answer was not saved into chat context.";
  }
  if (flag_set(outcome, "stopped")) {
    const Json& stop_reason = get(outcome, "stop_reason");
    if (stop_reason.is_string() &&
        stop_reason.get_ref<const std::string&>() == "client_disconnected") {
      return "The browser stream disconnected before completion, so the partial answer was not "
             "saved into chat context.";
    }
    return "Generation was stopped before completion, so the partial answer was not saved into "
           "chat context.";
  }
  if (flag_set(outcome, "length_limited")) {
    return "Generation reached the response token limit, so the partial answer was not saved "
           "into chat context.";
  }
  if (auto structural = assistant_response_incomplete_reason(assistant_text)) {
    return "Response looked incomplete (" + *structural +
           "), so it was not saved into chat context.";
  }
  return std::nullopt;
}

bool generation_reached_token_limit(const Json& stats, const Json& max_tokens) {
  if (stats.is_null() || max_tokens.is_null()) return false;
  const Json& finish_reason = get(stats, "finish_reason");
  if (finish_reason.is_string()) {
    const auto& reason = finish_reason.get_ref<const std::string&>();
    // A stated finish reason settles the question; the counts below are compared only when it is
    // absent, empty or not a string.
    if (reason == "length") return true;
    if (!reason.empty()) return false;
  }
  std::optional<long long> generated = whole_number(get(stats, "generation_tokens"));
  std::optional<long long> cap = whole_number(max_tokens);
  if (!generated || !cap) return false;
  // A cap of zero or less is never reached. With a cap of 512, 512 generated tokens reach it and
  // 511 do not.
  return *cap > 0 && *generated >= *cap;
}

// A null option replaces the session's cap, and generation_reached_token_limit() then answers
// false.
Json effective_generation_max_tokens(const Json& session_max_tokens,
                                     const Json& generation_options) {
  if (generation_options.is_object() && generation_options.contains("max_tokens")) {
    return get(generation_options, "max_tokens");
  }
  return session_max_tokens;
}

Json generation_not_saved_log_entry(const Json& thread_id, std::string_view user_text,
                                    std::string_view assistant_text, const Json& generation) {
  Json entry = Json::object();
  entry["thread_id"] = thread_id;
  entry["user_preview"] = clip_trace_text(user_text, NOT_SAVED_PREVIEW_CHARS);
  // Counts the whole answer, so the log shows how much came before the tail kept below.
  entry["assistant_chars"] = cp_length(assistant_text);
  entry["assistant_tail"] =
      clip_trace_text(cp_suffix(assistant_text, NOT_SAVED_PREVIEW_CHARS), NOT_SAVED_PREVIEW_CHARS);
  entry["generation"] = generation;
  return entry;
}

std::string not_saved_log_line(std::string_view prefix, const Json& record) {
  JsonDumpOptions options;
  options.ensure_ascii = false;
  return std::string(prefix) + json_dumps(record, options);
}

std::string generation_not_saved_log_line(const Json& entry) {
  return not_saved_log_line("[generation-not-saved] ", entry);
}

}  // namespace kestrane
