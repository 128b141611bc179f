#pragma once
// How the appliance is doing, for the System Health and Settings screens: the states of the
// operating-system services it depends on, the software update status, and the list of
// everything that needs the owner's attention.
#include "ip/interfaces.hpp"
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cameras/camera_inventory.hpp"
#include "backend/core/route_table.hpp"
#include "backend/storage/storage_inventory.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"
#include "updates/update_status.hpp"

namespace vorn::backend {

struct MonitoredService {
  std::string_view unit;
  std::string_view label;
};

// The six units, in the order they are reported.
inline constexpr std::array<MonitoredService, 6> monitoredServices = {{
    {"korvel-vorn.service", "Appliance agent"},
    {"greetd.service", "Kiosk session manager"},
    {"korvel-vorn-storage.socket", "Storage administration"},
    {"NetworkManager.service", "Network manager"},
    {"avahi-daemon.service", "LAN discovery"},
    {"nftables.service", "Firewall service"},
}};

// Unit name to state: the LoadState when "not-found" or "masked", else the ActiveState.
using ServiceStates = std::map<std::string, std::string, std::less<>>;

// The blocks of `systemctl show` (one per unit, split at blank lines).
ServiceStates parseServiceStates(std::string_view output);
// One systemctl show for the six units, within 3 s of `parent`; what it printed before it
// failed or was stopped still counts.
ServiceStates readServiceStates(const platform::System& sys, const tasks::Context& parent);

struct healthAlert {
  std::string message;
  std::string section;  // "network", "storage", "live", "health" or "settings"
  json::Object toJson() const;
  bool operator==(const healthAlert&) const = default;
};

// The LAN, storage and camera alerts. `lanInterfaces` is the number of LAN interfaces, or
// nothing when they could not be read.
std::vector<healthAlert> healthAlerts(const std::vector<StorageRole>& roles, const std::vector<liveCamera>& cameras,
                                      std::optional<std::size_t> lanInterfaces);
void appendServiceAlerts(std::vector<healthAlert>& alerts, const ServiceStates& states);
void appendUpdateAlerts(std::vector<healthAlert>& alerts, const std::optional<updates::UpdateStatus>& check,
                        const std::optional<updates::UpdateStatus>& install);

// GET /api/health/services, GET /api/updates/status and GET /api/health/alerts.
http::Handler serviceStatusHandler(const platform::System& sys, bool preview);
http::Handler updateStatusHandler(const platform::System& sys, bool preview);
// `interfaces` lists the kernel's interfaces for the LAN check (empty: the kernel's own).
http::Handler healthAlertsHandler(const platform::System& sys, bool preview, std::string stateDirectory,
                                  ip::InterfaceLister interfaces = {});

// The router's rows of the three routes.
std::vector<RouteRow> SystemStatusRows();

}  // namespace vorn::backend
