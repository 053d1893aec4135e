#pragma once
// Process-wide settings of the web server: fixed constants, plus the few values that are
// read from the environment once at start-up. After install_process_settings() nothing
// changes them again, so every thread reads them without locks.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/common/environment.h"
#include "backend/common/json.h"
#include "backend/webanswer/web_answer_settings.h"

namespace kestrane {

// Sorted, as the option's choices are shown.
inline constexpr std::array<std::string_view, 2> SEARCH_CONTROLLERS = {"pipeline62",
                                                                       "serviceable_v1"};
inline constexpr long long MAX_JSON_REQUEST_BYTES = 8388608;
inline constexpr double SSE_STREAM_EVENT_WAIT_SECONDS = 0.25;
inline constexpr double SSE_STREAM_HEARTBEAT_SECONDS = 1.0;
inline constexpr double DESKTOP_PARENT_LIVENESS_GRACE_SECONDS = 1.0;
inline constexpr std::string_view DESKTOP_TOKEN_HEADER = "X-Kestrane-Token";
inline constexpr std::string_view DESKTOP_CHALLENGE_HEADER = "X-Kestrane-Challenge";
inline constexpr std::string_view DESKTOP_COOKIE_NAME = "kestrane_session";
inline constexpr std::string_view DESKTOP_TOKEN_ENV_VAR = "KESTRANE_DESKTOP_TOKEN";
// Session tokens and health challenges: 64 lower-case hexadecimal characters.
inline constexpr std::string_view DESKTOP_TOKEN_PATTERN = "^[a-f0-9]{64}$";
inline constexpr std::string_view DESKTOP_CHALLENGE_PATTERN = "^[a-f0-9]{64}$";

// Whole-text matches of the two patterns above.
bool matches_desktop_token(std::string_view text);
bool matches_desktop_challenge(std::string_view text);

struct ProcessSettings {
  std::filesystem::path runtime_root;  // folder of the executable, symlinks resolved
  bool packaged_child_process_guard_active = false;
  std::string process_started_at;          // local ISO time with milliseconds, no zone
  double process_started_monotonic = 0.0;  // seconds
  std::filesystem::path root;
  std::filesystem::path static_dir;
  std::filesystem::path trace_dir;
  double image_search_critical_path_budget_seconds = 1.5;
  long long answer_continuation_max_rounds = 2;
  long long judgment_max_tokens = 1800;
  // How long the desktop parent-liveness watcher gives the server's own shutdown before it
  // ends the process. Never read from the environment; a test that stops inside start-up
  // gives it its patience, so a slow start does not race it.
  double desktop_parent_liveness_grace_seconds = DESKTOP_PARENT_LIVENESS_GRACE_SECONDS;
  Json server_code_metadata;

  // temperature 0.2, top_p 1.0, top_k 0, max_tokens = judgment_max_tokens.
  Json judgment_generation_options() const;
};

// The folder that holds the running executable, absolute, symlinks resolved.
std::filesystem::path executable_runtime_root();

// Reads the environment-backed settings through the option table; throws OptionError naming
// the variable when one is refused. Does not touch the guard or run git.
void load_environment_settings(ProcessSettings& settings, const Environment& env);

// The whole start-up initialisation, in order: guard for the runtime root, start stamps,
// folders, environment settings, version metadata. Throws on a failure (the caller exits 1).
ProcessSettings initialize_process_settings(const std::filesystem::path& runtime_root,
                                            const Environment& env);

// Fixes the settings for the rest of the process; only the first call takes effect.
void install_process_settings(ProcessSettings settings);
bool process_settings_installed();
// Throws std::logic_error before install_process_settings().
const ProcessSettings& process_settings();

}  // namespace kestrane
