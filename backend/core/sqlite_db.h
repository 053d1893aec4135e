#pragma once

// A thin RAII layer over SQLite's C API: one connection, prepared statements with
// bound parameters, and a transaction guard that rolls back unless committed.
// Values only ever reach SQL as bound parameters.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrane {

// An error reported by SQLite; what() is SQLite's own message ("database is locked").
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int extended_code, const std::string& message);

  int code() const { return extended_code_ & 0xff; }
  int extended_code() const { return extended_code_; }
  // The failures of the operating kind: locks, I/O, a missing module, a rejected
  // statement or full-text expression. Constraint and corruption errors are not.
  bool is_operational() const;
  bool is_constraint() const;
  // Refused for another connection's lock (SQLITE_BUSY, SQLITE_LOCKED).
  bool is_busy() const;
  // A row that names a parent row that is not there (or no longer).
  bool is_foreign_key_violation() const;

 private:
  int extended_code_;
};

class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Parameter indexes start at 1, as in SQLite.
  int parameter_count() const;
  SqliteStatement& bind(int index, std::int64_t value);
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind_optional(int index,
                                 const std::optional<std::string>& text);  // NULL when nullopt
  SqliteStatement& bind_null(int index);

  // Steps once: true when a row is ready, false when the statement is done.
  bool step();
  // Steps until done, discarding rows.
  void run();
  void reset();

  // Column indexes start at 0.
  int column_count() const;
  std::string column_name(int index) const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  std::string column_text(int index) const;  // "" for NULL
  // The column's text without a copy: valid only until the next step, reset or read of
  // the same column as another type. "" for NULL.
  std::string_view column_view(int index) const;
  // True when the stored value is text (not a number, blob or NULL).
  bool column_is_text(int index) const;
  std::optional<std::string> column_optional_text(int index) const;

 private:
  void check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteConnection {
 public:
  // Opens (creating when missing) the file; a statement that meets another
  // connection's lock waits up to busy_timeout_ms before it fails.
  explicit SqliteConnection(const std::filesystem::path& path, int busy_timeout_ms = 5000);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Closing rolls back anything not committed. Never throws.
  void close() noexcept;
  bool is_open() const { return db_ != nullptr; }

  // Runs a script of statements without parameters (schema, PRAGMAs).
  void exec(std::string_view sql);
  SqliteStatement prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE (cascades not counted).
  std::int64_t changes() const;
  bool in_transaction() const;
  // How long a statement that meets another connection's lock waits before it fails.
  void set_busy_timeout(int busy_timeout_ms);
  // Unregisters every virtual-table module (FTS5 among them) from this connection.
  void drop_virtual_table_modules();

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* require_open() const;

  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction (the write lock is taken up front, waiting through
// the busy time-out); the destructor rolls back unless commit() succeeded, so a
// failed operation never leaves statements behind for a later commit.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteConnection& conn);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  void commit();

 private:
  SqliteConnection& conn_;
  bool done_ = false;
};

}  // namespace kestrane
