#pragma once
// The service's answers, with the keys the appliance relies on; the rest is ignored.
#include <cstdint>
#include <string>

#include "json/fields.hpp"
#include "json/value.hpp"

namespace vorn::cloudservice {

// enroll: the account id; empty means refused.
struct EnrollAnswer {
  std::string licenseId;
  void fromJson(json::Fields& f) { f.get("licenseId", licenseId); }
};

// GET backup and GET status: the account and plan status.
struct AccountStatus {
  std::string licenseId;
  std::string name;  // the plan's name
  bool available = false;
  bool active = false;
  std::int64_t uploadMbps = 50;
  json::Value quotaBytes;  // digits in a string, or a number: see QuotaText
  std::string message;

  void fromJson(json::Fields& f) {
    f.get("licenseId", licenseId)
        .get("name", name)
        .get("available", available)
        .get("active", active)
        .get("uploadMbps", uploadMbps)
        .get("quotaBytes", quotaBytes)
        .get("message", message);
  }
};

// POST backup, "reserve".
struct Reservation {
  bool ready = false;
  std::string uploadUrl;
  std::int64_t uploadMbps = 0;
  void fromJson(json::Fields& f) { f.get("ready", ready).get("uploadUrl", uploadUrl).get("uploadMbps", uploadMbps); }
};

// POST backup, "commit".
struct CommitAnswer {
  bool ready = false;
  void fromJson(json::Fields& f) { f.get("ready", ready); }
};

// The quota as decimal digits: a digit string or a non-negative integer; "" otherwise.
std::string QuotaText(const json::Value& v);

}  // namespace vorn::cloudservice
