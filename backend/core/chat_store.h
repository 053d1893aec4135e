#pragma once

// The chat database: chats (threads), their turns with attachments, one rolling
// summary per chat and an FTS5 index over the turns. One ChatStore is one SQLite
// connection, used only by the thread that opened it; stores on the same file wait up
// to 5 s for each other's locks. Every write operation commits before it returns, all
// of its statements together; an operation that fails is rolled back before its error
// reaches the caller, so nothing of it is ever committed later.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/common/json.h"
#include "backend/core/chat_records.h"
#include "backend/core/sqlite_db.h"
#include "backend/core/typed_errors.h"

namespace kestrane {

// Code points of a stored rolling summary.
inline constexpr std::size_t THREAD_SUMMARY_STORE_CHAR_LIMIT = 4000;
// Code points of a chat title.
inline constexpr std::size_t THREAD_TITLE_MAX_CHARS = 80;
inline constexpr std::string_view DEFAULT_THREAD_TITLE = "New conversation";
inline constexpr std::int64_t DEFAULT_EMPTY_THREAD_MIN_AGE_SECONDS = 3600;
inline constexpr std::int64_t DEFAULT_CONTEXT_BEFORE_LIMIT = 500;
// How long a statement waits for another connection's lock.
inline constexpr int CHAT_STORE_BUSY_TIMEOUT_MS = 5000;

// A turn saved into a chat that is no longer there: it was deleted while its turn ran.
class ChatDeletedError : public TypedError {
 public:
  ChatDeletedError()
      : TypedError("ChatDeletedError",
                   "This chat was deleted while its answer was being written, so the answer "
                   "was not saved.") {}
};

// A store operation the database refused because another connection held it past the busy
// time-out: another program (a terminal client, the sqlite3 shell) is writing to it.
class ChatDatabaseBusyError : public TypedError {
 public:
  ChatDatabaseBusyError()
      : TypedError("ChatDatabaseBusyError",
                   "The chat database is in use by another program. Try again in a moment.") {}
};

// True for ChatDatabaseBusyError and for SQLite's own refusals for another connection's lock
// (SQLITE_BUSY, SQLITE_LOCKED), which store operations let through as they are.
bool is_chat_database_busy(const std::exception& error) noexcept;
// "Type: message" of the exception being handled (current_error_text), a refusal for another
// connection's lock told as ChatDatabaseBusyError; only inside a catch block.
std::string current_chat_store_error_text() noexcept;

class ChatAnswerMarks;

struct ChatStoreOptions {
  // Test seam: open as if this SQLite had no FTS5 module.
  bool without_fts5 = false;
  int busy_timeout_ms = CHAT_STORE_BUSY_TIMEOUT_MS;
};

struct TurnPair {
  std::string user_message;
  std::string assistant_response;
  bool operator==(const TurnPair&) const = default;
};

struct TurnWithAttachments {
  std::string user_message;
  std::string assistant_response;
  std::vector<Json> images;   // objects
  std::vector<Json> sources;  // objects
  std::string search_query;   // "" when none
  bool operator==(const TurnWithAttachments&) const = default;
};

// A chat's turns read for a context packet without copying their texts.
struct ContextTurnScan {
  // Oldest first, as load_thread_context_inputs orders them, texts left empty.
  std::vector<ThreadContextTurn> turns;
  // turns[i]'s texts were lent to the visitor as its rows[i]-th call (from 0).
  std::vector<std::size_t> rows;
};
// Gets one turn's stored texts; they stay valid only during the call.
using ContextTextVisitor =
    std::function<void(std::string_view user_text, std::string_view assistant_text)>;

// Opens the database at `path` once and sets up its tables: a new database made under a name
// it does not keep yet (DatabaseLock's Prepare), or a start's check that a file can be used.
void prepare_chat_database(const std::filesystem::path& path);

class ChatStore {
 public:
  // Creates the file's folder (with parents), opens the connection and sets up the
  // schema. Errors of any of these reach the caller; a missing FTS5 module does not
  // (the store then works without full-text search).
  explicit ChatStore(std::filesystem::path db_path, const ChatStoreOptions& options = {});
  ~ChatStore();
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }
  // This process's marks on the database (ChatBeingAnswered), kept by the store from its
  // first housekeeping or mark on; the file is not touched before.
  const std::shared_ptr<ChatAnswerMarks>& answer_marks();
  // True once the full-text table checked out at opening; false for good after a
  // full-text search fails.
  bool fts_available() const { return fts_available_; }

  // Closes the connection (nothing is left uncommitted). Never throws.
  void close() noexcept;
  bool is_open() const { return conn_.is_open(); }

  // Local wall-clock time "YYYY-MM-DDTHH:MM:SS"; every stored time comes from here.
  static std::string now();

