#pragma once
// The terminal client: one object whose fields are the whole state of a terminal session,
// over the same chat database, context memory, model session and web search as the web
// server, in one process for one user at the keyboard.
//
// Two threads. The interface thread builds the client and runs `run`: every pass of the main
// loop drains the generation events, draws a frame and handles at most one key (waiting
// KEY_WAIT_MS for it); every operation below runs there. The worker thread only takes
// WorkerRequests off `generation_requests` and runs the session's `generate`, which puts
// events on `events`. The chat store is used on the interface thread only. While a
// generation runs, key handling drops everything but Ctrl+C and the scroll keys, so the
// session's settings are changed only between generations.
//
// Every store operation starts from a key or an event: a database that another program holds
// past the store's busy wait ends that one key or event with the busy sentence in the status
// line (unless_database_busy), and the client goes on. What the refused action was to change
// is left as it was, and what the user typed stays in the composer.
//
// The operations live in one source per area: gemma_tui.cpp (start-up, main loop, worker),
// tui_turns.cpp, tui_tool_flow.cpp, tui_chats.cpp, tui_keys.cpp and tui_commands.cpp.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/common/blocking_queue.h"
#include "backend/common/json.h"
#include "backend/core/chat_answer_marks.h"
#include "backend/core/chat_records.h"
#include "backend/core/chat_store.h"
#include "backend/core/gemma_session.h"
#include "backend/core/generation_types.h"
#include "backend/core/model_runtime.h"
#include "backend/core/search_types.h"
#include "backend/core/web_search.h"
#include "backend/terminal/terminal.h"
#include "backend/terminal/terminal_options.h"

namespace kestrane {

class GemmaTUI;

// Seconds within which a second delete request for the same chat deletes it.
inline constexpr double DELETE_CONFIRM_SECONDS = 8.0;

inline constexpr std::string_view TUI_GREETING =
    "Sorrelby local session. Type / for commands, Ctrl+B for chats, or /help.";

// The status after Ctrl+C stopped a web search (nothing of it is shown or answered).
inline constexpr std::string_view SEARCH_STOPPED_STATUS = "Search stopped";

// The narrowest window that has room for the chat list beside the transcript.
inline constexpr int SIDEBAR_MIN_WINDOW_WIDTH = 72;
// The status when the chat list is asked for, or loses the focus, in a narrower window.
inline constexpr std::string_view CHAT_LIST_TOO_NARROW_STATUS =
    "Terminal too narrow for the chat list: widen it to 72 columns or more";
// The status drawn while a rolling summary holds the interface thread.
inline constexpr std::string_view SUMMARY_STATUS = "Updating the chat summary...";

// One row of the slash-command popup.
struct SlashCommand {
  std::string_view name;         // with its "/", lower case
  std::string_view args;         // the argument hint; "" for a command without arguments
  std::string_view description;  // one line
  bool operator==(const SlashCommand&) const = default;
};

// The popup's rows in display order.
inline constexpr std::array<SlashCommand, 19> SLASH_COMMANDS{{
    {"/help", "", "Show available commands and shortcuts"},
    {"/new", "", "Start a new chat"},
    {"/chats", "", "List saved chats"},
    {"/open", "<id|#>", "Open a saved chat"},
    {"/delete", "[id|#]", "Delete the current or selected chat"},
    {"/rename", "[id|#] <title>", "Rename a saved chat"},
    {"/search", "<query>", "Search the web and show sources"},
    {"/web", "<question>", "Search the web and ask Gemma with sources"},
    {"/auto-web", "on|off", "Let Gemma search when a prompt needs current facts"},
    {"/clear", "", "Clear the conversation and prompt cache"},
    {"/thinking", "on|off", "Toggle Gemma 4 thinking mode"},
    {"/temp", "<number>", "Set sampling temperature"},
    {"/repeat", "<number>", "Set repetition penalty"},
    {"/max", "<tokens>", "Set maximum response tokens"},
    {"/raw", "on|off", "Show or hide special/control tokens"},
    {"/system", "<prompt>", "Replace or display the system prompt"},
    {"/status", "", "Show current model and session settings"},
    {"/save", "[path]", "Save the transcript to Markdown"},
    {"/exit", "", "Exit the TUI"},
}};

inline constexpr std::string_view TUI_HELP_TEXT =
    "Commands: /new, /chats, /open <id|#>, /delete [id|#], /rename [id|#] <title>, "
    "/search <query>, /web <question>, /auto-web [on|off], /save [path], /clear, "
    "/thinking [on|off], /temp <n>, /repeat <n>, /max <tokens>, /raw [on|off], "
    "/system <prompt>, /status, /exit. Keys: Ctrl+B chats, Ctrl+N new chat, Ctrl+U clear "
    "input, PgUp/PgDn scroll, Ctrl+C stops generation.";

// A thread with SIGINT blocked (and every thread it starts), so Ctrl+C reaches the
// interface thread and ends its key wait at once.
std::thread thread_without_interrupts(std::function<void()> body);

// One transcript row as drawn: its text and its style.
struct DisplayLine {
  std::string text;
  TextStyle style;
  bool operator==(const DisplayLine&) const = default;
};

// One request to the generation worker.
struct WorkerRequest {
  std::vector<ChatMessage> completed_snapshot;  // the earlier conversation to send
  std::string text;                             // what the model answers
  std::shared_ptr<Event> stop_event;            // this generation's own stop signal
  bool persist = true;                          // carried into the "done" event
};

// What the client runs on besides its options.
struct TuiServices {
  std::shared_ptr<ModelRuntime> runtime;
  std::shared_ptr<const WebSearchClient> web_search;
  // Draws one frame from the client's state; empty: nothing is drawn.
  std::function<void(GemmaTUI&, Terminal&)> render;
  // The chat store already opened on options.chat_db; empty: the client opens it.
  std::unique_ptr<ChatStore> chat_store;
};

class GemmaTUI {
 public:
  // Opens the chat store, tidies it, lists the chats and starts the worker. Errors (the
  // database cannot be opened or read) reach the caller before the worker starts.
  GemmaTUI(const TerminalOptions& options, TuiServices services);
  // Stops the worker (see stop_worker); a worker still inside a generation after 5 s ends
  // the process, since the session cannot be destroyed under it.
  ~GemmaTUI();
  GemmaTUI(const GemmaTUI&) = delete;
  GemmaTUI& operator=(const GemmaTUI&) = delete;

