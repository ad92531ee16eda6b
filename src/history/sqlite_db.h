// A small owner of one SQLite connection and its prepared statements, with
// errors as values. One thread at a time: the owner serialises use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace varnel::sqlite {

// A statement prepared once and reused; Bind, Step, read the columns, and
// it is reset for the next use by the next Bind after a Reset.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1. Texts are copied.
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view text);
  // A row is ready (true) or the statement has ended (false).
  Result<bool> Step();
  // Runs the statement to its end and resets it.
  Error Run();
  int64_t Int(int column) const;  // columns from 0
  std::string_view Text(int column) const;
  // Clears the bindings and rewinds; done by Run, and needed after a
  // Step loop that stopped early.
  void Reset();

 private:
  sqlite3_stmt* stmt_;
};

class Db {
 public:
  // Opens (creating) the database at `path`.
  static Result<std::unique_ptr<Db>> Open(const std::string& path);
  // Opens the database at `path` for reading only, in a folder that cannot
  // be written: its write-ahead log, if any, is read without locks and
  // without the shared index file (which cannot be made there), so nothing
  // else may write the database meanwhile. kNotFound when there is none.
  static Result<std::unique_ptr<Db>> OpenReadOnly(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one or more statements that return no rows.
  Error Exec(std::string_view sql);
  // The statement for `sql`, prepared on first use and kept.
  Result<Statement*> Prepare(const std::string& sql);
  // Copies committed pages from the write-ahead log into the database
  // without waiting for readers (PASSIVE) or, with `truncate`, waits and
  // empties the log. With synchronous=NORMAL this also flushes both files.
  Error Checkpoint(bool truncate);
  // Pages in the write-ahead log after the last commit.
  int WalFrames() const { return walFrames_; }
  // The last error text of the connection.
  std::string Message() const;

 private:
  explicit Db(sqlite3* db);

  sqlite3* db_;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
  int walFrames_ = 0;
};

}  // namespace varnel::sqlite
