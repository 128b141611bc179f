/*
 * Exercises the storage endpoints end to end: a real HTTP server on a loopback port answers from
 * files under a temporary root and from scripts that stand in for lsblk, udevadm and stdbuf. Tests
 * change the fake listing, sysfs files, clock or saved names between requests and compare status,
 * body and headers. Ordinary answers are fetched with curl, while the endless event stream is read
 * over a raw connection, so a test can inspect it while it is open and then drop it. The
 * DiskActivity tests skip the server and call the labelling and counter functions directly.
 */
#include "backend/storage/storage_routes.hpp"
#include "backend/shell/router.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/storage/disk_activity.hpp"
#include "crypto/sha256.hpp"
#include "http/server.hpp"
#include "http/server_harness.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "support/curl.hpp"
#include "support/fake_lsblk.hpp"
#include "support/memory_files.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using vorn::testing::curl;
using vorn::testing::FakeLsblk;
using vorn::testing::TempRoot;
namespace paths = platform::paths;

// Two disks: one with a WWN and the recordings bind, one USB stick with only a serial.
constexpr const char* Listing =
    R"({"blockdevices":[)"
    R"({"name":"nvme0n1","path":"/dev/nvme0n1","type":"disk","size":256000000000,"wwn":"eui.0001","model":"SSD","ro":false,"children":[)"
    R"({"name":"nvme0n1p1","path":"/dev/nvme0n1p1","type":"part","size":250000000000,"fsavail":90000000000,"mountpoints":["/","/srv/korvel-vorn/recordings"],"ro":false}]},)"
    R"({"name":"sdb","path":"/dev/sdb","type":"disk","size":16000000000,"model":"Stick","serial":"S-1","tran":"usb","ro":false}]})";

// Identifiers are hashes of a tagged hardware property; a disk with a WWN uses "wwn:" plus that
// value.
const std::string SsdId = crypto::Sha256Hex("wwn:eui.0001");
// The stick has no WWN, so model and serial are hashed with a NUL between them. The NUL is
// appended as a char because inside a plain literal it would end the string early.
const std::string StickId = crypto::Sha256Hex(std::string("serial:Stick") + '\0' + "S-1");

// The handler keeps a pointer to sys, so sys and root are declared before server and are destroyed
// after it. Reordering these members would break that.
struct Dashboard {
  TempRoot root;
  platform::System sys = root.system();
  FakeLsblk lsblk{root, false};
  std::string state = root.dir().string() + "/state";
  std::unique_ptr<http::Server> server;
  std::string base;

  explicit Dashboard(bool preview, bool withState = true) {
    std::filesystem::create_directories(state);
    lsblk.setListing(Listing);
    root.write(paths::Fstab, "/var/lib/korvel-vorn/recordings /srv/korvel-vorn/recordings none bind 0 0\n");
    root.write("/proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 400 kB\n");
    DashboardOptions o;
    o.sys = &sys;
    // The directory on disk is created either way; withState only decides whether the handler is
    // told about it. A test can therefore check that nothing was written there.
    o.stateDirectory = withState ? state : "";
    o.runtimeDirectory = "/tmp/elsewhere";
    server = std::make_unique<http::Server>(HandlerWithPairing(std::make_shared<testing::MemoryFiles>(), preview, nullptr, o));
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide. The bound address
    // comes back from listen and becomes the base of each URL.
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    base = "http://" + *addr;
  }
  ~Dashboard() { server->shutdown(); }
  std::string url(std::string_view path) const { return base + std::string(path); }
  int port() const { return std::stoi(base.substr(base.rfind(':') + 1)); }
  // The Origin header, equal to the server's own base URL, is what makes a rename count as local.
  // With local set to false it is left out and the route answers 403.
  testing::CurlAnswer rename(const std::string& id, const std::string& body, bool local = true,
                             const std::string& type = "application/json") const {
    std::vector<std::string> args{"-X", "PUT", "-H", "Content-Type: " + type, "--data-binary", body};
    if (local) args.insert(args.end(), {"-H", "Origin: " + base});
    args.push_back(url("/api/storage/disks/" + id + "/name"));
    return curl(args);
  }
  // Fetches and parses in one step. It uses EXPECT because ASSERT cannot be used in a function
  // that returns a value, so a test goes on after a bad status.
  json::Value get(std::string_view path) const {
    auto a = curl({url(path)});
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    auto v = json::ParseFirst(a.body);
    return v ? *v : json::Value();
  }
  std::string namesFile() const { return state + "/disk-names.json"; }
};