  // ---- start-up, main loop, worker (gemma_tui.cpp) ----
  // The screen session until the client exits; then, also after an error (which goes on to
  // the caller), the stop sentinel is queued and the chat store closed. Does not wait for
  // the worker.
  void run(Terminal& terminal);
  void main_loop(Terminal& terminal);
  // Takes the window's size for the frame and the keys that follow: a chat list that is not
  // drawn gives the focus back to the composer.
  void fit_to_window(int rows, int columns);
  // Sets the running generation's stop signal, queues the sentinel and waits up to
  // `timeout` for the worker to end; false when it is still inside a generation.
  bool stop_worker(std::chrono::milliseconds timeout);
  // The display name: the table's label, else the folder's name as written, else "Gemma 4".
  static std::string infer_model_label(std::string_view model_path);

  // ---- turns (tui_turns.cpp) ----
  void start_generation(const std::string& user_text,
                        const std::optional<std::string>& model_text = std::nullopt,
                        bool show_user_message = true, bool persist = true,
                        std::string_view call_type = CONTEXT_CALL_NORMAL_CHAT);
  // Applies every event already queued; never waits.
  void drain_events();
  // Applies one event as drain_events does: a turn whose answer the database refuses to save
  // keeps the answer on screen, marked as not saved, and gives the question back to the
  // composer.
  void handle_event(const GenerationEvent& event);
  void finish_generation(const std::string& label, const Json& stats, bool persist);
  bool generation_reached_token_limit(const Json& stats) const;
  // The text the model runs on the interface thread for a rolling summary, as one line.
  std::string generate_summary_text(const std::string& prompt, const std::string& system_prompt,
                                    const Json& generation_options);

  // ---- tool request, web answers, local answers (tui_tool_flow.cpp) ----
  // The tool prompt for today's local date.
  static std::string build_agentic_tool_prompt(const std::string& user_text);
  void run_web_answer(const std::string& user_text, const std::string& query,
                      bool show_user_message = true);
  // Searches and shows the results as a system message; a failed or stopped search says so
  // in the status line instead (none ends the client) and gives nothing.
  std::optional<std::vector<SearchResult>> search_web(const std::string& query);
  static std::string format_search_results(std::string_view query,
                                           const std::vector<SearchResult>& results);
  static std::string format_grounding_context(std::string_view query,
                                              const std::vector<SearchResult>& results);
  void append_local_answer(const std::string& user_text, const std::string& answer);

