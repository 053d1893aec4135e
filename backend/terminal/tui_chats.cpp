// The chats as the client sees them: the sidebar list and its selection, the welcome view,
// new, opened, renamed and deleted chats, chat references, titles and ages.
#include <algorithm>

#include "backend/common/ascii.h"
#include "backend/common/clock.h"
#include "backend/common/iso_datetime.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/utf8.h"
#include "backend/hygiene/control_tokens.h"
#include "backend/terminal/gemma_tui.h"

namespace kestrane {
namespace {

// Signs inside a word keep it whole, so "C++" and "llama.cpp" are one word each, and a closing
// full stop stays attached. Letters outside ASCII end a word or are skipped.
const Regex TITLE_WORD_RE("[A-Za-z0-9][A-Za-z0-9_+#./-]*");

constexpr std::size_t TITLE_WORDS = 6;
constexpr std::size_t TITLE_CHARS = 60;

// Days from 0001-01-01 of a proleptic Gregorian date.
long long day_number(int year, int month, int day) {
  // Days before each month in a common year, indexed by month - 1, so the month must be 1 to 12.
  static constexpr int BEFORE_MONTH[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const long long y = year - 1;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The completed years count 365 days each plus their leap days; this year's own leap day counts
  // from March on. 2024-03-01 gives 738395 + 505 - 20 + 5 + 59 + 1 + 1 = 738946, two more than
  // 2024-02-28.
  return y * 365 + y / 4 - y / 100 + y / 400 + BEFORE_MONTH[month - 1] +
         (leap && month > 2 ? 1 : 0) + day;
}

// Whether the decimal digits `digits` (any length, leading zeros allowed) name `value`.
bool digits_equal(std::string_view digits, long long value) {
  // Compared as text, so a reference too long for any integer type simply fails to match instead
  // of overflowing. "007" matches 7 and "000" matches 0.
  const std::size_t first = digits.find_first_not_of('0');
  const std::string_view significant =
      first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  return significant == std::to_string(value);
}

// The list position (from 1) that `digits` names, when it is within 1..count.
std::optional<std::size_t> digits_position(std::string_view digits, std::size_t count) {
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return std::nullopt;  // zero
  const std::string_view significant = digits.substr(first);
  // Without leading zeros, a shorter number is smaller and equal lengths sort as text. With a
  // count of 12, "9" and "012" pass and "13" is refused; with a count of 0 everything is refused.
  const std::string limit = std::to_string(count);
  if (significant.size() > limit.size() ||
      (significant.size() == limit.size() && significant > limit)) {
    return std::nullopt;
  }
  // Cannot overflow: the value is already known to be at most count.
  return static_cast<std::size_t>(std::stoull(std::string(significant)));
}

}  // namespace

void GemmaTUI::refresh_threads() { show_threads(chat_store->list_threads(current_thread_id)); }

// The selection follows the open chat when the list has it. Otherwise the old row number is kept
// and clamped, so row 5 of a list that now has 3 chats becomes row 2.
void GemmaTUI::show_threads(std::vector<ChatThread> listed) {
  threads = std::move(listed);
  if (current_thread_id) {
    for (std::size_t i = 0; i < threads.size(); ++i) {
      if (threads[i].thread_id == *current_thread_id) {
        sidebar_selected = static_cast<long long>(i);
        break;
      }
    }
  }
  if (threads.empty()) {
    sidebar_selected = 0;
  } else {
    sidebar_selected =
        std::max<long long>(0, std::min<long long>(sidebar_selected, threads.size() - 1));
  }
}

// Clamps for itself without changing sidebar_selected, so a row number out of range still names
// the nearest chat.
std::optional<std::int64_t> GemmaTUI::selected_thread_id() const {
  if (threads.empty()) return std::nullopt;
  const long long index =
      std::max<long long>(0, std::min<long long>(sidebar_selected, threads.size() - 1));
  return threads[static_cast<std::size_t>(index)].thread_id;
}

void GemmaTUI::reset_to_welcome(const std::string& text) {
  messages = {{"system", "Sorrelby local session. " + text}};
  completed.clear();
  // Cleared before refresh_threads, which would otherwise ask for the old chat and move the
  // selection back to it.
  current_thread_id.reset();
  session.reset_cache();
  refresh_threads();
}

void GemmaTUI::start_new_chat() {
  chat_store->try_cleanup_empty_threads(current_thread_id);
  // Stored before the refresh below, so that the selection can move to the new chat.
  current_thread_id = chat_store->create_thread();
  messages = {{"system", "New conversation started."}};
  completed.clear();
  session.reset_cache();
  delete_pending_thread_id.reset();
  refresh_threads();
  status = "New chat";
}

// Also covers a chat that has gone from the store since it was opened: a new one takes its place,
// while the messages on screen stay as they are.
std::int64_t GemmaTUI::ensure_current_thread() {
  if (!current_thread_id || !chat_store->get_thread(*current_thread_id)) {
    current_thread_id = chat_store->create_thread();
    refresh_threads();
  }
  return *current_thread_id;
}

void GemmaTUI::load_thread(std::int64_t thread_id) {
  // The list that names this chat even when it is empty tells whether the chat exists and
  // its title, and is the refreshed list once it is open: one store read instead of two.
  std::vector<ChatThread> listed = chat_store->list_threads(thread_id);
  const auto thread = std::find_if(
      listed.begin(), listed.end(),
      [&](const ChatThread& listed_thread) { return listed_thread.thread_id == thread_id; });
  // Nothing has been changed yet, so the chat that was open stays open.
  if (thread == listed.end()) {
    status = "Chat not found: " + std::to_string(thread_id);
    return;
  }
  // A copy, because the list is handed to show_threads before the title is used for the last time.
  const std::string title = thread->title;
  // Read before any member changes: if the store throws here, the open chat is still intact.
  std::vector<TurnPair> turns = chat_store->load_turns(thread_id);
  current_thread_id = thread_id;
  // Long chats open often: the transcripts are rebuilt in place, so the user texts are
  // copied into the strings the replaced chat already holds, and every other stored text
  // is moved rather than copied.
  if (turns.empty()) {
    messages = {{"system", "New conversation started."}};
    completed.clear();
  } else {
    // One system line and then two messages per turn on screen, two per turn in the history. Three
    // turns make 7 and 6 entries; the second turn (i = 1) fills messages[3] and [4] and
    // completed[2] and [3].
    messages.resize(1 + 2 * turns.size());
    completed.resize(2 * turns.size());
    messages[0] = {"system", "Loaded chat: " + title};
    for (std::size_t i = 0; i < turns.size(); ++i) {
      TurnPair& turn = turns[i];
      ChatMessage& shown_user = messages[1 + 2 * i];
      ChatMessage& shown_answer = messages[2 + 2 * i];
      ChatMessage& history_user = completed[2 * i];
      ChatMessage& history_answer = completed[2 * i + 1];
      shown_user.role = "user";
      shown_user.text = turn.user_message;
      history_user.role = "user";
      // Must follow the copy into shown_user, since the move gives the text away.
      history_user.text = std::move(turn.user_message);
      history_answer.role = "assistant";
      // Reads the answer before it is moved into shown_answer below. The screen keeps the answer
      // as stored, the history gets the cleaned one.
      history_answer.text = clean_for_history(turn.assistant_response);
      shown_answer.role = "assistant";
      shown_answer.text = std::move(turn.assistant_response);
    }
  }
  session.reset_cache();
  delete_pending_thread_id.reset();
  scroll_from_bottom = 0;
  // Needs current_thread_id already set, as the selection is taken from it.
  show_threads(std::move(listed));
  status = "Opened " + title;
}

// Looks at the first word alone, with or without a leading "#", and searches the list as last
// loaded rather than the store. `default_current` decides whether an empty argument means the open
// chat or nothing.
std::optional<std::int64_t> GemmaTUI::parse_thread_reference(std::string_view arg,
                                                             bool default_current) const {
  const std::vector<std::string> words = split_ws(arg, 1);
  if (words.empty()) return default_current ? current_thread_id : std::nullopt;
  std::string_view reference = words.front();
  if (!reference.empty() && reference.front() == '#') reference.remove_prefix(1);
  if (reference.empty() ||
      !std::all_of(reference.begin(), reference.end(), [](char c) { return is_ascii_digit(c); })) {
    return std::nullopt;
  }
  // Ids win over list positions. With ids 7, 3 and 1 listed in that order, "3" is the chat with id
  // 3, not the third row, while "2" matches no id and so means the second row, again id 3.
  for (const ChatThread& thread : threads) {
    if (digits_equal(reference, thread.thread_id)) return thread.thread_id;
  }
  if (auto position = digits_position(reference, threads.size())) {
    return threads[*position - 1].thread_id;
  }
  return std::nullopt;
}

// Deletes on the second request for the same chat within DELETE_CONFIRM_SECONDS; a first or late
// request just records the chat and the time. The clock is monotonic, so setting the system time
// does not affect the wait.
void GemmaTUI::request_delete_thread(std::optional<std::int64_t> thread_id) {
  if (!thread_id) {
    status = "No chat selected";
    return;
  }
  const double now = monotonic_seconds();
  if (delete_pending_thread_id == thread_id && now - delete_pending_at < DELETE_CONFIRM_SECONDS) {
    delete_thread_now(*thread_id);
    return;
  }
  const std::optional<ChatThread> thread = chat_store->get_thread(*thread_id);
  const std::string title = thread ? thread->title : "chat " + std::to_string(*thread_id);
  // One request is remembered at a time: asking for chat A, then B, then A again starts A's
  // confirmation anew.
  delete_pending_thread_id = thread_id;
  delete_pending_at = now;
  status =
      "Press d again or run /delete " + std::to_string(*thread_id) + " again to delete: " + title;
}

void GemmaTUI::delete_thread_now(std::int64_t thread_id) {
  if (!chat_store->delete_thread(thread_id)) {
    status = "Could not delete chat " + std::to_string(thread_id);
    return;
  }
  // Deleting the open chat also has to drop its transcript, history and session cache, which
  // reset_to_welcome does along with the refresh.
  if (current_thread_id == thread_id) {
    reset_to_welcome("Deleted the current chat.");
  } else {
    refresh_threads();
  }
  delete_pending_thread_id.reset();
  status = "Deleted chat " + std::to_string(thread_id);
}

void GemmaTUI::rename_thread(std::optional<std::int64_t> thread_id, const std::string& title) {
  if (!thread_id) {
    status = "No chat selected";
    return;
  }
  // Stripping serves this test alone; the store is given the title as typed.
  if (strip(title).empty()) {
    status = "Usage: /rename [id|#] New title";
    return;
  }
  if (chat_store->rename_thread(*thread_id, title)) {
    refresh_threads();
    status = "Chat renamed";
  } else {
    status = "Could not rename chat";
  }
}

std::string GemmaTUI::title_from_first_message(std::string_view text) {
  std::vector<std::string> words;
  TITLE_WORD_RE.for_each_match(text, [&](const RegexMatchView& match) {
    words.emplace_back(match.group());
    // Returning false ends the search once enough words are collected.
    return words.size() < TITLE_WORDS;
  });
  const std::string title = join(words, " ");
  if (title.empty()) return std::string(DEFAULT_THREAD_TITLE);
  // Six words can still be long, a file path for instance, so the length is limited too.
  return cp_prefix(title, TITLE_CHARS);
}

std::string GemmaTUI::time_ago(std::string_view timestamp) {
  // Only the calendar date as written counts: an offset is not converted.
  if (!parse_iso_datetime(timestamp)) return "";
  // Reads by fixed positions, as in 2026-03-05: year at 0, month at 5, day at 8.
  auto number = [&](std::size_t at, std::size_t length) {
    return std::stoi(std::string(timestamp.substr(at, length)));
  };
  const LocalTime today = local_now();
  // Counts calendar days, not spans of 24 hours: 23:50 seen at 00:10 is already "Yesterday".
  const long long days = day_number(today.year, today.month, today.day) -
                         day_number(number(0, 4), number(5, 2), number(8, 2));
  // A date in the future also lands here.
  if (days <= 0) return "Today";
  if (days == 1) return "Yesterday";
  if (days < 7) return std::to_string(days) + "d ago";
  // Division rounds down: 13 days are "1w ago", 29 are "4w ago". Months are 30 days and there is
  // no year step, so 400 days are "13mo ago".
  if (days < 30) return std::to_string(days / 7) + "w ago";
  return std::to_string(days / 30) + "mo ago";
}

}  // namespace kestrane
