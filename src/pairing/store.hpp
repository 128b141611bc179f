#pragma once
// The paired-device store, devices.sqlite: pending pairing offers, paired devices and the
// flag that a phone has ever paired. Only SHA-256 digests of the 43-character token,
// exchange and credential texts are kept. One connection, used by one caller at a time,
// orders all database work of the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "json/object.hpp"
#include "sqlschema/schema_version.hpp"

namespace SQLite {
class Database;
class Statement;
}

namespace vorn::pairing {

// "sql: no rows in result set": nothing matched (unknown, expired, unapproved or used).
extern const ErrorKind NoRows;
// "pairing queue full": the role already has 64 pending offers.
extern const ErrorKind QueueFull;
// A database failure; the SQLite message is the cause.
extern const ErrorKind DatabaseFailed;

// A paired companion device as the rest of the system sees it.
struct Device {
  std::string id;
  std::string name;
  std::string role;  // "phone", "desktop" or "tv"
  json::Object toJson() const { return json::Object().always("id", id).always("name", name).always("role", role); }
  bool operator==(const Device&) const = default;
};
using PairedDevice = Device;

struct Offer {
  std::string token;     // shown once to the user (QR, code)
  std::string exchange;  // kept by a tv or desktop-request requester; empty otherwise
};

struct Redeemed {
  PairedDevice device;
  std::string credential;  // the bearer credential, shown once
};

// The store's schema, oldest step first.
std::span<const sqlschema::Step> StoreSchemaSteps();

inline constexpr int OfferLifetimeSeconds = 120;
inline constexpr int OffersPerRole = 64;

class Store {
 public:
  // Unix seconds now; tests move it.
  using Clock = std::function<std::int64_t()>;

  static Result<std::shared_ptr<Store>> Open(const std::string& path, Clock clock = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Status Close();

  // Roles of offers: phone, desktop, tv, desktop-request.
  Result<Offer> offer(std::string_view role, std::string_view name);
  Status approve(std::string_view token, std::string_view role);
  // `token` is the offer token, or the exchange secret for tv and desktop-request.
  Result<Redeemed> redeem(std::string_view token, std::string_view name, std::string_view role);
  Result<bool> registered();
  Result<PairedDevice> authenticate(std::string_view credential);
  Result<std::vector<PairedDevice>> devices();
  Result<bool> HasPhone();
  Result<PairedDevice> Device(std::string_view id);

  // Whether an unexpired offer of `role` with this exchange secret exists, approved or not.
  Result<bool> exchangePending(std::string_view exchange, std::string_view role);
  // The name of the unapproved, unexpired offer of `role` with this token.
  Result<std::string> pendingName(std::string_view token, std::string_view role);
  // Deletes the device; the number of rows removed (0 or 1).
  Result<int> revoke(std::string_view id);

 private:
  Store(std::unique_ptr<SQLite::Database> db, Clock clock);
  std::int64_t now() const { return clock_(); }

  std::mutex mu_;  // the one connection
  std::unique_ptr<SQLite::Database> db_;
  // Every paired request looks its credential up: that statement is prepared once.
  std::unique_ptr<SQLite::Statement> authenticate_;
  Clock clock_;
};

}  // namespace vorn::pairing
