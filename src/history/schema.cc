#include "history/schema.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varnel::history {

namespace {

struct Migration {
  int version;           // the version the database has once it is applied
  std::string_view sql;  // one or more statements
};

constexpr Migration kMigrations[] = {
    // 1: the records as the first store wrote them, before the layout had
    // a version.
    {1,
     "CREATE TABLE jobs("
     " id INTEGER PRIMARY KEY,"      // the id's number (IDKey)
     " time_ms INTEGER NOT NULL,"    // accepted
     " active_ms INTEGER NOT NULL,"  // last written
     " printer TEXT NOT NULL,"
     " status INTEGER NOT NULL,"     // Status, for the filter
     " done INTEGER NOT NULL,"
     " bytes INTEGER NOT NULL,"      // counted against the byte bound
     " payload INTEGER NOT NULL,"    // kNoPayload, kImagePayload, kProgramPayload
     " segment INTEGER NOT NULL,"    // where the payload lies (PayloadRef)
     " offset INTEGER NOT NULL,"
     " length INTEGER NOT NULL,"
     " entry TEXT NOT NULL)"},       // EncodeEntry
    // 2: the job's kind, so that counts and filters by kind read no JSON.
    {2,
     "ALTER TABLE jobs ADD COLUMN kind TEXT NOT NULL DEFAULT '';"
     "UPDATE jobs SET kind = coalesce(json_extract(entry, '$.kind'), '') WHERE json_valid(entry)"},
    // 3: every entry holds the keys this version writes, so that a listing
    // sends the entries as they are stored. The keys added since the first
    // layout come last, in EncodeEntry's order, with its values for a job
    // that has none.
    {3,
     "UPDATE jobs SET entry = json_insert(entry, '$.awaiting_reply', json('false'), '$.attempts', 0,"
     " '$.moved_to', '', '$.move_reason', '') WHERE json_valid(entry) AND json_type(entry) = 'object'"},
};
static_assert(std::size(kMigrations) == kSchemaVersion);

Result<int64_t> scalar(sqlite::Db& db, const std::string& sql) {
  Result<sqlite::Statement*> stmt = db.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  Result<bool> row = (*stmt)->Step();
  if (!row) return Fail(row.error());
  int64_t value = *row ? (*stmt)->Int(0) : 0;
  (*stmt)->Reset();
  return value;
}

Error newerLayout(int64_t version) {
  return Error::New(
      fmt::format("history database has layout version {}, newer than this program's {}", version, kSchemaVersion));
}

}  // namespace

Error CheckSchemaReadable(sqlite::Db& db) {
  Result<int64_t> version = scalar(db, "PRAGMA user_version");
  if (!version) return version.error();
  return *version > kSchemaVersion ? newerLayout(*version) : Error();
}

Error MigrateSchema(sqlite::Db& db) {
  Result<int64_t> version = scalar(db, "PRAGMA user_version");
  if (!version) return version.error();
  if (*version == 0) {
    // A store of the first layout has the table but no version.
    Result<int64_t> tables = scalar(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'jobs'");
    if (!tables) return tables.error();
    if (*tables > 0) *version = 1;
  }
  if (*version > kSchemaVersion) return newerLayout(*version);
  if (*version == kSchemaVersion) return Error();
  std::string sql = "BEGIN IMMEDIATE;";
  for (const Migration& m : kMigrations) {
    if (m.version <= *version) continue;
    sql += m.sql;
    sql += ";";
  }
  sql += fmt::format("PRAGMA user_version = {};COMMIT", kSchemaVersion);
  if (Error err = db.Exec(sql); !err.ok()) {
    (void)db.Exec("ROLLBACK");
    return Error::Wrap("migrate history database", std::move(err));
  }
  return Error();
}

}  // namespace varnel::history
