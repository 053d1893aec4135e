#pragma once
// Scripted stand-ins for the web-answer controllers' seams: a request host whose model
// runs, sends and telemetry are scripted and recorded, a search client whose searches
// return rows, throw, or block until released, and whose page reads are scripted per URL,
// and an ordered model script in which every step names the call it expects.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/common/json.h"
#include "backend/core/web_search.h"
#include "backend/server/turn_images.h"
#include "backend/server/web_turn_host.h"

namespace kestrane::testing {

class FakeSearch final : public WebSearchClient {
 public:
  // Scripts; the defaults return nothing.
  std::function<std::vector<SearchResult>(const std::string& query, int limit)> on_search;
  std::function<std::vector<SearchImage>(const std::string& query, int limit)> on_images;

  struct SearchCall {
    std::string query;
    int limit = 0;
    bool include_content = false;
    int content_attempts = 0;
  };
  std::vector<SearchCall> search_calls() const;
  int image_calls() const;

  // One page's scripted read: held until `gate` is set (at most 10 s), then slow on purpose
  // for `delay`, then `error` is thrown when set, else `text` is returned.
  struct PageScript {
    std::string text;
    std::shared_ptr<Event> gate;
    std::chrono::milliseconds delay{0};
    std::function<void()> error;
    // Set once the read has ended (returned or thrown).
    std::shared_ptr<Event> ended;
  };
  // By URL; a URL without a script reads as an empty excerpt. Set before reads start.
  std::map<std::string, PageScript> pages;
  // Called by every read once it counts as in flight, before its script runs.
  std::function<void(const std::string& url)> on_page_read;

  struct PageCall {
    std::string url;
    std::string query;
    std::string title;
  };
  // Searches answered in order, one script per search call; past the end a search finds
  // nothing. Replaces `on_search`.
  struct ScriptedSearch {
    std::vector<SearchResult> results;
    // When set, the search raises what this throws instead.
    std::function<void()> error;
  };
  void script_searches(std::vector<ScriptedSearch> scripts);

  std::vector<PageCall> page_calls() const;
  int pages_in_flight() const;
  int max_pages_in_flight() const;
  // Waits (at most `timeout`) until `count` reads are in flight at once; false on time-out.
  bool wait_for_pages_in_flight(int count, std::chrono::milliseconds timeout) const;

  std::vector<SearchResult> search(const std::string& query, int limit, bool include_content,
                                   int content_attempts) const override;
  std::vector<SearchImage> search_images(const std::string& query, int limit) const override;
  // The real client's rule, without network access.
  bool can_fetch_page(const std::string& url) const override;
  std::string fetch_page_excerpt(const std::string& url, const std::string& query,
                                 const std::string& title) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable in_flight_changed_;
  mutable std::vector<SearchCall> search_calls_;
  mutable int image_calls_ = 0;
  mutable std::vector<PageCall> page_calls_;
  mutable int pages_in_flight_ = 0;
  mutable int max_pages_in_flight_ = 0;
};

struct HiddenRunCall {
  std::vector<ChatMessage> completed;
  std::string model_text;
  bool suppress_tool = false;
  HiddenRunOptions options;
};

struct StreamOnceCall {
  std::vector<ChatMessage> completed;
  std::string model_text;
  bool suppress_tool = false;
  bool stream_output = true;
  Json generation_options;
  std::optional<std::string> system_prompt;
};

// One expected model call of a turn and its reply. A call that does not match the next
// step (kind, system prompt, generation options, prompt) fails the test and names both.
struct ModelStep {
  enum class Kind { hidden, once, continuations };
  Kind kind = Kind::hidden;
  std::string label;                         // names the step in failure messages
  std::optional<std::string> system_prompt;  // expected exactly; unchecked when absent
  std::optional<Json> generation_options;    // expected exactly; unchecked when absent
  std::vector<std::string> prompt_contains;  // substrings of the model text
  std::optional<std::string> prompt_equals;  // the whole model text
  TurnOutcome reply = Json::object();
  // Runs inside the call, before the reply is returned.
  std::function<void()> during;

