#pragma once
// The backend's command line: every public option takes its default from an environment
// variable, three hidden switches carry the desktop transport and the guard self-test.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/server/server_settings.h"

namespace kestrane {

struct ServerOptions {
  std::string host = "127.0.0.1";
  long long port = 8765;
  bool desktop_token_stdin = false;
  bool desktop_parent_stdin = false;
  bool probe_packaged_child_process_guard = false;
  bool open = true;
  std::string model;
  std::string chat_db;
  std::string model_label;
  std::string search_provider = "duckduckgo";
  long long search_limit = 8;
  bool auto_web = false;
  std::string search_controller = "serviceable_v1";
  std::string system;
  double temperature = 1.0;
  double top_p = 0.95;
  long long top_k = 64;
  double repetition_penalty = 1.05;
  long long repetition_context_size = 80;
  long long max_tokens = DEFAULT_MAX_TOKENS;
  long long prefill_step_size = 512;
  bool enable_thinking = false;
  std::optional<double> kv_bits;
  std::string kv_quant_scheme = "turboquant";
  std::optional<std::string> draft_model;
  std::optional<std::string> draft_kind;
  std::optional<long long> draft_block_size;
  bool show_special_tokens = false;
  bool warm_model = true;
  // Set by start-up after parsing; empty means desktop authorisation is off.
  std::string desktop_token;
};

// What parse_args needs besides the arguments: the runtime root for the path defaults and
// the default system prompt.
struct OptionContext {
  std::filesystem::path root;
  std::string default_system_prompt;
};

// An environment value that does not convert (the process ends with status 1).
class OptionEnvironmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command-line error (status 2); what() is the parser's message without the prefix.
class OptionUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// -h / --help was given; the help text has been built but not printed.
struct OptionHelpRequested {
  std::string text;
};

inline constexpr const char* SERVER_DESCRIPTION = "Local localhost web UI for Gemma 4 llama.cpp";
inline constexpr const char* SERVER_PROGRAM_NAME = "KestraneBackend";

// Environment defaults first (OptionEnvironmentError), then `args` (everything after the
// program name; OptionUsageError). Throws OptionHelpRequested for -h / --help.
ServerOptions parse_args(const std::vector<std::string>& args, const Environment& env,
                         const OptionContext& context);

std::string options_usage_line();
std::string options_help_text();

}  // namespace kestrane
