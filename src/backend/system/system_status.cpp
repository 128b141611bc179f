/*
 * Gathers service, update, storage, camera and network state and answers with JSON for three
 * routes. The work is split into readers that run systemctl or read state files, functions that
 * turn the results into alerts, and handlers that join the two. The alert functions do no reading
 * themselves, so preview mode feeds them sample data and takes the same path as live data. In the
 * alerts route, a source that cannot be read sets the partial flag and the remaining sources are
 * still reported.
 */
#include "backend/system/system_status.hpp"

#include <sys/stat.h>

#include <future>

#include "files/read_file.hpp"
#include "http/request.hpp"
#include "http/writers.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "text/ascii.hpp"
#include "updates/install_state.hpp"
#include "updates/reboot_policy.hpp"
#include "backend/system/build_info.hpp"
#include "backend/network/network_status.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

// The recorder pauses at this much free space on a recordings volume.
constexpr std::uint64_t RecorderReserveBytes = 2147483648ull;


// Lists the units in the order of monitoredServices, not the map's alphabetical order. A unit
// without an entry is still listed, as "unknown", so the answer has the same length each time.
json::Object servicesAnswer(bool preview, const ServiceStates& states) {
  json::Value list = json::Value::array();
  for (const auto& s : monitoredServices) {
    auto it = states.find(s.unit);
    list.push_back(json::Object()
                       .always("label", s.label)
                       .always("state", it == states.end() ? std::string("unknown") : it->second)
                       .value());
  }
  return json::Object().always("preview", preview).always("services", list);
}

// One unit is shown as failed so that the preview contains a fault as well as healthy services.
ServiceStates previewServiceStates() {
  ServiceStates states;
  for (const auto& s : monitoredServices) states.emplace(s.unit, s.unit == "avahi-daemon.service" ? "failed" : "active");
  return states;
}

// An unreadable file and a blank one both give an empty string, so callers cannot tell them apart.
std::string readTrimmedFile(const std::string& path) {
  auto text = files::ReadFile(path, 4096);
  return text ? std::string(text::Trim(*text)) : std::string();
}

// One `systemctl show --value` property, "" on any failure.
std::string systemctlValue(const platform::System& sys, const tasks::Context& ctx, std::string property,
                           std::string unit) {
  auto out = process::Command(sys.path(paths::Systemctl), {"show", "--property=" + property, "--value", std::move(unit)})
                 .stderrTo(process::Output::Discard)
                 .run(ctx);
  if (!out || !out->success()) return {};
  return std::string(text::Trim(out->out));
}

// Text that does not parse gives a default ZonedTime instead of an error; the callers here pass
// fixed literals.
timefmt::ZonedTime utc(std::string_view text) {
  auto t = timefmt::ParseRFC3339Zoned(text);
  return t ? *t : timefmt::ZonedTime{};
}

// The sample is consistent in itself: release 12 is staged while 11 is the backend release, and a
// reboot is pending.
json::Object previewUpdateStatus() {
  updates::UpdateStatus check{"verified", utc("2026-01-01T09:00:00Z"),
                              {updates::StagedRelease{"backend", "stable", 12, 20971520, "cached", ""}}};
  updates::UpdateStatus install{"installed", utc("2026-01-01T10:00:00Z"), {}};
  return json::Object()
      .always("preview", true)
      .always("check", check)
      .always("install", install)
      .always("osVersion", "Preview")
      .always("backendRelease", std::uint64_t(11))
      .always("rebootPending", true)
      .always("rebootTime", "00:00");
}

json::Object snapshot(bool preview, bool partial, const std::vector<healthAlert>& alerts) {
  json::Value list = json::Value::array();
  for (const auto& a : alerts) list.push_back(a.toJson().value());
  return json::Object().always("preview", preview).always("partial", partial).always("alerts", list);
}

