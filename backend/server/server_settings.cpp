/*
 * Builds the process settings at start-up, publishes them for other threads to read, and checks
 * the desktop token and challenge texts. initialize_process_settings() fills a fresh
 * ProcessSettings from the runtime root, the environment and the version metadata;
 * install_process_settings() then moves it into a constant object behind an atomic flag.
 * process_settings() hands out a reference to that object and throws until the flag is set, so
 * installation has to come before the first reader.
 */
#include "backend/server/server_settings.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "backend/common/clock.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/guard/kestrane_runtime_guard.h"
#include "backend/server/server_options.h"
#include "backend/server/version_metadata.h"

namespace kestrane {
namespace {

std::unique_ptr<const ProcessSettings> installed_settings;
std::atomic<bool> settings_ready{false};

// A setting's environment value, converted and checked by its row of the option table.
template <class T>
void read_setting(const Environment& env, const char* variable, T& target) {
  OptionValue value = server_option_table().environment_value(env, variable);
  // A value of another type than T leaves target alone, so the caller's default stands; T must be
  // the type the option row yields.
  if (auto* given = std::get_if<T>(&value)) target = *given;
}

}  // namespace

bool matches_desktop_token(std::string_view text) {
  // Compiled on the first call and kept for later ones; the language makes that first
  // initialisation thread-safe.
  static const Regex DESKTOP_TOKEN_RE(DESKTOP_TOKEN_PATTERN);
  return DESKTOP_TOKEN_RE.fullmatch(text).has_value();
}

bool matches_desktop_challenge(std::string_view text) {
  static const Regex DESKTOP_CHALLENGE_RE(DESKTOP_CHALLENGE_PATTERN);
  return DESKTOP_CHALLENGE_RE.fullmatch(text).has_value();
}

Json ProcessSettings::judgment_generation_options() const {
  Json options = Json::object();
  options["temperature"] = 0.2;
  options["top_p"] = 1.0;
  options["top_k"] = 0;
  options["max_tokens"] = judgment_max_tokens;
  return options;
}

std::filesystem::path executable_runtime_root() { return executable_folder(); }

void load_environment_settings(ProcessSettings& settings, const Environment& env) {
  // settings.root must already be set: a root of /srv/app gives the default
  // /srv/app/search-traces.
  std::string trace_dir = (settings.root / "search-traces").string();
  read_setting(env, "SEARCH_TRACE_DIR", trace_dir);
  settings.trace_dir = trace_dir;
  // Once past the table, -3 is stored as 0 and 2.5 as 2.5; NaN would also become 0, because its
  // comparison is false.
  double budget = settings.image_search_critical_path_budget_seconds;
  read_setting(env, "IMAGE_SEARCH_CRITICAL_PATH_BUDGET_SECONDS", budget);
  // A negative budget means "do not wait".
  settings.image_search_critical_path_budget_seconds = budget >= 0.0 ? budget : 0.0;
  read_setting(env, "ANSWER_CONTINUATION_MAX_ROUNDS", settings.answer_continuation_max_rounds);
  read_setting(env, "JUDGMENT_MAX_TOKENS", settings.judgment_max_tokens);
}

ProcessSettings initialize_process_settings(const std::filesystem::path& runtime_root,
                                            const Environment& env) {
  ProcessSettings settings;
  settings.runtime_root = runtime_root;
  settings.packaged_child_process_guard_active = install_packaged_child_process_guard(runtime_root);
  settings.process_started_at = now_iso_ms();
  // The clock counts milliseconds, so 2500 is stored as 2.5.
  settings.process_started_monotonic = current_clock().monotonic_ms() / 1000.0;
  settings.root = runtime_root;
  settings.static_dir = runtime_root / "web";
  load_environment_settings(settings, env);
  settings.server_code_metadata = repo_version_metadata(runtime_root);
  return settings;
}

void install_process_settings(ProcessSettings settings) {
  if (settings_ready.load()) return;
  installed_settings = std::make_unique<const ProcessSettings>(std::move(settings));
  // Set after the pointer, so a thread that sees true also sees the finished object.
  settings_ready.store(true);
}

bool process_settings_installed() { return settings_ready.load(); }

const ProcessSettings& process_settings() {
  if (!settings_ready.load()) throw std::logic_error("process settings are not installed");
  return *installed_settings;
}

}  // namespace kestrane