// A missing file reads as an empty string, so comparing with the expected text also catches a file
// that was never written.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StorageRoute, InventoryWithDiskNames) {
  Dashboard d(false);
  auto a = curl({d.url("/api/storage")});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  auto v = *json::ParseFirst(a.body);
  EXPECT_EQ(v["mode"], "appliance");
  EXPECT_EQ(v["blockdevices"][0]["diskId"], SsdId);
  EXPECT_EQ(v["blockdevices"][0]["nameScope"], "saved");
  EXPECT_FALSE(v["blockdevices"][0]["children"][0].contains("diskId")) << "children are left alone";
  EXPECT_EQ(v["roles"][0]["status"], "mounted");
  // The listing mounts both "/" and the recordings directory on nvme0n1p1, which is why the role
  // is reported as sharing the system disk.
  EXPECT_EQ(v["roles"][0]["sharedSystemDisk"], true);

  // The same server has just answered successfully, so this also shows that the inventory route
  // does not fall back on its earlier result.
  d.lsblk.setBody("exit 2");
  auto down = curl({d.url("/api/storage")});
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "{\"error\":\"Disk inventory is temporarily unavailable.\"}\n");
}

TEST(StorageRoute, PreviewServesTheSampleAndNoEvents) {
  Dashboard d(true);
  // Any attempt to run lsblk would now fail, and the empty call list checked below shows that none
  // was made.
  d.lsblk.setBody("exit 9");
  auto v = d.get("/api/storage");
  EXPECT_EQ(v["mode"], "preview");
  // Preview identifiers hash "preview:" plus the device name, so they cannot be mixed up with
  // those of real disks.
  EXPECT_EQ(v["blockdevices"][0]["diskId"], crypto::Sha256Hex("preview:nvme0n1"));
  EXPECT_EQ(v["blockdevices"][0]["nameScope"], "session");
  EXPECT_EQ(curl({d.url("/api/storage/activity")}).body,
            R"([{"name":"nvme0n1","label":"OS + Storage","roles":["recordings"]},{"name":"sda","label":"Storage 1"},{"name":"sdb","label":"Storage 2"}])"
            "\n");
  auto b = d.get("/api/storage/breakdown");
  EXPECT_EQ(b["mode"], "preview");
  EXPECT_EQ(b["retentionStatus"], "~2.9 days (Est.)");
  EXPECT_EQ(curl({d.url("/api/storage/events")}).status, 404);
  EXPECT_TRUE(d.lsblk.program().calls().empty()) << "preview runs no outside program";
  // A preview rename lasts for the session only.
  auto r = d.rename(crypto::Sha256Hex("preview:sda"), R"({"name":"Archive"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(d.get("/api/storage")["blockdevices"][1]["displayName"], "Archive");
  EXPECT_FALSE(std::filesystem::exists(d.namesFile()));
}

TEST(StorageRoute, RenameRules) {
  Dashboard d(false);
  // Each letter takes two bytes in UTF-8, so this is 60 code points in 120 bytes. It is accepted
  // below while one letter more is refused, which shows that the limit counts code points, not
  // bytes.
  const std::string sixty = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "é";
    return s;
  }();
  // The last two members have defaults so that only the rows about origin or content type need to
  // set them.
  struct Case {
    const char* what;
    std::string id;
    std::string body;
    int status;
    std::string message;
    bool local = true;
    std::string type = "application/json";
  };
  const Case cases[] = {
      {"not from the appliance", SsdId, R"({"name":"x"})", 403, "Open Storage on the local Vorn appliance.", false},
      {"short identifier", SsdId.substr(1), R"({"name":"x"})", 404, "Disk not found."},
      {"not hexadecimal", std::string(64, 'g'), R"({"name":"x"})", 404, "Disk not found."},
      {"wrong content type", SsdId, R"({"name":"x"})", 400, "Enter a valid disk name.", true, "application/json; charset=utf-8"},
      {"not JSON", SsdId, "name=x", 400, "Enter a valid disk name."},
      {"name missing", SsdId, R"({"title":"x"})", 400, "Enter a valid disk name."},
      {"name null", SsdId, R"({"name":null})", 400, "Enter a valid disk name."},
      {"name a number", SsdId, R"({"name":5})", 400, "Enter a valid disk name."},
      {"body over 1024 bytes", SsdId, R"({"name":"x","pad":")" + std::string(1100, 'p') + "\"}", 400, "Enter a valid disk name."},
      {"61 code points", SsdId, R"({"name":")" + sixty + "é\"}", 400, "Use up to 60 characters without control characters."},
      {"a tab inside", SsdId, R"({"name":"a\tb"})", 400, "Use up to 60 characters without control characters."},
      {"U+0085 inside", SsdId, R"({"name":"a\u0085b"})", 400, "Use up to 60 characters without control characters."},
      {"upper-case identifier", [] { std::string s = SsdId; for (char& c : s) c = char(std::toupper(c)); return s; }(),
       R"({"name":"x"})", 404, "Disk disconnected. Refresh the list and try again."},
      {"unknown disk", std::string(64, 'a'), R"({"name":"x"})", 404, "Disk disconnected. Refresh the list and try again."},
      {"60 non-ASCII letters", SsdId, R"({"name":")" + sixty + "\"}", 200, "Disk name saved."},
  };
  for (const Case& c : cases) {
    auto a = d.rename(c.id, c.body, c.local, c.type);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.body, "{\"message\":\"" + c.message + "\"}\n") << c.what;
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.what;
  }
}

