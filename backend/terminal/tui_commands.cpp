// Slash commands, the on/off words they read and the Markdown transcript export.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "backend/common/clock.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/utf8.h"
#include "backend/core/fetch_errors.h"
#include "backend/core/typed_errors.h"
#include "backend/terminal/command_values.h"
#include "backend/terminal/gemma_tui.h"

namespace kestrane {
namespace {

const char* on_off(bool value) { return value ? "on" : "off"; }
// Used by settings_line, which also writes "None" for no chat; the status messages use on_off.
const char* python_bool(bool value) { return value ? "True" : "False"; }

std::string two_digits(int value) {
  return value < 10 ? "0" + std::to_string(value) : std::to_string(value);
}

// "gemma4-chat-20260305-150709.md": the local time to the second.
std::string default_transcript_name() {
  // One clock reading supplies all the fields, so they cannot straddle a second. Two saves within
  // the same second get the same name, and the later one replaces the earlier.
  const LocalTime t = local_now();
  return "gemma4-chat-" + std::to_string(t.year) + two_digits(t.month) + two_digits(t.day) + "-" +
         two_digits(t.hour) + two_digits(t.minute) + two_digits(t.second) + ".md";
}

std::string transcript_markdown(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> lines = {"# Gemma 4 Chat", ""};
  for (const ChatMessage& message : messages) {
    // The client's own notices are left out; any role other than "user" below is headed as the
    // model's.
    if (message.role == "system") continue;
    lines.push_back(message.role == "user" ? "## You" : "## Gemma");
    lines.push_back("");
    lines.push_back(strip(message.text));
    lines.push_back("");
  }
  // The last element is an empty line, so the text ends with a newline, even when there are no
  // messages.
  return join(lines, "\n");
}

// Replaces the file's whole content; the error names what failed (a missing folder, a
// folder, no permission, a short write, a failed close).
void write_whole_file(const std::string& path, std::string_view content) {
  // O_TRUNC empties an existing file as soon as it opens, so a later failure leaves it with just
  // the part written so far. The process's umask narrows the 0666 mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  std::size_t written = 0;
  while (written < content.size()) {
    // write may take fewer bytes than asked, so each pass continues from what has been written.
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    // Interrupted by a signal before anything was written: the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close, which may overwrite errno. A result of 0 sets no errno and is reported
      // as EIO; accepting it would let the loop run for ever.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      throw std::system_error(error, std::generic_category());
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // save.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category());
}

}  // namespace

// Callers pass the opposite of the current setting as the default, so a bare command flips it, and
// so does a word not listed here.
bool GemmaTUI::parse_toggle(std::string_view arg, bool default_value) {
  const std::string word = to_lower(strip(arg));
  if (word == "on" || word == "true" || word == "yes" || word == "1") return true;
  if (word == "off" || word == "false" || word == "no" || word == "0") return false;
  return default_value;
}

std::string GemmaTUI::settings_line() const {
  // One copy for the whole line, so its figures belong together. The web settings and the chat id
  // come from the client, not from the session.
  const GemmaSessionSettings settings = session.settings();
  return std::string("thinking=") + python_bool(settings.enable_thinking) +
         ", temp=" + general_number_format(settings.temperature) +
         ", top_p=" + general_number_format(settings.top_p) +
         ", top_k=" + std::to_string(settings.top_k) +
         ", repeat=" + general_number_format(settings.repetition_penalty) +
         ", max=" + std::to_string(settings.max_tokens) +
         ", raw=" + python_bool(settings.show_special_tokens) +
         ", chat=" + (current_thread_id ? std::to_string(*current_thread_id) : "None") +
         ", auto_web=" + python_bool(auto_web) + ", search=" + search_provider +
         ", db=" + chat_store->db_path().string() + ", model=" + settings.model;
}

// Exports `messages`, the transcript on screen, not the `completed` history, so after /clear the
// earlier turns are not in the file. A relative path is taken from the working directory. File
// errors end in the status line and do not reach the caller.
void GemmaTUI::save_chat(const std::string& path) {
  const std::string shown = normal_path_text(path);
  try {
    write_whole_file(path, transcript_markdown(messages));
  } catch (const std::system_error& error) {
    status = "Could not save " + shown + ": " + error.code().message();
    return;
  }
  status = "Saved " + shown;
}

void GemmaTUI::command_search(const std::string& argument) {
  const std::string query = strip(argument);
  if (query.empty()) {
    status = "Usage: /search current Gemma 4 benchmarks";
    return;
  }
  const std::optional<std::vector<SearchResult>> results = search_web(query);
  // Without a result the status is left as search_web returned it; an empty list is still a result
  // and shows 0.
  if (results) status = "Search results: " + std::to_string(results->size());
}

// Splits off the first word: "/rename 3 New title" gives the command "/rename" and the argument "3
// New title". Only the command is lowercased, so titles, prompts and paths keep their case. Blank
// text gives an empty command, which ends in the unknown-command branch.
void GemmaTUI::handle_command(const std::string& text) {
  const std::vector<std::string> parts = split_ws(text, 1);
  const std::string command = parts.empty() ? "" : to_lower(parts[0]);
  const std::string argument = parts.size() > 1 ? parts[1] : "";

  if (command == "/exit" || command == "/q" || command == "/quit") {
    // Just sets the flag; nothing is closed or saved here.
    should_exit = true;
  } else if (command == "/help") {
    messages.push_back({"system", std::string(TUI_HELP_TEXT)});
  } else if (command == "/new") {
    start_new_chat();
  } else if (command == "/chats") {
    // Refreshed first, so that the positions printed are those /open, /delete and /rename look up
    // in `threads` afterwards.
    refresh_threads();
    if (threads.empty()) {
      messages.push_back({"system", "No saved chats yet."});
      return;
    }
    std::vector<std::string> lines = {"Saved chats:"};
    for (std::size_t i = 0; i < threads.size(); ++i) {
      const ChatThread& thread = threads[i];
      // Shows both the position and the id, since parse_thread_reference takes either: "2. #7 Trip
      // plan" can be opened with 7, or with 2 if no listed chat has the id 2.
      std::string line = std::to_string(i + 1) + ". #" + std::to_string(thread.thread_id) + " " +
                         thread.title + " (" + std::to_string(thread.message_count) +
                         " messages, " + time_ago(thread.last_updated) + ")";
      if (current_thread_id == thread.thread_id) line += " *";
      lines.push_back(std::move(line));
    }
    messages.push_back({"system", join(lines, "\n")});
  } else if (command == "/open") {
    // No default here: a bare /open shows the usage, as does a reference that matches nothing.
    if (auto thread_id = parse_thread_reference(argument, false)) {
      load_thread(*thread_id);
    } else {
      status = "Usage: /open <id|#>";
    }
  } else if (command == "/delete!" || command == "/delete") {
    // A bare command means the open chat. A reference that matches nothing gives no id, not the
    // open chat, so a mistyped number cannot delete it.
    const std::optional<std::int64_t> thread_id = parse_thread_reference(argument, true);
    if (command == "/delete!") {
      if (thread_id) {
        delete_thread_now(*thread_id);
      } else {
        status = "No chat selected";
      }
    } else {
      request_delete_thread(thread_id);
    }
  } else if (command == "/rename") {
    std::optional<std::int64_t> thread_id = current_thread_id;
    std::string title = argument;
    if (!argument.empty()) {
      const std::size_t blank = argument.find(' ');
      const std::string first = argument.substr(0, blank);
      const std::string rest = blank == std::string::npos ? "" : argument.substr(blank + 1);
      const std::optional<std::int64_t> candidate = parse_thread_reference(first, false);
      // The first word counts as a reference only if it names a listed chat and a title follows.
      // "/rename 3 Trip plan" renames chat 3 if there is one, while "/rename 3" titles the open
      // chat "3".
      if (candidate && !strip(rest).empty()) {
        thread_id = candidate;
        title = rest;
      }
    }
    rename_thread(thread_id, title);
  } else if (command == "/search") {
    command_search(argument);
  } else if (command == "/web") {
    const std::string question = strip(argument);
    if (question.empty()) {
      status = "Usage: /web What changed in llama.cpp this week?";
      return;
    }
    // Checked before the web answer starts, so a refused question leaves the transcript as it was.
    try {
      validate_user_message(question);
    } catch (const UserMessageTooLongError& error) {
      // The command line goes back to the composer, to be shortened.
      status = error.what();
      // Puts back the whole line, "/web" included, with the cursor after its last character, so it
      // can be edited and sent again.
      input_buffer = to_u32(text);
      cursor = static_cast<long long>(input_buffer.size());
      return;
    }
    run_web_answer(question, question);
  } else if (command == "/auto-web") {
    auto_web = parse_toggle(argument, !auto_web);
    status = std::string("Auto web ") + on_off(auto_web);
  } else if (command == "/clear") {
    // Clears the screen, the history and the session cache; the open chat's id and its stored
    // turns are not touched.
    messages = {{"system", "Conversation cleared."}};
    completed.clear();
    session.reset_cache();
    status = "Cleared";
  } else if (command == "/save") {
    save_chat(argument.empty() ? default_transcript_name() : argument);
  } else if (command == "/thinking") {
    bool enabled = false;
    session.update_settings([&](GemmaSessionSettings& settings) {
      // The flip happens inside the update, so it starts from the value the session holds at that
      // moment; `enabled` carries the result out for the status.
      enabled = settings.enable_thinking = parse_toggle(argument, !settings.enable_thinking);
    });
    // Changes to thinking, the repetition penalty and the system prompt reset the session cache;
    // raw tokens, temperature and the token limit leave it in place. A new setting has to be put
    // in one of the two groups.
    session.reset_cache();
    status = std::string("Thinking ") + on_off(enabled);
  } else if (command == "/raw") {
    bool shown = false;
    session.update_settings([&](GemmaSessionSettings& settings) {
      shown = settings.show_special_tokens = parse_toggle(argument, !settings.show_special_tokens);
    });
    status = std::string("Raw tokens ") + on_off(shown);
  } else if (command == "/temp") {
    if (std::optional<double> value = read_command_real(argument)) {
      session.update_settings(
          [&](GemmaSessionSettings& settings) { settings.temperature = *value; });
      status = "Temperature " + general_number_format(*value);
    } else {
      status = "Usage: /temp 0.4";
    }
  } else if (command == "/repeat") {
    std::optional<double> value = read_command_real(argument);
    // 1.0 is the lowest value accepted. A NaN would fail this comparison as well and get the usage
    // text.
    if (value && *value >= 1.0) {
      session.update_settings(
          [&](GemmaSessionSettings& settings) { settings.repetition_penalty = *value; });
      session.reset_cache();
      status = "Repetition penalty " + general_number_format(*value);
    } else {
      status = "Usage: /repeat 1.05";
    }
  } else if (command == "/max") {
    if (std::optional<long long> value = read_command_integer(argument)) {
      session.update_settings(
          [&](GemmaSessionSettings& settings) { settings.max_tokens = *value; });
      status = "Max tokens " + std::to_string(*value);
    } else {
      status = "Usage: /max 1200";
    }
  } else if (command == "/system") {
    const std::string prompt = strip(argument);
    // An empty prompt shows the current one in the transcript, so this command cannot set an empty
    // system prompt.
    if (!prompt.empty()) {
      session.update_settings([&](GemmaSessionSettings& settings) { settings.system = prompt; });
      session.reset_cache();
      status = "System prompt updated";
    } else {
      messages.push_back({"system", session.settings().system});
    }
  } else if (command == "/status") {
    messages.push_back({"system", settings_line()});
  } else {
    status = "Unknown command: " + command;
  }
}

}  // namespace kestrane
