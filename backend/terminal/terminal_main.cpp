#include "backend/terminal/terminal_main.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <ostream>

#include "backend/common/text.h"
#include "backend/core/chat_store.h"
#include "backend/core/database_lock.h"
#include "backend/core/model_runtime_factory.h"
#include "backend/core/typed_errors.h"

namespace kestrane {
namespace {

std::optional<std::string> variable(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// A worker still inside the model library cannot be waited for any longer: the process
// ends without destroying the session under it.
void stop_worker_or_exit(GemmaTUI& client, int status) {
  if (client.stop_worker(std::chrono::seconds(5))) return;
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

std::shared_ptr<const WebSearchClient> production_terminal_web_search(
    const TerminalOptions& options, const Environment& env) {
  return std::make_shared<const WebSearch>(
      options.search_provider, variable(env, "BRAVE_SEARCH_API_KEY"), variable(env, "SEARXNG_URL"));
}

int terminal_main(const std::vector<std::string>& args, const Environment& env,
                  const TerminalFactory& make_terminal, const TerminalServices& services,
                  std::ostream& out, std::ostream& err) {
  TerminalOptions options;
  try {
    const std::filesystem::path base =
        services.base_folder.empty() ? executable_folder() : services.base_folder;
    options = parse_terminal_args(args, env, base);
  } catch (const OptionHelpRequested& help) {
    out << help.text << std::flush;
    return TERMINAL_EXIT_OK;
  } catch (const OptionEnvironmentError& error) {
    err << TERMINAL_PROGRAM_NAME << ": error: " << error.what() << std::endl;
    return TERMINAL_EXIT_FAILED;
  } catch (const OptionError& error) {
    err << terminal_option_table().refusal_text(error.what()) << std::flush;
    return TERMINAL_EXIT_USAGE;
  } catch (const std::exception& error) {
    err << TERMINAL_PROGRAM_NAME << ": error: " << error_text(error) << std::endl;
    return TERMINAL_EXIT_FAILED;
  }

  // Checked before anything is created or opened.
  if (!is_folder(options.model)) {
    err << "Model directory not found: " << options.model << std::endl;
    return TERMINAL_EXIT_FAILED;
  }

  // The chat database is told as the backend tells it; the path check opens nothing.
  try {
    check_database_path(options.chat_db);
  } catch (const UnusableDatabaseError& error) {
    err << TERMINAL_PROGRAM_NAME << ": error: " << escape_control_chars(error.what()) << std::endl;
    return TERMINAL_EXIT_FAILED;
  }

  int status = TERMINAL_EXIT_OK;
  try {
    // A terminal that cannot be used at all is refused before the chats are opened.
    std::unique_ptr<Terminal> terminal = make_terminal();
    TuiServices client_services;
    // A file SQLite cannot use (not a database, say) is named with its path.
    try {
      // A new database is made as the backend makes it, private to this user.
      create_missing_database(options.chat_db, prepare_chat_database);
      client_services.chat_store = std::make_unique<ChatStore>(options.chat_db);
      // Opened once for the whole run, as the backend does (ChatAnswerMarks).
      client_services.chat_store->answer_marks();
    } catch (const UnusableDatabaseError& error) {
      err << TERMINAL_PROGRAM_NAME << ": error: " << escape_control_chars(error.what())
          << std::endl;
      return TERMINAL_EXIT_FAILED;
    } catch (const std::exception& error) {
      // One another program holds now can be used later: said as such below.
      if (is_chat_database_busy(error)) throw;
      err << TERMINAL_PROGRAM_NAME << ": error: "
          << escape_control_chars(UnusableDatabaseError(options.chat_db, error.what()).what())
          << std::endl;
      return TERMINAL_EXIT_FAILED;
    }
    client_services.runtime = services.make_runtime
                                  ? services.make_runtime(options)
                                  : make_model_runtime(model_runtime_settings(options), options);
    client_services.web_search = services.make_web_search
                                     ? services.make_web_search(options, env)
                                     : production_terminal_web_search(options, env);
    client_services.render = services.render;
    GemmaTUI client(options, std::move(client_services));
    // Said where the first frame shows it: standard error is hidden while the screen is up.
    if (std::optional<std::string> unused =
            unused_provider_address_reason(options.search_provider, variable(env, "SEARXNG_URL"))) {
      client.status = *unused;
    }
    try {
      client.run(*terminal);
    } catch (const std::exception&) {
      // A chat database another program holds is said so, not in SQLite's words.
      err << TERMINAL_PROGRAM_NAME << ": error: " << current_chat_store_error_text() << std::endl;
      status = TERMINAL_EXIT_FAILED;
    } catch (...) {
      err << TERMINAL_PROGRAM_NAME << ": error: " << UNKNOWN_ERROR_TEXT << std::endl;
      status = TERMINAL_EXIT_FAILED;
    }
    // Done with before the worker is waited for, so that Ctrl+C has its usual effect again.
    terminal.reset();
    stop_worker_or_exit(client, status);
  } catch (const std::exception&) {
    // The terminal was refused or the client could not be built: the worker never started.
    err << TERMINAL_PROGRAM_NAME << ": error: " << current_chat_store_error_text() << std::endl;
    status = TERMINAL_EXIT_FAILED;
  }
  return status;
}

}  // namespace kestrane
