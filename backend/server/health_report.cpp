/*
 * Builds the two JSON reports on the running server and sends them as answers. Both read the
 * shared application state and ask the engine for its load status and start-up milestones when
 * called, so nothing is cached here. The health report adds the process identity, while the state
 * report adds the sampling options.
 */
#include "backend/server/health_report.h"

#include <unistd.h>

#include "backend/server/app_state.h"
#include "backend/server/gemma_web_handler.h"
#include "backend/server/json_io.h"
#include "backend/server/server_settings.h"
#include "backend/server/version_metadata.h"

namespace kestrane {
namespace {

Json server_code() {
  // The reports also work in a process that has installed no settings; the version metadata is
  // then marked unavailable.
  return process_settings_installed() ? process_settings().server_code_metadata
                                      : unavailable_version_metadata();
}

}  // namespace

Json health_report(const AppState& state) {
  Json report = Json::object();
  report["app"] = "brindle";
  // A constant: it says that the process answers, not that the model is loaded, which model_status
  // tells.
  report["ok"] = true;
  report["pid"] = static_cast<long long>(::getpid());
  report["server"] = std::string(GemmaWebHandler::server_version);
  report["model_label"] = state.model_label;
  report["model_path"] = state.args.model;
  report["auto_web"] = state.auto_web;
  report["search_provider"] = state.args.search_provider;
  report["search_controller"] = state.search_controller;
  report["search_pipeline_version"] = SEARCH_PIPELINE_VERSION;
  report["server_code"] = server_code();
  // This call and the next are separate reads while the worker may be loading, so the two parts
  // can describe slightly different moments.
  report["model_status"] = state.engine->model_status();
  report["startup_telemetry"] = state.engine->startup_telemetry();
  return report;
}

Json state_report(const AppState& state) {
  Json report = Json::object();
  report["model_label"] = state.model_label;
  report["model_path"] = state.args.model;
  report["auto_web"] = state.auto_web;
  // The session is made from these options and never changes them.
  report["temperature"] = state.args.temperature;
  report["top_p"] = state.args.top_p;
  report["top_k"] = state.args.top_k;
  report["repetition_penalty"] = state.args.repetition_penalty;
  report["thinking"] = state.args.enable_thinking;
  report["search_controller"] = state.search_controller;
  report["search_pipeline_version"] = SEARCH_PIPELINE_VERSION;
  report["server_code"] = server_code();
  report["model_status"] = state.engine->model_status();
  report["startup_telemetry"] = state.engine->startup_telemetry();
  return report;
}

void handle_health(GemmaWebHandler& handler) {
  json_response(handler, health_report(handler.state));
}

void handle_state(GemmaWebHandler& handler) { json_response(handler, state_report(handler.state)); }

}  // namespace kestrane
