/*
 * Reads the version stored in a SQLite file and runs the SQL of the steps it still lacks, turning
 * the library's exceptions into Error results.
 */
#include "sqlschema/schema_version.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>

namespace vorn::sqlschema {

const ErrorKind NewerSchema{"newer database schema"};

Result<int> Version(SQLite::Database& db) {
  try {
    return db.execAndGet("PRAGMA user_version").getInt();
  } catch (const SQLite::Exception& e) {
    return Error(e.what());
  }
}

Result<int> Upgrade(SQLite::Database& db, std::span<const Step> steps) {
  auto before = Version(db);
  if (!before) return before.error();
  const int latest = int(steps.size());
  if (*before > latest)
    return Error("database schema " + std::to_string(*before) + " is newer than this program's " +
                     std::to_string(latest),
                 &NewerSchema);
  try {
    for (int v = *before; v < latest; ++v) {
      // The SQL and the new version commit together. Going from 1 to 3, a failure in steps[2]
      // rolls back that step alone; the file stays at 2 and the next Upgrade resumes there.
      SQLite::Transaction step(db);
      db.exec(steps[size_t(v)].sql);
      // PRAGMA takes no bound value; the number is ours.
      db.exec("PRAGMA user_version = " + std::to_string(v + 1));
      step.commit();
    }
  } catch (const SQLite::Exception& e) {
    return Error(std::string("upgrade database schema: ") + e.what());
  }
  return *before;
}

}  // namespace vorn::sqlschema
