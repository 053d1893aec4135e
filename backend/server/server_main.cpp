#include "backend/server/server_main.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/core/chat_answer_marks.h"
#include "backend/core/chat_store.h"
#include "backend/core/database_lock.h"
#include "backend/core/web_search.h"
#include "backend/guard/kestrane_runtime_guard.h"
#include "backend/server/agentic_turn.h"
#include "backend/server/app_state.h"
#include "backend/server/desktop_token.h"
#include "backend/server/gemma_web_handler.h"
#include "backend/server/http_server.h"
#include "backend/server/parent_liveness.h"
#include "backend/server/routes.h"
#include "backend/server/server_options.h"
#include "backend/server/server_settings.h"
#include "backend/server/serviceable_controller.h"

namespace kestrane {
namespace {

void say(std::FILE* stream, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void open_browser_later(const std::string& url) {
  std::thread([url] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    try {
      ChildProcessRequest request;
      request.argv = {"xdg-open", url};
      request.timeout = std::chrono::milliseconds(10000);
      launch_child_process(request);
    } catch (...) {
      // Opening the page is a convenience; its failure is ignored.
    }
  }).detach();
}

// "[::1]" names the IPv6 address ::1, as in a URL; the resolver takes it without brackets.
std::string bind_host(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      host.find(':') != std::string::npos) {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// The host of the address a browser can open: an IPv6 literal in brackets (a zone's "%"
// written "%25"), the address an empty host binds for it, loopback for the any-address (which
// browsers refuse to open).
std::string browser_host(const std::string& host) {
  std::string name = bind_host(host);
  if (name.empty() || name == "0.0.0.0") return "127.0.0.1";
  if (name == "::") return "[::1]";
  if (name.find(':') == std::string::npos) return name;
  std::string bracketed = "[";
  for (char c : name) bracketed += c == '%' ? std::string("%25") : std::string(1, c);
  return bracketed + "]";
}

// The announced address, control characters escaped.
std::string browser_url(const std::string& host, long long port) {
  return "http://" + escape_control_chars(browser_host(host)) + ":" + std::to_string(port);
}

}  // namespace

int run_server(const std::vector<std::string>& args, const ServerRunOptions& run_options) {
  const ProcessSettings& settings = process_settings();
  const Environment env =
      run_options.environment ? *run_options.environment : process_environment();

  ServerOptions options;
  try {
    options = parse_args(args, env, {settings.root, run_options.default_system_prompt});
  } catch (const OptionHelpRequested& help) {
    std::fwrite(help.text.data(), 1, help.text.size(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const OptionError& error) {
    std::string text = options_refusal_text(error.what());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return 2;
  }

  if (options.probe_packaged_child_process_guard) {
    if (!settings.packaged_child_process_guard_active) {
      say(stderr, "Packaged child-process guard is not active.");
      return 2;
    }
    if (!probe_packaged_child_process_guard()) {
      say(stderr, "Packaged child-process guard self-test failed.");
      return 2;
    }
    say(stdout, std::string(PACKAGED_CHILD_PROCESS_GUARD_PROBE_OK));
    return 0;
  }

  if (options.desktop_parent_stdin && !options.desktop_token_stdin) {
    say(stderr, "Invalid desktop parent-liveness transport: desktop token stdin is required.");
    return 2;
  }

  DesktopTokenSource source;
  source.from_stdin = options.desktop_token_stdin;
  source.parent_stdin = options.desktop_parent_stdin;
  source.host = options.host;
  try {
    options.desktop_token = load_desktop_token(source, env);
  } catch (const DesktopTransportError& error) {
    say(stderr, std::string("Invalid desktop session token transport: ") + error.what());
    return 2;
  }
  // Standard input is never read through stdio; in stream mode it has been read to its
  // end and nothing reads it again, in parent mode the watcher owns it.

  std::error_code ec;
  if (!std::filesystem::exists(options.model, ec)) {
    say(stderr, "Model directory not found: " + escape_control_chars(options.model));
    return 1;
  }
  if (!std::filesystem::is_directory(options.model, ec) &&
      !(std::filesystem::is_regular_file(options.model, ec) &&
        to_lower(std::filesystem::path(options.model).extension().string()) == ".gguf")) {
    say(stderr,
        "Model path is not a model folder or .gguf file: " + escape_control_chars(options.model));
    return 1;
  }
  std::filesystem::path index = settings.static_dir / "index.html";
  if (!std::filesystem::is_regular_file(index, ec)) {
    say(stderr, "Static UI missing: " + escape_control_chars(index.string()));
    return 1;
  }

  // One backend per chat database: a second one stops here, before it binds its port, and so
  // does a path that can never hold the database. Nothing is created before the bind; an
  // existing file is locked now. Held until the process exits, since request threads may
  // still write when this returns.
  static std::optional<DatabaseLock> database_lock;
  try {
    check_database_path(options.chat_db);
    database_lock.emplace(options.chat_db, DatabaseLock::Missing::LEAVE);
  } catch (const std::exception& error) {
    say(stderr, escape_control_chars(error.what()));
    return 1;
  }

  auto context = std::make_shared<HandlerContext>();
  context->routes = &server_routes();
  context->static_dir = settings.static_dir;
  context->web_turns.serviceable = serviceable_web_turn_controller();
  context->web_turns.agentic = agentic_web_turn_controller();
  HttpServerConfig config;
  config.host = bind_host(options.host);
  config.port = options.port;
  config.max_body_bytes = MAX_JSON_REQUEST_BYTES;
  config.reserved_for = is_health_request;
  config.server_header = std::string(GemmaWebHandler::server_version) + " " +
                         std::string(GemmaWebHandler::sys_version);
  // Idle connections cost a descriptor each; a few thousand must not run the process out.
  raise_open_file_limit();
  std::shared_ptr<HttpServer> server;
  try {
    server = std::make_shared<HttpServer>(config, make_request_handler(context));
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::address_in_use) throw;
    // Most often another backend or program holds the port: say how to choose another, with
    // one that was free just now.
    std::string advice = std::string(error.what()) +
                         "; another program is using that port: choose another with --port or "
                         "PORT";
    if (std::optional<long long> free = free_port_near(config.host, config.port)) {
      advice += " (for example --port " + std::to_string(*free) + ")";
    }
    throw std::runtime_error(advice);
  }
  if (!server->bound_to_loopback() && options.desktop_token.empty()) {
    say(stderr, "Warning: bound to " + escape_control_chars(options.host) +
                    " without the desktop token: the API is reachable from the network "
                    "without authorisation.");
  }
  // The Host/Origin rules name the configured port; with port 0 only the bound one means
  // anything.
  context->port = options.port != 0 ? options.port : server->bound_port();
  context->loopback_bind = server->bound_to_loopback();
  // What the announcement names is accepted as the Host, whatever loopback address it is.
  context->announced_host = browser_host(options.host);

  std::optional<DesktopParentLivenessWatcher> watcher;
  try {
    watcher = start_desktop_parent_liveness_watcher(options.desktop_parent_stdin, server);
  } catch (const DesktopTransportError& error) {
    server->server_close();
    say(stderr, std::string("Invalid desktop parent-liveness transport: ") + error.what());
    return 2;
  }

  // The listener is up: a new database's folder and file are made now, its tables before it
  // takes its path, and a file SQLite cannot use stops the start here rather than failing
  // every request. A file in place stays even when the start stops: another backend may
  // already have opened it.
  try {
    if (!database_lock->held()) {
      database_lock.emplace(options.chat_db, DatabaseLock::Missing::CREATE, prepare_chat_database);
    }
    // The one backend on this database clears what killed starts left beside it.
    database_lock->remove_abandoned_new_files();
  } catch (const std::exception& error) {
    server->server_close();
    say(stderr, escape_control_chars(error.what()));
    return 1;
  }
  try {
    prepare_chat_database(options.chat_db);
  } catch (const std::exception& error) {
    server->server_close();
    say(stderr, escape_control_chars(UnusableDatabaseError(options.chat_db, error.what()).what()));
    return 1;
  }

  // Opened once for the whole run: every mark and claim of this process goes through this
  // file, whatever is put at its path later. One that cannot be used keeps every empty chat.
  const std::shared_ptr<ChatAnswerMarks> answer_marks =
      ChatAnswerMarks::of_database(options.chat_db);
  if (const std::optional<std::string>& problem = answer_marks->problem()) {
    say(stderr, "Warning: " + escape_control_chars(answer_marks->path().string()) + " " + *problem +
                    "; empty chats are not cleared away until it is a plain file of "
                    "your own.");
  }

  // Chats that turns of an earlier run made and could not delete go before any turn of this
  // run makes one; a database that refuses it now keeps them for the next start.
  try {
    ChatStore(options.chat_db).delete_threads_awaiting_turn();
  } catch (const std::exception&) {
  }

  // Only now that nothing more can refuse the start: creating the state starts the model load.
  if (std::optional<std::string> unused =
          unused_provider_address_reason(options.search_provider, options.searxng_url)) {
    say(stderr, "Warning: " + *unused + ".");
  }
  if (!options.start_note.empty()) say(stderr, options.start_note);
  auto state = std::make_shared<AppState>(options, options.desktop_parent_stdin);
  context->state = state;
  if (watcher && !watcher->parent_gone() && options.warm_model) state->engine->start_warmup();
  if (run_options.on_state_ready) run_options.on_state_ready(*state);

  // Before the announcement: a Ctrl+C sent once the user reads it must end the loop, not the
  // process.
  HttpServer::install_interrupt_handler();
  const std::string url = browser_url(options.host, context->port);
  say(stdout, "Brindle web app running at " + url);
  say(stdout, "Model: " + escape_control_chars(state->model_label) + " (" +
                  escape_control_chars(options.model) + ")");
  say(stdout, "Press Ctrl+C to stop.");
  if (options.open) {
    // The packaged layout starts no programs, xdg-open included.
    if (settings.packaged_child_process_guard_active) {
      say(stdout, "Open " + url + " in your browser.");
    } else {
      open_browser_later(url);
    }
  }

  HttpServer::ServeResult result = HttpServer::ServeResult::SHUTDOWN;
  try {
    result = server->serve_forever();
  } catch (...) {
    server->server_close();
    state->engine->stop();
    throw;
  }
  if (result == HttpServer::ServeResult::INTERRUPTED) say(stdout, "\nStopping server.");

  server->server_close();
  state->engine->stop();
  if (watcher) watcher->close_descriptor();
  if (run_options.on_shutdown) run_options.on_shutdown(*state);
  if (watcher && watcher->invalid_trailing_data->load()) return 2;
  return 0;
}

}  // namespace kestrane
