/*
 * Checks what is reported about a machine by laying out fake /proc, /sys and /dev files below a
 * temporary root and probing that tree. Most tests write the files, call probeHardwareProfile or
 * detectDisks, and compare the fields or the encoded JSON. The files have to be in place before
 * the probe runs, and each probe reads them anew. The last two tests ask for the same profile over
 * HTTP, once from a dashboard and once from its preview.
 */
#include "backend/users/hardware_profile.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "backend/appliance_dashboard.hpp"
#include "json/encode.hpp"
#include "json/object.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
using vorn::testing::TempRoot;

// The second line makes sure that the total is picked by its name and that text after it does no
// harm.
std::string meminfo(std::int64_t kib) { return "MemTotal:       " + std::to_string(kib) + " kB\nMemFree: 1 kB\n"; }

void disk(const TempRoot& root, const std::string& name, std::int64_t gib, const char* rotational) {
  // The kernel gives the size in sectors of 512 bytes, and 1 GiB is 2097152 of them; a disk of 30
  // GiB is thus written as 62914560.
  root.write("/sys/block/" + name + "/size", std::to_string(gib * 2097152) + "\n");
  // A null pointer leaves the file out, which is different from a file that says "0".
  if (rotational) root.write("/sys/block/" + name + "/queue/rotational", rotational);
}

// The name is free, so a test can also make entries that are not graphics cards.
void card(const TempRoot& root, const std::string& name, const char* vendor) {
  root.write("/sys/class/drm/" + name + "/device/vendor", vendor);
}

// Each probe has its own empty tree. `addons` is declared last because it is built from `root` and
// `sys`.
struct Probe {
  TempRoot root;
  platform::System sys = root.system();
  AddonInstaller addons{AddonSettings{&sys, (root.dir() / "state").string(), ""}};
  HardwareProfile run(int cores) {
    // A new profile for every run, so no value from an earlier run can stand in for one the probe
    // failed to set.
    HardwareProfile p;
    probeHardwareProfile(p, sys, cores, addons);
    return p;
  }
};

TEST(HardwareProfile, ProcessorMemoryAndGraphicsFromKernelFiles) {
  // Anything that cannot be read falls back to a plain value: "amd64" for the model, 0 for memory,
  // "Standard CPU" for the accelerator. A vendor id is recognised with blanks around it and in
  // capitals, as " 0x8086" and "0X8086" show. Both vendor flags can be set at once, but the
  // accelerator text then names NVIDIA.
  struct Case {
    const char* what;
    std::function<void(const TempRoot&)> setup;
    std::string model;
    int ramGb;
    bool intel, nvidia, vaapi;
    std::string accelerator;
  } cases[] = {
      {"nothing readable", [](const TempRoot& r) { fs::create_directories(r.path("/sys/block")); }, "amd64", 0, false,
       false, false, "Standard CPU"},
      {"intel with render node",
       [](const TempRoot& r) {
         // The first "model name" line counts, and only its first colon separates: the rest, " :
         // rev 2" included, belongs to the name once the outer blanks are gone.
         r.write("/proc/cpuinfo", "processor\t: 0\nmodel name\t:  Intel(R) N100 : rev 2 \nmodel name\t: other\n");
         r.write("/proc/meminfo", meminfo(8 * 1048576));
         card(r, "card0", " 0x8086\n");
         // The render node is what turns Intel graphics into VAAPI; the next case has the card
         // without it.
         r.write("/dev/dri/renderD128", "");
       },
       "Intel(R) N100 : rev 2", 8, true, false, true, "Intel Hardware Acceleration (VAAPI)"},
      {"intel without render node", [](const TempRoot& r) { card(r, "card1", "0X8086"); }, "amd64", 0, true, false,
       false, "Intel Hardware Acceleration"},
      {"nvidia beside intel",
       [](const TempRoot& r) {
         card(r, "card0", "0x8086");
         card(r, "card1", "0x10de\n");
         card(r, "renderD128", "0x10de");  // not a card* entry
         // 1677722 / 1048576 is about 1.6, which is rounded to 2.
         r.write("/proc/meminfo", meminfo(1677722));  // 1.6 GiB
       },
       "amd64", 2, true, true, false, "NVIDIA GPU Acceleration"},
      {"small memory, no model line",
       [](const TempRoot& r) {
         // Neither a "model" line nor a "model name" line without a colon may be taken for the
         // name.
         r.write("/proc/cpuinfo", "model\t: 5\nmodel name without colon\n");
         // 314573 / 1048576 is about 0.3. Rounding would give 0, which stands for unknown memory,
         // so a known amount reads at least 1.
         r.write("/proc/meminfo", meminfo(314573));  // 0.3 GiB
       },
       "amd64", 1, false, false, false, "Standard CPU"},
      {"unparsable memory", [](const TempRoot& r) { r.write("/proc/meminfo", "MemTotal: lots kB\n"); }, "amd64", 0,
       false, false, false, "Standard CPU"},
      {"unreadable vendor skipped", [](const TempRoot& r) { fs::create_directories(r.path("/sys/class/drm/card0/device/vendor")); },
       "amd64", 0, false, false, false, "Standard CPU"},
  };
  for (const Case& c : cases) {
    Probe p;
    c.setup(p.root);
    HardwareProfile h = p.run(4);
    EXPECT_EQ(h.cpuModel, c.model) << c.what;
    EXPECT_EQ(h.ramGb, c.ramGb) << c.what;
    EXPECT_EQ(h.intelIgpu, c.intel) << c.what;
    EXPECT_EQ(h.nvidiaGpu, c.nvidia) << c.what;
    EXPECT_EQ(h.vaapiReady, c.vaapi) << c.what;
    EXPECT_EQ(h.activeAccelerator, c.accelerator) << c.what;
    ASSERT_EQ(h.addons.size(), 6u);
    // The first two add-ons depend on the graphics found, Intel for the first and NVIDIA for the
    // second; the other four are supported on any machine.
    EXPECT_EQ(h.addons[0].supported, c.intel) << c.what;
    EXPECT_EQ(h.addons[1].supported, c.nvidia) << c.what;
    for (std::size_t i = 2; i < 6; ++i) EXPECT_TRUE(h.addons[i].supported);
  }
}

