/*
 * Wraps the SQLite C API. Db owns one connection and a map of prepared statements keyed by their
 * SQL text, so each distinct statement is compiled once and Prepare returns the same Statement
 * after that. Every failing call becomes an Error through sqlError, which marks a corrupt file or
 * a file that is not a database as kInvalid. A WAL hook stores the log's page count after each
 * commit in walFrames_, and Checkpoint sets it back to zero.
 */
#include "history/sqlite_db.h"

#include <filesystem>

#include <fmt/format.h>
#include <sqlite3.h>

namespace varnel::sqlite {

namespace {

Error sqlError(sqlite3* db, int rc, std::string_view what) {
  // Both Open paths turn on extended result codes, so the low byte is masked off to get the
  // primary code. That way every corruption variant still counts as SQLITE_CORRUPT.
  ErrorKind kind = (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB ? ErrorKind::kInvalid : ErrorKind::kOther;
  // sqlite3_errmsg needs a handle; when an open failed without giving one, the text comes from the
  // result code alone.
  return Error::New(kind, fmt::format("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

}  // namespace

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before Reset, since resetting can replace the connection's last error;
  // the reset then leaves the statement ready for its next use.
  sqlite3* db = sqlite3_db_handle(stmt_);
  Error err = sqlError(db, rc, "step");
  Reset();
  return Fail(std::move(err));
}

Error Statement::Run() {
  Result<bool> r;
  // Steps past every row until SQLITE_DONE or an error; Reset also runs after a failure, where
  // Step has already reset.
  do {
    r = Step();
  } while (r && *r);
  Reset();
  return r ? Error() : r.error();
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string_view Statement::Text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // A NULL column gives a null pointer, read as an empty view. The length is asked after the text
  // so it counts the UTF-8 just produced. The view lasts only until the statement is stepped or
  // reset.
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, column));
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the bindings; clearing them makes a parameter left unbound on the
  // next use NULL, not the previous value.
  sqlite3_clear_bindings(stmt_);
}

Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX: the connection takes no lock of its own, so callers must serialise its use.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqlError(db, rc, "open " + path);
    // The handle returned with a failed open must still be closed.
    sqlite3_close_v2(db);
    return Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Db>(new Db(db));
}

Result<std::unique_ptr<Db>> Db::OpenReadOnly(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return Fail(Error::New(ErrorKind::kNotFound, fmt::format("open {}: no such file", path)));
  }
  const bool wal = std::filesystem::exists(path + "-wal", ec);
  // A URI, for its parameters; the characters it gives meaning are escaped.
  std::string uri = "file:";
  // Example: 'a#b.db' becomes 'file:a%23b.db'.
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  // Without a log the file is all there is and stays as it is. With one,
  // the "unix-none" file system takes no locks (a read-only descriptor
  // cannot take the write lock that reading a log asks for), and exclusive
  // locking keeps the log's index in memory instead of in a file beside it.
  uri += wal ? "?mode=ro&vfs=unix-none" : "?mode=ro&immutable=1";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqlError(db, rc, "open " + path);
    sqlite3_close_v2(db);
    return Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Db> out(new Db(db));
  if (wal) {
    // Set before any statement reads, while no log has been opened yet; on failure `out` is
    // destroyed and closes the connection.
    if (Error err = out->Exec("PRAGMA locking_mode=EXCLUSIVE"); !err.ok()) return Fail(std::move(err));
  }
  return out;
}

Db::Db(sqlite3* db) : db_(db) {
  // `this` is the hook's context, so the Db's address must stay fixed: copies are deleted, and it
  // is only created inside a unique_ptr.
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int frames) {
        static_cast<Db*>(self)->walFrames_ = frames;
        return SQLITE_OK;
      },
      this);
}

Db::~Db() {
  // Statements are finalized first, while their connection is still open.
  statements_.clear();
  sqlite3_close_v2(db_);
}

Error Db::Exec(std::string_view sql) {
  char* msg = nullptr;
  // sqlite3_exec runs the statements in turn and stops at the first failure, so earlier ones keep
  // their effect unless a transaction surrounds them.
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Error();
  Error err = sqlError(db_, rc, msg != nullptr ? std::string_view(msg) : std::string_view("exec"));
  sqlite3_free(msg);
  return err;
}

Result<Statement*> Db::Prepare(const std::string& sql) {
  // The same Statement goes to every caller of the same text, so one use must end (Run or Reset)
  // before the next begins.
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second.get();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(sqlError(db_, rc, "prepare"));
  auto owned = std::make_unique<Statement>(stmt);
  Statement* p = owned.get();
  statements_.emplace(sql, std::move(owned));
  return p;
}

Error Db::Checkpoint(bool truncate) {
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                     nullptr, nullptr);
  // BUSY means part of the log could not be copied yet; it is not reported as a failure, and the
  // count is cleared anyway.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) return sqlError(db_, rc, "checkpoint");
  walFrames_ = 0;
  return Error();
}

std::string Db::Message() const { return sqlite3_errmsg(db_); }

}  // namespace varnel::sqlite