// lstat does not follow links, so a dangling symbolic link counts as present. Any error, including
// a denied directory, counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Properties may come in any order within a block. For example, Id=greetd.service,
// ActiveState=inactive and LoadState=masked on three lines give greetd.service the state "masked".
// If an Id occurs twice, the later block wins.
ServiceStates parseServiceStates(std::string_view output) {
  ServiceStates states;
  std::string_view rest = text::Trim(output);
  while (!rest.empty()) {
    const auto cut = rest.find("\n\n");
    std::string_view block = rest.substr(0, cut);
    // Without another blank line, cut is npos: the block above took all remaining text, and the
    // empty rest ends the loop. The line loop below works the same way.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
    std::string id, active, load;
    while (!block.empty()) {
      const auto end = block.find('\n');
      std::string_view line = block.substr(0, end);
      block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
      // Splits at the first equals sign, so a value may contain further ones.
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "Id") id = value;
      else if (key == "ActiveState") active = value;
      else if (key == "LoadState") load = value;
    }
    // A block lacking its Id or ActiveState, such as one cut off when the command was stopped, is
    // dropped instead of being stored with an empty state.
    if (id.empty() || active.empty()) continue;
    // The load state takes precedence because a masked or missing unit normally also reads as
    // inactive, which would be announced as merely stopped.
    states[id] = (load == "not-found" || load == "masked") ? load : active;
  }
  return states;
}

ServiceStates readServiceStates(const platform::System& sys, const tasks::Context& parent) {
  // The closing "--" ends the options, so the unit names added next cannot be read as flags.
  std::vector<std::string> args{"show", "--no-pager", "--property=Id,ActiveState,LoadState", "--"};
  for (const auto& s : monitoredServices) args.emplace_back(s.unit);
  auto out = process::Command(sys.path(paths::Systemctl), std::move(args))
                 .stderrTo(process::Output::Discard)
                 .timeout(3s)
                 .run(parent);
  // No result at all gives an empty map, which serviceStatusHandler answers with 503 and
  // healthAlertsHandler counts as partial.
  if (!out) {
    log::Printf("service status: {}", out.error().text());
    return {};
  }
  // A failed exit is logged but does not return, so units printed before the failure are kept.
  if (!out->success()) log::Printf("service status: {}", out->status().error().text());
  return parseServiceStates(out->out);
}

json::Object healthAlert::toJson() const {
  return json::Object().always("message", message).always("section", section);
}

// Alerts come out in a fixed order: LAN first, then roles, then cameras. Each role and each camera
// adds at most one.
std::vector<healthAlert> healthAlerts(const std::vector<StorageRole>& roles, const std::vector<liveCamera>& cameras,
                                      std::optional<std::size_t> lanInterfaces) {
  std::vector<healthAlert> alerts;
  // An empty optional means the count is unknown and raises nothing; a count of zero raises the
  // alert.
  if (lanInterfaces && *lanInterfaces == 0)
    alerts.push_back({"No LAN address. Check the network connection.", "network"});
  for (const auto& role : roles) {
    // Every role other than RecordingsRole is worded as media storage.
    const bool recordings = role.Role == RecordingsRole;
    const std::string label = recordings ? "Recording storage" : "Media storage";
    std::string message;
    // The first match wins, so a status such as "missing" hides the free space test. For
    // recordings, exactly 2147483648 free bytes already counts as at the reserve, while
    // "low-space" above the reserve gives no alert.
    if (role.Status == "full") message = label + " is full.";
    else if (role.Status == "missing") message = label + " is disconnected.";
    else if (role.Status == "conflict") message = label + " has conflicting assignments.";
    else if (role.Status == "read-only") message = label + " is read-only.";
    else if (role.Status == "unmounted") message = label + " is attached but unmounted.";
    else if (recordings && role.Free && *role.Free <= RecorderReserveBytes)
      message = "Recording storage is at the 2 GiB recorder reserve.";
    else if (role.Status == "low-space" && !recordings) message = label + " is low on space.";
    if (!message.empty()) alerts.push_back({std::move(message), "storage"});
  }
  for (const auto& camera : cameras) {
    // Tested before Online, so a camera that is both blocked and offline gets just the storage
    // alert.
    if (camera.StorageBlocked)
      alerts.push_back({"Recording for " + camera.Name + " is paused. Check recording storage.", "storage"});
    else if (!camera.Online)
      alerts.push_back({"No current frame from " + camera.Name + ".", "live"});
  }
  return alerts;
}

