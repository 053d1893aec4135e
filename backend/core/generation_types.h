#pragma once

// Records shared by the model session, the generation engine and the turn code: the event
// pairs one generation emits, the per-call option overrides and the runtime's chunk record.
//
// Event stream of one generation (GemmaSession::generate):
//   zero or more ("status", text)   only while a load happens
//   zero or more ("token", text)    non-empty pieces; joined they give the generated text
//   exactly one terminal event:
//     ("done", {"stats": <last chunk record or null>, "persist": <bool>})
//     ("stopped", null)             the stop flag was seen
//     ("error", "Type: message")    anything failed; tokens already sent stand
// Nothing follows the terminal event.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/core/typed_errors.h"

namespace kestrane {

// Kinds of GenerationEvent.
inline constexpr const char* EVENT_STATUS = "status";
inline constexpr const char* EVENT_TOKEN = "token";
inline constexpr const char* EVENT_DONE = "done";
inline constexpr const char* EVENT_STOPPED = "stopped";
inline constexpr const char* EVENT_ERROR = "error";

// Load progress texts. Telemetry and the turn code match "Model loaded" and "MTP drafter".
inline constexpr const char* STATUS_LOADING_MODEL = "Loading Gemma 4 into llama.cpp...";
inline constexpr const char* STATUS_LOADING_DRAFTER =
    "Loading Gemma 4 MTP drafter into llama.cpp...";
inline constexpr const char* STATUS_MODEL_LOADED = "Model loaded. Generating...";

// (kind, payload). payload: text for "status"/"token"/"error", null for "stopped", the done
// record for "done".
struct GenerationEvent {
  std::string kind;
  Json payload;

  bool is_terminal() const {
    return kind == EVENT_DONE || kind == EVENT_STOPPED || kind == EVENT_ERROR;
  }
};

// Where a generation puts its events, one at a time, as soon as each exists. Must be safe to
// call from the generating thread while another thread reads; must not block for long.
using EventSink = std::function<void(GenerationEvent)>;

inline GenerationEvent status_event(std::string text) { return {EVENT_STATUS, std::move(text)}; }
inline GenerationEvent token_event(std::string text) { return {EVENT_TOKEN, std::move(text)}; }
inline GenerationEvent stopped_event() { return {EVENT_STOPPED, nullptr}; }
inline GenerationEvent error_event(std::string text) { return {EVENT_ERROR, std::move(text)}; }
// {"stats": stats (null when the runtime produced no chunk), "persist": persist}
GenerationEvent done_event(Json stats, bool persist);

// One step of the runtime's streamed generation. `text` is the newly decoded text of the step
// (possibly empty); the counters describe the whole generation so far, and the last chunk's
// values are the generation's statistics. `finish_reason` is set only on the last chunk:
// "stop" (end-of-generation token) or "length" (token cap or context full).
struct GenerationChunk {
  std::string text;
  long long prompt_tokens = 0;      // the whole prompt, cached prefix included
  long long generation_tokens = 0;  // generated so far, end-of-generation token excluded
  double prompt_tps = 0.0;          // prompt tokens actually evaluated per second
  double generation_tps = 0.0;
  double peak_memory = 0.0;  // process peak resident memory, GB
  std::optional<std::string> finish_reason;
  // Prompt tokens this generation evaluated itself, the rest came from the prompt cache;
  // none when the runtime cannot tell.
  std::optional<long long> prompt_evaluated_tokens;

  // {"text", "prompt_tokens", "generation_tokens", "prompt_tps", "generation_tps",
  //  "peak_memory", "finish_reason" (null until the last chunk)}, then
  //  "prompt_evaluated_tokens" when known
  Json to_json() const;
};

// A prompt the model's context cannot hold: nothing of it is generated. Its text tells the user
// what to change, since only a shorter message or a larger MODEL_CONTEXT_SIZE helps.
class PromptTooLongError : public TypedError {
 public:
  PromptTooLongError(std::size_t prompt_tokens, std::size_t context_tokens);
};
inline constexpr std::string_view PROMPT_TOO_LONG_ERROR = "PromptTooLongError";
// Throws PromptTooLongError unless the prompt leaves the context room for one new token.
void check_prompt_fits(std::size_t prompt_tokens, std::size_t context_tokens);
// Whether an "error" event's "Type: message" text is a PromptTooLongError.
bool is_prompt_too_long_error(std::string_view error_text);

// Per-call overrides of the session's settings, as the turn code passes them: a JSON object
// whose keys "temperature", "top_p" (numbers), "top_k", "max_tokens" (integers) and
// "enable_thinking" (any value, taken by its truth) replace the session's values for one call.
// Null, {} and keys set to null mean no override; other keys are ignored.
struct GenerationOverrides {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<long long> top_k;
  std::optional<long long> max_tokens;
  std::optional<bool> enable_thinking;
};
// Throws ValueError naming the key when a value has the wrong type.
GenerationOverrides parse_generation_options(const Json& options);

// The fixed option sets (JUDGMENT's cap comes from the environment: see the server's process
// settings).
const Json& router_generation_options();                // 0.0 / 1.0 / 0 / 64
const Json& title_generation_options();                 // 0.0 / 1.0 / - / 32
const Json& compact_evidence_generation_options();      // 0.0 / 1.0 / 0 / 180
const Json& synthesis_review_generation_options();      // 0.1 / 1.0 / 0 / 620
const Json& review_mode_generation_options();           // 0.0 / 1.0 / 0 / 12
const Json& synthesis_completion_generation_options();  // 0.0 / 1.0 / 0 / 220
const Json& grounded_answer_generation_options();       // 0.6 / 0.95 / 64 / -
const Json& summary_generation_options();               // 0.0 / 1.0 / 0 / 700
// {"temperature": 0.2, "top_p": 1.0, "top_k": 0, "max_tokens": max_tokens}
Json judgment_generation_options(long long max_tokens);

}  // namespace kestrane
