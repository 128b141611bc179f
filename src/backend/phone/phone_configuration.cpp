/*
 * Carries the appliance's configuration out to the phone and back in as one JSON body. Backup
 * joins three sources: the helper's configuration, the Guard monitor's rules and the bound devices
 * whose address is a camera's RTSP host. Restore checks the body first, then applies the parts in
 * a fixed order: helper, Guard rules, devices file. A helper or rules failure is answered to the
 * phone, while a devices failure in either direction is only logged.
 */
#include "backend/phone/phone_configuration.hpp"

#include <filesystem>
#include <set>

#include "backend/core/phone_approvals.hpp"
#include "backend/guard/guard_store.hpp"
#include "crypto/encoding.hpp"
#include "discovery/bound_devices.hpp"
#include "files/atomic_file.hpp"
#include "http/request.hpp"
#include "ip/address.hpp"
#include "ip/host_port.hpp"
#include "json/encode.hpp"
#include "log/log.hpp"
#include "url/url.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

// Both limits are inclusive: 64 entries pass and 65 refuse the whole backup.
constexpr size_t MaxRules = 64;
constexpr size_t MaxDevices = 64;
// Past the helper client's wait for a restore.
constexpr auto RestoreWriteDeadline = 360s;

const char* const InvalidDevice = "Invalid saved video device.";
const char* const InvalidServiceAddress = "Invalid saved camera service address.";
const char* const InvalidServicePort = "Invalid saved camera service port.";

// False also when the text does not parse as an address, so one call covers both malformed and
// public ones.
bool privateAddress(std::string_view text) {
  auto a = ip::ParseAddress(text);
  return a && a->isPrivate();
}

// The host of a camera's RTSP address, or "" when it does not parse.
std::string rtspHost(const std::string& rtsp) {
  auto u = url::Parse(rtsp);
  return u ? u->hostname() : std::string();
}

bool validGuardRule(const guardRule& rule) { return guardID().matches(rule.id) && rule.valid(); }

void backup(const ApplianceAdminClient& helper, const std::string& stateDirectory, guardMonitor* guard,
            http::ResponseWriter& w) {
  storageadmin::Request request;
  request.backupConfiguration = true;
  request.phoneApproved = true;
  auto [status, result] = sendApplianceAdmin(helper, w, request);
  // A result without a configuration stops here too, because the camera loop below dereferences
  // it.
  if (!result.ok || !result.configuration) return cameraApprovalJSON(w, status, result.toJson());

  phoneConfiguration answer;
  answer.configuration = std::move(result.configuration);
  if (guard) {
    // The rules are copied under the monitor's lock, which is released at the end of this block,
    // before the devices file is read.
    std::lock_guard lock(guard->mu);
    answer.guardRules = guard->state.rules;
  }
  if (!stateDirectory.empty()) {
    auto bound = discovery::boundNearby(stateDirectory, false).load();
    if (bound) {
      // Several cameras may share one host, such as the channels of a recorder; the set keeps it
      // once. The match with a device's Address is by text, so both must be spelled alike.
      std::set<std::string> hosts;
      for (const auto& c : answer.configuration->cameras)
        if (auto h = rtspHost(c.rtsp); !h.empty()) hosts.insert(h);
      for (auto& d : *bound)
        if (hosts.count(d.Address)) answer.devices.push_back(std::move(d));
    } else {
      log::Printf("configuration backup: bound devices: {}", bound.error().text());
    }
  }
  cameraApprovalJSON(w, 200, answer.toJson());
}

// Kept only when the appliance has no bound-devices file yet; the exclusive publication
// never replaces one the store wrote meanwhile.
void restoreDevices(const std::string& stateDirectory, const std::vector<discovery::Camera>& devices) {
  if (stateDirectory.empty() || devices.empty()) return;
  const std::string path = (std::filesystem::path(stateDirectory) / discovery::BoundDevicesFile).string();
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as an existing file. A
  // status that cannot be read is not not_found either, and also leaves the path alone.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) return;
  files::WriteOptions o;
  o.mode = 0600;
  if (auto st = files::PublishNew(path, json::Encode(json::ToValue(devices)), o); !st)
    log::Printf("restore bound devices: {}", st.error().text());
}

// Only onto an appliance without rules: one that has its own keeps them. False when the
// rules were installed but could not be saved (the list is then empty again).
bool restoreGuardRules(guardMonitor* guard, const std::vector<guardRule>& rules) {
  // Having nothing to do counts as success: without a monitor the rules in the backup are dropped
  // and the restore goes on.
  if (!guard || rules.empty()) return true;
  // Held across the test, the assignment and the save, so no other holder of the lock can add
  // rules between the test and the assignment.
  std::lock_guard lock(guard->mu);
  if (!guard->state.rules.empty()) return true;
  guard->state.rules = rules;
  if (Status saved = guard->persist(); !saved) {
    log::Printf("restore Guard rules: {}", saved.error().text());
    // Clearing is what makes a retry work. If the unsaved rules stayed, the next attempt would
    // find a list that is not empty and return true without saving anything.
    guard->state.rules.clear();
    return false;
  }
  return true;
}