  // ---- chats (tui_chats.cpp) ----
  void refresh_threads();
  void reset_to_welcome(const std::string& text = "Start a new conversation.");
  void start_new_chat();
  std::int64_t ensure_current_thread();
  // Marks the chat the turn under way answers into (answering_chat).
  void mark_answering_chat(std::int64_t thread_id);
  void load_thread(std::int64_t thread_id);
  std::optional<std::int64_t> selected_thread_id() const;
  std::optional<std::int64_t> parse_thread_reference(std::string_view arg,
                                                     bool default_current = true) const;
  void delete_thread_now(std::int64_t thread_id);
  void request_delete_thread(std::optional<std::int64_t> thread_id);
  void rename_thread(std::optional<std::int64_t> thread_id, const std::string& title);
  static std::string title_from_first_message(std::string_view text);
  // "Today", "Yesterday", "3d ago", "2w ago", "5mo ago" by calendar date; "" when unreadable.
  static std::string time_ago(std::string_view timestamp);

  // ---- keys and the slash popup (tui_keys.cpp) ----
  // Reads one key (waiting up to KEY_WAIT_MS) and acts on it.
  void handle_key(Terminal& terminal);
  // A submission the database refuses leaves its text in the composer.
  void handle_key(const Key& key);
  void handle_sidebar_key(const Key& key);
  void submit_input(bool use_selected_command = false);
  void recall_history(int direction);
  bool slash_popup_active() const;
  std::vector<SlashCommand> filtered_slash_commands() const;
  void clamp_slash_selection();
  std::optional<SlashCommand> selected_slash_command();
  static bool should_hold_for_command_args(const SlashCommand& selected);
  void complete_selected_slash_command(const std::vector<SlashCommand>& items);
  // The composer as UTF-8.
  std::string input_text() const;

  // ---- slash commands (tui_commands.cpp) ----
  void handle_command(const std::string& text);
  static bool parse_toggle(std::string_view arg, bool default_value);
  void save_chat(const std::string& path);
  // The "/status" line.
  std::string settings_line() const;

  // ---- drawing (tui_render.cpp) ----
  // Every frame is built from the state alone: sidebar, transcript, popup or overlay, status
  // row, composer and footer. Lengths and cuts count code points; add_line also keeps every
  // run inside the cells before the window's last column.
  void render(Terminal& terminal);
  // One clipped run: nothing is written in or past the last column (double-width characters
  // count two cells); control characters show as U+FFFD and tabs as blanks.
  void add_line(Terminal& terminal, int y, int x, std::string_view text,
                TextStyle style = {}) const;
  void set_cursor(Terminal& terminal, bool visible) const;
  // The part of the composer a field `width` cells wide shows, and the cursor's column in
  // it, both in cells as add_line lays them out.
  std::pair<std::u32string, long long> input_view(long long width) const;
  int sidebar_width(int width) const;
  // Whether the last measured window draws a full frame wide enough for the chat list.
  bool window_has_room_for_chat_list() const;
  void render_sidebar(Terminal& terminal, int height, int width) const;
  // `text` cut to `width` code points, the cut marked by "…".
  static std::string truncate(std::string_view text, long long width);
  static int slash_popup_height(std::size_t item_count, std::optional<int> max_height);
  void render_slash_popup(Terminal& terminal, int y, int x, int width,
                          const std::vector<SlashCommand>& items, int height) const;
  // The overlay's rows for `width` columns: its title, then the shortcuts of each group laid
  // out on as many rows as they need.
  std::vector<std::string> overlay_lines(int width) const;
  void render_shortcut_overlay(Terminal& terminal, int y, int x,
                               const std::vector<std::string>& rows) const;
  // The rows above the composer that say what the client is doing: while a generation runs,
  // the spinner, the seconds, how to interrupt and the status; while idle, the status when
  // it is too long for the composer's top border (else none). Long texts go on as many rows
  // as they need, broken between words.
  std::vector<std::string> status_lines(int width) const;
  // Whether the idle status fits on the composer's top border of a `width`-column area.
  bool status_fits_border(int width) const;
  void render_status_row(Terminal& terminal, int y, int x,
                         const std::vector<std::string>& rows) const;
  // Where the cursor belongs; nothing while a generation runs.
  std::optional<std::pair<int, int>> render_composer(Terminal& terminal, int y, int x,
                                                     int width) const;
  // The footer's rows for `width` columns: the key hint on as many rows as it needs (broken
  // between its parts), the settings summary on the right of the last one when it fits.
  std::vector<std::string> footer_lines(int width) const;
  void render_footer(Terminal& terminal, int y, int x, const std::vector<std::string>& rows) const;
  // The model and its sampling settings, as the footer shows them.
  std::string settings_summary() const;
  // The whole transcript wrapped for `width` columns, oldest first.
  std::vector<DisplayLine> build_chat_lines(int width) const;
  // Pieces of at most `width` code points that join back to the line (tabs expanded when
  // words are wrapped).
  static std::vector<std::string> wrap_line(std::string_view line, int width);