void appendServiceAlerts(std::vector<healthAlert>& alerts, const ServiceStates& states) {
  for (const auto& s : monitoredServices) {
    auto it = states.find(s.unit);
    // A unit whose state was not read raises no alert here; healthAlertsHandler signals the gap
    // through partial.
    if (it == states.end()) continue;
    const std::string label(s.label);
    const std::string& state = it->second;
    // States not named here, such as "active" or "activating", add nothing.
    if (state == "failed") alerts.push_back({label + " failed.", "health"});
    else if (state == "masked") alerts.push_back({label + " is disabled.", "health"});
    else if (state == "inactive") alerts.push_back({label + " is stopped.", "health"});
    else if (state == "not-found") alerts.push_back({label + " is unavailable.", "health"});
  }
}

// The check and the install are judged separately, so one call can add two alerts. An absent
// status adds none, and neither does an install result not listed below, such as "installed".
void appendUpdateAlerts(std::vector<healthAlert>& alerts, const std::optional<updates::UpdateStatus>& check,
                        const std::optional<updates::UpdateStatus>& install) {
  if (check && check->result == "failed") alerts.push_back({"The last software update check failed.", "settings"});
  if (!install) return;
  const std::string& r = install->result;
  if (r == "rejected") alerts.push_back({"Vorn rejected the last backend update.", "settings"});
  else if (r == "rolled-back" || r == "interrupted-rollback")
    alerts.push_back({"Vorn restored the previous backend after the last update attempt.", "settings"});
  else if (r == "recovery-failed")
    alerts.push_back({"Backend update recovery failed. Open the maintenance console to review diagnostics.", "settings"});
}

http::Handler serviceStatusHandler(const platform::System& sys, bool preview) {
  return [&sys, preview](http::ResponseWriter& w, http::Request& r) {
    if (preview) {
      http::WriteJson(w, 200, servicesAnswer(true, previewServiceStates()).line());
      return;
    }
    const ServiceStates states = readServiceStates(sys, r.context());
    // Just a completely empty map is an error. If some units were read, the answer is 200 and the
    // others show as "unknown".
    if (states.empty()) {
      http::WriteJson(w, 503, json::Object().always("error", "Service status unavailable.").line());
      return;
    }
    http::WriteJson(w, 200, servicesAnswer(false, states).line());
  };
}

http::Handler updateStatusHandler(const platform::System& sys, bool preview) {
  return [&sys, preview](http::ResponseWriter& w, http::Request& r) {
    if (preview) {
      http::WriteJson(w, 200, previewUpdateStatus().line());
      return;
    }
    const std::string osVersion = readTrimmedFile(sys.path(paths::OsVersionFile));
    const auto check = updates::ReadUpdateStatus(sys.path(paths::UpdateCheckStatus));
    const auto install = updates::ReadUpdateStatus(sys.path(paths::UpdateInstallStatus));
    updates::InstallState state;
    const bool stateRead = updates::ReadInstallState(sys.path(paths::InstallStateFile), state).ok();
    // Resets the state after a failed read, so that the sequence used next is the default and the
    // release file decides the result.
    if (!stateRead) state = {};
    const std::uint64_t release = installedBackendRelease(sys, state.sequence);
    const std::string bootId = updates::BootID(sys);
    // Without a readable install state no reboot is claimed.
    const bool rebootPending = stateRead && state.NeedsReboot(bootId);
    std::string rebootTime;
    std::optional<updates::TimePoint> restartAt;
    // If the policy cannot be read, rebootTime stays empty and restartAt is left out, even when a
    // reboot is pending.
    if (auto policy = updates::ReadRebootPolicy(sys)) {
      rebootTime = *policy;
      if (rebootPending) restartAt = updates::RebootPolicy{*policy}.NextRestart(sys.now(), bootId, state);
    }
    std::string checkState, nextCheck;
    // systemctl runs just for requests with schedule=1. Both queries share one 2 s context, so the
    // second has whatever time the first left, and a failed query leaves its string empty.
    if (r.query("schedule") == "1") {
      const tasks::Context ctx = r.context().withTimeout(2s);
      checkState = systemctlValue(sys, ctx, "ActiveState", "korvel-vorn-update.service");
      nextCheck = systemctlValue(sys, ctx, "NextElapseUSecRealtime", "korvel-vorn-update.timer");
    }
    json::Object answer;
    answer.always("preview", false)
        .whenPresent("check", check)
        .whenPresent("install", install)
        .whenNotEmpty("osVersion", osVersion)
        .whenNotEmpty("backendRelease", release)
        .always("rebootPending", rebootPending)
        .always("rebootTime", rebootTime);
    if (restartAt) answer.always("restartAt", updates::FormatStateTime(restartAt));
    answer.whenNotEmpty("checkState", checkState).whenNotEmpty("nextCheck", nextCheck);
    http::WriteJson(w, 200, answer.line());
  };
}

