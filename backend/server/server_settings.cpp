#include "backend/server/server_settings.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "backend/common/clock.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/guard/kestrane_runtime_guard.h"
#include "backend/server/version_metadata.h"

extern char** environ;

namespace kestrane {
namespace {

std::unique_ptr<const ProcessSettings> installed_settings;
std::atomic<bool> settings_ready{false};

std::string env_or(const Environment& env, const char* name, const char* fallback) {
  auto it = env.find(name);
  return it == env.end() ? fallback : it->second;
}

long long env_int(const Environment& env, const char* name, const char* fallback) {
  std::string text = env_or(env, name, fallback);
  auto value = parse_int(text);
  if (!value) {
    throw std::invalid_argument(std::string(name) +
                                ": invalid literal for int() with base 10: " + py_str_repr(text));
  }
  return *value;
}

}  // namespace

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return env;
}

bool matches_desktop_token(std::string_view text) {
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

std::filesystem::path executable_runtime_root() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "cannot locate the backend executable");
  return exe.parent_path();
}

void load_environment_settings(ProcessSettings& settings, const Environment& env) {
  auto trace = env.find("SEARCH_TRACE_DIR");
  settings.trace_dir =
      trace != env.end() ? std::filesystem::path(trace->second) : settings.root / "search-traces";

  std::string budget_text = env_or(env, "IMAGE_SEARCH_CRITICAL_PATH_BUDGET_SECONDS", "1.5");
  auto budget = parse_float(budget_text);
  if (!budget) {
    throw std::invalid_argument(
        "IMAGE_SEARCH_CRITICAL_PATH_BUDGET_SECONDS: could not convert string to float: " +
        py_str_repr(budget_text));
  }
  // Negative values and NaN both mean "do not wait".
  settings.image_search_critical_path_budget_seconds = *budget >= 0.0 ? *budget : 0.0;
  settings.answer_continuation_max_rounds = env_int(env, "ANSWER_CONTINUATION_MAX_ROUNDS", "2");
  settings.judgment_max_tokens = env_int(env, "JUDGMENT_MAX_TOKENS", "1800");
}

ProcessSettings initialize_process_settings(const std::filesystem::path& runtime_root,
                                            const Environment& env) {
  ProcessSettings settings;
  settings.runtime_root = runtime_root;
  settings.packaged_child_process_guard_active = install_packaged_child_process_guard(runtime_root);
  settings.process_started_at = now_iso_ms();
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
  settings_ready.store(true);
}

bool process_settings_installed() { return settings_ready.load(); }

const ProcessSettings& process_settings() {
  if (!settings_ready.load()) throw std::logic_error("process settings are not installed");
  return *installed_settings;
}

}  // namespace kestrane
