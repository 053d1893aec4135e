#include "backend/server/model_runs.h"

#include <cstdio>
#include <mutex>

#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/common/value.h"
#include "backend/core/generation_stats.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/hygiene/repetition_loops.h"
#include "backend/hygiene/unfinished_answers.h"
#include "backend/webanswer/router_decisions.h"
#include "backend/webanswer/tool_call_line.h"

namespace kestrane {
namespace {

using Steady = std::chrono::steady_clock;

const Regex NO_SEARCH_START_RE(R"(^\s*NO_SEARCH\b)", RX_IGNORECASE);

constexpr std::string_view MODEL_LOADED_MARK = "Model loaded";

std::mutex stderr_mutex;

bool is_loading_state(const Json& status) {
  std::string state = text_of(get(status, "state"));
  return (state == "idle" || state == "error" || state == "loading") &&
         !truthy(get(status, "loaded"));
}

// The engine's view of a failed job: a model that never loaded turns the load status to error.
// True for such a failure (the load itself failed: nothing else fails an unloaded model).
bool note_generation_error(GemmaEngine& engine, const std::string& message) {
  if (truthy(get(engine.model_status(), "loaded"))) return false;
  engine.set_load_status("error", LOAD_MESSAGE_FAILED, message);
  return true;
}

TurnOutcome failed_run_outcome(const std::string& text, const std::string& message,
                               bool model_load_failed) {
  TurnOutcome outcome = Json::object();
  outcome["text"] = text;
  outcome["error"] = message;
  if (model_load_failed) outcome["model_load_failed"] = true;
  if (is_prompt_too_long_error(message)) outcome["prompt_too_long"] = true;
  return outcome;
}

void note_status_text(GemmaEngine& engine, const std::string& text) {
  if (text.find(MODEL_LOADED_MARK) != std::string::npos) {
    engine.set_load_status("ready", LOAD_MESSAGE_READY);
  }
}

Json client_gone_outcome(const std::string& text, bool emitted) {
  TurnOutcome outcome = Json::object();
  outcome["text"] = text;
  outcome["stopped"] = true;
  outcome["stop_reason"] = STOP_REASON_CLIENT_DISCONNECTED;
  outcome["emitted"] = emitted;
  return outcome;
}

// One streamed run: the visible-text state shared by the run and its emitter. With a hold, the
// visible text passes it before it is sent, so no tool line reaches the page.
class StreamRun {
 public:
  StreamRun(ModelRunner& runner, bool stream_output, ToolLineHold* hold)
      : runner_(runner), stream_output_(stream_output), hold_(hold) {}

  struct Emitted {
    bool ok = true;
    std::string note;  // "" for none
  };

  // Hands a piece to the visible-text splitter and sends what is safe now.
  Emitted emit_visible_piece(const std::string& piece, bool final = false) {
    if (piece.empty() && !final) return {};
    visible_pending += piece;
    std::string safe_text;
    std::string remainder;
    std::string note;
    if (final) {
      VisibleAnswer answer = visible_answer_text_without_control_leak(visible_pending);
      safe_text = answer.blocked ? "" : answer.visible;
      note = answer.note.value_or("");
    } else {
      StreamSplit split = split_visible_stream_text(visible_pending);
      safe_text = std::move(split.visible);
      remainder = std::move(split.held);
      note = split.note.value_or("");
    }
    if (hold_) {
      safe_text = hold_->add(safe_text);
      if (final) safe_text += hold_->finish();
    }
    if (!safe_text.empty()) {
      if (stream_output_) {
        if (!runner_.stream().send_sse(chunk_stream_event(safe_text))) {
          visible_pending = remainder;
          return {false, std::string(STOP_REASON_CLIENT_DISCONNECTED)};
        }
        emitted = true;
      }
      visible_text += safe_text;
    }
    visible_pending = remainder;
    return {true, note};
  }

  std::string visible_pending;
  std::string visible_text;
  bool emitted = false;

