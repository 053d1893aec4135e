/*
 * Turns SQLite's C handles into owning objects and its result codes into SqliteError exceptions. A
 * connection opens the database and hands out prepared statements; a statement is bound, stepped,
 * read column by column, and reset before it is bound again. A transaction borrows its connection,
 * which has to outlive it. Calls that need an open database go through require_open, which throws
 * once close has cleared the handle.
 */
#include "backend/core/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

namespace kestrane {

namespace {

// SQLite keeps the message of the latest call on the connection, so this has to run before another
// call on db replaces it. Without a connection only the generic text for rc is available.
[[noreturn]] void throw_error(sqlite3* db, int rc) {
  // Extended result codes are on, so rc already carries the detail.
  throw SqliteError(rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

SqliteError::SqliteError(int extended_code, const std::string& message)
    : std::runtime_error(message), extended_code_(extended_code) {}

// code() keeps the low byte, so the extended variants match too: SQLITE_BUSY_SNAPSHOT is 517, and
// 517 & 0xff is 5, SQLITE_BUSY.
bool SqliteError::is_busy() const { return code() == SQLITE_BUSY || code() == SQLITE_LOCKED; }

bool SqliteError::is_operational() const {
  switch (code()) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

bool SqliteError::is_constraint() const { return code() == SQLITE_CONSTRAINT; }

// Compares the full code, since the low byte alone cannot tell constraints apart: 787 & 0xff is
// 19, plain SQLITE_CONSTRAINT.
bool SqliteError::is_foreign_key_violation() const {
  return extended_code_ == SQLITE_CONSTRAINT_FOREIGNKEY;
}

// ---- SqliteStatement ----

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) {
    // A throwing constructor gets no destructor call, so cleanup happens here. After a failed
    // prepare stmt_ is null and finalizing null does nothing, which leaves the connection's
    // message intact for throw_error.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw_error(db, rc);
  }
  // Blank or comment-only SQL prepares with SQLITE_OK but yields no statement; rejecting it keeps
  // stmt_ non-null until a move.
  if (stmt_ == nullptr) throw SqliteError(SQLITE_MISUSE, "empty SQL statement");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void SqliteStatement::check_bind(int rc) const {
  if (rc != SQLITE_OK) throw_error(db_, rc);
}

int SqliteStatement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view's buffer may go away
  // before step().
  check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

SqliteStatement& SqliteStatement::bind_optional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Leave the statement reusable; the error stays readable on the connection.
  try {
    throw_error(db_, rc);
  } catch (...) {
    sqlite3_reset(stmt_);
    throw;
  }
}

void SqliteStatement::run() {
  while (step()) {
  }
}

// Needed between runs: SQLite refuses binds on a statement that has been stepped and not reset. A
// reset alone keeps the old values, so they are cleared too, and parameters not bound again read
// as NULL.
void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

std::string SqliteStatement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

bool SqliteStatement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// NULL reads as 0 here; column_is_null tells the two apart, and has to be asked first because a
// conversion can leave the reported type undefined.
std::int64_t SqliteStatement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

std::string SqliteStatement::column_text(int index) const {
  return std::string(column_view(index));
}

std::string_view SqliteStatement::column_view(int index) const {
  // Text first, then its size: asking for the size first could convert the value twice.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))};
}

bool SqliteStatement::column_is_text(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_TEXT;
}

std::optional<std::string> SqliteStatement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

// ---- SqliteConnection ----

SqliteConnection::SqliteConnection(const std::filesystem::path& path, int busy_timeout_ms) {
  std::string name = path.string();
  // This SQLite reads "file:" names as URIs; a plain path must stay a path.
  if (name.starts_with("file:")) name = "./" + name;
  const int rc =
      sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The text belongs to the handle, so it is copied before the close. A failed open usually
    // still yields a handle, which has to be released.
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(rc, message + ": " + path.string());
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::set_busy_timeout(int busy_timeout_ms) {
  sqlite3_busy_timeout(require_open(), busy_timeout_ms);
}

void SqliteConnection::close() noexcept {
  if (db_ == nullptr) return;
  // close_v2 defers the close until any statement still alive is finalized.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

sqlite3* SqliteConnection::require_open() const {
  if (db_ == nullptr) throw SqliteError(SQLITE_MISUSE, "Cannot operate on a closed database.");
  return db_;
}

void SqliteConnection::exec(std::string_view sql) {
  sqlite3* db = require_open();
  const std::string script(sql);
  char* message = nullptr;
  // Stops at the first failing statement; earlier ones keep their effect unless a transaction is
  // open around them.
  const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    // The message comes from SQLite's allocator and is freed here, after the copy and before the
    // throw.
    sqlite3_free(message);
    throw SqliteError(rc, text);
  }
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) {
  return SqliteStatement(require_open(), sql);
}

std::int64_t SqliteConnection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(require_open());
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(require_open()); }

bool SqliteConnection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

void SqliteConnection::drop_virtual_table_modules() {
  const int rc = sqlite3_drop_modules(require_open(), nullptr);
  if (rc != SQLITE_OK) throw_error(db_, rc);
}

// ---- SqliteTransaction ----

SqliteTransaction::SqliteTransaction(SqliteConnection& conn) : conn_(conn) {
  // If this throws, construction fails and the destructor does not run, so no rollback is tried
  // for a transaction that never began.
  conn_.exec("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction() {
  if (done_ || !conn_.in_transaction()) return;
  // Some errors (a full disk, I/O) end the transaction themselves; otherwise undo it.
  sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit() {
  // A COMMIT that throws, for example on a busy lock, leaves done_ false, so the destructor still
  // rolls back.
  conn_.exec("COMMIT");
  done_ = true;
}

}  // namespace kestrane