TEST(StorageRoute, SavedNamesLiveInTheStateFile) {
  Dashboard d(false);
  // The surrounding blanks are trimmed before saving, so the file holds "System".
  ASSERT_EQ(d.rename(SsdId, R"({"name":"  System  "})").status, 200);
  EXPECT_EQ(readText(d.namesFile()), "{\"" + SsdId + "\":\"System\"}\n");
  struct stat before;
  ASSERT_EQ(::stat(d.namesFile().c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  ASSERT_EQ(d.rename(SsdId, R"({"name":"System"})").status, 200);
  struct stat same;
  // Replacing a file by renaming another over it changes the inode number, so an equal number
  // shows that it was not replaced.
  ASSERT_EQ(::stat(d.namesFile().c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino) << "the same name does not rewrite the file";
  EXPECT_EQ(d.get("/api/storage")["blockdevices"][0]["displayName"], "System");

  // Trimming comes before the control character check: a tab at the edge is dropped here, while
  // the one in "a\tb" is refused in RenameRules.
  ASSERT_EQ(d.rename(SsdId, R"({"name":" \t "})").status, 200) << "blanks only remove the name";
  EXPECT_EQ(readText(d.namesFile()), "{}\n");
  EXPECT_FALSE(d.get("/api/storage")["blockdevices"][0].contains("displayName"));

  // An undecodable file hides saved names and refuses renames until it is repaired.
  std::ofstream(d.namesFile()) << "{\"" << SsdId << "\":7}";
  // The number 7 stands where a name string belongs. The inventory itself must still answer 200,
  // only without the name. The temporary ofstream closes at the end of its statement, so the
  // request sees the complete file.
  EXPECT_FALSE(d.get("/api/storage")["blockdevices"][0].contains("displayName"));
  auto broken = d.rename(SsdId, R"({"name":"Again"})");
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(broken.body, "{\"message\":\"Could not save the disk name.\"}\n");
  // Valid JSON that is not an object is refused as well, rather than treated as an empty set of
  // names.
  std::ofstream(d.namesFile()) << "null";
  EXPECT_EQ(d.rename(SsdId, R"({"name":"Again"})").status, 503);
  // A missing file is a normal starting state, so removing the bad one is enough and the running
  // server needs no restart.
  std::filesystem::remove(d.namesFile());
  EXPECT_EQ(d.rename(SsdId, R"({"name":"Again"})").status, 200);
}

// Names are kept in memory when no state directory is given: the rename shows up in the next
// listing, yet no names file appears.
TEST(StorageRoute, SessionNamesWithoutAStateDirectory) {
  Dashboard d(false, false);
  EXPECT_EQ(d.get("/api/storage")["blockdevices"][1]["nameScope"], "session");
  ASSERT_EQ(d.rename(StickId, R"({"name":"Export stick"})").status, 200);
  EXPECT_EQ(d.get("/api/storage")["blockdevices"][1]["displayName"], "Export stick");
  EXPECT_FALSE(std::filesystem::exists(d.namesFile()));
}

// A rename has to find the disk in the current inventory first, so a failing lsblk stops it. The
// text matches the GET route's error, but under "message" instead of "error".
TEST(StorageRoute, InventoryFailureOnRename) {
  Dashboard d(false);
  d.lsblk.setBody("exit 1");
  auto a = d.rename(SsdId, R"({"name":"x"})");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "{\"message\":\"Disk inventory is temporarily unavailable.\"}\n");
}

TEST(StorageRoute, ActivityCachesTheDiskListNotTheCounters) {
  Dashboard d(false);
  // A hand-driven clock, captured by reference, moves the cache's age without sleeping. The
  // requests fall at 0, 3, 11 and 22 seconds.
  auto now = platform::System::WallClock::time_point(std::chrono::seconds(1'900'000'000));
  d.sys.setClock([&] { return now; });
  d.root.write("/sys/class/block/nvme0n1/stat", "   10 0 0 0   20 0 0 0 0 0 0\n");
  // Seven fields are too few, so sdb is listed below without reads and writes instead of with
  // zeros. In the file above, reads come from the first field and writes from the fifth.
  d.root.write("/sys/class/block/sdb/stat", "1 2 3 4 5 6 7\n");
  auto a = curl({d.url("/api/storage/activity")});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"([{"name":"nvme0n1","label":"OS + Storage","roles":["recordings"],"reads":10,"writes":20},{"name":"sdb","label":"Storage 1"}])"
                    "\n");
  d.root.write("/sys/class/block/nvme0n1/stat", "11 0 0 0 25 0 0 0\n");
  now += 3s;
  // At 3 seconds the disk list is still cached, yet the new count of 25 is seen because the stat
  // file is read on each request.
  EXPECT_EQ(d.get("/api/storage/activity")[0]["writes"], 25);
  EXPECT_EQ(d.lsblk.program().calls().size(), 2u) << "one refused try and one run";
  // Now 11 seconds after the first listing, the cached list has expired and lsblk runs once more,
  // taking the calls from two to three.
  now += 8s;
  d.get("/api/storage/activity");
  EXPECT_EQ(d.lsblk.program().calls().size(), 3u);
  // The list from the previous request is 11 seconds old, so it must be fetched again. The failure
  // is reported rather than hidden behind the old list.
  now += 11s;
  d.lsblk.setBody("exit 1");
  auto down = curl({d.url("/api/storage/activity")});
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "Disk inventory is unavailable.\n");
}

TEST(DiskActivity, LabelsAndRoles) {
  // Decodes a listing and then sets the roles by hand, so labelling is tested apart from the code
  // that works out roles.
  auto inv = [](std::string_view listing, std::vector<StorageRole> roles) {
    auto i = decodeInventory(listing);
    EXPECT_TRUE(i);
    i->Roles = std::move(roles);
    return *i;
  };
  // Flattens the result into one string, such as "b=Storage 1+media;", so that order, labels and
  // roles are compared at once.
  auto labels = [](const std::vector<HeaderDisk>& disks) {
    std::string s;
    for (const auto& h : disks) {
      s += h.Name + "=" + h.Label;
      for (const auto& r : h.Roles) s += "+" + r;
      s += ";";
    }
    return s;
  };
  // A role is tied to a disk through its device path: /dev/a1 is a partition of a, and /dev/b1 is
  // one of b.
  StorageRole rec{"recordings", true, "mounted", "/dev/a1", {}};
  StorageRole media{"media", false, "mounted", "/dev/b1", {}};
  auto three = inv(R"({"blockdevices":[{"name":"a","path":"/dev/a","children":[{"path":"/dev/a1","mountpoints":["/","/srv/korvel-vorn/recordings"]}]},)"
                   R"({"name":"b","path":"/dev/b","children":[{"path":"/dev/b1"}]},{"name":"c","path":"/dev/c"}]})",
                   {rec, media});
  EXPECT_EQ(labels(headerDisks(three)), "a=OS + Storage+recordings;b=Storage 1+media;c=Storage 2;");
  // Two disks mounted at "/", one directly and one through a partition, are both labelled as OS
  // disks. They move ahead of u, although u is listed first, and numbering of the others still
  // starts at 1.
  auto clones = inv(R"({"blockdevices":[{"name":"u","path":"/dev/u"},{"name":"a","mountpoints":["/"]},{"name":"b","children":[{"mountpoints":["/"]}]}]})", {});
  EXPECT_EQ(labels(headerDisks(clones)), "a=OS Disk;b=OS Disk;u=Storage 1;");
}

TEST(DiskActivity, Counters) {
  TempRoot root;
  auto sys = root.system();
  root.write("/sys/class/block/sda/stat", "5 0 0 0 6 0 0 0 0 0 0\n");
  // Seven fields, one fewer than the eight that are accepted elsewhere in these tests.
  root.write("/sys/class/block/short/stat", "5 0 0 0 6 0 0\n");
  root.write("/sys/class/block/bad/stat", "5 0 0 0 x 0 0 0\n");
  root.write("/sys/class/block/stat", "5 0 0 0 6 0 0 0\n");  // what "." would read
  struct Case {
    std::string name;
    bool present;
  };
  // The names "." and "" would lead to the valid stat file above, and "../block/sda" to that of
  // sda, so only a check on the name itself can refuse them.
  for (const Case& c : std::vector<Case>{{"sda", true}, {"short", false}, {"bad", false}, {"missing", false},
                                         {".", false}, {"..", false}, {"", false}, {"../block/sda", false}, {"x/sda", false}}) {
    auto counters = diskCounters(sys, c.name);
    // Both counters are present or both are absent: for "bad" only the write field is malformed,
    // yet the reads are dropped too.
    EXPECT_EQ(counters.reads.has_value(), c.present) << c.name;
    EXPECT_EQ(counters.writes.has_value(), c.present) << c.name;
  }
  EXPECT_EQ(diskCounters(sys, "sda").writes, 6u);
}

// udevadm stands in as a script under the seam; stdbuf runs what it is given.
struct EventsDashboard : Dashboard {
  // The shift drops the -oL option, and exec replaces the shell, so the process ID stays the same
  // down to the udevadm script.
  testing::FakeProgram stdbuf{root, paths::Stdbuf, "shift; exec \"$@\""};
  testing::FakeProgram udevadm;
  explicit EventsDashboard(std::string_view body) : Dashboard(false), udevadm(root, paths::Udevadm, body) {}
  // The scripts reach this path by going up two directories from their own location, so it must
  // stay in step with where paths::Udevadm lies under the root.
  std::string pidFile(int i) const { return root.dir().string() + "/udevadm-" + std::to_string(i) + ".pid"; }
};

// An open event stream on a raw connection.
struct Stream {
  http::testing::RawClient client;
  std::string seen;
  explicit Stream(int port) : client(port) {
    client.send("GET /api/storage/events HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n");
  }
  // Reads until `text` has been seen `times` times, or the time is up.
  bool waitFor(std::string_view text, int times = 1, std::chrono::milliseconds limit = 15000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count(text) >= times) return true;
      std::string more = client.readSome(200ms);
      // An empty read may only mean that 200 ms passed quietly; the wait ends early only if the
      // connection is closed as well.
      if (more.empty() && client.eof()) break;
      seen += more;
    }
    return count(text) >= times;
  }
  int count(std::string_view text) const {
    int n = 0;
    for (size_t at = seen.find(text); at != std::string::npos; at = seen.find(text, at + 1)) ++n;
    return n;
  }
};

bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Signal 0 only tests whether the process exists. A killed child that nobody has waited for
    // still exists, so ESRCH proves that it was reaped too.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Polls because the shell creates the file before writing to it, so it may be missing or empty at
// first. Returns 0 on timeout; callers should check, as kill treats 0 as their own process group.
pid_t readPid(const std::string& file, std::chrono::milliseconds limit = 10000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST(DiskEvents, ABurstCollapsesAndTheChildDiesWithTheClient) {
  // The script records its shell's process ID and then uses exec for the sleep, so the recorded ID
  // still names the process that must die.
  EventsDashboard d(
      "echo $$ > \"$(dirname \"$0\")/../../udevadm-0.pid\"\n"
      "echo 'monitor will print the received events for:'\n"
      "echo 'UDEV - the event which udev sends out after rule processing'\n"
      // The burst reaches the pipe in one write, as udevadm's buffer does at its fastest.
      "burst=''; for i in 1 2 3 4 5 6 7 8 9 10; do burst=\"$burst\"\"UDEV  [12.$i] change   /devices/virtual/block/loop0 (block)\n\"; done\n"
      "printf '%sKERNEL[13.0] add /devices/x (block)\\n' \"$burst\"\n"
      "exec sleep 60");
  {
    Stream s(d.port());
    ASSERT_TRUE(s.waitFor("data: changed"));
    EXPECT_TRUE(s.seen.find("Content-Type: text/event-stream") != std::string::npos) << s.seen;
    EXPECT_TRUE(s.seen.find("Cache-Control: no-store") != std::string::npos) << s.seen;
    EXPECT_TRUE(s.seen.find(": watching disks\n\n") != std::string::npos) << s.seen;
    // This wait is meant to run out: it gives a second message 1.5 seconds to show up before the
    // count is checked.
    s.waitFor("data: changed", 2, 1500ms);
    EXPECT_EQ(s.count("data: changed"), 1) << s.seen;
    EXPECT_EQ(d.udevadm.callLines(), std::vector<std::string>{"monitor --udev --subsystem-match=block"});
    // Output to a pipe is normally block-buffered, which would hold events back; stdbuf -oL makes
    // it line-buffered.
    EXPECT_EQ(d.stdbuf.callLines().at(0), "-oL " + d.root.path(paths::Udevadm) + " monitor --udev --subsystem-match=block");
  }
  // The stream was closed at the end of the block above, which is what should end the child.
  pid_t pid = readPid(d.pidFile(0));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(goneWithin(pid, 10000ms)) << "udevadm killed and reaped when the client left";
}

TEST(DiskEvents, HeartbeatWhileNothingHappens) {
  EventsDashboard d("exec sleep 60");
  Stream s(d.port());
  // The script prints nothing, so the second comment line can only be the heartbeat. Lines
  // starting with a colon are ignored by event stream clients.
  ASSERT_TRUE(s.waitFor(": watching disks", 2, 25000ms)) << s.seen;
  EXPECT_EQ(s.count("data: changed"), 0);
}

TEST(DiskEvents, EndsWhenUdevadmEnds) {
  EventsDashboard d("echo 'UDEV  [1.0] add /devices/x (block)'");
  Stream s(d.port());
  // A zero-length chunk marks the end of a chunked response, so the client sees a proper finish.
  EXPECT_TRUE(s.waitFor("0\r\n\r\n")) << "the chunked answer ends: " << s.seen;
}

TEST(DiskEvents, UnavailableWithoutUdevadm) {
  // The plain fixture installs no udevadm or stdbuf script under the root.
  Dashboard d(false);
  auto a = curl({d.url("/api/storage/events")});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "Live disk updates are unavailable.\n");
}

