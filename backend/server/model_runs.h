#pragma once
// One model generation of a request, run on the request thread against the engine's single
// worker: the streamed run turns the job's events into "chunk" events for the page (hiding
// control tokens and reasoning channels, optionally holding back each line that may be a
// tool line), the hidden run only collects the text and can stop as soon as a
// router decision is known. Both keep the stream alive while the model is silent and end
// when the client has gone; the hidden run looks for it at every token as well, so a JSON
// request whose client left stops its job too. However a run ends before its job does, the
// job's handle stops it. Each returns one TurnOutcome.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/server/gemma_engine.h"
#include "backend/server/sse_stream.h"
#include "backend/server/turn_outcome.h"

namespace kestrane {

inline constexpr std::string_view GENERATION_LOG_PREFIX = "[generation] ";

// Writes one line to standard error at once.
void write_stderr_line(std::string_view line);

struct HiddenRunOptions {
  // Stop on a text that starts with NO_SEARCH, and on 900 characters while no line is held.
  bool stop_on_no_search = false;
  // Stop as soon as the held text is a bare route line.
  bool stop_on_search_route = false;
  // Keep a detected tool request and let the generation run to its end.
  bool wait_for_tool_completion = false;
  Json generation_options = nullptr;
  std::optional<std::string> system_prompt_override;
};

// Waits of the runs; the defaults are the server's, tests may shorten them.
struct ModelRunTiming {
  // How long the model may stay silent before the client is looked for again.
  std::chrono::milliseconds event_wait{250};
  std::chrono::milliseconds heartbeat{1000};
  // How long a run that ends early waits for its job to acknowledge the stop.
  std::chrono::milliseconds drain_limit{JobHandle::DEFAULT_DRAIN_LIMIT};
};

// Where a run's job goes: the engine's submit unless replaced (tests script the events).
using JobSubmitter = std::function<JobHandle(
    const std::vector<ChatMessage>& completed, const std::string& model_text,
    const Json& generation_options, const std::optional<std::string>& system_prompt_override)>;

class ModelRunner {
 public:
  ModelRunner(GemmaEngine& engine, SseStream& stream, ModelRunTiming timing = {},
              JobSubmitter submitter = {})
      : engine_(engine), stream_(stream), timing_(timing), submitter_(std::move(submitter)) {}

  // With `suppress_tool`, the output is held while it is, or may still become, tool text
  // (ToolLineHold): a readable request ends the run as "tool_query" (its "text" what was
  // shown before it); tool text that is none ends it holding the rest, which is never shown:
  // "held_tool_text" is that rest trimmed, and "text" what was shown before it when streaming
  // (the raw text otherwise, as for any suppressed run). Either way "text_before_tool_text" is
  // what came before the tool text, shown or not. With `drop_tool_lines` instead, a streamed
  // run drops each block of tool text from what it shows ("dropped_tool_lines" says so).
  // `inside_code_block`: the run goes on an answer whose last line is inside a fenced code
  // block, so its first lines are code.
  TurnOutcome stream_model_once(
      const std::vector<ChatMessage>& completed, const std::string& model_text, bool suppress_tool,
      bool stream_output = true, const Json& generation_options = nullptr,
      const std::optional<std::string>& system_prompt_override = std::nullopt,
      bool drop_tool_lines = false, bool inside_code_block = false);

  TurnOutcome run_hidden_model_once(const std::vector<ChatMessage>& completed,
                                    const std::string& model_text, bool suppress_tool,
                                    const HiddenRunOptions& options = {});

  // The session's token cap as JSON (null when the session has none).
  Json session_max_tokens() const;
  void reset_cache();

  GemmaEngine& engine() { return engine_; }
  SseStream& stream() { return stream_; }
  const ModelRunTiming& timing() const { return timing_; }

 private:
  JobHandle submit(const std::vector<ChatMessage>& completed, const std::string& model_text,
                   const Json& generation_options,
                   const std::optional<std::string>& system_prompt_override);

  // The job's next event, waited for in slices; between them the client is looked for and,
  // with `probe`, a keep-alive comment goes out at most once per heartbeat. nullopt once
  // the client is found gone (the stream is then marked disconnected).
  std::optional<GenerationEvent> next_event(JobHandle& job, bool probe,
                                            std::chrono::steady_clock::time_point& next_heartbeat);

  GemmaEngine& engine_;
  SseStream& stream_;
  ModelRunTiming timing_;
  JobSubmitter submitter_;
};

}  // namespace kestrane
