#pragma once
// The web server's start-up and shutdown sequence; its result is the exit status.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/common/environment.h"

namespace kestrane {

class AppState;

struct ServerRunOptions {
  // Default of --system (the chat core's assistant instructions).
  std::string default_system_prompt;
  // The environment start-up read; the process's own when absent.
  std::optional<Environment> environment;
  // Observation points for tests run in a child process; empty in the product.
  std::function<void(AppState&)> on_state_ready;  // after the warm-up decision
  std::function<void(AppState&)> on_shutdown;     // after the shutdown steps
};

// Parses `args` (everything after the program name), reads the desktop token, checks the
// model path, the chat page and the chat database's path (1 when another backend holds it
// or it cannot be used), binds, creates a missing chat database and opens it once, serves
// until interrupted or told to stop and shuts down in order. A start that fails (an option,
// the bind, the database) leaves no database behind. Returns 0, 1 or 2 (2 for a refused option or
// environment value); an unexpected error (a port in use) propagates, and the caller exits with 1.
// Needs install_process_settings() first.
int run_server(const std::vector<std::string>& args, const ServerRunOptions& run_options = {});

}  // namespace kestrane
