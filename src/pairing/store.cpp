/*
 * Keeps pairing offers and paired devices in an SQLite database. An offer starts out approved or
 * waits for approval, depending on its role; redeeming deletes it and creates a device whose
 * credential later authenticates requests. Tokens, exchange secrets and credentials are stored as
 * digests, so their plain text leaves only in the returned values. Operations on an open store run
 * one at a time under mu_ and turn database exceptions into errors; after closing they report a
 * closed database.
 */
#include "pairing/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <optional>

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"

namespace vorn::pairing {

// Errors carry the address of one of these kinds, which separates a missing row or a full queue
// from a database failure.
const ErrorKind NoRows{"sql: no rows in result set"};
const ErrorKind QueueFull{"pairing queue full"};
const ErrorKind DatabaseFailed{"pairing database"};

namespace {

// Version 1: offers, devices and the flag that a phone has ever paired. A file made before
// versions were kept has the tables already and gets the flag from its devices.
constexpr const char* Version1 = R"sql(
CREATE TABLE IF NOT EXISTS offers (
  token BLOB PRIMARY KEY,
  exchange BLOB UNIQUE,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  expires INTEGER NOT NULL,
  approved INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  credential BLOB NOT NULL UNIQUE,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS setup (
  registered INTEGER PRIMARY KEY CHECK (registered = 1)
);
INSERT OR IGNORE INTO setup (registered) SELECT 1 WHERE EXISTS (SELECT 1 FROM devices WHERE role = 'phone');
)sql";

constexpr sqlschema::Step Steps[] = {{Version1}};

Error dbError(const std::exception& e) { return Error(e.what(), &DatabaseFailed); }
Error noRows() { return Error(NoRows.name, &NoRows); }

// Wall-clock time, because expiry and creation times are written to the file and must still
// compare correctly after a restart.
std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The digest of the secret's text, as stored.
std::string digest(std::string_view secret) { return crypto::Sha256(secret); }

// The secret columns hold blobs, and SQLite never treats a blob as equal to text, so lookups must
// bind this way too. The bytes are copied by the bind, which lets callers pass a temporary digest.
void bindBlob(SQLite::Statement& q, int index, const std::string& bytes) { q.bind(index, bytes.data(), int(bytes.size())); }

// Roles whose offers carry a second secret and must be approved first. offer() and redeem() both
// ask here, so that an offer is redeemed by the kind of secret it was made for.
bool needsExchange(std::string_view role) { return role == "tv" || role == "desktop-request"; }

// Expects a statement standing on a row, with id, name and role selected in that order.
PairedDevice readDevice(SQLite::Statement& q) {
  return {q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()};
}

}  // namespace

std::span<const sqlschema::Step> StoreSchemaSteps() { return Steps; }

Store::Store(std::unique_ptr<SQLite::Database> db, Clock clock) : db_(std::move(db)), clock_(std::move(clock)) {
  if (!clock_) clock_ = systemNow;
}

Store::~Store() {
  authenticate_.reset();  // before its database
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& path, Clock clock) {
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Runs before a Store exists, so the methods below can rely on the current tables.
    if (auto up = sqlschema::Upgrade(*db, Steps); !up) return Error(up.error().text(), &DatabaseFailed);
    return std::shared_ptr<Store>(new Store(std::move(db), std::move(clock)));
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

Status Store::Close() {
  std::lock_guard lock(mu_);
  try {
    // The cached statement goes before its connection, which SQLite will not close while
    // statements are open. Closing twice is harmless, as both pointers are then already null.
    authenticate_.reset();
    db_.reset();
  } catch (const std::exception& e) {
    return dbError(e);
  }
  return {};
}

// Must stand at the top level of a method: the lock then lasts until the method returns, and
// Close() cannot remove the database midway.
#define VORN_STORE_GUARD                                  \
  std::lock_guard lock(mu_);                              \
  if (!db_) return Error("sql: database is closed", &DatabaseFailed)

Result<Offer> Store::offer(std::string_view role, std::string_view name) {
  Offer out{crypto::NewToken(), needsExchange(role) ? crypto::NewToken() : std::string()};
  VORN_STORE_GUARD;
  try {
    std::int64_t t = now();
    SQLite::Transaction tx(*db_);
    // Expired offers go first so that they do not count towards the role's limit below.
    SQLite::Statement prune(*db_, "DELETE FROM offers WHERE expires <= ?");
    prune.bind(1, t);
    prune.exec();
    // Counting and inserting are one statement: when the role already has OffersPerRole offers,
    // the SELECT yields no row and exec() returns 0.
    SQLite::Statement insert(*db_,
                             "INSERT INTO offers (token, exchange, name, role, expires, approved) "
                             "SELECT ?, ?, ?, ?, ?, ? WHERE (SELECT COUNT(*) FROM offers WHERE role = ?) < ?");
    bindBlob(insert, 1, digest(out.token));
    // Binds NULL, not an empty blob: the column is UNIQUE, and SQLite allows many NULLs there but
    // only one empty value.
    if (out.exchange.empty()) insert.bind(2);
    else bindBlob(insert, 2, digest(out.exchange));
    insert.bind(3, std::string(name));
    insert.bind(4, std::string(role));
    insert.bind(5, t + OfferLifetimeSeconds);
    // Without an exchange secret there is no approval step, so the offer can be redeemed by its
    // token at once.
    insert.bind(6, out.exchange.empty() ? 1 : 0);
    insert.bind(7, std::string(role));
    insert.bind(8, OffersPerRole);
    if (insert.exec() != 1) return Error(QueueFull.name, &QueueFull);  // the transaction rolls back
    tx.commit();
    return out;
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

Status Store::approve(std::string_view token, std::string_view role) {
  VORN_STORE_GUARD;
  try {
    // The conditions sit in the UPDATE itself, so an offer is approved at most once. An unknown
    // token, a wrong role, an earlier approval and an expired offer all end as no rows.
    SQLite::Statement q(*db_, "UPDATE offers SET approved = 1 WHERE token = ? AND role = ? AND approved = 0 AND expires > ?");
    bindBlob(q, 1, digest(token));
    q.bind(2, std::string(role));
    q.bind(3, now());
    if (q.exec() != 1) return noRows();
    return {};
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

Result<Redeemed> Store::redeem(std::string_view token, std::string_view name, std::string_view role) {
  VORN_STORE_GUARD;
  try {
    std::int64_t t = now();
    SQLite::Transaction tx(*db_);
    bool byExchange = needsExchange(role);
    // Checks and consumes the offer in one step, so one secret yields at most one device. If a
    // later statement fails, the rollback brings the offer back.
    SQLite::Statement take(*db_, byExchange ? "DELETE FROM offers WHERE exchange = ? AND role = ? AND approved = 1 AND expires > ? "
                                              "RETURNING name, role"
                                            : "DELETE FROM offers WHERE token = ? AND role = ? AND approved = 1 AND expires > ? "
                                              "RETURNING name, role");
    bindBlob(take, 1, digest(token));
    take.bind(2, std::string(role));
    take.bind(3, t);
    if (!take.executeStep()) return noRows();
    Redeemed out;
    // For exchange roles the name stored with the offer wins and the argument is ignored, so the
    // device gets the name that pendingName() gave out for approval.
    out.device.name = byExchange ? take.getColumn(0).getString() : std::string(name);
    std::string offerRole = take.getColumn(1).getString();
    // Ends the DELETE before the commit, which SQLite refuses while a writing statement is still
    // in progress. The columns are read beforehand because the reset drops the row.
    take.reset();
    // An offer for "desktop-request" becomes a "desktop" device; other roles carry over unchanged.
    out.device.role = offerRole == "desktop-request" ? "desktop" : offerRole;
    out.device.id = crypto::RandomText();
    out.credential = crypto::NewToken();
    SQLite::Statement insert(*db_, "INSERT INTO devices (id, name, role, credential, created) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, out.device.id);
    insert.bind(2, out.device.name);
    insert.bind(3, out.device.role);
    bindBlob(insert, 4, digest(out.credential));
    insert.bind(5, t);
    insert.exec();
    // Part of the same transaction as the device; for a second phone the row exists already and
    // nothing changes.
    if (offerRole == "phone") db_->exec("INSERT OR IGNORE INTO setup (registered) VALUES (1)");
    tx.commit();
    return out;
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

// Reads the lasting flag, which revoke() does not clear. After the only phone is paired and
// revoked, this still says true while HasPhone() says false.
Result<bool> Store::registered() {
  VORN_STORE_GUARD;
  try {
    SQLite::Statement q(*db_, "SELECT EXISTS (SELECT 1 FROM setup WHERE registered = 1)");
    q.executeStep();
    return q.getColumn(0).getInt() == 1;
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

Result<PairedDevice> Store::authenticate(std::string_view credential) {
  VORN_STORE_GUARD;
  try {
    // Prepared on first use and kept for later calls; sharing one statement works because mu_ is
    // held throughout.
    if (!authenticate_)
      authenticate_ = std::make_unique<SQLite::Statement>(*db_, "SELECT id, name, role FROM devices WHERE credential = ?");
    SQLite::Statement& q = *authenticate_;
    q.reset();
    bindBlob(q, 1, digest(credential));
    bool found = q.executeStep();
    std::optional<PairedDevice> device;
    if (found) device = readDevice(q);
    q.reset();  // no read transaction stays open between requests
    if (!device) return noRows();
    return *device;
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

Result<std::vector<PairedDevice>> Store::devices() {
  VORN_STORE_GUARD;
  try {
    // Creation times are whole seconds, so the id settles the order of devices paired within the
    // same second.
    SQLite::Statement q(*db_, "SELECT id, name, role FROM devices ORDER BY created, id");
    std::vector<PairedDevice> out;
    while (q.executeStep()) out.push_back(readDevice(q));
    return out;
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

Result<bool> Store::HasPhone() {
  VORN_STORE_GUARD;
  try {
    SQLite::Statement q(*db_, "SELECT EXISTS (SELECT 1 FROM devices WHERE role = 'phone')");
    q.executeStep();
    return q.getColumn(0).getInt() == 1;
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

Result<PairedDevice> Store::Device(std::string_view id) {
  VORN_STORE_GUARD;
  try {
    SQLite::Statement q(*db_, "SELECT id, name, role FROM devices WHERE id = ?");
    q.bind(1, std::string(id));
    if (!q.executeStep()) return noRows();
    return readDevice(q);
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

// Does not look at approval: the answer stays true from the offer's creation until it is redeemed
// or expires.
Result<bool> Store::exchangePending(std::string_view exchange, std::string_view role) {
  VORN_STORE_GUARD;
  try {
    SQLite::Statement q(*db_, "SELECT EXISTS (SELECT 1 FROM offers WHERE exchange = ? AND role = ? AND expires > ?)");
    bindBlob(q, 1, digest(exchange));
    q.bind(2, std::string(role));
    q.bind(3, now());
    q.executeStep();
    return q.getColumn(0).getInt() == 1;
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

Result<std::string> Store::pendingName(std::string_view token, std::string_view role) {
  VORN_STORE_GUARD;
  try {
    // Uses the same conditions as approve(), so a name is given only for an offer that can still
    // be approved. Offers approved from the start are not found.
    SQLite::Statement q(*db_, "SELECT name FROM offers WHERE token = ? AND role = ? AND approved = 0 AND expires > ?");
    bindBlob(q, 1, digest(token));
    q.bind(2, std::string(role));
    q.bind(3, now());
    if (!q.executeStep()) return noRows();
    return q.getColumn(0).getString();
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

// Returns the number of rows deleted, 1 or 0, since the id is the primary key; an unknown id is
// not an error. The device's credential fails from the next authenticate() on, which also ends a
// running screen session at its next recheck.
Result<int> Store::revoke(std::string_view id) {
  VORN_STORE_GUARD;
  try {
    SQLite::Statement q(*db_, "DELETE FROM devices WHERE id = ?");
    q.bind(1, std::string(id));
    return q.exec();
  } catch (const std::exception& e) {
    return dbError(e);
  }
}

}  // namespace vorn::pairing
