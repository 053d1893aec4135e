#pragma once
// The terminal client's settings: one option table (terminal_options.cpp) over the shared
// option engine, with the model's rows the backend has too. Every option but the two paths
// takes its default from an environment variable; environment values are read first, so one
// that is refused ends the program even when the command line gives the option too.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/common/option_table.h"
#include "backend/core/gemma_session.h"
#include "backend/core/model_options.h"

namespace kestrane {

// The model's settings take the values the backend takes, refused in the same words.
struct TerminalOptions : GemmaSessionSettings, ModelRuntimeOptions {
  std::string chat_db;
  std::optional<std::string> model_label;  // absent or "": worked out from the model folder
  std::string search_provider = "duckduckgo";
  long long search_limit = 5;
  bool auto_web = false;
};

inline constexpr const char* TERMINAL_PROGRAM_NAME = "kestrane-terminal";
inline constexpr const char* TERMINAL_DESCRIPTION =
    "Local terminal interface for Gemma 4 on llama.cpp";

// Exit statuses.
inline constexpr int TERMINAL_EXIT_OK = 0;
inline constexpr int TERMINAL_EXIT_FAILED =
    1;  // a refused environment value, a missing model folder
inline constexpr int TERMINAL_EXIT_USAGE = 2;  // a refused command line

const OptionTable<TerminalOptions>& terminal_option_table();

// The defaults before the environment and the arguments: the paths under `base_folder` and
// the built-in system prompt.
TerminalOptions default_terminal_options(const std::filesystem::path& base_folder);

// Environment first, then `args` (after the program name). Throws OptionEnvironmentError for
// a refused environment value, OptionError for a refused command line and
// OptionHelpRequested for -h / --help.
TerminalOptions parse_terminal_args(const std::vector<std::string>& args, const Environment& env,
                                    const std::filesystem::path& base_folder);

}  // namespace kestrane