  // ---- chats and turns ----
  // Titles are stored and read without explicit bidirectional controls
  // (remove_explicit_bidi_controls).
  // Chats with turns (plus the named chat even when empty), newest change first,
  // ties by id descending.
  std::vector<ChatThread> list_threads(std::optional<std::int64_t> include_empty_thread_id = {});
  std::int64_t create_thread(std::string_view title = DEFAULT_THREAD_TITLE);
  // A chat for a turn on its way, with the default title, marked as awaiting its turn until
  // save_turn stores one: a turn that fails and cannot delete it leaves it for
  // delete_threads_awaiting_turn, which tells it from an empty chat the user asked for.
  std::int64_t create_thread_for_turn();
  std::optional<ChatThread> get_thread(std::int64_t thread_id);
  std::vector<TurnPair> load_turns(std::int64_t thread_id);
  std::vector<TurnWithAttachments> load_turns_with_images(std::int64_t thread_id);
  static std::vector<Json> decode_images(const std::optional<std::string>& raw);
  static std::vector<Json> decode_sources(const std::optional<std::string>& raw);
  // Empty attachment lists and an empty query are stored as NULL. Throws ChatDeletedError
  // when the chat is not there.
  std::int64_t save_turn(std::int64_t thread_id, std::string_view user_message,
                         std::string_view assistant_response,
                         const std::vector<Json>& assistant_images = {},
                         const std::vector<Json>& assistant_sources = {},
                         std::string_view assistant_search_query = {});
  bool rename_thread(std::int64_t thread_id, std::string_view title);
  bool delete_thread(std::int64_t thread_id);
  // Deletes the chat only while it has no turns (a turn another connection saved keeps it)
  // and no turn is answering into it (ChatBeingAnswered, in any process).
  bool delete_thread_if_empty(std::int64_t thread_id);
  // Housekeeping: deletes chats that have no turns and are at least min_age_seconds old by
  // their created_at, sparing preserve_thread_id and every chat a turn is answering into
  // (ChatBeingAnswered, in any process). Returns the number really deleted.
  std::int64_t cleanup_empty_threads(
      std::optional<std::int64_t> preserve_thread_id = {},
      std::int64_t min_age_seconds = DEFAULT_EMPTY_THREAD_MIN_AGE_SECONDS);
  // The same as housekeeping beside a request: it waits for no other connection's lock, and
  // a database that refuses it now fails nothing; the chats wait for a later clean-up. False
  // when it was refused.
  bool try_cleanup_empty_threads(std::optional<std::int64_t> preserve_thread_id = {});
  // Housekeeping: deletes those of these chats that have no turns, in one transaction, passing
  // by every chat a turn is answering into (added to `passed_by` when given). Returns the
  // number really deleted.
  std::int64_t delete_threads_if_empty(const std::vector<std::int64_t>& thread_ids,
                                       std::vector<std::int64_t>* passed_by = nullptr);
  // The same beside a request: it waits for no other connection's lock. False when the
  // database refused it now (nothing of it is done).
  bool try_delete_threads_if_empty(const std::vector<std::int64_t>& thread_ids,
                                   std::vector<std::int64_t>* passed_by = nullptr);
  // Deletes every chat made by create_thread_for_turn that still has no turn, whatever its
  // age, passing by every chat a turn is answering into.
  std::int64_t delete_threads_awaiting_turn();

  // ---- context inputs, retrieval, summaries ----
  // Oldest first.
  std::vector<ThreadContextTurn> load_thread_context_inputs(std::int64_t thread_id);
  // The same turns, each one's texts lent to `visit` once as stored (bytes that are not
  // valid UTF-8 left as they are) instead of copied.
  ContextTurnScan scan_thread_context_inputs(std::int64_t thread_id,
                                             const ContextTextVisitor& visit);
  // Fills in the texts of these turns, found by turn id, as the reads above give them; a
  // turn deleted meanwhile keeps empty texts.
  void load_context_texts(const std::vector<ThreadContextTurn*>& turns);
  // Turns older than older_than_turn_id, newest first.
  std::vector<ThreadContextTurn> load_thread_context_before(
      std::int64_t thread_id, std::int64_t older_than_turn_id,
      std::int64_t limit = DEFAULT_CONTEXT_BEFORE_LIMIT);
  // Best bm25 match first (newer first on ties). Empty without a query when full-text
  // search is off, the query is blank or limit <= 0; an expression FTS5 rejects gives
  // an empty list and turns full-text search off for this store.
  std::vector<ThreadContextTurn> search_thread_context_fts(std::int64_t thread_id,
                                                           std::string_view query,
                                                           std::int64_t older_than_turn_id,
                                                           std::int64_t limit);
  ThreadContextSummary get_thread_context(std::int64_t thread_id);
  void upsert_thread_context(std::int64_t thread_id, std::string_view summary_text,
                             std::int64_t summarized_through_turn_id);

 private:
  void create_tables();
  std::int64_t insert_thread(std::string_view title, bool awaiting_turn);
  void ensure_turns_fts();
  // The connection, after checking it is open and used by its own thread.
  SqliteConnection& conn();
  // Runs housekeeping that waits for no other connection's lock; false when the database
  // refused it now.
  bool without_busy_wait(const std::function<void()>& work);
  std::vector<ThreadContextTurn> read_context_turns(SqliteStatement& stmt);
  std::vector<ThreadContextTurn> load_thread_context_inputs_sorted_in_sql(std::int64_t thread_id);
  // The full-text search for a query of ORed phrases, ranked outside SQL.
  std::vector<ThreadContextTurn> search_thread_context_ranked(std::int64_t thread_id,
                                                              std::string_view query,
                                                              std::int64_t older_than_turn_id,
                                                              std::int64_t limit);

  std::filesystem::path db_path_;
  int busy_timeout_ms_;
  SqliteConnection conn_;
  std::shared_ptr<ChatAnswerMarks> marks_;  // see answer_marks()
  std::thread::id owner_;
  bool fts_available_ = false;
  bool fts_ranking_ = false;  // the ranking function is registered
};

}  // namespace kestrane