  // ---- state ----
  GemmaSession session;
  std::string model_label;
  std::shared_ptr<const WebSearchClient> web_search;
  std::string search_provider;  // as configured; "/status" shows it
  long long search_limit;
  std::unique_ptr<ChatStore> chat_store;
  std::optional<std::int64_t> current_thread_id;
  // The chat the turn under way answers into: housekeeping here and in a backend beside this
  // client passes it by.
  std::optional<ChatBeingAnswered> answering_chat;
  std::vector<ChatThread> threads;
  long long sidebar_selected = 0;
  bool sidebar_focus = false;
  bool sidebar_visible = true;
  // The window's size when the main loop last measured it, before the frame that the next
  // key answers; the chat list keys act only when the list is drawn in it.
  int window_rows = 0;
  int window_columns = 0;
  std::optional<std::int64_t> delete_pending_thread_id;
  double delete_pending_at = 0.0;  // monotonic seconds
  std::vector<ChatMessage> messages;
  std::vector<ChatMessage> completed;
  std::u32string input_buffer;  // code points
  long long cursor = 0;         // 0 <= cursor <= input_buffer.size()
  std::vector<std::string> input_history;
  std::optional<long long> history_index;
  long long scroll_from_bottom = 0;
  std::string status = "Ready";
  bool generating = false;
  std::optional<double> generation_started_at;  // monotonic seconds
  // nullopt is the worker's stop sentinel.
  BlockingQueue<std::optional<WorkerRequest>> generation_requests;
  std::shared_ptr<Event> stop_event = std::make_shared<Event>();
  BlockingQueue<GenerationEvent> events;
  bool should_exit = false;
  std::optional<std::size_t> assistant_index;
  std::string user_text_for_generation;
  bool persist_current_generation = true;
  std::optional<std::string> pending_tool_user_text;
  bool reset_cache_after_generation = false;
  bool shortcut_overlay = false;
  long long slash_selected = 0;
  bool auto_web;

 private:
  void generation_worker();
  // Takes a list just read from the store as the chat list and keeps the selection on the
  // current chat.
  void show_threads(std::vector<ChatThread> listed);
  // add_line with an optional narrower budget of cells.
  void add_run(Terminal& terminal, int y, int x, std::string_view text, TextStyle style,
               std::optional<int> cell_limit) const;
  // The session's generate, one call at a time: the worker's stream is torn down after its
  // last event, when a summary on the interface thread may already be generating.
  void generate_serialised(const std::vector<ChatMessage>& completed, const std::string& text,
                           const Event& stop, const EventSink& sink, bool persist,
                           const Json& generation_options = nullptr,
                           const std::optional<std::string>& system_prompt_override = std::nullopt);
  // Runs one key's or one event's work; a store operation refused because another program
  // holds the chat database past the busy wait ends it with the busy sentence in the status.
  void unless_database_busy(const std::function<void()>& work);
  void respond_to_key(const Key& key);
  void apply_event(const GenerationEvent& event);
  // A turn that is in the chat database, for the steps that follow its save.
  struct SavedTurn {
    std::int64_t thread_id;
    bool untitled;  // the chat still had the default title
  };
  // The saving steps shared by a model turn and a local answer, in two parts: the turn's one
  // commit, which fails as a whole, and what follows it (the title of a new chat, the rolling
  // summary, housekeeping), which never unsaves it.
  SavedTurn save_completed_turn(const std::string& user_text, const std::string& answer);
  void follow_saved_turn(const SavedTurn& saved, const std::string& user_text, bool update_summary);
  // Puts a question whose turn was not saved back into an empty composer.
  void return_to_composer(const std::string& text);
  void reset_turn_state();
  void remember_input(const std::string& user_text);
  void command_search(const std::string& argument);
  // Sets the status and draws one frame at once, before work that holds the interface
  // thread (a web search, a summary) keeps the main loop from drawing.
  void show_status_now(std::string text);
  static double monotonic_seconds();

  // The screen while run() runs (Ctrl+C stops a summary on the interface thread).
  Terminal* screen_ = nullptr;
  std::function<void(GemmaTUI&, Terminal&)> render_;
  // The last frame's transcript lines and what they were built from (the width and a hash
  // of every message), so an unchanged transcript is not wrapped again twenty times a second.
  std::vector<DisplayLine> frame_lines_;
  int frame_lines_width_ = -1;
  std::size_t frame_lines_hash_ = 0;
  std::mutex generate_mutex_;
  std::shared_ptr<Event> worker_done_ = std::make_shared<Event>();
  std::thread worker_;
  bool sentinel_queued_ = false;
};

}  // namespace kestrane
