#pragma once
// The link's store pendrix_bridge.db: the event queue (the outbox of signed events) and the
// PPE rules table. The vertical dashboards keep their own tables in the same file, each
// created by its own store class on database() with CREATE TABLE IF NOT EXISTS; the file's
// schema version belongs to the steps below. Opened per operation, so SQLite's own locking
// orders concurrent writers.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "sqlschema/schema_version.hpp"

namespace SQLite {
class Database;
}

namespace vorn::backend {

// The store's schema, oldest step first.
std::span<const sqlschema::Step> PendrixStoreSchemaSteps();

// One queued event as the delivery pass reads it.
struct pendrixQueuedEvent {
  std::string id;
  std::string payloadJson;  // exactly the bytes that are sent and signed
  std::int64_t attempts = 0;
};

class pendrixStore {
 public:
  // Opens (creating) the file and brings its schema up to date.
  static Result<std::unique_ptr<pendrixStore>> Open(const std::string& path);
  ~pendrixStore();
  pendrixStore(const pendrixStore&) = delete;
  pendrixStore& operator=(const pendrixStore&) = delete;

  // The connection, for the tables of the dashboards that share this file.
  SQLite::Database& database() { return *db_; }

  // Inserts one queue row, due from `nowUnix`.
  Status enqueue(std::string_view id, std::string_view eventType, std::string_view payloadJson, std::int64_t nowUnix,
                 std::string_view createdAt);
  // Rows due at `nowUnix`, oldest first, at most `limit`.
  Result<std::vector<pendrixQueuedEvent>> dueEvents(std::int64_t nowUnix, int limit);
  // A delivered row leaves the queue.
  Status remove(std::string_view id);
  // A failed delivery: attempts + 1, due again at `nextRetryAt`.
  Status retryLater(std::string_view id, std::int64_t nextRetryAt);
  // Rows in the queue.
  Result<std::int64_t> queuedCount();
  // When the earliest row falls due (none: the queue is empty).
  Result<std::optional<std::int64_t>> earliestDue();

 private:
  explicit pendrixStore(std::unique_ptr<SQLite::Database> db);
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace vorn::backend
