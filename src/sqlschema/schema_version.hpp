#pragma once
// A database file records its schema version in PRAGMA user_version. Opening it applies, in
// order and each in its own transaction, every upgrade step past that version; a file of a
// newer program is refused rather than written in a form that program would misread.
#include <span>
#include <string>

#include "errors/error.hpp"

namespace SQLite {
class Database;
}

namespace vorn::sqlschema {

// Step i (from 0) takes a file from version i to version i + 1.
struct Step {
  const char* sql;
};

// A file newer than the steps know.
extern const ErrorKind NewerSchema;

// Brings `db` to version steps.size(); the version it had before.
Result<int> Upgrade(SQLite::Database& db, std::span<const Step> steps);
// PRAGMA user_version of `db`.
Result<int> Version(SQLite::Database& db);

}  // namespace vorn::sqlschema
