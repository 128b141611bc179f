/*
 * Keeps outgoing portal events in a SQLite table until they are delivered. Opening creates the
 * file if needed, sets the lock wait and upgrades the schema before a store object exists, so its
 * methods can count on the tables. An event is inserted as due at once, read by a delivery pass
 * when its time has come, and then either removed or postponed with a raised attempt count.
 * Methods turn SQLite exceptions into returned errors that name the failed step.
 */
#include "backend/portal/portal_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

namespace vorn::backend {
namespace {

// Concurrent operations each open their own connection: they wait for each other's locks
// instead of failing at once.
constexpr const char* ConnectionSettings = "PRAGMA busy_timeout=5000;";

// Version 1: the event queue and the PPE rules. IF NOT EXISTS keeps the tables of a file
// made before versions were kept.
constexpr const char* Version1 = R"sql(
CREATE TABLE IF NOT EXISTS pendrix_event_queue (
  id TEXT PRIMARY KEY,
  event_type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_retry_at INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pendrix_event_queue_due ON pendrix_event_queue(next_retry_at, created_at);
CREATE TABLE IF NOT EXISTS pendrix_ppe_rules (
  id TEXT PRIMARY KEY,
  camera_name TEXT NOT NULL,
  zone_name TEXT NOT NULL,
  shift_name TEXT NOT NULL,
  required_ppe_json TEXT NOT NULL
);
)sql";

// A schema change belongs in a further entry. Editing the first would not alter existing files,
// since its CREATE statements skip tables that are already there.
constexpr sqlschema::Step Steps[] = {{Version1}};

const ErrorKind PendrixStoreFailed{"portal store failed"};

// The outer text says what was being done; the inner error carries SQLite's message and the kind
// callers can test for.
Error storeError(std::string_view step, const SQLite::Exception& e) {
  return Error(std::string(step), Error(e.what(), &PendrixStoreFailed));
}

}  // namespace

std::span<const sqlschema::Step> PendrixStoreSchemaSteps() { return Steps; }

pendrixStore::pendrixStore(std::unique_ptr<SQLite::Database> db) : db_(std::move(db)) {}
pendrixStore::~pendrixStore() = default;

Result<std::unique_ptr<pendrixStore>> pendrixStore::Open(const std::string& path) {
  // Queued events name people and carry snapshots: a new file is private to the dashboard.
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Set before the upgrade, so that the schema steps also wait up to five seconds for another
    // connection's lock.
    db->exec(ConnectionSettings);
  } catch (const SQLite::Exception& e) {
    return storeError("open portal store", e);
  }
  if (auto up = sqlschema::Upgrade(*db, Steps); !up) return Error("open portal store", up.error());
  // The constructor is private, which rules out make_unique here.
  return std::unique_ptr<pendrixStore>(new pendrixStore(std::move(db)));
}

// The id is the primary key, so queueing the same id twice returns an error and leaves the first
// row as it was. `createdAt` is stored as text and sorted as text, so its format must sort in time
// order.
Status pendrixStore::enqueue(std::string_view id, std::string_view eventType, std::string_view payloadJson,
                             std::int64_t nowUnix, std::string_view createdAt) {
  try {
    SQLite::Statement insert(*db_,
                             "INSERT INTO pendrix_event_queue (id, event_type, payload_json, attempts, next_retry_at, "
                             "created_at) VALUES (?, ?, ?, 0, ?, ?)");
    insert.bind(1, std::string(id));
    insert.bind(2, std::string(eventType));
    insert.bind(3, std::string(payloadJson));
    insert.bind(4, static_cast<int64_t>(nowUnix));
    insert.bind(5, std::string(createdAt));
    insert.exec();
  } catch (const SQLite::Exception& e) {
    return storeError("queue portal event", e);
  }
  return {};
}

// Reading does not claim the rows: they come back on the next call until remove or retryLater is
// called for them. At time 100, rows due at 90 and 100 are returned and one due at 101 waits.
Result<std::vector<pendrixQueuedEvent>> pendrixStore::dueEvents(std::int64_t nowUnix, int limit) {
  std::vector<pendrixQueuedEvent> out;
  try {
    SQLite::Statement q(*db_,
                        "SELECT id, payload_json, attempts FROM pendrix_event_queue WHERE next_retry_at <= ? "
                        "ORDER BY created_at ASC LIMIT ?");
    q.bind(1, static_cast<int64_t>(nowUnix));
    q.bind(2, limit);
    while (q.executeStep()) {
      try {
        out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt64()});
      } catch (const SQLite::Exception&) {
        // An unreadable row is skipped; the others still go out.
      }
    }
  } catch (const SQLite::Exception& e) {
    return storeError("read due portal events", e);
  }
  return out;
}

// Deleting an id that is no longer queued changes nothing and still counts as success.
Status pendrixStore::remove(std::string_view id) {
  try {
    SQLite::Statement del(*db_, "DELETE FROM pendrix_event_queue WHERE id = ?");
    del.bind(1, std::string(id));
    del.exec();
  } catch (const SQLite::Exception& e) {
    return storeError("remove delivered portal event", e);
  }
  return {};
}

Status pendrixStore::retryLater(std::string_view id, std::int64_t nextRetryAt) {
  try {
    // The count is raised inside SQL, so the caller need not pass the old value and two writers
    // cannot lose an increment.
    SQLite::Statement up(*db_, "UPDATE pendrix_event_queue SET attempts = attempts + 1, next_retry_at = ? WHERE id = ?");
    up.bind(1, static_cast<int64_t>(nextRetryAt));
    up.bind(2, std::string(id));
    up.exec();
  } catch (const SQLite::Exception& e) {
    return storeError("postpone portal event", e);
  }
  return {};
}

Result<std::optional<std::int64_t>> pendrixStore::earliestDue() {
  try {
    SQLite::Statement q(*db_, "SELECT MIN(next_retry_at) FROM pendrix_event_queue");
    // MIN over an empty table still yields one row, holding NULL. Without the null test an empty
    // queue would read as due at time 0.
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(q.getColumn(0).getInt64());
  } catch (const SQLite::Exception& e) {
    return storeError("read when portal events fall due", e);
  }
}

// Counts postponed rows as well as those due now, so it can be above zero while dueEvents returns
// nothing.
Result<std::int64_t> pendrixStore::queuedCount() {
  try {
    SQLite::Statement q(*db_, "SELECT COUNT(*) FROM pendrix_event_queue");
    if (q.executeStep()) return q.getColumn(0).getInt64();
    return std::int64_t{0};
  } catch (const SQLite::Exception& e) {
    return storeError("count portal events", e);
  }
}

}  // namespace vorn::backend
