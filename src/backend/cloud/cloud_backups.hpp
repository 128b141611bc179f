#pragma once
// cloud-recordings.sqlite: which clips of which camera are stored in the cloud for which
// account. Rows are only added; one connection, used by one caller at a time.
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "errors/error.hpp"
#include "sqlschema/schema_version.hpp"

namespace SQLite {
class Database;
}

namespace vorn::backend {

class CloudBackups {
 public:
  static Result<std::unique_ptr<CloudBackups>> Open(const std::string& path);
  ~CloudBackups();

  Result<std::set<std::string>> names(const std::string& license, const std::string& camera);
  Status add(const std::string& license, const std::string& camera, const std::string& name);

 private:
  explicit CloudBackups(std::unique_ptr<SQLite::Database> db);
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
};

std::span<const sqlschema::Step> CloudBackupSchemaSteps();

}  // namespace vorn::backend
