#include "backend/server/app_state.h"

#include <algorithm>

#include "backend/core/model_label.h"
#include "backend/core/rolling_summary.h"
#include "backend/server/model_runtime_factory.h"

namespace kestrane {
namespace {

std::string settled_controller(const std::string& value) {
  return value.empty() ? "pipeline62" : value;
}

std::shared_ptr<const WebSearchClient> production_web_search(const ServerOptions& args) {
  return std::make_shared<const WebSearch>(args.search_provider, args.brave_search_api_key,
                                           args.searxng_url);
}

// The summary side of the engine; holds the engine alive, so an update thread never
// touches a state that has gone.
class EngineSummaryModel : public SummaryModel {
 public:
  explicit EngineSummaryModel(std::shared_ptr<GemmaEngine> engine) : engine_(std::move(engine)) {}

  void reset_cache() override { engine_->session().reset_cache(); }

  std::shared_ptr<BlockingQueue<GenerationEvent>> submit(const std::string& prompt,
                                                         const std::string& system_prompt,
                                                         const Json& generation_options) override {
    // The summary reader takes every event to the end itself.
    return engine_->submit({}, prompt, generation_options, system_prompt).detach();
  }

 private:
  std::shared_ptr<GemmaEngine> engine_;
};

}  // namespace

std::string infer_model_label(std::string_view model_path) {
  return known_model_label(model_path).value_or("Gemma 4");
}

AppState::AppState(ServerOptions options, bool defer_warmup)
    : AppState(options, make_model_runtime(options), production_web_search(options), defer_warmup) {
}

AppState::AppState(ServerOptions options, std::shared_ptr<ModelRuntime> runtime,
                   std::shared_ptr<const WebSearchClient> search, bool defer_warmup,
                   AppStateSeams seams)
    : args(std::move(options)),
      chat_db(args.chat_db),
      engine(std::make_shared<GemmaEngine>(args, std::move(runtime), !defer_warmup,
                                           std::move(seams.job_observer))),
      web_search(std::move(search)),
      search_limit(args.search_limit),
      auto_web(args.auto_web),
      search_controller(settled_controller(args.search_controller)),
      model_label(args.model_label.empty() ? infer_model_label(args.model) : args.model_label) {
  // The update threads capture copies, never this object.
  auto model = std::make_shared<EngineSummaryModel>(engine);
  SummarizeFn summarize = [model](const std::string& prompt, const std::string& system_prompt,
                                  const Json& generation_options) -> std::optional<std::string> {
    return kestrane::generate_summary_text(*model, prompt, system_prompt, generation_options);
  };
  summaries_ = std::make_unique<SummaryScheduler>(
      [db = chat_db, summarize](std::int64_t thread_id) {
        update_thread_summary_in_store(db, thread_id, summarize);
      },
      seams.summary_defer, std::move(seams.start_summary_thread));
}

std::unique_ptr<ChatStore> AppState::open_store() const {
  return std::make_unique<ChatStore>(chat_db);
}

void AppState::note_left_chat(std::int64_t thread_id) noexcept {
  try {
    std::lock_guard lock(left_chats_mutex_);
    left_chats_.insert(thread_id);
  } catch (...) {
    // Without memory to note it, the chat goes at the next start.
  }
}

void AppState::clean_up_empty_chats(ChatStore& store, std::optional<std::int64_t> spare) noexcept {
  try {
    if (!store.try_cleanup_empty_threads(spare)) return;
  } catch (...) {
    return;
  }
  remove_left_chats(store, spare);
}

void AppState::remove_left_chats(ChatStore& store, std::optional<std::int64_t> spare) noexcept {
  try {
    std::unique_lock removal(left_chats_removal_mutex_, std::try_to_lock);
    // Another request is removing them now; waiting for it would only wait out its lock too.
    if (!removal.owns_lock()) return;
    std::vector<std::int64_t> ids;
    {
      std::lock_guard lock(left_chats_mutex_);
      for (std::int64_t id : left_chats_) {
        if (id != spare) ids.push_back(id);
      }
    }
    if (ids.empty()) return;
    // Each is now gone or holds a turn (a turn another request saved into it keeps it), or a
    // turn is answering into it and it stays noted, for that turn may save nothing either.
    std::vector<std::int64_t> passed_by;
    if (!store.try_delete_threads_if_empty(ids, &passed_by)) return;
    std::lock_guard lock(left_chats_mutex_);
    for (std::int64_t id : ids) {
      if (std::find(passed_by.begin(), passed_by.end(), id) == passed_by.end()) {
        left_chats_.erase(id);
      }
    }
  } catch (...) {
    // Still refused: the next clean-up tries again.
  }
}

void AppState::schedule_thread_summary_update(std::int64_t thread_id) {
  summaries_->schedule(thread_id);
}

bool AppState::summary_update_in_flight(std::int64_t thread_id) const {
  return summaries_->in_flight(thread_id);
}

std::string AppState::generate_summary_text(const std::string& prompt,
                                            const std::string& system_prompt,
                                            const Json& generation_options) {
  EngineSummaryModel model(engine);
  return kestrane::generate_summary_text(model, prompt, system_prompt, generation_options);
}

}  // namespace kestrane
