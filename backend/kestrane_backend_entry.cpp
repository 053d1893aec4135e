// KestraneBackend: prints its build record for "--build-info", otherwise runs the web
// server. The process-wide initialisation (guard, start stamps, settings, version record)
// runs first in every mode, so a refused setting ends even "--build-info" with status 2.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "backend/common/character_locale.h"
#include "backend/common/text.h"
#include "backend/core/assistant_instructions.h"
#include "backend/server/build_info.h"
#include "backend/server/server_main.h"
#include "backend/server/server_options.h"
#include "backend/server/server_settings.h"

int main(int argc, char** argv) {
  // A client that hangs up mid-answer must only fail that write.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: libcurl converts non-ASCII host names (a SearXNG at an
  // internationalised name) only in a UTF-8 character locale.
  kestrane::use_utf8_character_locale();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = 1;
  // One snapshot of the environment for the start-up settings and the options.
  const kestrane::Environment env = kestrane::process_environment();
  try {
    kestrane::install_process_settings(
        kestrane::initialize_process_settings(kestrane::executable_runtime_root(), env));
    if (args.size() == 1 && args.front() == "--build-info") {
      std::string line = kestrane::build_info_line() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      status = 0;
    } else {
      kestrane::ServerRunOptions run_options;
      run_options.default_system_prompt = std::string(kestrane::DEFAULT_SYSTEM_PROMPT);
      run_options.environment = env;
      status = kestrane::run_server(args, run_options);
    }
  } catch (const kestrane::OptionError& error) {
    std::string text = kestrane::options_refusal_text(error.what());
    std::fwrite(text.data(), 1, text.size(), stderr);
    status = 2;
  } catch (const std::exception& error) {
    // The text may carry a value as given (a host name): one line, nothing for the terminal
    // to act on.
    std::fprintf(stderr, "KestraneBackend: %s\n",
                 kestrane::escape_control_chars(error.what()).c_str());
    status = 1;
  } catch (...) {
    std::fprintf(stderr, "KestraneBackend: unexpected error\n");
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Daemon threads (model worker, request threads) may still run: no static destructor
  // may race them.
  ::_exit(status);
}
