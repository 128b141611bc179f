/*
 * Reports the appliance's hardware from the kernel's proc and sys trees and derives a camera
 * count, retention days and the add-ons that can run. probeHardwareProfile gathers the facts first
 * and then calls recommend, which reads cores, memory, GPUs and disks from the same profile. A
 * source that cannot be read gives a fallback or is left out instead of failing the request. The
 * live route probes again for each request, while the preview route serves a fixed sample passed
 * through the same recommend. Install requests share addonSupported with the report, so both apply
 * one rule.
 */
#include "backend/users/hardware_profile.hpp"

#include "backend/core/health.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <sstream>

#include "files/read_file.hpp"
#include "http/request.hpp"
#include "http/writers.hpp"
#include "json/encode.hpp"
#include "json/object.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"
#include "text/lines.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
constexpr std::size_t MaxKernelFile = 1 << 20;

// Counts the CPUs this process may run on, not those installed: pinned to 2 of 8, it gives 2. It
// is worked out once during static initialization, so a later change of affinity is not seen. A
// failed call counts as one core.
const int StartupCores = [] {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}();

struct CatalogueRow {
  const char* id;
  const char* name;
  const char* description;
  const char* sizeLabel;
};
// The ids are those of AddonIDs, in the same order. A row added only here would be listed, but its
// install request would be answered with 404.
constexpr CatalogueRow Catalogue[] = {
    {"openvino", "OpenVINO Turbo", "Intel iGPU/CPU hardware-accelerated AI inference", "~80 MB"},
    {"cuda", "NVIDIA CUDA / TensorRT", "Dedicated NVIDIA GPU acceleration for multi-camera AI", "~195 MB"},
    {"lpr", "License Plate Recognition (LPR)", "Reads vehicle number plates in Guard Zones", "~47 MB"},
    {"face", "Face Recognition (ArcFace)", "Identifies known vs unknown people in Guard Zones", "~46 MB"},
    {"ppe", "Industrial PPE Safety Pack",
     "Detects helmet, hairnet, safety vest, gloves, mask & safety shoes in PPE Guard Zones", "~10 MB"},
    {"forensic-clip", "Forensic Visual Search Pack", "Visual similarity, object & color search across recordings",
     "~66 MB"},
};

