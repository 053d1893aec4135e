#pragma once
// The backend's settings: one option table (server_options.cpp) names every command-line
// option and environment variable with its type, accepted values and help. Defaults live in
// the fields below (the model's in GemmaSessionSettings); the table shows them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/common/option_table.h"
#include "backend/core/gemma_session.h"
#include "backend/core/model_options.h"
#include "backend/server/server_settings.h"

namespace kestrane {

// The model settings (the engine's session takes them as they are), the model runtime's and
// the server's own.
struct ServerOptions : GemmaSessionSettings, ModelRuntimeOptions {
  std::string host = "127.0.0.1";
  long long port = 8765;
  bool desktop_token_stdin = false;
  bool desktop_parent_stdin = false;
  bool probe_packaged_child_process_guard = false;
  bool open = true;
  std::string chat_db;
  std::string model_label;
  std::string search_provider = "duckduckgo";
  long long search_limit = 8;
  bool auto_web = false;
  std::string search_controller = "serviceable_v1";
  bool warm_model = true;
  // Search providers' settings (environment only); unset stays absent, "" stays "".
  std::optional<std::string> brave_search_api_key;
  std::optional<std::string> searxng_url;
  // Printed on standard error once start-up has accepted the settings, just before the
  // model loads (environment only, left out of the help: run.sh's note about the demo model).
  std::string start_note;
  // Set by start-up after parsing; empty means desktop authorisation is off.
  std::string desktop_token;
};

// What parse_args needs besides the arguments: the runtime root for the path defaults and
// the default system prompt.
struct OptionContext {
  std::filesystem::path root;
  std::string default_system_prompt;
};

inline constexpr const char* SERVER_DESCRIPTION = "Local localhost web UI for Gemma 4 llama.cpp";
inline constexpr const char* SERVER_PROGRAM_NAME = "KestraneBackend";

const OptionTable<ServerOptions>& server_option_table();

// The defaults before the environment and the arguments: the fields' own, with the paths
// under the runtime root and the default system prompt.
ServerOptions default_server_options(const OptionContext& context);

// Environment values first, then `args` (everything after the program name). Throws
// OptionError for a refused value or a malformed command line, OptionHelpRequested for
// -h / --help.
ServerOptions parse_args(const std::vector<std::string>& args, const Environment& env,
                         const OptionContext& context);

std::string options_usage_line();
std::string options_help_text();
// The table of every setting in docs/configuration.md.
std::string options_markdown_table();
// What start-up prints for a refused setting: the usage line and the message.
std::string options_refusal_text(const std::string& message);

// The session settings are the model part of the options.
inline const GemmaSessionSettings& session_settings_from(const ServerOptions& args) { return args; }

}  // namespace kestrane
