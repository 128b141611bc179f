#pragma once
// The AI add-on installer: six known add-ons, each with a small state file in the add-ons
// directory; an install downloads the add-on's package from the package server in a worker
// of its own and unpacks it into that directory. Every state-file access holds one lock.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/core/route_table.hpp"
#include "errors/error.hpp"
#include "http/handler.hpp"
#include "tarball/tarball.hpp"
#include "json/value.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

inline constexpr std::array<std::string_view, 6> AddonIDs = {"openvino", "cuda", "lpr", "face", "ppe", "forensic-clip"};
bool knownAddon(std::string_view id);

// The maker's package server.
inline constexpr std::string_view DefaultAddonsBaseURL = "https://addons.korvelvorn.app/vorn/addons";

// One add-on's state: "idle", "downloading", "installing", "installed" or "error" with a
// sentence for the owner.
struct AddonInstallState {
  std::string status;
  std::string error;
  json::Value toJson() const;
  bool busy() const { return status == "downloading" || status == "installing"; }
};

// What start-up hands the installer (environment values as given).
struct AddonSettings {
  const platform::System* sys = &platform::System::production();
  std::string stateDirectory;  // STATE_DIRECTORY
  std::string baseURLSetting;  // VORN_ADDONS_BASE_URL
};

// "addons" in the trimmed state directory, or in /var/lib/korvel-vorn.
std::string addonsDir(const AddonSettings& s);
// The trimmed setting without trailing slashes, else the maker's server.
std::string addonsBaseURL(const AddonSettings& s);

// Limits of unpacking: a package with a file of more than `perEntry` bytes, whose files add
// up to more than `total`, or with more than `entries` entries of any kind fails. A file cut
// at its limit would leave a broken add-on reported installed.
using ExtractLimits = tarball::Limits;

// Unpacks a gzip-compressed tar archive into `destination`. Entries that would land outside
// it, links, devices and pipes are skipped, and so are names that would take the place of
// an add-on's state, download or archive file; files are written with mode 0644.
Status extractAddonTarGz(const std::string& archive, const std::string& destination, const ExtractLimits& limits = {});

class AddonInstaller {
 public:
  explicit AddonInstaller(AddonSettings settings);
  // Cancels running downloads and waits for their workers.
  ~AddonInstaller();
  AddonInstaller(const AddonInstaller&) = delete;
  AddonInstaller& operator=(const AddonInstaller&) = delete;

  std::string dir();
  AddonInstallState readState(std::string_view id);
  void writeState(std::string_view id, std::string_view status, std::string_view error = {});
  // The state after the request: unchanged when downloading, installing or installed;
  // otherwise "downloading" with a worker started.
  AddonInstallState installAsync(std::string_view id);
  // At start: a state left at "downloading" or "installing" by a stopped process is "idle".
  void resetInterrupted();
  // Waits for every worker started so far (tests).
  void waitForWorkers();

 private:
  AddonInstallState readLocked(std::string_view id);
  void writeLocked(std::string_view id, std::string_view status, std::string_view error);
  void work(std::string id, std::stop_token stop);

  std::mutex mu_;  // every state-file access and the check-and-start of an install
  const AddonSettings settings_;  // fixed for the object's life
  std::vector<std::jthread> workers_;
};

// POST /api/hardware/addons/{id}/install. `supported` is the hardware profile's word on
// whether the add-on can run on this appliance; an unsupported one is not installed.
http::Handler installHardwareAddonHandler(AddonInstaller& installer, std::function<bool(std::string_view)> supported);

}  // namespace vorn::backend