  static ModelStep hidden(std::string label, TurnOutcome reply);
  static ModelStep once(std::string label, TurnOutcome reply);
  static ModelStep continuations(std::string label, TurnOutcome reply);
  ModelStep& with_system(std::string prompt);
  ModelStep& with_options(Json options);
  ModelStep& containing(std::string text);
  ModelStep& equal_to(std::string text);
};

class ModelScript {
 public:
  void add(ModelStep step);
  bool active() const { return active_; }
  size_t remaining() const { return steps_.size(); }
  // Checks the call against the next step and returns its reply; an unexpected call fails
  // the test and gets an error outcome.
  TurnOutcome take(ModelStep::Kind kind, const std::string& model_text,
                   const std::optional<std::string>& system_prompt, const Json& generation_options);
  // Fails the test when steps are left.
  void expect_finished() const;

 private:
  bool active_ = false;
  std::deque<ModelStep> steps_;
  size_t taken_ = 0;
};

class FakeHost final : public WebTurnHost {
 public:
  FakeHost();

  // When steps are added, every model call is checked against it and answered by it; the
  // queues below are then unused.
  ModelScript script;

  // --- script ---
  std::deque<TurnOutcome> hidden_outcomes;  // run_hidden_model_once, in call order
  std::deque<TurnOutcome> answer_outcomes;  // stream_model_once, in call order
  TurnOutcome continuation_outcome = Json{{"text", "Plain answer."}, {"emitted", true}};
  // Called inside stream_model_once before it returns (e.g. to let images finish).
  std::function<void()> during_answer;
  // A send for which this returns true fails, and so does every later send.
  std::function<bool(const Json& event)> fail_send_when;
  // repair_target_content_fetches; the default reads nothing and returns [].
  std::function<Json(const std::string& user_text, Json& trace)> on_repair_fetches;
  Json telemetry = nullptr;
  std::shared_ptr<FakeSearch> search = std::make_shared<FakeSearch>();
  long long limit = 8;
  std::filesystem::path folder;

  // --- records ---
  std::vector<Json> sent;        // delivered events, in order
  std::vector<std::string> log;  // "context:<stage>", "reset", "hidden", "answer", "fetches", ...
  std::vector<HiddenRunCall> hidden_calls;
  std::vector<StreamOnceCall> answer_calls;
  std::vector<ContinuationOptions> continuation_calls;
  std::vector<bool> continuation_suppress_tool;  // each continuation run's suppress_tool
  Json active_trace = nullptr;
  std::vector<std::string> sent_types() const;

  // --- WebTurnHost ---
  ContextPacket build_model_context(std::string_view call_type, std::string_view user_text,
                                    std::optional<std::int64_t> thread_id, ChatStore* store,
                                    const std::vector<ChatMessage>* fallback_completed, Json* trace,
                                    std::string_view stage, std::string_view model_text) override;
  void reset_cache() override { log.push_back("reset"); }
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
  Json repair_target_content_fetches(const std::string& user_text, Json& trace) override {
    log.push_back("fetches");
    return on_repair_fetches ? on_repair_fetches(user_text, trace) : Json::array();
  }
  bool send_sse(const Json& payload) override;
  bool sse_client_disconnected() const override { return client_gone_; }
  Json request_telemetry() const override { return telemetry; }
  void finish_search_request_telemetry(Json& trace) override;
  void set_active_search_trace(const Json& trace) override { active_trace = trace; }
  std::shared_ptr<const WebSearchClient> web_search() const override { return search; }
  long long search_limit() const override { return limit; }
  std::filesystem::path trace_folder() const override { return folder; }
  Json server_code() const override;

 private:
  bool client_gone_ = false;
};

// A model run's outcome with terminal statistics.
TurnOutcome run_outcome(const std::string& text, const std::string& finish_reason = "stop");
// The router's outcome for a strict WEB_SEARCH line whose tool detection read `query`.
TurnOutcome router_search(const std::string& query);
std::string web_search_line(const std::string& query);

SearchResult result_row(int n, const std::string& content = "");
std::vector<SearchResult> result_rows(int count);
SearchImage image_row(int n, const std::string& image_url = "");

// Runs each task on its own detached thread and sets `done` once a task has ended.
BackgroundStarter starter_signalling(std::shared_ptr<Event> done);

// Every file directly in `folder`.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder);
Json read_json_file(const std::filesystem::path& file);

}  // namespace kestrane::testing
