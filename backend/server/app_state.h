#pragma once
// The per-process application state every request reads: the options, the model engine,
// the web-search client, the settled search and label settings, the chat database and the
// background summary updates. Made once by start-up; its fields are never replaced.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backend/common/json.h"
#include "backend/core/chat_store.h"
#include "backend/core/model_runtime.h"
#include "backend/core/summary_scheduler.h"
#include "backend/core/web_search.h"
#include "backend/server/gemma_engine.h"
#include "backend/server/server_options.h"

namespace kestrane {

// The display label for a model folder ("Gemma 4 E4B 4-bit" for gemma-4-e4b-it-4bit).
std::string infer_model_label(std::string_view model_path);

// What tests may put in the place of the state's own workings.
struct AppStateSeams {
  // Watches the engine's worker; none in the server.
  std::shared_ptr<JobObserver> job_observer;
  std::chrono::milliseconds summary_defer = SUMMARY_UPDATE_DEFER;
  SummaryScheduler::ThreadStarter start_summary_thread = SummaryScheduler::start_detached_thread;
};

class AppState {
 public:
  // The engine runs the model through llama.cpp; the warm-up is queued here unless
  // `defer_warmup`.
  explicit AppState(ServerOptions options, bool defer_warmup = false);
  // The same over a given model runtime and search client (tests), with the seams tests
  // may replace.
  AppState(ServerOptions options, std::shared_ptr<ModelRuntime> runtime,
           std::shared_ptr<const WebSearchClient> web_search, bool defer_warmup = false,
           AppStateSeams seams = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const ServerOptions args;
  const std::filesystem::path chat_db;
  // Shared with the background summary threads, which may outlive a request.
  const std::shared_ptr<GemmaEngine> engine;
  const std::shared_ptr<const WebSearchClient> web_search;
  const long long search_limit;
  const bool auto_web;
  const std::string search_controller;
  const std::string model_label;

  // A new connection on the chat database; the caller closes it (or lets it go).
  std::unique_ptr<ChatStore> open_store() const;

  // Refreshes the chat's rolling summary on a short-lived background thread after a short
  // wait; a chat whose update is already scheduled or running is skipped. Returns at once.
  void schedule_thread_summary_update(std::int64_t thread_id);
  bool summary_update_in_flight(std::int64_t thread_id) const;

  // A chat a failed turn made for itself and could not delete (the database refused that
  // too): the next turns take it along in their clean-up. Never throws.
  void note_left_chat(std::int64_t thread_id) noexcept;
  // Housekeeping before a chat list or a turn: the empty chats old enough to go, then the
  // noted chats that still have no turn, sparing `spare` and every chat a turn is answering
  // into (ChatBeingAnswered, in this process or another). It waits for no other writer's
  // lock: a database that refuses it now fails nothing and a later clean-up tries again.
  // Never throws.
  void clean_up_empty_chats(ChatStore& store, std::optional<std::int64_t> spare) noexcept;

  // One hidden summary generation on the engine, with no chat history: the cleaned text
  // ("" for none). Throws std::runtime_error with the text of an "error" event.
  std::string generate_summary_text(const std::string& prompt, const std::string& system_prompt,
                                    const Json& generation_options);

 private:
  std::unique_ptr<SummaryScheduler> summaries_;
  // Deletes the noted chats not spared that still have no turn; those the database refuses
  // now stay noted.
  void remove_left_chats(ChatStore& store, std::optional<std::int64_t> spare) noexcept;

  std::mutex left_chats_mutex_;
  std::set<std::int64_t> left_chats_;
  // Held by the one removal of noted chats under way; another request skips its own.
  std::mutex left_chats_removal_mutex_;
};

}  // namespace kestrane