// The profile's edge cases, each through a fake /proc, /sys and /dev tree.
TEST(HardwareProfile, EdgeCasesThroughAFakeKernelTree) {
  struct Disk {
    const char* name;
    std::int64_t gib;
    const char* rotational;
  };
  // The same four Intel cores give 12 cameras with 8 GiB and only 2 with 3 GiB, so memory can hold
  // the number down. Unknown memory is no reason for 2 but caps the result at 12. Days depend on
  // the disk type too: a hard disk of 20 GiB still counts as one day, while a lone SSD of 30 GiB
  // gives none.
  struct Case {
    const char* what;
    int cores;
    std::int64_t memKiB;  // 0: no meminfo
    std::vector<const char*> vendors;
    std::vector<Disk> disks;
    int ramGb, cameras;
    std::int64_t days;
    std::string accelerator;
  } cases[] = {
      {"4 cores, Intel, 8 GiB", 4, 8 * 1048576, {"0x8086"}, {}, 8, 12, 0, "Intel Hardware Acceleration"},
      {"4 cores, Intel, 3 GiB", 4, 3 * 1048576, {"0x8086"}, {}, 3, 2, 0, "Intel Hardware Acceleration"},
      {"16 cores, 32 GiB, no GPU", 16, 32 * 1048576, {}, {}, 32, 24, 0, "Standard CPU"},
      {"unknown memory caps at 12", 8, 0, {}, {}, 0, 12, 0, "Standard CPU"},
      {"no usable processor", 0, 8 * 1048576, {}, {}, 8, 2, 0, "Standard CPU"},
      {"1.6 GiB reads 2", 4, 1677722, {}, {}, 2, 2, 0, "Standard CPU"},
      {"0.3 GiB reads 1", 4, 314573, {}, {}, 1, 2, 0, "Standard CPU"},
      {"HDD and SSD, 12 cameras", 4, 8 * 1048576, {"0x8086"}, {{"nvme0n1", 238, "0"}, {"sda", 2000, "1"}}, 8, 12, 20,
       "Intel Hardware Acceleration"},
      {"only a 238 GiB SSD, 2 cameras", 1, 8 * 1048576, {}, {{"nvme0n1", 238, "0"}}, 8, 2, 4, "Standard CPU"},
      {"only a 30 GiB SSD", 1, 8 * 1048576, {}, {{"mmcblk0", 30, nullptr}}, 8, 2, 0, "Standard CPU"},
      {"under a day still counts as one", 1, 8 * 1048576, {}, {{"sda", 20, "1"}}, 8, 2, 1, "Standard CPU"},
      {"NVIDIA beside Intel", 2, 8 * 1048576, {"0x8086", "0x10de"}, {}, 8, 8, 0, "NVIDIA GPU Acceleration"},
  };
  for (const Case& c : cases) {
    Probe p;
    // Without this directory the probe would report the root file system of the machine running
    // the test, and the cases with no disks would not be empty.
    fs::create_directories(p.root.path("/sys/block"));
    if (c.memKiB) p.root.write("/proc/meminfo", meminfo(c.memKiB));
    for (std::size_t i = 0; i < c.vendors.size(); ++i) card(p.root, "card" + std::to_string(i), c.vendors[i]);
    for (const Disk& d : c.disks) disk(p.root, d.name, d.gib, d.rotational);
    HardwareProfile h = p.run(c.cores);
    EXPECT_EQ(h.ramGb, c.ramGb) << c.what;
    EXPECT_EQ(h.maxRecommendedCameras, c.cameras) << c.what;
    EXPECT_EQ(h.estimatedRetentionDays, c.days) << c.what;
    EXPECT_EQ(h.activeAccelerator, c.accelerator) << c.what;
    EXPECT_EQ(h.disks.size(), c.disks.size()) << c.what;
    // Searching for a string_view compares the characters; with a plain literal find() would
    // compare pointers.
    const bool intel = std::find(c.vendors.begin(), c.vendors.end(), std::string_view("0x8086")) != c.vendors.end();
    const bool nvidia = std::find(c.vendors.begin(), c.vendors.end(), std::string_view("0x10de")) != c.vendors.end();
    EXPECT_EQ(h.addons[0].supported, intel) << c.what;
    EXPECT_EQ(h.addons[1].supported, nvidia) << c.what;
    // An empty list is encoded as null, not as [], and readers of the profile have to accept that.
    if (c.disks.empty()) EXPECT_NE(json::Encode(h.toJson()).find("\"disks\":null,\"totalStorageGb\":0,"), std::string::npos) << c.what;
  }
}

