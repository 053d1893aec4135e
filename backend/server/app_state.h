#pragma once
// The per-process application state every request reads: the options, the engine and the
// settled search and label settings. Made once by start-up; never replaced.
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "backend/server/gemma_engine.h"
#include "backend/server/server_options.h"

namespace kestrane {

// The display label for a model folder ("Gemma 4 E4B 4-bit" for gemma-4-e4b-it-4bit).
std::string infer_model_label(std::string_view model_path);

class AppState {
 public:
  // Starts the model worker; the warm-up is queued here unless `defer_warmup`.
  explicit AppState(ServerOptions options, bool defer_warmup = false);

  const ServerOptions args;
  const std::filesystem::path chat_db;
  const std::unique_ptr<GemmaEngine> engine;
  const long long search_limit;
  const bool auto_web;
  const std::string search_controller;
  const std::string model_label;

  std::mutex summary_lock;
  std::set<long long> summary_inflight_thread_ids;
};

}  // namespace kestrane
