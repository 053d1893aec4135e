#pragma once
// What the default web-answer controller, the search router and the router endpoints need
// from the request that runs them: model contexts and runs, the event stream, the request
// telemetry, the search client and the trace folder. Behind one interface so tests drive
// the controller with scripted runs, sends and searches; the server's own implementation
// sits on the request's TurnServices.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/chat_store.h"
#include "backend/core/failed_lookups.h"
#include "backend/core/web_search.h"
#include "backend/server/continuations.h"
#include "backend/server/model_runs.h"
#include "backend/server/turn_outcome.h"

namespace kestrane {

class TurnServices;

class WebTurnHost {
 public:
  virtual ~WebTurnHost();

  // The budgeted context of one model call, recorded in `trace` under `stage` when both
  // are given.
  virtual ContextPacket build_model_context(std::string_view call_type, std::string_view user_text,
                                            std::optional<std::int64_t> thread_id, ChatStore* store,
                                            const std::vector<ChatMessage>* fallback_completed,
                                            Json* trace, std::string_view stage,
                                            std::string_view model_text) = 0;
  // Asks the model session to start its next generation from a fresh prompt cache.
  virtual void reset_cache() = 0;
  virtual TurnOutcome run_hidden_model_once(const std::vector<ChatMessage>& completed,
                                            const std::string& model_text, bool suppress_tool,
                                            const HiddenRunOptions& options) = 0;
  virtual TurnOutcome stream_model_once(const std::vector<ChatMessage>& completed,
                                        const std::string& model_text, bool suppress_tool,
                                        bool stream_output, const Json& generation_options,
                                        const std::optional<std::string>& system_prompt) = 0;
  virtual TurnOutcome stream_model_with_continuations(const std::vector<ChatMessage>& completed,
                                                      const std::string& model_text,
                                                      bool suppress_tool,
                                                      const ContinuationOptions& options) = 0;

  // Reads the turn's most promising target pages into the trace's results and appends one
  // record per page read to "target_content_fetches"; returns those records.
  virtual Json repair_target_content_fetches(const std::string& user_text, Json& trace) = 0;

  // One data event; false when the client is gone.
  virtual bool send_sse(const Json& payload) = 0;
  // True once a write to the client has failed.
  virtual bool sse_client_disconnected() const = 0;
  // Whether the client still holds the connection, looked at now; a host that cannot look
  // answers from its failed writes alone.
  virtual bool client_present() { return !sse_client_disconnected(); }

  // The request's telemetry record (null when none was begun).
  virtual Json request_telemetry() const = 0;
  // Closes the telemetry into the trace (nothing without a begun record).
  virtual void finish_search_request_telemetry(Json& trace) = 0;
  // The trace of the web turn in progress, for the chat turn's bookkeeping.
  virtual void set_active_search_trace(const Json& trace) = 0;

  // The process's search client, shared so a background image search can keep it alive.
  virtual std::shared_ptr<const WebSearchClient> web_search() const = 0;
  virtual long long search_limit() const = 0;
  // Where trace files go, and the code-version map a trace records.
  virtual std::filesystem::path trace_folder() const = 0;
  virtual Json server_code() const = 0;
};

// The server's host over one request's TurnServices.
class ServicesWebTurnHost final : public WebTurnHost {
 public:
  explicit ServicesWebTurnHost(TurnServices& services);

  ContextPacket build_model_context(std::string_view call_type, std::string_view user_text,
                                    std::optional<std::int64_t> thread_id, ChatStore* store,
                                    const std::vector<ChatMessage>* fallback_completed, Json* trace,
                                    std::string_view stage, std::string_view model_text) override;
  void reset_cache() override;
  TurnOutcome run_hidden_model_once(const std::vector<ChatMessage>& completed,
                                    const std::string& model_text, bool suppress_tool,
                                    const HiddenRunOptions& options) override;
  TurnOutcome stream_model_once(const std::vector<ChatMessage>& completed,
                                const std::string& model_text, bool suppress_tool,
                                bool stream_output, const Json& generation_options,
                                const std::optional<std::string>& system_prompt) override;
  TurnOutcome stream_model_with_continuations(const std::vector<ChatMessage>& completed,
                                              const std::string& model_text, bool suppress_tool,
                                              const ContinuationOptions& options) override;
  Json repair_target_content_fetches(const std::string& user_text, Json& trace) override;
  bool send_sse(const Json& payload) override;
  bool sse_client_disconnected() const override;
  bool client_present() override;
  Json request_telemetry() const override;
  void finish_search_request_telemetry(Json& trace) override;
  void set_active_search_trace(const Json& trace) override;
  std::shared_ptr<const WebSearchClient> web_search() const override;
  long long search_limit() const override;
  std::filesystem::path trace_folder() const override;
  Json server_code() const override;

 private:
  TurnServices& services_;
  // The turn's hosts whose lookups failed for good, kept across its rounds of page reads.
  FailedLookups failed_lookups_;
};

// The stop of a turn's searches and page reads: true once the client has gone. It may be
// asked from several threads (one look at a time) while the turn's own thread waits on them.
StopRequested stop_when_client_gone(WebTurnHost& host);

// Streamed in place of a no-search answer that wrote nothing but tool lines.
inline constexpr std::string_view NO_SEARCH_ANSWER_FALLBACK_TEXT =
    "I couldn't write an answer to that just now. Please try again.";

// The answer of a turn the router sent without a search, streamed with its continuations and
// without its tool lines; when nothing else is left, the fixed text stands in.
TurnOutcome stream_no_search_answer(WebTurnHost& host, const std::vector<ChatMessage>& completed,
                                    const std::string& user_text);

// The installed SEARCH_TRACE_DIR setting (or the runtime root's "search-traces"); before
// the process settings are installed, "search-traces" under the working folder.
std::filesystem::path configured_search_trace_folder();
// The installed code-version map, or the map of an unknown version.
Json configured_server_code();

}  // namespace kestrane
