// Start-up, the main loop, the generation worker and shutdown.
#include "backend/terminal/gemma_tui.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "backend/common/clock.h"
#include "backend/common/utf8.h"
#include "backend/core/model_label.h"

namespace kestrane {

// A new thread inherits the signal mask of the thread that creates it. SIGINT is therefore blocked
// here before the thread is made and the caller's mask is put back afterwards; blocking it inside
// the body would leave a moment in which the new thread could take the signal.
std::thread thread_without_interrupts(std::function<void()> body) {
  sigset_t interrupt;
  sigset_t previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  try {
    std::thread thread(std::move(body));
    // Restores the saved mask rather than unblocking SIGINT, so a caller that already had it
    // blocked keeps it blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
}

GemmaTUI::GemmaTUI(const TerminalOptions& options, TuiServices services)
    : session(std::move(services.runtime), options),
      model_label(options.model_label && !options.model_label->empty()
                      ? *options.model_label
                      : infer_model_label(options.model)),
      web_search(std::move(services.web_search)),
      search_provider(options.search_provider),
      search_limit(options.search_limit),
      chat_store(services.chat_store ? std::move(services.chat_store)
                                     : std::make_unique<ChatStore>(options.chat_db)),
      auto_web(options.auto_web),
      render_(std::move(services.render)) {
  // No chat is open yet, so none is spared. A database another program holds now does not
  // stop the start: a later clean-up takes them.
  chat_store->try_cleanup_empty_threads();
  // Runs after the clean-up so that chats just removed are not listed.
  refresh_threads();
  messages = {{"system", std::string(TUI_GREETING)}};
  // Everything that can fail has run: no thread is left behind by a failed start. Ctrl+C is
  // blocked in the worker and the model library's threads it starts, so the interface
  // thread takes it and its key wait ends at once.
  worker_ = thread_without_interrupts([this] { generation_worker(); });
}

GemmaTUI::~GemmaTUI() {
  if (!stop_worker(std::chrono::seconds(5))) {
    // The worker is still inside the model library; destroying the session under it would
    // crash, so the process ends here.
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and may leave streams unflushed, hence the flush
    // before it.
    std::_Exit(TERMINAL_EXIT_FAILED);
  }
}

std::string GemmaTUI::infer_model_label(std::string_view model_path) {
  if (auto known = known_model_label(model_path)) return *known;
  std::string name = model_path_name(model_path);
  return name.empty() ? "Gemma 4" : name;
}

// Holds back any error until the terminal is stopped, the sentinel queued and the store closed,
// then rethrows it. This also covers a failure in terminal.start(). The running generation is not
// told to stop here; stop_worker does that.
void GemmaTUI::run(Terminal& terminal) {
  std::exception_ptr failure;
  screen_ = &terminal;
  try {
    terminal.start();
    main_loop(terminal);
  } catch (...) {
    failure = std::current_exception();
  }
  screen_ = nullptr;
  terminal.stop();
  if (!sentinel_queued_) {
    generation_requests.put(std::nullopt);
    sentinel_queued_ = true;
  }
  chat_store->close();
  if (failure) std::rethrow_exception(failure);
}

void GemmaTUI::main_loop(Terminal& terminal) {
  terminal.set_cursor_visibility(1);
  terminal.init_colors();
  terminal.set_key_wait_ms(KEY_WAIT_MS);
  while (!should_exit) {
    // Events come first so the frame shows their effect. The size is taken before drawing, so the
    // key that follows is judged against the window the user was shown.
    drain_events();
    const auto [rows, columns] = terminal.size();
    fit_to_window(rows, columns);
    if (render_) render_(*this, terminal);
    handle_key(terminal);
  }
}

void GemmaTUI::fit_to_window(int rows, int columns) {
  window_rows = rows;
  window_columns = columns;
  // A hidden list loses the focus silently; the status changes only for a narrow window, at 71
  // columns but not at 72.
  if (sidebar_focus && !(sidebar_visible && window_has_room_for_chat_list())) {
    sidebar_focus = false;
    if (columns < SIDEBAR_MIN_WINDOW_WIDTH) status = std::string(CHAT_LIST_TOO_NARROW_STATUS);
  }
}

void GemmaTUI::unless_database_busy(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    if (!is_chat_database_busy(error)) throw;
    status = ChatDatabaseBusyError().what();
  }
}

void GemmaTUI::return_to_composer(const std::string& text) {
  // Anything already in the composer wins over the returned text.
  if (!input_buffer.empty()) return;
  input_buffer = to_u32(text);
  cursor = static_cast<long long>(input_buffer.size());
}

void GemmaTUI::show_status_now(std::string text) {
  status = std::move(text);
  // Outside run() there is no screen, so only the status is set.
  if (screen_ != nullptr && render_) render_(*this, *screen_);
}

void GemmaTUI::generation_worker() {
  for (;;) {
    std::optional<WorkerRequest> request = generation_requests.get();
    // Requests queued ahead of the sentinel are still taken first.
    if (!request) break;
    generate_serialised(
        request->completed_snapshot, request->text, *request->stop_event,
        [this](GenerationEvent event) { events.put(std::move(event)); }, request->persist);
  }
  worker_done_->set();
}

void GemmaTUI::generate_serialised(const std::vector<ChatMessage>& history, const std::string& text,
                                   const Event& stop, const EventSink& sink, bool persist,
                                   const Json& generation_options,
                                   const std::optional<std::string>& system_prompt_override) {
  // Held until generate returns, so a second caller waits for the whole call. The mutex is not
  // recursive: a sink that called back into this method would deadlock.
  std::lock_guard<std::mutex> lock(generate_mutex_);
  session.generate(history, text, stop, sink, persist, generation_options, system_prompt_override);
}

// The stop signal ends the current generation and the sentinel ends the loop, so both are needed.
// After a false return the thread is still joinable and the call can be repeated, without a second
// sentinel; after a true one, further calls return at once.
bool GemmaTUI::stop_worker(std::chrono::milliseconds timeout) {
  if (!worker_.joinable()) return true;
  stop_event->set();
  if (!sentinel_queued_) {
    generation_requests.put(std::nullopt);
    sentinel_queued_ = true;
  }
  // join has no time limit, so the timed wait is on the event the worker sets as its last step.
  if (!worker_done_->wait_for(timeout)) return false;
  worker_.join();
  return true;
}

double GemmaTUI::monotonic_seconds() { return current_clock().monotonic_ms() / 1000.0; }

void GemmaTUI::remember_input(const std::string& user_text) {
  // Only a direct repeat is skipped: a, a, b, a is kept as a, b, a.
  if (input_history.empty() || input_history.back() != user_text) {
    input_history.push_back(user_text);
  }
}

}  // namespace kestrane