TEST(HardwareProfile, DisksQualifyByNameAndSize) {
  Probe p;
  // The disks are created out of order on purpose, as the result below has to be sorted by name.
  disk(p.root, "sda", 2000, "1\n");
  disk(p.root, "nvme0n1", 238, "0");
  disk(p.root, "mmcblk0", 30, nullptr);   // no rotational file: SSD
  // Loop devices, RAM disks, mapped devices and optical drives are no storage for recordings and
  // are left out by name, although each has a fitting size.
  disk(p.root, "loop0", 10, "0");
  disk(p.root, "ram0", 10, "0");
  disk(p.root, "dm-0", 10, "0");
  disk(p.root, "sr0", 10, "1");
  // 1048575 sectors are one short of half a GiB. The entries after it have a negative size, a size
  // that is no number, and no size file at all; each is passed over without spoiling the scan.
  p.root.write("/sys/block/sdb/size", "1048575\n");  // under 1 GiB
  p.root.write("/sys/block/sdc/size", "-5");
  p.root.write("/sys/block/sdd/size", "many");
  fs::create_directories(p.root.path("/sys/block/sde"));
  DiskScan scan = detectDisks(p.sys);
  ASSERT_EQ(scan.disks.size(), 3u);
  EXPECT_EQ(json::Encode(json::ToValue(scan.disks)),
            "[{\"name\":\"mmcblk0\",\"type\":\"SSD\",\"role\":\"OS \\u0026 Database\",\"capacityGb\":30},"
            "{\"name\":\"nvme0n1\",\"type\":\"SSD\",\"role\":\"OS \\u0026 Database\",\"capacityGb\":238},"
            "{\"name\":\"sda\",\"type\":\"HDD\",\"role\":\"CCTV Recordings\",\"capacityGb\":2000}]");
  // 30 + 238 + 2000 = 2268: only the three disks that qualify are added up.
  EXPECT_EQ(scan.totalGb, 2268);
}

TEST(HardwareProfile, WithoutSysBlockTheRootFileSystemIsTheDisk) {
  Probe p;
  // The fresh tree has no /sys/block, so the size comes from a real file system. It differs
  // between machines, which is why only the equality with the total can be checked.
  DiskScan scan = detectDisks(p.sys);
  ASSERT_EQ(scan.disks.size(), 1u);
  EXPECT_EQ(scan.disks[0].name, "root");
  EXPECT_EQ(scan.disks[0].role, "OS & Recordings");
  EXPECT_EQ(scan.totalGb, scan.disks[0].capacityGb);
  // No qualifying disk at all gives null.
  fs::create_directories(p.root.path("/sys/block"));
  // Once the directory exists, even empty, its answer counts and the root file system is no longer
  // used in its place.
  HardwareProfile h = p.run(2);
  EXPECT_TRUE(h.disks.empty());
  EXPECT_EQ(h.totalStorageGb, 0);
  EXPECT_NE(json::Encode(h.toJson()).find("\"disks\":null,\"totalStorageGb\":0,"), std::string::npos);
}