std::optional<std::int64_t> parseInt(std::string_view s) {
  s = text::Trim(s);
  std::int64_t v = 0;
  const char* begin = s.data();
  // from_chars does not accept a leading plus sign, so it is stepped over.
  if (!s.empty() && s.front() == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // The number must fill the whole trimmed text: "42\n" gives 42, while "42 kB", an empty text and
  // a value too large for 64 bits give nothing.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// stat follows symbolic links, so a dangling link counts as missing. A directory or device counts
// as present.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

json::Value HardwareDisk::toJson() const {
  return json::Object().always("name", name).always("type", type).always("role", role).always("capacityGb", capacityGb).value();
}

json::Value HardwareAddon::toJson() const {
  return json::Object()
      .always("id", id)
      .always("name", name)
      .always("description", description)
      .always("sizeLabel", sizeLabel)
      .always("supported", supported)
      .always("status", status)
      .whenNotEmpty("error", error)
      .value();
}

json::Value HardwareProfile::toJson() const {
  // Without disks the field is encoded as null, not as an empty list.
  json::Value diskList = nullptr;
  if (!disks.empty()) diskList = json::ToValue(disks);
  return json::Object()
      .always("cpuModel", cpuModel)
      .always("cpuCores", cpuCores)
      .always("ramGb", ramGb)
      .always("intelIgpu", intelIgpu)
      .always("nvidiaGpu", nvidiaGpu)
      .always("vaapiReady", vaapiReady)
      .always("activeAccelerator", activeAccelerator)
      .always("disks", diskList)
      .always("totalStorageGb", totalStorageGb)
      .always("maxRecommendedCameras", maxRecommendedCameras)
      .always("estimatedRetentionDays", estimatedRetentionDays)
      .always("go2rtcInstalled", go2rtcInstalled)
      .always("baseAiInstalled", baseAiInstalled)
      .always("addons", addons)
      .value();
}

int startupCPUCores() { return StartupCores; }

std::string readCPUModel(const platform::System& sys) {
  auto text = files::ReadFile(sys.path(paths::Proc) + "/cpuinfo", MaxKernelFile);
  if (text) {
    std::optional<std::string> model;
    // The first "model name" line with a colon decides, since the file repeats it for each CPU.
    // "model name : Intel(R) N100" gives "Intel(R) N100".
    text::EachLine(*text, [&](std::string_view line) {
      std::size_t colon = line.find(':');
      if (line.rfind("model name", 0) == 0 && colon != std::string::npos)
        model = std::string(text::Trim(line.substr(colon + 1)));
      return !model;
    });
    if (model) return *model;
  }
  return "amd64";
}

int readRAMGB(const platform::System& sys) {
  auto text = files::ReadFile(sys.path(paths::Proc) + "/meminfo", MaxKernelFile);
  if (!text) return 0;
  auto kib = MemInfoKiB(*text, "MemTotal");
  if (!kib) return 0;
  // Rounds KiB to the nearest GiB by adding half of 1048576 first. The kernel reports less than
  // the fitted memory, so 7900000 KiB gives 8 where plain division would give 7. The minimum of 1
  // keeps 0 for memory that could not be read.
  return int(std::max<std::uint64_t>(1, (*kib + 524288) / 1048576));
}

GPUs detectGPUs(const platform::System& sys) {
  GPUs g;
  std::error_code ec;
  const std::filesystem::path drm = sys.path(paths::Sys) + "/class/drm";
  for (auto it = std::filesystem::directory_iterator(drm, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    // Connector entries such as card0-HDMI-A-1 pass this test too; an entry without a readable
    // vendor file is skipped below.
    if (it->path().filename().string().rfind("card", 0) != 0) continue;
    auto vendor = files::ReadFile((it->path() / "device" / "vendor").string(), 4096);
    if (!vendor) continue;
    std::string v = lower(text::Trim(*vendor));
    // These are the PCI vendor ids of Intel and NVIDIA. A machine with both kinds of card sets
    // both flags.
    if (v == "0x8086") g.intel = true;
    if (v == "0x10de") g.nvidia = true;
  }
  g.renderNode = exists(sys.path(paths::RenderNode));
  return g;
}

DiskScan detectDisks(const platform::System& sys) {
  DiskScan scan;
  std::error_code ec;
  const std::filesystem::path block = sys.path(paths::Sys) + "/block";
  std::vector<std::string> names;
  auto it = std::filesystem::directory_iterator(block, ec);
  // When the block directory cannot be listed, the root file system stands in as a single disk.
  // f_blocks counts units of f_frsize: 61000000 blocks of 4096 bytes give 232 after the shift to
  // GiB.
  if (ec) {
    struct statvfs st {};
    if (::statvfs(sys.path(paths::RootFs).c_str(), &st) != 0) return scan;
    const std::int64_t gb = std::int64_t((std::uint64_t(st.f_blocks) * st.f_frsize) >> 30);
    scan.disks.push_back({"root", "SSD", "OS & Recordings", gb});
    scan.totalGb = gb;
    return scan;
  }
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  // Directory order is unspecified; sorting keeps the list the same from one request to the next.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Loop and RAM devices and optical drives are not recording disks, and dm- volumes lie on
    // other block devices, so counting them would count the same space twice.
    if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("dm-", 0) == 0 || name.rfind("sr", 0) == 0)
      continue;
    auto size = files::ReadFile((block / name / "size").string(), 4096);
    if (!size) continue;
    auto sectors = parseInt(*size);
    if (!sectors || *sectors <= 0) continue;
    // The kernel gives this size in 512-byte sectors whatever the disk's own block size: 500118192
    // sectors give 238. Devices below 1 GiB come out as 0 and are dropped.
    const std::int64_t gb = std::int64_t((std::uint64_t(*sectors) * 512) >> 30);
    if (gb == 0) continue;
    auto rotational = files::ReadFile((block / name / "queue" / "rotational").string(), 4096);
    // A disk whose rotational file cannot be read is taken as an SSD.
    const bool hdd = rotational && text::Trim(*rotational) == "1";
    scan.disks.push_back({name, hdd ? "HDD" : "SSD", hdd ? "CCTV Recordings" : "OS & Database", gb});
    scan.totalGb += gb;
  }
  return scan;
}

// Any one of the three execute bits is enough, which does not say that this process may run the
// file. Directories are excluded because they normally carry those bits too.
bool fileExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

void recommend(HardwareProfile& p) {
  // Two cameras per core and four more for a GPU, then capped by memory. Four cores with an Intel
  // GPU and 8 GB give 8 + 4 = 12, just at the middle cap; two cores with 2 GB and no GPU give 4,
  // cut to 2. Unknown memory, read as 0, falls under the cap of 12.
  int cameras = 2 * p.cpuCores;
  if (p.intelIgpu || p.nvidiaGpu) cameras += 4;
  if (p.ramGb >= 1 && p.ramGb <= 3) cameras = std::min(cameras, 2);
  else if (p.ramGb >= 16) cameras = std::min(cameras, 24);
  else cameras = std::min(cameras, 12);
  if (cameras < 1) cameras = 2;
  p.maxRecommendedCameras = cameras;

  // Hard disks alone count as recording space when there are any. Otherwise a total above 32 GB
  // counts less 20 GB: 238 leaves 218, and a total of 32 or less leaves nothing.
  std::int64_t space = 0;
  for (const HardwareDisk& d : p.disks)
    if (d.type == "HDD") space += d.capacityGb;
  if (space == 0 && p.totalStorageGb > 32) space = p.totalStorageGb - 20;
  // Assumes 25 GB per camera and day for at most four cameras. 1863 GB with 12 cameras gives 1863
  // / 100 = 18 days. The camera count is at least 1 by now, so the divisor cannot be zero.
  std::int64_t days = space / (std::int64_t(std::min(cameras, 4)) * 25);
  // A small disk still shows one day: 30 / 100 would otherwise round down to 0.
  if (days == 0 && space > 0) days = 1;
  p.estimatedRetentionDays = days;
}

// Only the two GPU packages depend on hardware. Any other id gives true, even an unknown one, so
// the install handler checks knownAddon first.
bool addonSupported(std::string_view id, const GPUs& g) { return id == "openvino" ? g.intel : id == "cuda" ? g.nvidia : true; }

void probeHardwareProfile(HardwareProfile& p, const platform::System& sys, int cpuCores, AddonInstaller& addons) {
  p.cpuModel = readCPUModel(sys);
  p.cpuCores = cpuCores;
  p.ramGb = readRAMGB(sys);
  GPUs g = detectGPUs(sys);
  p.intelIgpu = g.intel;
  p.nvidiaGpu = g.nvidia;
  p.vaapiReady = g.renderNode;
  // The order decides on machines with both GPUs: NVIDIA wins. VAAPI is named only when the render
  // node exists as well.
  p.activeAccelerator = g.nvidia                  ? "NVIDIA GPU Acceleration"
                        : g.intel && g.renderNode ? "Intel Hardware Acceleration (VAAPI)"
                        : g.intel                 ? "Intel Hardware Acceleration"
                                                  : "Standard CPU";
  DiskScan disks = detectDisks(sys);
  p.disks = std::move(disks.disks);
  p.totalStorageGb = disks.totalGb;
  recommend(p);
  p.go2rtcInstalled = fileExecutable(sys.path(paths::Go2rtc));
  p.baseAiInstalled = exists(sys.path(paths::BaseModelState)) || exists(sys.path(paths::BaseModelShared));
  // Lets a profile that is probed again be refilled without listing each add-on twice.
  p.addons.clear();
  for (const CatalogueRow& row : Catalogue) {
    const std::string_view id = row.id;
    const bool supported = addonSupported(id, g);
    AddonInstallState state = addons.readState(id);
    p.addons.push_back({row.id, row.name, row.description, row.sizeLabel, supported, state.status, state.error});
  }
}

http::Handler hardwareProfileHandler(const platform::System& sys, AddonInstaller& addons) {
  // Both objects are captured by reference and must outlive the handler.
  return [&sys, &addons](http::ResponseWriter& w, http::Request&) {
    HardwareProfile p;
    probeHardwareProfile(p, sys, startupCPUCores(), addons);
    http::WriteJson(w, 200, std::string_view(json::EncodeLine(p.toJson())));
  };
}

HardwareProfile sampleHardwareProfile() {
  HardwareProfile p;
  p.cpuModel = "Intel(R) N100";
  p.cpuCores = 4;
  p.ramGb = 8;
  p.intelIgpu = true;
  p.vaapiReady = true;
  p.activeAccelerator = "Intel Hardware Acceleration (VAAPI)";
  p.disks = {{"sda", "SSD", "OS & Database", 238}, {"sdb", "HDD", "CCTV Recordings", 1863}};
  p.totalStorageGb = 238 + 1863;
  // For these values recommend gives 12 cameras and 18 days.
  recommend(p);
  p.go2rtcInstalled = true;
  for (const CatalogueRow& row : Catalogue) {
    const std::string_view id = row.id;
    p.addons.push_back({row.id, row.name, row.description, row.sizeLabel, id != "cuda", id == "openvino" ? "installed" : "idle", ""});
  }
  return p;
}

std::vector<RouteRow> HardwarePreviewRows() {
  return {
      {RouteScope::Preview, "GET /api/hardware/profile",
       [](RouterState&) {
         return http::Handler([](http::ResponseWriter& w, http::Request&) {
           http::WriteJson(w, 200, std::string_view(json::EncodeLine(sampleHardwareProfile().toJson())));
         });
       }},
  };
}

std::vector<RouteRow> HardwareRows() {
  return {
      {RouteScope::Both, "GET /api/hardware/profile",
       [](RouterState& s) { return hardwareProfileHandler(s.sys, *s.services.addons); }},
      {RouteScope::Both, "POST /api/hardware/addons/{id}/install",
       [](RouterState& s) {
         // The GPUs are detected again at each install request, so the answer does not depend on
         // an earlier profile request.
         return installHardwareAddonHandler(*s.services.addons, [&sys = s.sys](std::string_view id) {
           return addonSupported(id, detectGPUs(sys));
         });
       },
       // A download and unpack: the dashboard's own page or a paired phone.
       SameOrigin("Open System on the local appliance.", nullptr, PhoneRole)},
  };
}

}  // namespace vorn::backend
