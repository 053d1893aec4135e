/*
 * Runs an answer and, while it looks unfinished, asks the model for more and sends the added text
 * down the same stream. The first run may stream itself; later rounds run hidden, are cleaned of
 * control and tool text and are then sent as one chunk. `outcome` holds the latest run with the
 * combined text put in, so the loop's test, its exits and the caller all see one answer.
 */
#include "backend/server/continuations.h"

#include <algorithm>

#include "backend/common/text.h"
#include "backend/common/value.h"
#include "backend/core/generation_stats.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/hygiene/repetition_loops.h"
#include "backend/hygiene/unfinished_answers.h"
#include "backend/server/server_settings.h"
#include "backend/webanswer/tool_call_line.h"

namespace kestrane {
namespace {

// Flags are reduced to yes or no here, even where the outcome holds a message under the same key.
// Round 0 is the first run.
Json segment_of(long long round, const std::string& reason, const TurnOutcome& run) {
  Json segment = Json::object();
  segment["round"] = round;
  segment["reason"] = reason;
  segment["stats"] = trace_generation_stats(get(run, "stats"));
  segment["length_limited"] = outcome_flag(run, "length_limited");
  segment["metadata_error"] = outcome_flag(run, "metadata_error");
  segment["stopped"] = outcome_flag(run, "stopped");
  return segment;
}

}  // namespace

long long answer_continuation_max_rounds() {
  return process_settings_installed() ? process_settings().answer_continuation_max_rounds
                                      : DEFAULT_ANSWER_CONTINUATION_MAX_ROUNDS;
}

TurnOutcome stream_model_with_continuations(ModelRunner& runner,
                                            const std::vector<ChatMessage>& completed,
                                            const std::string& model_text, bool suppress_tool,
                                            const ContinuationOptions& options) {
  TurnOutcome outcome = runner.stream_model_once(
      completed, model_text, suppress_tool, options.stream_output, options.generation_options,
      options.system_prompt_override, options.drop_tool_lines);
  // These runs are returned as they came, without the segment keys, since further rounds would
  // send text to the page.
  if (!options.stream_output ||
      (suppress_tool && !options.allow_continuations_with_suppressed_tool)) {
    return outcome;
  }

  std::string combined_text = outcome_text(outcome, "text");
  Json segments = Json::array({segment_of(0, "initial", outcome)});
  bool had_length_limited = outcome_flag(outcome, "length_limited");
  bool had_metadata_error = outcome_flag(outcome, "metadata_error");
  long long rounds = 0;
  bool ended_with_continuation_error = false;
  const std::string request_text = options.continuation_user_text.value_or(model_text);
  // A negative limit counts as 0, which skips the loop and returns the first run unchanged.
  const long long max_rounds =
      std::max<long long>(0, options.max_rounds.value_or(answer_continuation_max_rounds()));

  // A run's own text is only its part of the answer. The combined text is read at the moment of
  // the call, so after a failed round the result holds the answer as it was before that round.
  auto merged = [&](const TurnOutcome& base) {
    TurnOutcome copy = base;
    copy["text"] = combined_text;
    return copy;
  };
  // Copies the current counters and segments, so it must run after they are updated.
  auto add_segment_keys = [&](TurnOutcome& target) {
    target["generation_segments"] = segments;
    target["continuation_rounds"] = rounds;
    target["had_length_limited_segment"] = had_length_limited;
    target["had_metadata_error_segment"] = had_metadata_error;
  };

  while (rounds < max_rounds) {
    std::optional<std::string> reason = answer_continuation_reason(outcome, combined_text);
    if (!reason || reason->empty() || strip(combined_text).empty()) break;

    // A failed send shows that the client has gone before a model run is spent on it. The round is
    // not counted.
    if (!runner.stream().send_sse(status_message_stream_event(CONTINUATION_STATUS_MESSAGE))) {
      outcome = merged(outcome);
      outcome["stopped"] = true;
      outcome["stop_reason"] = STOP_REASON_CLIENT_DISCONNECTED;
      break;
    }

    std::vector<ChatMessage> history = completed;
    // The history is rebuilt from the completed chat in each round, so it holds the answer so far
    // as one assistant message and not one per round.
    history.push_back({"assistant", clean_for_history(combined_text)});
    std::string prompt = build_answer_continuation_prompt(request_text, combined_text, *reason);
    Json round_options =
        options.generation_options.is_object() ? options.generation_options : Json::object();
    round_options["enable_thinking"] = false;
    std::string system_prompt = build_answer_continuation_system_prompt(
        options.system_prompt_override
            ? std::optional<std::string_view>(*options.system_prompt_override)
            : std::nullopt);

    // The round goes on the answer where it stopped, inside a code block or not.
    const bool inside_code_block = ends_inside_code_block(combined_text);
    runner.reset_cache();
    TurnOutcome continuation = runner.stream_model_once(
        history, prompt, suppress_tool, /*stream_output=*/false, round_options, system_prompt,
        /*drop_tool_lines=*/false, inside_code_block);
    Json max_tokens = effective_generation_max_tokens(runner.session_max_tokens(), round_options);
    // The completion and repetition marks have to be set before the flags are read for the segment
    // and for the next loop test.
    mark_generation_completion_state(continuation, max_tokens, /*require_terminal_stats=*/true);
    mark_abnormal_repetition_loop(continuation);
    ++rounds;
    if (outcome_flag(continuation, "prompt_too_long")) {
      // The answer so far is there: the turn goes on with it, the page told why it stops.
      runner.stream().send_sse(error_stream_event(outcome_text(continuation, "error")));
      continuation.erase("prompt_too_long");
    }

    // A round that went on to tool text adds what it wrote before it; tool text is never
    // part of the answer.
    const bool wrote_tool_text = !outcome_text(continuation, "tool_query").empty() ||
                                 !outcome_text(continuation, "held_tool_text").empty();
    const std::string continuation_text =
        outcome_text(continuation, wrote_tool_text ? "text_before_tool_text" : "text");
    VisibleAnswer visible = continuation_visible_answer_text(continuation_text);
    if (options.drop_tool_lines || suppress_tool) {
      visible.visible = without_tool_text(visible.visible, inside_code_block);
    }
    if (outcome_flag(continuation, "length_limited")) had_length_limited = true;
    if (outcome_flag(continuation, "metadata_error")) had_metadata_error = true;
    Json segment = segment_of(rounds, *reason, continuation);
    segment["visible_control_leak"] = visible.blocked;
    segment["control_strip_note"] = visible.note ? Json(*visible.note) : Json(nullptr);
    segments.push_back(std::move(segment));
    // Saved before `outcome` is replaced: the hidden run's own "emitted" says nothing about the
    // text the page already has.
    const bool previous_emitted = outcome_flag(outcome, "emitted");

    if (outcome_flag(continuation, "stopped")) {
      outcome = merged(continuation);
      outcome["emitted"] = previous_emitted;
      add_segment_keys(outcome);
      break;
    }
    // The round's text is dropped whole and nothing of it is sent. The earlier answer stays in
    // "text", next to the error.
    if (visible.blocked) {
      std::string note = visible.note.value_or("");
      outcome = merged(continuation);
      outcome["emitted"] = previous_emitted;
      outcome["visible_control_leak"] = true;
      outcome["control_leak_reason"] = note;
      outcome["metadata_error"] = ANSWER_CONTINUATION_CONTROL_ERROR_MESSAGE;
      outcome["error"] = ANSWER_CONTINUATION_CONTROL_ERROR_MESSAGE;
      had_metadata_error = true;
      ended_with_continuation_error = true;
      add_segment_keys(outcome);
      write_stderr_line(std::string(GENERATION_LOG_PREFIX) +
                        std::string(ANSWER_CONTINUATION_CONTROL_ERROR_MESSAGE) + " reason=" + note);
      break;
    }
    if (visible.visible.empty() && !continuation_text.empty()) {
      continuation["visible_control_strip_note"] =
          visible.note ? Json(*visible.note) : Json(nullptr);
    }
    // A round that adds nothing visible ends the loop with an error, as another would start from
    // the same text.
    if (strip(visible.visible).empty()) {
      outcome = merged(continuation);
      outcome["emitted"] = previous_emitted;
      outcome["metadata_error"] = ANSWER_CONTINUATION_EMPTY_ERROR_MESSAGE;
      outcome["error"] = ANSWER_CONTINUATION_EMPTY_ERROR_MESSAGE;
      had_metadata_error = true;
      ended_with_continuation_error = true;
      add_segment_keys(outcome);
      break;
    }
    if (!runner.stream().send_sse(chunk_stream_event(visible.visible))) {
      outcome = merged(continuation);
      outcome["stopped"] = true;
      outcome["stop_reason"] = STOP_REASON_CLIENT_DISCONNECTED;
      outcome["emitted"] = previous_emitted;
      add_segment_keys(outcome);
      break;
    }
    // The text is added only after it was sent, and before merged() reads it.
    combined_text += visible.visible;
    outcome = merged(continuation);
    outcome["emitted"] = true;
    add_segment_keys(outcome);
    // A plain error ends the loop; one that comes with a metadata error is left to the test at the
    // top.
    if (outcome_flag(continuation, "error") && !outcome_flag(continuation, "metadata_error")) break;
  }

  // Covers the exit at the status message, which adds no keys itself: a client lost before round 2
  // still gives one round and two segments.
  if (rounds > 0) {
    add_segment_keys(outcome);
    if (ended_with_continuation_error) outcome["had_metadata_error_segment"] = true;
  }
  return outcome;
}

}  // namespace kestrane