TEST(HardwareProfile, ProgramsModelsAndAddonStates) {
  Probe p;
  fs::create_directories(p.root.path("/sys/block"));
  // Present but without any execute bit, so it may not count as installed. The model file below
  // only has to exist.
  p.root.write(platform::paths::Go2rtc, "#!/bin/sh\n", 0644);
  p.root.write(platform::paths::BaseModelShared, "model");
  p.addons.writeState("lpr", "installed");
  p.addons.writeState("face", "error", "Download did not finish. Try again.");
  HardwareProfile h = p.run(2);
  EXPECT_FALSE(h.go2rtcInstalled);
  EXPECT_TRUE(h.baseAiInstalled);
  ::chmod(p.root.path(platform::paths::Go2rtc).c_str(), 0701);
  fs::create_directories(p.root.path("/usr/local/bin/dir"));
  // The second run sees the mode changed just above, since the probe looks at the file each time.
  EXPECT_TRUE(p.run(2).go2rtcInstalled);
  // Directories usually carry execute bits too, so the check has to ask for a regular file as well
  // as the mode.
  EXPECT_FALSE(fileExecutable(p.root.path("/usr/local/bin/dir")));
  // `h` is from the first run. An add-on without an error has no "error" key at all, while the
  // failed one next to it carries the stored message.
  EXPECT_EQ(json::Encode(h.addons[2].toJson()),
            "{\"id\":\"lpr\",\"name\":\"License Plate Recognition (LPR)\",\"description\":\"Reads vehicle number "
            "plates in Guard Zones\",\"sizeLabel\":\"~47 MB\",\"supported\":true,\"status\":\"installed\"}");
  EXPECT_EQ(h.addons[3].error, "Download did not finish. Try again.");
  EXPECT_EQ(h.addons[5].id, "forensic-clip");
  EXPECT_EQ(h.addons[5].status, "idle");
}

TEST(HardwareProfile, RouteAnswersTheFreshProfile) {
  testing::ApplianceDashboard d;  // its installer keeps its state in the dashboard's state directory
  d.root.write("/proc/meminfo", meminfo(4 * 1048576));
  disk(d.root, "sda", 100, "1");
  auto a = d.call("GET", "/api/hardware/profile");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  auto v = json::ParseFirst(a.body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["ramGb"], 4);
  // The number of cores comes from the machine running the test and not from the fake tree, so it
  // is compared with the function that supplies it.
  EXPECT_EQ((*v)["cpuCores"], startupCPUCores());
  EXPECT_EQ((*v)["disks"][0]["name"], "sda");
  EXPECT_EQ((*v)["addons"].size(), 6u);
  // A disk added between two requests must appear in the second answer, 100 + 50 = 150, which
  // rules out a profile kept from the first one.
  disk(d.root, "sdb", 50, "1");
  auto again = json::ParseFirst(d.call("GET", "/api/hardware/profile").body);
  EXPECT_EQ((*again)["totalStorageGb"], 150);
}

// Preview has no machine of its own to probe: the settings panel gets a fixed sample, and
// nothing of the real computer.
TEST(HardwareProfile, PreviewAnswersItsSampleMachine) {
  TempRoot root;
  platform::System sys = root.system();
  // 64 GiB is far from the sample's 8, so a value that slipped in from this root would show at
  // once.
  root.write("/proc/meminfo", meminfo(64 * 1048576));
  DashboardOptions o;
  o.sys = &sys;
  o.stateDirectory = (root.dir() / "state").string();
  o.runtimeDirectory = "/tmp/elsewhere";
  http::Server server(HandlerWithPairing(std::make_shared<vorn::testing::MemoryFiles>(), true, nullptr, o));
  auto addr = server.listen("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().text();
  http::ClientRequest req;
  req.method = "GET";
  req.url = "http://" + *addr + "/api/hardware/profile";
  http::ClientOptions options;
  // A server that never answers makes the test fail after this time instead of hanging it.
  options.timeout = std::chrono::seconds(30);
  auto a = http::Client(options).send(tasks::Context(), req);
  // Stopped before the checks, because a failing ASSERT leaves the function at once.
  server.shutdown();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_EQ(a->status, 200);
  auto v = json::ParseFirst(a->body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["ramGb"], 8) << "the sample, not the 64 GB of this root";
  EXPECT_EQ((*v)["cpuModel"], "Intel(R) N100");
  EXPECT_EQ((*v)["disks"].size(), 2u);
  EXPECT_EQ((*v)["maxRecommendedCameras"], 12);
  EXPECT_EQ((*v)["addons"].size(), 6u);
  // The sample shows one accelerator installed and the other not supported, so a panel fed from it
  // has both kinds to draw.
  EXPECT_EQ((*v)["addons"][0]["status"], "installed");
  EXPECT_EQ((*v)["addons"][1]["supported"], false);
}

}  // namespace
}  // namespace vorn::backend
