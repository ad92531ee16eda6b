// The layout of the job records' database and how an older one is brought
// up to date. The version is kept in the database (PRAGMA user_version);
// each change of the layout is one migration, applied in order when the
// store opens, so a store written by any earlier version opens.
#pragma once

#include "base/error.h"
#include "history/sqlite_db.h"

namespace varnel::history {

// The layout this program writes.
inline constexpr int kSchemaVersion = 3;

// Creates the tables of a new database, or applies to an older one the
// migrations it lacks, in one transaction. Fails without changing anything
// for a database written by a newer version (its layout is unknown here).
Error MigrateSchema(sqlite::Db& db);

// Whether a database that cannot be written can be read as it is: any
// layout up to this program's (the columns read are those of the first).
// Fails for a newer one, as MigrateSchema does.
Error CheckSchemaReadable(sqlite::Db& db);

}  // namespace varnel::history