void restore(const ApplianceAdminClient& helper, const std::string& stateDirectory, guardMonitor* guard,
             http::ResponseWriter& w, http::Request& r) {
  phoneConfiguration body;
  if (!readCameraApproval(w, r, body, static_cast<std::int64_t>(storageadmin::MaxRequestBytes))) return;
  storageadmin::Request request;
  request.restoreConfiguration = body.configuration;
  request.phoneApproved = true;
  // This and the two loops below run before the helper is called, so a 400 from them leaves the
  // appliance unchanged.
  if (!request.Valid() || body.guardRules.size() > MaxRules || body.devices.size() > MaxDevices)
    return approvalFailure(w, 400, "Invalid recovery backup.");
  for (const auto& rule : body.guardRules)
    if (!validGuardRule(rule)) return approvalFailure(w, 400, "Invalid saved Guard rule.");
  for (const auto& d : body.devices)
    if (auto fault = restoredDeviceFault(d); !fault.empty()) return approvalFailure(w, 400, fault);

  // The longer deadline is set on a copy, because the caller's client also serves the backup route
  // and must keep its own.
  ApplianceAdminClient client = helper;
  client.writeDeadline = std::chrono::duration_cast<std::chrono::milliseconds>(RestoreWriteDeadline);
  auto [status, result] = sendApplianceAdmin(client, w, request);
  // When the helper fails, neither the rules nor the devices file has been touched.
  if (!result.ok) return cameraApprovalJSON(w, status, result.toJson());
  if (!restoreGuardRules(guard, body.guardRules))
    return approvalFailure(w, 503, "Cameras restored. Guard schedules could not be saved; retry recovery.");
  restoreDevices(stateDirectory, body.devices);
  cameraApprovalJSON(w, 200, result.toJson());
}

}  // namespace

json::Object phoneConfiguration::toJson() const {
  return json::Object()
      .always("configuration", configuration ? json::ToValue(*configuration) : json::Value(nullptr))
      .always("guardRules", json::ToValue(guardRules))
      .always("devices", json::ToValue(devices));
}

void phoneConfiguration::fromJson(json::Fields& f) {
  f.get("configuration", configuration).get("guardRules", guardRules).get("devices", devices);
}

std::string restoredDeviceFault(const discovery::Camera& d) {
  // Length and content are tested separately: an ID must be exactly 64 hex digits, which is 32
  // bytes.
  const bool hexID = d.ID.size() == 64 && crypto::HexDecode(d.ID).ok();
  // Zero is accepted for these two numbers, whereas a port of 0 written inside a service address
  // is refused below.
  auto port = [](int p) { return p >= 0 && p <= 65535; };
  if (!privateAddress(d.Address) || !hexID || d.Name.size() > 256 || d.Model.size() > 128 || d.Vendor.size() > 64 ||
      d.Protocols.size() > 16 || !port(d.RTSPPort) || !port(d.ManagementPort) || d.Channels < 0 || d.Channels > 256)
    return InvalidDevice;
  // Each service address is optional, but one that is present must be http or https, carry no user
  // and name the same host as d.Address, compared as text. The '#' is searched for in the raw
  // string, so a bare one at the end is refused as well.
  for (const std::string* service : {&d.WebURL, &d.Service, &d.SecureService}) {
    if (service->empty()) continue;
    auto u = url::Parse(*service);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname() != d.Address || u->user ||
        service->find('#') != std::string::npos)
      return InvalidServiceAddress;
    // An address without an explicit port passes. A written port must parse and not be 0.
    if (const std::string p = u->port(); !p.empty()) {
      const auto n = ip::ParsePort(p);
      if (!n || *n == 0) return InvalidServicePort;
    }
  }
  return "";
}

void phoneConfigurationRoutes(http::Router& router, const ApplianceAdminClient& helper, std::string stateDirectory,
                              std::shared_ptr<guardMonitor> guard) {
  // Both handlers capture by value; the shared pointer keeps the Guard monitor alive as long as
  // the routes, and get() may hand on null.
  router.handle("GET /configuration/backup", [helper, stateDirectory, guard](http::ResponseWriter& w, http::Request&) {
    backup(helper, stateDirectory, guard.get(), w);
  });
  router.handle("POST /configuration/restore", [helper, stateDirectory, guard](http::ResponseWriter& w, http::Request& r) {
    restore(helper, stateDirectory, guard.get(), w, r);
  });
}

}  // namespace vorn::backend