TEST(DiskEvents, AtMostEightStreams) {
  // With set -C the redirection fails if the file exists, so each child claims the lowest unused
  // number, even when several start together.
  EventsDashboard d(
      "n=0; while ! (set -C; echo $$ > \"$(dirname \"$0\")/../../udevadm-$n.pid\") 2>/dev/null; do n=$((n+1)); done\n"
      "exec sleep 60");
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < MaxDiskEventStreams; ++i) {
    streams.push_back(std::make_unique<Stream>(d.port()));
    // Waiting for the greeting makes sure that the stream holds its slot before the next one
    // opens.
    ASSERT_TRUE(streams.back()->waitFor(": watching disks")) << i;
  }
  auto refused = curl({d.url("/api/storage/events")});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Too many live disk update streams are open. Close another Storage page and try again.\n");
  std::vector<pid_t> pids;
  for (int i = 0; i < MaxDiskEventStreams; ++i) pids.push_back(readPid(d.pidFile(i)));
  streams.front().reset();
  // Whichever child belonged to the closed stream, exactly one is gone and its slot is free.
  auto until = std::chrono::steady_clock::now() + 10s;
  int gone = 0;
  while (std::chrono::steady_clock::now() < until) {
    // Recounted from zero on each pass, since a process that is gone would otherwise be added
    // again.
    gone = 0;
    for (pid_t p : pids) gone += ::kill(p, 0) != 0 && errno == ESRCH;
    if (gone == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(gone, 1);
  Stream again(d.port());
  EXPECT_TRUE(again.waitFor(": watching disks")) << again.seen;
  // The extra stream stays open until the test ends; its child is not among the recorded process
  // IDs.
  streams.clear();
  for (pid_t p : pids) EXPECT_TRUE(goneWithin(p, 10000ms));
}

}  // namespace
}  // namespace vorn::backend
