/*
 * Connects the web-answer code to the services of one request. Most host methods pass the call
 * straight to the request's runner, stream or state, and the host keeps only a reference to those
 * services, so they must outlive it. The free functions add the answer streamed without a search,
 * a stop check for searches and page reads, and process settings with a fallback for when none are
 * installed.
 */
#include "backend/server/web_turn_host.h"

#include <mutex>

#include "backend/common/text.h"
#include "backend/server/app_state.h"
#include "backend/server/server_settings.h"
#include "backend/server/target_fetches.h"
#include "backend/server/turn_services.h"
#include "backend/server/version_metadata.h"
#include "backend/webanswer/search_trace.h"
#include "backend/webanswer/system_prompts.h"

namespace kestrane {

WebTurnHost::~WebTurnHost() = default;

ServicesWebTurnHost::ServicesWebTurnHost(TurnServices& services) : services_(services) {}

ContextPacket ServicesWebTurnHost::build_model_context(
    std::string_view call_type, std::string_view user_text, std::optional<std::int64_t> thread_id,
    ChatStore* store, const std::vector<ChatMessage>* fallback_completed, Json* trace,
    std::string_view stage, std::string_view model_text) {
  return services_.build_model_context(call_type, user_text, thread_id, store, fallback_completed,
                                       trace, stage, model_text);
}

void ServicesWebTurnHost::reset_cache() { services_.runner.reset_cache(); }

TurnOutcome ServicesWebTurnHost::run_hidden_model_once(const std::vector<ChatMessage>& completed,
                                                       const std::string& model_text,
                                                       bool suppress_tool,
                                                       const HiddenRunOptions& options) {
  return services_.runner.run_hidden_model_once(completed, model_text, suppress_tool, options);
}

TurnOutcome ServicesWebTurnHost::stream_model_once(
    const std::vector<ChatMessage>& completed, const std::string& model_text, bool suppress_tool,
    bool stream_output, const Json& generation_options,
    const std::optional<std::string>& system_prompt) {
  return services_.runner.stream_model_once(completed, model_text, suppress_tool, stream_output,
                                            generation_options, system_prompt);
}

TurnOutcome ServicesWebTurnHost::stream_model_with_continuations(
    const std::vector<ChatMessage>& completed, const std::string& model_text, bool suppress_tool,
    const ContinuationOptions& options) {
  // The namespace must be spelled out: inside the class the bare name finds this method and hides
  // the free function.
  return kestrane::stream_model_with_continuations(services_.runner, completed, model_text,
                                                   suppress_tool, options);
}

// Streams the answer through the host, then checks whether dropping tool lines left it empty. Only
// in that case is the fixed text sent and written into the outcome; any other outcome goes back as
// the run gave it, except that a non-object becomes an empty object.
TurnOutcome stream_no_search_answer(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                                    const std::string& user_text) {
  ContinuationOptions options;
  options.stream_output = true;
  options.system_prompt_override = std::string(NO_SEARCH_FINAL_SYSTEM_PROMPT);
  options.continuation_user_text = user_text;
  options.drop_tool_lines = true;
  TurnOutcome answer =
      host.stream_model_with_continuations(completed, user_text, /*suppress_tool=*/false, options);
  // The steps below read and set keys, so they need an object even when the run gave something
  // else.
  if (!answer.is_object()) answer = Json::object();
  // All four conditions are needed. Blank text after dropped tool lines gets the fallback, but a
  // turn that was stopped or failed keeps its own outcome, and an empty answer without dropped
  // lines is left alone.
  const bool only_tool_lines =
      outcome_flag(answer, "dropped_tool_lines") && strip(outcome_text(answer, "text")).empty() &&
      !outcome_flag(answer, "stopped") && outcome_text(answer, "error").empty();
  if (only_tool_lines) {
    // Sent before the outcome is changed, so the fallback text is recorded only when the send
    // succeeded.
    if (!host.send_sse(chunk_stream_event(NO_SEARCH_ANSWER_FALLBACK_TEXT))) {
      return disconnected_sse_outcome();
    }
    answer["text"] = std::string(NO_SEARCH_ANSWER_FALLBACK_TEXT);
    answer["emitted"] = true;
    answer["tool_line_fallback"] = true;
  }
  return answer;
}

Json ServicesWebTurnHost::repair_target_content_fetches(const std::string& user_text, Json& trace) {
  // The same failed_lookups_ object goes into every call on this host, so a later round can see
  // the failures noted by an earlier one.
  return kestrane::repair_target_content_fetches(*this, user_text, trace, &failed_lookups_);
}

bool ServicesWebTurnHost::send_sse(const Json& payload) {
  return services_.stream.send_sse(payload);
}

bool ServicesWebTurnHost::sse_client_disconnected() const {
  return services_.stream.sse_client_disconnected();
}

bool ServicesWebTurnHost::client_present() { return services_.stream.client_present(); }

StopRequested stop_when_client_gone(WebTurnHost& host) {
  // A mutex cannot be copied, so the lambda holds it through a shared pointer and all copies of
  // the lambda use the same lock. The host is captured by reference and must outlive every copy.
  // Each call to this function makes a new mutex, so two separately made stop checks do not
  // exclude each other.
  auto one_at_a_time = std::make_shared<std::mutex>();
  return [&host, one_at_a_time] {
    std::lock_guard<std::mutex> lock(*one_at_a_time);
    return !host.client_present();
  };
}

Json ServicesWebTurnHost::request_telemetry() const {
  return services_.stream.telemetry().record();
}

void ServicesWebTurnHost::finish_search_request_telemetry(Json& trace) {
  services_.finish_search_request_telemetry(trace);
}

void ServicesWebTurnHost::set_active_search_trace(const Json& trace) {
  services_.active_search_trace = trace;
}

std::shared_ptr<const WebSearchClient> ServicesWebTurnHost::web_search() const {
  return services_.state.web_search;
}

long long ServicesWebTurnHost::search_limit() const { return services_.state.search_limit; }

std::filesystem::path ServicesWebTurnHost::trace_folder() const {
  return configured_search_trace_folder();
}

Json ServicesWebTurnHost::server_code() const { return configured_server_code(); }

std::filesystem::path configured_search_trace_folder() {
  // Looked up on each call, so the answer changes from the default to the configured folder once
  // the settings are installed.
  if (process_settings_installed()) return process_settings().trace_dir;
  return std::filesystem::path(DEFAULT_SEARCH_TRACE_FOLDER);
}

Json configured_server_code() {
  return process_settings_installed() ? process_settings().server_code_metadata
                                      : unavailable_version_metadata();
}

}  // namespace kestrane
