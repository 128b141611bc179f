#pragma once
// The hardware profile: processor, memory, graphics, disks with a suggested use, how many
// cameras the box should take and how many days of continuous recording its disks hold,
// and the AI add-ons with their states. Read afresh from kernel files on every request.
#include <cstdint>
#include <string>
#include <vector>

#include "backend/users/addon_installer.hpp"
#include "backend/core/route_table.hpp"
#include "http/handler.hpp"
#include "json/value.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

struct HardwareDisk {
  std::string name;
  std::string type;  // "HDD" or "SSD"
  std::string role;  // "CCTV Recordings", "OS & Database" or "OS & Recordings"
  std::int64_t capacityGb = 0;
  json::Value toJson() const;
};

struct HardwareAddon {
  std::string id, name, description, sizeLabel;
  bool supported = false;
  std::string status, error;
  json::Value toJson() const;
};

struct HardwareProfile {
  std::string cpuModel;
  int cpuCores = 0;
  int ramGb = 0;
  bool intelIgpu = false;
  bool nvidiaGpu = false;
  bool vaapiReady = false;
  std::string activeAccelerator;
  std::vector<HardwareDisk> disks;  // written as null when empty
  std::int64_t totalStorageGb = 0;
  int maxRecommendedCameras = 0;
  std::int64_t estimatedRetentionDays = 0;
  bool go2rtcInstalled = false;
  bool baseAiInstalled = false;
  std::vector<HardwareAddon> addons;
  json::Value toJson() const;
};

// Logical processors this process could use when it started.
int startupCPUCores();

std::string readCPUModel(const platform::System& sys);
int readRAMGB(const platform::System& sys);
struct GPUs {
  bool intel = false;
  bool nvidia = false;
  bool renderNode = false;
};
GPUs detectGPUs(const platform::System& sys);
struct DiskScan {
  std::vector<HardwareDisk> disks;
  std::int64_t totalGb = 0;
};
DiskScan detectDisks(const platform::System& sys);
bool fileExecutable(const std::string& path);
// "openvino" needs an Intel graphics device and "cuda" an NVIDIA one; the others run anywhere.
bool addonSupported(std::string_view id, const GPUs& g);

// Fills in every field; never fails (unreadable sources give their fallbacks). `cpuCores`
// is the processor count to reckon with; add-on states come from `addons`.
void probeHardwareProfile(HardwareProfile& p, const platform::System& sys, int cpuCores, AddonInstaller& addons);

// The recommendation: cameras from processors, graphics and memory; days from the space.
void recommend(HardwareProfile& p);

http::Handler hardwareProfileHandler(const platform::System& sys, AddonInstaller& addons);

// The content rows of the hardware profile and the add-on install.
std::vector<RouteRow> HardwareRows();

// Preview's fixed sample machine, so the settings panel has something true-looking to draw.
HardwareProfile sampleHardwareProfile();
std::vector<RouteRow> HardwarePreviewRows();

}  // namespace vorn::backend
