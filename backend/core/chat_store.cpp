#include "backend/core/chat_store.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "backend/common/clock.h"
#include "backend/common/iso_datetime.h"
#include "backend/common/text.h"
#include "backend/common/url_codec.h"
#include "backend/common/utf8.h"
#include "backend/core/chat_answer_marks.h"
#include "backend/core/fts_hit_ranking.h"

namespace kestrane {

namespace {

constexpr std::string_view SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS threads (
    thread_id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_updated TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS turns (
    turn_id INTEGER PRIMARY KEY AUTOINCREMENT,
    thread_id INTEGER NOT NULL,
    user_message TEXT NOT NULL,
    assistant_response TEXT NOT NULL,
    assistant_images TEXT DEFAULT NULL,
    assistant_sources TEXT DEFAULT NULL,
    assistant_search_query TEXT DEFAULT NULL,
    timestamp TEXT NOT NULL,
    FOREIGN KEY(thread_id) REFERENCES threads(thread_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_turns_thread_id ON turns(thread_id);
CREATE TABLE IF NOT EXISTS thread_context (
    thread_id INTEGER PRIMARY KEY,
    summary_text TEXT NOT NULL DEFAULT '',
    summarized_through_turn_id INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    FOREIGN KEY(thread_id) REFERENCES threads(thread_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS threads_awaiting_turn (
    thread_id INTEGER PRIMARY KEY,
    FOREIGN KEY(thread_id) REFERENCES threads(thread_id) ON DELETE CASCADE
);
)sql";

constexpr std::string_view FTS_TABLE_SQL =
    "CREATE VIRTUAL TABLE IF NOT EXISTS turns_fts USING "
    "fts5(thread_id UNINDEXED, user_message, assistant_response)";

constexpr std::string_view FTS_TRIGGERS_SQL = R"sql(
CREATE TRIGGER IF NOT EXISTS turns_fts_ai AFTER INSERT ON turns BEGIN
    INSERT INTO turns_fts(rowid, thread_id, user_message, assistant_response)
    VALUES (new.turn_id, new.thread_id, new.user_message, new.assistant_response);
END;
CREATE TRIGGER IF NOT EXISTS turns_fts_ad AFTER DELETE ON turns BEGIN
    DELETE FROM turns_fts WHERE rowid = old.turn_id;
END;
CREATE TRIGGER IF NOT EXISTS turns_fts_au AFTER UPDATE ON turns BEGIN
    DELETE FROM turns_fts WHERE rowid = old.turn_id;
    INSERT INTO turns_fts(rowid, thread_id, user_message, assistant_response)
    VALUES (new.turn_id, new.thread_id, new.user_message, new.assistant_response);
END;
)sql";

// Columns added after the first release, in the order they are added.
constexpr std::string_view LATER_TURN_COLUMNS[] = {"assistant_images", "assistant_sources",
                                                   "assistant_search_query"};

constexpr std::string_view ONE_THREAD_SQL =
    "SELECT t.thread_id, t.title, t.created_at, t.last_updated, "
    "COUNT(turns.turn_id) AS message_count "
    "FROM threads t LEFT JOIN turns ON turns.thread_id = t.thread_id ";

constexpr std::string_view CONTEXT_TURN_COLUMNS =
    "SELECT turn_id, user_message, assistant_response, timestamp FROM turns ";

// Ids per DELETE statement of the clean-up; all chunks share one transaction.
constexpr size_t CLEANUP_IDS_PER_STATEMENT = 500;

std::filesystem::path prepare_folder(const std::filesystem::path& db_path) {
  const auto folder = db_path.parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  return db_path;
}

// Stored text is read back as valid UTF-8 whatever the file holds.
std::string text_column(const SqliteStatement& stmt, int index) {
  return sanitize_utf8(stmt.column_view(index));
}

// A title is shown as a label, so explicit bidirectional controls are dropped however it was
// stored (a file written before titles were cleaned may hold them).
std::string title_text(std::string_view title) {
  return remove_explicit_bidi_controls(sanitize_utf8(title));
}

ChatThread read_thread(const SqliteStatement& stmt) {
  return ChatThread{stmt.column_int64(0), title_text(stmt.column_view(1)), text_column(stmt, 2),
                    text_column(stmt, 3), stmt.column_int64(4)};
}

std::optional<std::string> attachment_json(const std::vector<Json>& items) {
  if (items.empty()) return std::nullopt;
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item);
  return json_dumps(array);
}

// Links are read back with their bidirectional controls percent-encoded, as results now
// keep them: a file written before they were may hold raw ones.
void encode_stored_links(Json& item, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = item.find(key);
    if (it != item.end() && it->is_string()) {
      *it = encode_bidi_controls_in_url(it->get<std::string>());
    }
  }
}

// The stored attachment list as a JSON array; nullopt for NULL, "" or anything else.
std::optional<Json> stored_array(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return std::nullopt;
  JsonParse parsed = json_loads(*raw);
  if (!parsed.ok || !parsed.value.is_array()) return std::nullopt;
  return std::move(parsed.value);
}

}  // namespace

bool is_chat_database_busy(const std::exception& error) noexcept {
  if (dynamic_cast<const ChatDatabaseBusyError*>(&error) != nullptr) return true;
  const auto* sqlite = dynamic_cast<const SqliteError*>(&error);
  return sqlite != nullptr && sqlite->is_busy();
}

std::string current_chat_store_error_text() noexcept {
  try {
    throw;
  } catch (const std::exception& error) {
    if (!is_chat_database_busy(error)) return kestrane::error_text(error);
    try {
      return kestrane::error_text(ChatDatabaseBusyError());
    } catch (...) {
      // No memory for the sentence: SQLite's own words, which are already there.
      return kestrane::error_text(error);
    }
  } catch (...) {
    return UNKNOWN_ERROR_TEXT;
  }
}

void prepare_chat_database(const std::filesystem::path& path) { ChatStore store(path); }

ChatStore::ChatStore(std::filesystem::path db_path, const ChatStoreOptions& options)
    : db_path_(std::move(db_path)),
      busy_timeout_ms_(options.busy_timeout_ms),
      conn_(prepare_folder(db_path_), options.busy_timeout_ms),
      owner_(std::this_thread::get_id()) {
  if (options.without_fts5) {
    conn_.drop_virtual_table_modules();
  } else {
    fts_ranking_ = register_fts_hit_ranking(conn_);
  }
  conn_.exec("PRAGMA foreign_keys = ON");
  fts_available_ = false;
  create_tables();
}

ChatStore::~ChatStore() { close(); }

void ChatStore::close() noexcept { conn_.close(); }

const std::shared_ptr<ChatAnswerMarks>& ChatStore::answer_marks() {
  // Those the process holds already (its start opened them) when there are any.
  if (!marks_) marks_ = ChatAnswerMarks::of_database(db_path_);
  return marks_;
}

SqliteConnection& ChatStore::conn() {
  if (std::this_thread::get_id() != owner_) {
    throw std::logic_error("a chat store can only be used by the thread that opened it");
  }
  if (!conn_.is_open()) throw std::logic_error("Cannot operate on a closed database.");
  return conn_;
}

std::string ChatStore::now() { return iso_timestamp_s(current_clock().now()); }

void ChatStore::create_tables() {
  conn_.exec(SCHEMA_SQL);
  std::vector<std::string> columns;
  {
    auto stmt = conn_.prepare("PRAGMA table_info(turns)");
    const int name_index = [&] {
      for (int i = 0; i < stmt.column_count(); ++i) {
        if (stmt.column_name(i) == "name") return i;
      }
      return 1;
    }();
    while (stmt.step()) columns.push_back(stmt.column_text(name_index));
  }
  for (std::string_view column : LATER_TURN_COLUMNS) {
    if (std::find(columns.begin(), columns.end(), column) != columns.end()) continue;
    conn_.exec("ALTER TABLE turns ADD COLUMN " + std::string(column) + " TEXT DEFAULT NULL");
  }
  ensure_turns_fts();
}

void ChatStore::ensure_turns_fts() {
  try {
    conn_.exec(FTS_TABLE_SQL);
    conn_.exec(FTS_TRIGGERS_SQL);
    // FTS5 keeps one row per indexed turn in its small docsize table; counting that
    // avoids reading every stored text on each opening. A table made without it
    // (columnsize=0) is counted directly. Both counts come from one statement, so from one
    // snapshot: counted apart, a turn another connection saves in between looks like a
    // missing index row and rebuilds the whole index under the write lock.
    auto index_complete = [&] {
      auto counts_match = [&](std::string_view fts_rows) {
        auto stmt = conn_.prepare("SELECT (SELECT COUNT(*) FROM " + std::string(fts_rows) +
                                  "), (SELECT COUNT(*) FROM turns)");
        stmt.step();
        return stmt.column_int64(0) == stmt.column_int64(1);
      };
      try {
        return counts_match("turns_fts_docsize");
      } catch (const SqliteError&) {
        return counts_match("turns_fts");
      }
    };
    if (!index_complete()) {
      SqliteTransaction tx(conn_);
      // Looked at again under the write lock: another opening may have rebuilt it first.
      if (!index_complete()) {
        conn_.exec("DELETE FROM turns_fts");
        conn_.exec(
            "INSERT INTO turns_fts(rowid, thread_id, user_message, assistant_response) "
            "SELECT turn_id, thread_id, user_message, assistant_response FROM turns");
      }
      tx.commit();
    }
    fts_available_ = true;
  } catch (const SqliteError& error) {
    if (!error.is_operational()) throw;
    fts_available_ = false;
  }
}

// ---- chats and turns ----

std::vector<ChatThread> ChatStore::list_threads(
    std::optional<std::int64_t> include_empty_thread_id) {
  auto& db = conn();
  // Counting all turns once by chat (one pass over the thread index) is faster than a
  // join that groups every chat's turns; chats without turns count 0.
  std::string sql =
      "SELECT t.thread_id, t.title, t.created_at, t.last_updated, "
      "COALESCE(c.message_count, 0) AS message_count FROM threads t "
      "LEFT JOIN (SELECT thread_id, COUNT(turn_id) AS message_count FROM turns "
      "GROUP BY thread_id) c ON c.thread_id = t.thread_id ";
  sql += include_empty_thread_id ? "WHERE (COALESCE(c.message_count, 0) > 0 OR t.thread_id = ?) "
                                 : "WHERE COALESCE(c.message_count, 0) > 0 ";
  sql += "ORDER BY t.last_updated DESC, t.thread_id DESC";
  auto stmt = db.prepare(sql);
  if (include_empty_thread_id) stmt.bind(1, *include_empty_thread_id);
  std::vector<ChatThread> threads;
  while (stmt.step()) threads.push_back(read_thread(stmt));
  return threads;
}

std::int64_t ChatStore::create_thread(std::string_view title) {
  return insert_thread(title, /*awaiting_turn=*/false);
}

std::int64_t ChatStore::create_thread_for_turn() {
  return insert_thread(DEFAULT_THREAD_TITLE, /*awaiting_turn=*/true);
}

std::int64_t ChatStore::insert_thread(std::string_view title, bool awaiting_turn) {
  auto& db = conn();
  const std::string stamp = now();
  SqliteTransaction tx(db);
  auto stmt = db.prepare("INSERT INTO threads (title, created_at, last_updated) VALUES (?, ?, ?)");
  stmt.bind(1, cp_prefix(title_text(title), THREAD_TITLE_MAX_CHARS)).bind(2, stamp).bind(3, stamp);
  stmt.run();
  const std::int64_t id = db.last_insert_rowid();
  if (awaiting_turn) {
    auto mark = db.prepare("INSERT INTO threads_awaiting_turn (thread_id) VALUES (?)");
    mark.bind(1, id);
    mark.run();
  }
  tx.commit();
  return id;
}

std::optional<ChatThread> ChatStore::get_thread(std::int64_t thread_id) {
  auto& db = conn();
  auto stmt =
      db.prepare(std::string(ONE_THREAD_SQL) + "WHERE t.thread_id = ? GROUP BY t.thread_id");
  stmt.bind(1, thread_id);
  if (!stmt.step()) return std::nullopt;
  return read_thread(stmt);
}

std::vector<TurnPair> ChatStore::load_turns(std::int64_t thread_id) {
  auto& db = conn();
  auto stmt = db.prepare(
      "SELECT user_message, assistant_response FROM turns WHERE thread_id = ? "
      "ORDER BY timestamp ASC, turn_id ASC");
  stmt.bind(1, thread_id);
  std::vector<TurnPair> turns;
  while (stmt.step()) turns.push_back({text_column(stmt, 0), text_column(stmt, 1)});
  return turns;
}

std::vector<TurnWithAttachments> ChatStore::load_turns_with_images(std::int64_t thread_id) {
  auto& db = conn();
  auto stmt = db.prepare(
      "SELECT user_message, assistant_response, assistant_images, assistant_sources, "
      "assistant_search_query FROM turns WHERE thread_id = ? "
      "ORDER BY timestamp ASC, turn_id ASC");
  stmt.bind(1, thread_id);
  std::vector<TurnWithAttachments> turns;
  while (stmt.step()) {
    turns.push_back({text_column(stmt, 0), text_column(stmt, 1),
                     decode_images(stmt.column_optional_text(2)),
                     decode_sources(stmt.column_optional_text(3)), text_column(stmt, 4)});
  }
  return turns;
}

std::vector<Json> ChatStore::decode_images(const std::optional<std::string>& raw) {
  std::vector<Json> images;
  auto array = stored_array(raw);
  if (!array) return images;
  for (auto& item : *array) {
    if (item.is_object()) {
      encode_stored_links(item, {"image_url", "thumbnail_url", "origin_url"});
      images.push_back(std::move(item));
    } else if (item.is_string()) {
      Json image = Json::object();
      image["image_url"] = encode_bidi_controls_in_url(item.get<std::string>());
      images.push_back(std::move(image));
    }
  }
  return images;
}

std::vector<Json> ChatStore::decode_sources(const std::optional<std::string>& raw) {
  std::vector<Json> sources;
  auto array = stored_array(raw);
  if (!array) return sources;
  for (auto& item : *array) {
    if (!item.is_object()) continue;
    encode_stored_links(item, {"url"});
    sources.push_back(std::move(item));
  }
  return sources;
}

std::int64_t ChatStore::save_turn(std::int64_t thread_id, std::string_view user_message,
                                  std::string_view assistant_response,
                                  const std::vector<Json>& assistant_images,
                                  const std::vector<Json>& assistant_sources,
                                  std::string_view assistant_search_query) {
  auto& db = conn();
  const std::string stamp = now();
  const auto images = attachment_json(assistant_images);
  const auto sources = attachment_json(assistant_sources);
  std::optional<std::string> query;
  if (!assistant_search_query.empty()) query = sanitize_utf8(assistant_search_query);

  SqliteTransaction tx(db);
  auto insert = db.prepare(
      "INSERT INTO turns (thread_id, user_message, assistant_response, assistant_images, "
      "assistant_sources, assistant_search_query, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, thread_id)
      .bind(2, sanitize_utf8(user_message))
      .bind(3, sanitize_utf8(assistant_response))
      .bind_optional(4, images)
      .bind_optional(5, sources)
      .bind_optional(6, query)
      .bind(7, stamp);
  try {
    insert.run();
  } catch (const SqliteError& error) {
    if (error.is_foreign_key_violation()) throw ChatDeletedError();
    throw;
  }
  const std::int64_t turn_id = db.last_insert_rowid();
  auto touch = db.prepare("UPDATE threads SET last_updated = ? WHERE thread_id = ?");
  touch.bind(1, stamp).bind(2, thread_id);
  touch.run();
  auto unmark = db.prepare("DELETE FROM threads_awaiting_turn WHERE thread_id = ?");
  unmark.bind(1, thread_id);
  unmark.run();
  tx.commit();
  return turn_id;
}

bool ChatStore::rename_thread(std::int64_t thread_id, std::string_view title) {
  auto& db = conn();
  const std::string cleaned = cp_prefix(collapse_ws(title_text(title)), THREAD_TITLE_MAX_CHARS);
  if (cleaned.empty()) return false;
  const std::string stamp = now();
  SqliteTransaction tx(db);
  auto stmt = db.prepare("UPDATE threads SET title = ?, last_updated = ? WHERE thread_id = ?");
  stmt.bind(1, cleaned).bind(2, stamp).bind(3, thread_id);
  stmt.run();
  const bool changed = db.changes() > 0;
  tx.commit();
  return changed;
}

bool ChatStore::delete_thread(std::int64_t thread_id) {
  auto& db = conn();
  SqliteTransaction tx(db);
  auto stmt = db.prepare("DELETE FROM threads WHERE thread_id = ?");
  stmt.bind(1, thread_id);
  stmt.run();
  const bool deleted = db.changes() > 0;
  tx.commit();
  return deleted;
}

bool ChatStore::delete_thread_if_empty(std::int64_t thread_id) {
  auto& db = conn();
  ChatHousekeepingClaims claims(answer_marks());
  if (!claims.claim(thread_id)) return false;
  SqliteTransaction tx(db);
  auto stmt = db.prepare(
      "DELETE FROM threads WHERE thread_id = ? "
      "AND NOT EXISTS (SELECT 1 FROM turns WHERE turns.thread_id = threads.thread_id)");
  stmt.bind(1, thread_id);
  stmt.run();
  const bool deleted = db.changes() > 0;
  tx.commit();
  return deleted;
}

std::int64_t ChatStore::cleanup_empty_threads(std::optional<std::int64_t> preserve_thread_id,
                                              std::int64_t min_age_seconds) {
  auto& db = conn();
  std::vector<std::int64_t> empty_ids;
  {
    auto stmt = db.prepare(std::string("SELECT t.thread_id FROM threads t "
                                       "LEFT JOIN turns ON turns.thread_id = t.thread_id ") +
                           (preserve_thread_id ? "WHERE t.thread_id != ? " : "") +
                           "GROUP BY t.thread_id HAVING COUNT(turns.turn_id) = 0");
    if (preserve_thread_id) stmt.bind(1, *preserve_thread_id);
    while (stmt.step()) empty_ids.push_back(stmt.column_int64(0));
  }
  if (empty_ids.empty()) return 0;

  const LocalTime current = local_time(current_clock().now());
  std::vector<std::int64_t> deletable;
  auto created = db.prepare("SELECT created_at FROM threads WHERE thread_id = ?");
  for (const std::int64_t id : empty_ids) {
    created.reset();
    created.bind(1, id);
    if (!created.step()) continue;  // deleted meanwhile
    // An unparseable stamp counts as "created now": the chat is not old enough.
    const LocalTime created_at = parse_iso_datetime(created.column_text(0)).value_or(current);
    if (wall_seconds_between(created_at, current) >= static_cast<double>(min_age_seconds)) {
      deletable.push_back(id);
    }
  }
  created.reset();
  if (deletable.empty()) return 0;

  // The delete re-checks emptiness itself: a turn saved by another connection since
  // the scan keeps its chat.
  return delete_threads_if_empty(deletable);
}

bool ChatStore::without_busy_wait(const std::function<void()>& work) {
  // Nothing waits on housekeeping: under another writer's lock it is left for a later request
  // rather than holding this one up for the busy time-out.
  conn().set_busy_timeout(0);
  bool done = true;
  try {
    work();
  } catch (const SqliteError&) {
    done = false;
  } catch (...) {
    conn().set_busy_timeout(busy_timeout_ms_);
    throw;
  }
  conn().set_busy_timeout(busy_timeout_ms_);
  return done;
}

bool ChatStore::try_cleanup_empty_threads(std::optional<std::int64_t> preserve_thread_id) {
  return without_busy_wait([&] { cleanup_empty_threads(preserve_thread_id); });
}

bool ChatStore::try_delete_threads_if_empty(const std::vector<std::int64_t>& thread_ids,
                                            std::vector<std::int64_t>* passed_by) {
  return without_busy_wait([&] { delete_threads_if_empty(thread_ids, passed_by); });
}

std::int64_t ChatStore::delete_threads_if_empty(const std::vector<std::int64_t>& thread_ids,
                                                std::vector<std::int64_t>* passed_by) {
  auto& db = conn();
  if (thread_ids.empty()) return 0;
  // Claimed before the transaction and held past its commit: a turn that marks one of these
  // meanwhile waits, then finds it gone; one marked already is passed by.
  ChatHousekeepingClaims claims(answer_marks());
  std::vector<std::int64_t> claimed;
  for (const std::int64_t id : thread_ids) {
    if (claims.claim(id)) {
      claimed.push_back(id);
    } else if (passed_by != nullptr) {
      passed_by->push_back(id);
    }
  }
  if (claimed.empty()) return 0;
  std::int64_t deleted = 0;
  SqliteTransaction tx(db);
  for (size_t start = 0; start < claimed.size(); start += CLEANUP_IDS_PER_STATEMENT) {
    const size_t count = std::min(CLEANUP_IDS_PER_STATEMENT, claimed.size() - start);
    std::string sql = "DELETE FROM threads WHERE thread_id IN (";
    for (size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
    sql += ") AND NOT EXISTS (SELECT 1 FROM turns WHERE turns.thread_id = threads.thread_id)";
    auto stmt = db.prepare(sql);
    for (size_t i = 0; i < count; ++i) stmt.bind(static_cast<int>(i + 1), claimed[start + i]);
    stmt.run();
    deleted += db.changes();
  }
  tx.commit();
  return deleted;
}

std::int64_t ChatStore::delete_threads_awaiting_turn() {
  auto& db = conn();
  std::vector<std::int64_t> awaiting;
  {
    auto stmt = db.prepare("SELECT thread_id FROM threads_awaiting_turn");
    while (stmt.step()) awaiting.push_back(stmt.column_int64(0));
  }
  // Claimed as housekeeping claims: a turn of another process may be answering into one.
  return delete_threads_if_empty(awaiting);
}

// ---- context inputs, retrieval, summaries ----

std::vector<ThreadContextTurn> ChatStore::read_context_turns(SqliteStatement& stmt) {
  std::vector<ThreadContextTurn> turns;
  while (stmt.step()) {
    turns.push_back(
        {stmt.column_int64(0), text_column(stmt, 1), text_column(stmt, 2), text_column(stmt, 3)});
  }
  return turns;
}

std::vector<ThreadContextTurn> ChatStore::load_thread_context_inputs(std::int64_t thread_id) {
  auto& db = conn();
  // Sorting a long chat in SQL sends every row, texts and all, through SQLite's sorter
  // (which spills to a temporary file once the texts outgrow the page cache). So the
  // rows are read in thread-index order and sorted here by the same key. A timestamp
  // that is not valid UTF-8 text would compare differently once sanitized; a chat
  // holding one (only a meddled file can) is sorted by SQLite as before.
  std::vector<ThreadContextTurn> turns;
  {
    // Counting is a walk over the thread index only; growing a vector of thousands of
    // turns step by step costs more (each step moves every turn into a new block).
    auto count = db.prepare("SELECT COUNT(*) FROM turns WHERE thread_id = ?");
    count.bind(1, thread_id);
    if (count.step()) turns.reserve(static_cast<std::size_t>(count.column_int64(0)));
  }
  auto stmt = db.prepare(std::string(CONTEXT_TURN_COLUMNS) + "WHERE thread_id = ?");
  stmt.bind(1, thread_id);
  while (stmt.step()) {
    // The type first: reading the text would convert a number in place.
    if (!stmt.column_is_text(3)) return load_thread_context_inputs_sorted_in_sql(thread_id);
    const std::string_view stamp = stmt.column_view(3);
    if (!is_valid_utf8(stamp)) {
      return load_thread_context_inputs_sorted_in_sql(thread_id);
    }
    turns.push_back(
        {stmt.column_int64(0), text_column(stmt, 1), text_column(stmt, 2), std::string(stamp)});
  }
  // Valid UTF-8 compares byte by byte like SQLite's BINARY collation; turn ids are unique,
  // so the order is total and equals the ORDER BY below.
  const auto earlier = [](const ThreadContextTurn& a, const ThreadContextTurn& b) {
    const int by_time = a.timestamp.compare(b.timestamp);
    return by_time != 0 ? by_time < 0 : a.turn_id < b.turn_id;
  };
  if (!std::is_sorted(turns.begin(), turns.end(), earlier)) {
    std::sort(turns.begin(), turns.end(), earlier);
  }
  return turns;
}

ContextTurnScan ChatStore::scan_thread_context_inputs(std::int64_t thread_id,
                                                      const ContextTextVisitor& visit) {
  auto& db = conn();
  // Read in thread-index order and sorted here, as load_thread_context_inputs does.
  ContextTurnScan scan;
  bool sort_in_sql = false;
  auto stmt = db.prepare(
      "SELECT turn_id, timestamp, user_message, assistant_response FROM turns "
      "WHERE thread_id = ?");
  stmt.bind(1, thread_id);
  while (stmt.step()) {
    // The type first: reading the text would convert a number in place.
    if (!stmt.column_is_text(1) || !is_valid_utf8(stmt.column_view(1))) sort_in_sql = true;
    scan.turns.push_back({stmt.column_int64(0), "", "", sort_in_sql ? "" : stmt.column_text(1)});
    visit(stmt.column_view(2), stmt.column_view(3));
  }
  const std::size_t count = scan.turns.size();
  if (sort_in_sql) {
    // SQLite's order of the same rows; a turn added or deleted since is left out.
    std::unordered_map<std::int64_t, std::size_t> row_of;
    for (std::size_t row = 0; row < count; ++row) row_of.emplace(scan.turns[row].turn_id, row);
    std::vector<ThreadContextTurn> turns;
    auto order = db.prepare(
        "SELECT turn_id, timestamp FROM turns WHERE thread_id = ? ORDER BY timestamp ASC, "
        "turn_id ASC");
    order.bind(1, thread_id);
    while (order.step()) {
      const auto found = row_of.find(order.column_int64(0));
      if (found == row_of.end()) continue;
      turns.push_back({found->first, "", "", text_column(order, 1)});
      scan.rows.push_back(found->second);
    }
    scan.turns = std::move(turns);
    return scan;
  }
  scan.rows.resize(count);
  for (std::size_t row = 0; row < count; ++row) scan.rows[row] = row;
  const auto earlier = [&](std::size_t a, std::size_t b) {
    const int by_time = scan.turns[a].timestamp.compare(scan.turns[b].timestamp);
    return by_time != 0 ? by_time < 0 : scan.turns[a].turn_id < scan.turns[b].turn_id;
  };
  if (!std::is_sorted(scan.rows.begin(), scan.rows.end(), earlier)) {
    std::sort(scan.rows.begin(), scan.rows.end(), earlier);
    std::vector<ThreadContextTurn> turns;
    turns.reserve(count);
    for (const std::size_t row : scan.rows) turns.push_back(std::move(scan.turns[row]));
    scan.turns = std::move(turns);
  }
  return scan;
}

void ChatStore::load_context_texts(const std::vector<ThreadContextTurn*>& turns) {
  auto& db = conn();
  auto stmt = db.prepare("SELECT user_message, assistant_response FROM turns WHERE turn_id = ?");
  for (ThreadContextTurn* turn : turns) {
    stmt.reset();
    stmt.bind(1, turn->turn_id);
    if (!stmt.step()) continue;
    turn->user_text = text_column(stmt, 0);
    turn->assistant_text = text_column(stmt, 1);
  }
}

std::vector<ThreadContextTurn> ChatStore::load_thread_context_inputs_sorted_in_sql(
    std::int64_t thread_id) {
  auto& db = conn();
  auto stmt = db.prepare(std::string(CONTEXT_TURN_COLUMNS) +
                         "WHERE thread_id = ? ORDER BY timestamp ASC, turn_id ASC");
  stmt.bind(1, thread_id);
  return read_context_turns(stmt);
}

std::vector<ThreadContextTurn> ChatStore::load_thread_context_before(
    std::int64_t thread_id, std::int64_t older_than_turn_id, std::int64_t limit) {
  auto& db = conn();
  auto stmt = db.prepare(std::string(CONTEXT_TURN_COLUMNS) +
                         "WHERE thread_id = ? AND turn_id < ? ORDER BY turn_id DESC LIMIT ?");
  stmt.bind(1, thread_id).bind(2, older_than_turn_id).bind(3, limit);
  return read_context_turns(stmt);
}

std::vector<ThreadContextTurn> ChatStore::search_thread_context_fts(std::int64_t thread_id,
                                                                    std::string_view query,
                                                                    std::int64_t older_than_turn_id,
                                                                    std::int64_t limit) {
  auto& db = conn();
  if (!fts_available_) return {};
  if (strip(query).empty()) return {};
  if (limit <= 0) return {};
  try {
    if (fts_ranking_ && is_phrase_union_query(query)) {
      return search_thread_context_ranked(thread_id, query, older_than_turn_id, limit);
    }
    // Any other expression: FTS5 cannot filter by chat, and probing it once per turn of the chat
    // would recompute the bm25 statistics every time. So the index drives, limited to the rowid
    // span of the chat's turns, and each match is first checked against the chat's own turn ids
    // (taken once from the thread index; the "+" keeps that test a filter) before the turn row is
    // read.
    auto stmt = db.prepare(
        "SELECT t.turn_id, t.user_message, t.assistant_response, t.timestamp "
        "FROM turns_fts CROSS JOIN turns t ON t.turn_id = turns_fts.rowid "
        "WHERE turns_fts MATCH ?1 AND t.thread_id = ?2 AND t.turn_id < ?3 "
        "AND turns_fts.rowid >= (SELECT MIN(turn_id) FROM turns WHERE thread_id = ?2) "
        "AND turns_fts.rowid < ?3 "
        "AND +turns_fts.rowid IN (SELECT turn_id FROM turns WHERE thread_id = ?2) "
        "ORDER BY bm25(turns_fts), t.turn_id DESC LIMIT ?4");
    stmt.bind(1, query).bind(2, thread_id).bind(3, older_than_turn_id).bind(4, limit);
    return read_context_turns(stmt);
  } catch (const SqliteError& error) {
    if (!error.is_operational()) throw;
    fts_available_ = false;
    return {};
  }
}

std::vector<ThreadContextTurn> ChatStore::search_thread_context_ranked(
    std::int64_t thread_id, std::string_view query, std::int64_t older_than_turn_id,
    std::int64_t limit) {
  auto& db = conn();
  // The chat's turn ids come from the thread index, ascending.
  std::vector<std::int64_t> ids;
  {
    auto stmt = db.prepare("SELECT turn_id FROM turns WHERE thread_id = ? AND turn_id < ?");
    stmt.bind(1, thread_id).bind(2, older_than_turn_id);
    while (stmt.step()) ids.push_back(stmt.column_int64(0));
  }
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  const std::vector<FtsRankedHit> hits = rank_fts_hits(db, "turns_fts", query, ids, limit);
  std::vector<ThreadContextTurn> turns;
  auto stmt = db.prepare(std::string(CONTEXT_TURN_COLUMNS) + "WHERE turn_id = ?");
  for (const FtsRankedHit& hit : hits) {
    stmt.reset();
    stmt.bind(1, hit.rowid);
    for (auto& turn : read_context_turns(stmt)) turns.push_back(std::move(turn));
  }
  return turns;
}

ThreadContextSummary ChatStore::get_thread_context(std::int64_t thread_id) {
  auto& db = conn();
  auto stmt = db.prepare(
      "SELECT thread_id, summary_text, summarized_through_turn_id, updated_at "
      "FROM thread_context WHERE thread_id = ?");
  stmt.bind(1, thread_id);
  if (!stmt.step()) return ThreadContextSummary{thread_id, "", 0, ""};
  return ThreadContextSummary{stmt.column_int64(0), text_column(stmt, 1), stmt.column_int64(2),
                              text_column(stmt, 3)};
}

void ChatStore::upsert_thread_context(std::int64_t thread_id, std::string_view summary_text,
                                      std::int64_t summarized_through_turn_id) {
  auto& db = conn();
  const std::string stamp = now();
  SqliteTransaction tx(db);
  auto stmt = db.prepare(
      "INSERT INTO thread_context (thread_id, summary_text, summarized_through_turn_id, "
      "updated_at) VALUES (?, ?, ?, ?) ON CONFLICT(thread_id) DO UPDATE SET "
      "summary_text = excluded.summary_text, "
      "summarized_through_turn_id = excluded.summarized_through_turn_id, "
      "updated_at = excluded.updated_at");
  stmt.bind(1, thread_id)
      .bind(2, cp_prefix(sanitize_utf8(summary_text), THREAD_SUMMARY_STORE_CHAR_LIMIT))
      .bind(3, std::max<std::int64_t>(0, summarized_through_turn_id))
      .bind(4, stamp);
  stmt.run();
  tx.commit();
}

}  // namespace kestrane