 private:
  ModelRunner& runner_;
  bool stream_output_;
  ToolLineHold* hold_;
};

std::optional<ToolLineHold> tool_line_hold(bool suppress_tool, bool drop_tool_lines,
                                           bool inside_code_block) {
  if (suppress_tool) return ToolLineHold(ToolLineHold::Mode::END_AT_TOOL_TEXT, inside_code_block);
  if (drop_tool_lines) return ToolLineHold(ToolLineHold::Mode::DROP_TOOL_TEXT, inside_code_block);
  return std::nullopt;
}

}  // namespace

void write_stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::lock_guard<std::mutex> lock(stderr_mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

JobHandle ModelRunner::submit(const std::vector<ChatMessage>& completed,
                              const std::string& model_text, const Json& generation_options,
                              const std::optional<std::string>& system_prompt_override) {
  JobHandle job =
      submitter_
          ? submitter_(completed, model_text, generation_options, system_prompt_override)
          : engine_.submit(completed, model_text, generation_options, system_prompt_override);
  job.set_drain_limit(timing_.drain_limit);
  return job;
}

Json ModelRunner::session_max_tokens() const { return engine_.session().settings().max_tokens; }

void ModelRunner::reset_cache() { engine_.session().reset_cache(); }

std::optional<GenerationEvent> ModelRunner::next_event(JobHandle& job, bool probe,
                                                       Steady::time_point& next_heartbeat) {
  for (;;) {
    if (std::optional<GenerationEvent> event = job.next_for(timing_.event_wait)) return event;
    // The model is silent: look for the client, and keep an open stream alive.
    if (!stream_.client_present()) return std::nullopt;
    if (!probe || Steady::now() < next_heartbeat) continue;
    if (!stream_.send_sse_comment(SSE_KEEP_ALIVE_COMMENT)) return std::nullopt;
    next_heartbeat = Steady::now() + timing_.heartbeat;
  }
}

TurnOutcome ModelRunner::stream_model_once(const std::vector<ChatMessage>& completed,
                                           const std::string& model_text, bool suppress_tool,
                                           bool stream_output, const Json& generation_options,
                                           const std::optional<std::string>& system_prompt_override,
                                           bool drop_tool_lines, bool inside_code_block) {
  // 1. The page hears that the model is still starting before the job queues behind it.
  if (stream_output && is_loading_state(engine_.model_status())) {
    if (!stream_.send_sse(loading_model_stream_event())) {
      return Json{{"text", ""}, {"stopped", true}};
    }
  }
  // 2. A client that has already gone is not worth a job.
  const bool probe = stream_.sse_client_probe_active(stream_output);
  if (probe && !stream_.send_sse_comment(SSE_KEEP_ALIVE_COMMENT)) {
    return client_gone_outcome("", false);
  }
  // 3. Submit. Every way out before the terminal event stops the job (the handle does).
  JobHandle job = submit(completed, model_text, generation_options, system_prompt_override);
  std::string assistant_text;
  // Streamed, the hold reads the visible text; otherwise the model's own.
  std::optional<ToolLineHold> hold =
      tool_line_hold(suppress_tool, stream_output && drop_tool_lines, inside_code_block);
  std::string control_strip_note;
  StreamRun run(*this, stream_output, stream_output && hold ? &*hold : nullptr);
  // What a run that wrote tool text wrote before it: what was shown when streaming, else what
  // the hold let through of the model's own text.
  auto text_before_tool_text = [&] { return stream_output ? run.visible_text : hold->released(); };
  auto next_heartbeat = Steady::now();
  // Sends a visible piece while the run goes on; an outcome when the run must end here
  // (the client left, or the splitter blocked leaked reasoning).
  auto emit_mid_run = [&](const std::string& piece) -> std::optional<Json> {
    StreamRun::Emitted sent = run.emit_visible_piece(piece);
    if (!sent.ok) return client_gone_outcome(run.visible_text, run.emitted);
    if (sent.note.empty()) return std::nullopt;
    control_strip_note = sent.note;
    return Json{{"text", run.visible_text},
                {"emitted", run.emitted},
                {"control_strip_note", control_strip_note}};
  };

  for (;;) {
    // 4. Wait; keep the stream alive while the model is silent.
    std::optional<GenerationEvent> event = next_event(job, probe, next_heartbeat);
    if (!event) return client_gone_outcome(run.visible_text, run.emitted);
    const std::string& kind = event->kind;

    if (kind == EVENT_STATUS) {
      // 5. Progress texts reach the page even when the answer itself does not.
      std::string text = text_of(event->payload);
      note_status_text(engine_, text);
      if (!stream_.send_sse(status_message_stream_event(text))) {
        return client_gone_outcome(assistant_text, run.emitted);
      }
      continue;
    }

    if (kind == EVENT_TOKEN) {
      // 6. Tokens: the visible-text splitter, then the tool-line hold.
      std::string token = text_of(event->payload);
      assistant_text += token;
      if (stream_output) {
        if (std::optional<Json> ended = emit_mid_run(token)) return *ended;
      } else if (hold) {
        hold->add(token);
      }
      if (suppress_tool && hold->found_tool_text()) {
        std::string tool_query = extract_web_search_request(strip(hold->held())).value_or("");
        if (!tool_query.empty()) {
          return Json{{"text", run.visible_text},
                      {"tool_query", tool_query},
                      {"text_before_tool_text", text_before_tool_text()},
                      {"emitted", run.emitted}};
        }
      }
      continue;
    }

    if (kind == EVENT_DONE) {
      // 7. The normal end.
      Json last_stats = event->payload.is_object() ? get(event->payload, "stats") : Json(nullptr);
      std::string text;
      if (stream_output) {
        StreamRun::Emitted sent = run.emit_visible_piece("", /*final=*/true);
        if (!sent.ok) return client_gone_outcome(run.visible_text, run.emitted);
        if (!sent.note.empty()) control_strip_note = sent.note;
        text = run.visible_text;
      } else if (!suppress_tool) {
        VisibleAnswer answer = visible_answer_text_without_control_leak(assistant_text);
        if (answer.note && !answer.note->empty()) control_strip_note = *answer.note;
        text = answer.blocked ? "" : answer.visible;
      } else {
        hold->finish();
        text = assistant_text;
      }
      // A tool line the model could not write as a request (a stutter, broken JSON, a bare
      // decision): held, never shown; the caller decides.
      std::string held_tool_text;
      if (suppress_tool && hold->found_tool_text()) held_tool_text = strip(hold->held());
      TurnOutcome outcome = Json::object();
      outcome["text"] = text;
      outcome["stats"] = last_stats;
      outcome["emitted"] = run.emitted;
      if (!held_tool_text.empty()) {
        outcome["held_tool_text"] = held_tool_text;
        outcome["text_before_tool_text"] = text_before_tool_text();
      }
      if (drop_tool_lines && hold && hold->found_tool_text()) outcome["dropped_tool_lines"] = true;
      if (!control_strip_note.empty()) outcome["control_strip_note"] = control_strip_note;
      Json max_tokens = effective_generation_max_tokens(session_max_tokens(), generation_options);
      mark_generation_completion_state(outcome, max_tokens, stream_output);
      mark_abnormal_repetition_loop(outcome);
      std::string metadata_error = text_of(get(outcome, "metadata_error"));
      if (!metadata_error.empty()) {
        write_stderr_line(std::string(GENERATION_LOG_PREFIX) + metadata_error);
      }
      return outcome;
    }

    if (kind == EVENT_STOPPED) {
      // 8. The engine honoured a stop. What the hold keeps is not shown.
      reset_cache();
      TurnOutcome outcome = Json::object();
      outcome["text"] = stream_output ? run.visible_text : assistant_text;
      outcome["stopped"] = true;
      outcome["emitted"] = run.emitted;
      if (!control_strip_note.empty()) outcome["control_strip_note"] = control_strip_note;
      return outcome;
    }

    if (kind == EVENT_ERROR) {
      reset_cache();
      std::string message = text_of(event->payload);
      const bool load_failed = note_generation_error(engine_, message);
      // A load failure or a prompt the context cannot hold ends the whole turn, which reports
      // it once.
      if (!load_failed && !is_prompt_too_long_error(message)) {
        stream_.send_sse(error_stream_event(message));
      }
      TurnOutcome outcome = failed_run_outcome(assistant_text, message, load_failed);
      outcome["emitted"] = run.emitted;
      return outcome;
    }
    // Any other kind is not ours to read.
  }
}

TurnOutcome ModelRunner::run_hidden_model_once(const std::vector<ChatMessage>& completed,
                                               const std::string& model_text, bool suppress_tool,
                                               const HiddenRunOptions& options) {
  const bool probe = stream_.sse_client_probe_active();
  if (probe && !stream_.send_sse_comment(SSE_KEEP_ALIVE_COMMENT)) {
    return disconnected_sse_outcome();
  }
  // A JSON request's client may have gone while the context was built.
  if (!stream_.client_present()) return disconnected_sse_outcome();
  JobHandle job =
      submit(completed, model_text, options.generation_options, options.system_prompt_override);
  std::string assistant_text;
  // Nothing is shown: the hold only tells which line may still be a request.
  ToolLineHold hold(ToolLineHold::Mode::END_AT_TOOL_TEXT);
  bool buffering = suppress_tool;
  std::optional<WebSearchRequestPayload> deferred_tool_payload;
  auto next_heartbeat = Steady::now();
  auto client_gone = [&] {
    return Json{{"text", assistant_text},
                {"stopped", true},
                {"stop_reason", STOP_REASON_CLIENT_DISCONNECTED}};
  };

  for (;;) {
    std::optional<GenerationEvent> event = next_event(job, probe, next_heartbeat);
    if (!event) return client_gone();
    const std::string& kind = event->kind;

    if (kind == EVENT_STATUS) {
      note_status_text(engine_, text_of(event->payload));
      continue;
    }

    if (kind == EVENT_TOKEN) {
      // Nothing is written until the end, so look for the client at every token.
      if (!stream_.client_present()) return client_gone();
      std::string token = text_of(event->payload);
      assistant_text += token;
      if (buffering) {
        hold.add(token);
        if (options.stop_on_search_route && is_web_search_route_decision(assistant_text)) {
          return Json{{"text", strip(assistant_text)}};
        }
        std::optional<WebSearchRequestPayload> payload;
        if (hold.found_tool_text())
          payload = extract_web_search_request_payload(strip(hold.held()));
        if (payload) {
          if (options.wait_for_tool_completion) {
            deferred_tool_payload = *payload;
            buffering = false;
            continue;
          }
          return Json{{"text", strip(assistant_text)},
                      {"tool_query", payload->query},
                      {"router_review_mode", payload->review_mode},
                      {"router_review_mode_explicit", payload->review_mode_explicit}};
        }
        if (options.stop_on_no_search && NO_SEARCH_START_RE.match(assistant_text)) {
          return Json{{"text", strip(assistant_text)}};
        }
        // A line that is or may become a request is waited for.
        if (!hold.held().empty()) continue;
      }
      if (options.stop_on_no_search && cp_length(assistant_text) >= TOOL_DECISION_BUFFER_CHARS) {
        return Json{{"text", assistant_text}};
      }
      continue;
    }

    if (kind == EVENT_DONE) {
      Json stats = event->payload.is_object() ? get(event->payload, "stats") : Json(nullptr);
      if (deferred_tool_payload) {
        return Json{{"text", strip(assistant_text)},
                    {"tool_query", deferred_tool_payload->query},
                    {"router_review_mode", deferred_tool_payload->review_mode},
                    {"router_review_mode_explicit", deferred_tool_payload->review_mode_explicit},
                    {"stats", stats}};
      }
      return Json{{"text", assistant_text}, {"stats", stats}};
    }

    if (kind == EVENT_STOPPED) {
      reset_cache();
      return Json{{"text", assistant_text}, {"stopped", true}};
    }

    if (kind == EVENT_ERROR) {
      reset_cache();
      std::string message = text_of(event->payload);
      return failed_run_outcome(assistant_text, message, note_generation_error(engine_, message));
    }
  }
}

}  // namespace kestrane