http::Handler healthAlertsHandler(const platform::System& sys, bool preview, std::string stateDirectory,
                                  ip::InterfaceLister interfaces) {
  // Resolved once when the handler is built, so the lambda can call interfaces without testing it
  // for empty.
  if (!interfaces) interfaces = ip::ReadNetInterfaces;
  return [&sys, preview, stateDirectory = std::move(stateDirectory), interfaces = std::move(interfaces)](
             http::ResponseWriter& w, http::Request& r) {
    if (preview) {
      liveCamera driveway;
      driveway.Name = "driveway";
      // One LAN interface is passed so that the sample raises no network alert.
      auto alerts = healthAlerts(sampleInventory().Roles, {driveway}, std::size_t(1));
      appendServiceAlerts(alerts, {{"avahi-daemon.service", "failed"}});
      appendUpdateAlerts(alerts, std::nullopt, updates::UpdateStatus{"rolled-back", {}, {}});
      http::WriteJson(w, 200, snapshot(true, false, alerts).line());
      return;
    }
    const tasks::Context& ctx = r.context();
    // The systemctl call runs on its own thread while storage, cameras and network are read here.
    // The lambda copies ctx, and the future's destructor waits for the thread, so the sys
    // reference stays valid even if this handler leaves early.
    auto services = std::async(std::launch::async, [&sys, ctx] { return readServiceStates(sys, ctx); });
    bool partial = false;
    auto storage = readStorage(sys, ctx);
    if (!storage.status) {
      log::Printf("health alerts: storage: {}", storage.status.error().text());
      partial = true;
      // Clears whatever roles the failed read left, so no storage alert rests on them.
      storage.inventory.Roles.clear();
    }
    auto cameras = liveCameras(sys, stateDirectory);
    if (!cameras) {
      log::Printf("health alerts: cameras: {}", cameras.error().text());
      partial = true;
    }
    // Stays empty if the interfaces cannot be read, which keeps a read failure from being reported
    // as a missing LAN address.
    std::optional<std::size_t> lanInterfaces;
    if (auto list = interfaces(); list.ok()) {
      lanInterfaces = lanAddresses(*list).size();
    } else {
      log::Printf("health alerts: network: {}", list.error().text());
      partial = true;
    }
    auto alerts = healthAlerts(storage.inventory.Roles, cameras ? *cameras : std::vector<liveCamera>{}, lanInterfaces);
    const ServiceStates states = services.get();
    // Fewer states than monitored units, for instance five of six, means the service picture is
    // incomplete.
    if (states.size() < monitoredServices.size()) partial = true;
    appendServiceAlerts(alerts, states);
    if (exists(sys.path(paths::UncleanShutdownMarker)))
      alerts.push_back({"Vorn restarted after an unexpected shutdown.", "health"});
    // An absent update status adds no alert and does not set partial.
    appendUpdateAlerts(alerts, updates::ReadUpdateStatus(sys.path(paths::UpdateCheckStatus)),
                       updates::ReadUpdateStatus(sys.path(paths::UpdateInstallStatus)));
    http::WriteJson(w, 200, snapshot(false, partial, alerts).line());
  };
}

// The handlers keep a reference to s.sys, so the System must outlive the routes built from these
// rows.
std::vector<RouteRow> SystemStatusRows() {
  return {
      {RouteScope::Both, "GET /api/health/services", [](RouterState& s) { return serviceStatusHandler(s.sys, s.preview); }},
      {RouteScope::Both, "GET /api/updates/status", [](RouterState& s) { return updateStatusHandler(s.sys, s.preview); }},
      {RouteScope::Both, "GET /api/health/alerts",
       [](RouterState& s) {
         return healthAlertsHandler(s.sys, s.preview, s.options.stateDirectory, s.options.netInterfaces);
       }},
  };
}

}  // namespace vorn::backend
