/*
 * Drives the bound-device route together with the two functions that change the same saved list
 * outside it, and checks answers, log lines and the file on disk. Apart from the router test, the
 * tests fill a LAN list, scan it into the cache where needed, and then bind or unbind by id. A
 * bind takes the device from the last scan, while a read takes it from the saved list. The writers
 * share one mutex and one file, so tests mix them and read the result back through GET or through
 * a newly made boundNearby.
 */
#include "backend/cameras/bound_devices.hpp"
#include "backend/shell/router.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/core/local_settings.hpp"
#include "discovery/bound_devices.hpp"
#include "http/request.hpp"
#include "support/log_capture.hpp"
#include "support/memory_files.hpp"
#include "support/recording_writer.hpp"
#include "support/scanned_devices.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using discovery::Camera;
using namespace std::chrono_literals;
using testing::deviceId;
using testing::scannedDevice;

// Expected lists go through the product's own encoder, so a comparison checks devices and order
// without spelling out the JSON.
std::string listJson(const std::vector<Camera>& list) {
  return json::Encode(json::ToValue(list));
}

// The expected body of a refusal: an object with a message.
std::string message(std::string_view text) {
  return json::Object().always("message", text).text();
}

// A state directory, a scan cache on a hand-moved clock whose scan returns `lan`, and the
// dashboard's handler over them.
struct Fixture {
  testing::TempRoot root;
  std::string state = (root.dir() / "state").string();
  std::string file = state + "/" + std::string(discovery::BoundDevicesFile);
  // What the next scan will find. Changing it does not affect the cache until scan() runs.
  std::vector<Camera> lan;
  // Guards the hand-moved time, which the cache reads through its callback.
  std::mutex clockMu;
  tasks::Clock::time_point now = tasks::Clock::now();
  discovery::NearbyCache cache{[this](const tasks::Context&) -> Result<std::vector<Camera>> { return lan; },
                               [this] {
                                 std::lock_guard l(clockMu);
                                 return now;
                               }};
  std::mutex storeMu;  // the writers' lock, as the services hold it
  std::shared_ptr<discovery::boundNearby> bound;
  http::Handler handler;

  // Without arguments the list lives in the state folder. Preview gets an empty path unless one is
  // given, and an explicit path is used as it stands.
  explicit Fixture(bool preview = false, std::string dir = "")
      : bound(std::make_shared<discovery::boundNearby>(dir.empty() && !preview ? state : dir, preview)),
        // Behind the changing rows' rule, as the router serves them (reads pass it).
        handler(GuardedRoute(BoundDeviceRows()[1].access, boundDevicesHandler(bound, cache, storeMu))) {
    // The folder is made even when the list lives elsewhere, so the preview test can check that it
    // stayed empty.
    std::filesystem::create_directories(state);
  }

  void scan() { ASSERT_TRUE(cache.scanNearby(tasks::Context())); }
  // Only the cache's clock moves, so expiry can be tested without waiting.
  void advance(tasks::Clock::duration d) {
    std::lock_guard l(clockMu);
    now += d;
  }

  // Builds the request as the dashboard's page would send it; origin set to false leaves out the
  // one header that changes require.
  testing::RecordingWriter call(const std::string& method, const std::string& id = "", bool origin = true) {
    http::Request r(method, id.empty() ? "/api/cameras/bound" : "/api/cameras/bound/" + id);
    r.setHost("127.0.0.1:8787");
    r.headers().set("Host", "127.0.0.1:8787");
    if (origin) r.headers().set("Origin", "http://127.0.0.1:8787");
    // No router parses the path here, so the id has to be set by hand for the handler to find it.
    if (!id.empty()) r.setPathValue("id", id);
    testing::RecordingWriter w;
    handler(w, r);
    // The headers are checked on each call, so refusals have to carry them as well as successful
    // answers.
    EXPECT_EQ(w.sent().get("Content-Type"), "application/json") << method << " " << id;
    EXPECT_EQ(w.sent().get("Cache-Control"), "no-store") << method << " " << id;
    return w;
  }

  // The raw bytes of the file; a missing file reads as empty.
  std::string contents() const {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Tells a replaced file from an untouched one, even when the contents are equal. A missing file
  // gives 0.
  ino_t inode() const {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST(BoundDevices, ListsBindsAndUnbinds) {
  Fixture f;
  EXPECT_EQ(f.call("GET").body, "[]") << "no file yet";
  EXPECT_FALSE(std::filesystem::exists(f.file)) << "a read writes nothing";

  // Nothing has been scanned yet, so there is no device to take the details from.
  EXPECT_EQ(f.call("PUT", deviceId(1)).status(), 404) << "before any scan";
  EXPECT_EQ(f.call("PUT", deviceId(1)).body, message(BoundNotScanned));

  f.lan = {scannedDevice(1, "192.168.1.20"), scannedDevice(2, "192.168.1.21")};
  f.scan();
  // Device 2 is bound first, so the next answer can tell appending from sorting by id.
  auto put = f.call("PUT", deviceId(2));
  EXPECT_EQ(put.status(), 200);
  EXPECT_EQ(put.body, listJson({scannedDevice(2, "192.168.1.21")}));
  put = f.call("PUT", deviceId(1));
  EXPECT_EQ(put.body, listJson({scannedDevice(2, "192.168.1.21"), scannedDevice(1, "192.168.1.20")}))
      << "appended at the end";
  // The file holds the same JSON as the answer, plus a final newline.
  EXPECT_EQ(f.contents(),
            listJson({scannedDevice(2, "192.168.1.21"), scannedDevice(1, "192.168.1.20")}) + "\n");
  // Masked to the permission bits, the mode must be exactly read and write for the owner.
  EXPECT_EQ(std::filesystem::status(f.file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The device moved; binding it again replaces its entry in place.
  f.advance(5s);
  // Device 1 is missing from this scan, which the later 404 relies on.
  f.lan = {scannedDevice(2, "192.168.1.40")};
  f.scan();
  EXPECT_EQ(f.call("PUT", deviceId(2)).body,
            listJson({scannedDevice(2, "192.168.1.40"), scannedDevice(1, "192.168.1.20")}));

  // An id the last scan lost is not found even though it is bound.
  EXPECT_EQ(f.call("PUT", deviceId(1)).status(), 404);

  // Unknown id: the list is unchanged but written anew.
  const ino_t before = f.inode();
  auto del = f.call("DELETE", deviceId(9));
  EXPECT_EQ(del.status(), 200);
  EXPECT_EQ(del.body, listJson({scannedDevice(2, "192.168.1.40"), scannedDevice(1, "192.168.1.20")}));
  // A rename needs the new file to exist beside the old one, so the two cannot share an inode
  // number.
  EXPECT_NE(f.inode(), before) << "rewritten by a rename";

  EXPECT_EQ(f.call("DELETE", deviceId(2)).body, listJson({scannedDevice(1, "192.168.1.20")}));
  EXPECT_EQ(f.call("GET", "", false).body, listJson({scannedDevice(1, "192.168.1.20")}))
      << "a read needs no Origin";
}

TEST(BoundDevices, TheLastScanIsLookedUpForTwoMinutes) {
  // The limit is inclusive: a scan exactly 120 seconds old still serves a bind, and one second
  // more gives 404. Each pass has its own fixture, so neither the clock nor the file carries over.
  for (auto [after, status] : {std::pair{120s, 200}, std::pair{121s, 404}}) {
    Fixture f;
    f.lan = {scannedDevice(1, "192.168.1.20")};
    f.scan();
    f.advance(after);
    EXPECT_EQ(f.call("PUT", deviceId(1)).status(), status) << after.count();
  }
}

TEST(BoundDevices, ChangesNeedTheDashboardsOwnOrigin) {
  Fixture f;
  f.lan = {scannedDevice(1, "192.168.1.20")};
  // The device is in the scan, so the refusals below can only come from the origin rule.
  f.scan();
  for (const char* method : {"PUT", "DELETE"}) {
    auto w = f.call(method, deviceId(1), false);
    EXPECT_EQ(w.status(), 403) << method;
    EXPECT_EQ(w.body, message(BoundNotLocal)) << method;
  }
  // Built by hand because call() sends either the matching Origin or none at all.
  http::Request r("PUT", "/api/cameras/bound/" + deviceId(1));
  r.setHost("127.0.0.1:8787");
  r.headers().set("Origin", "http://127.0.0.1:9999");
  r.setPathValue("id", deviceId(1));
  testing::RecordingWriter w;
  f.handler(w, r);
  EXPECT_EQ(w.status(), 403) << "another port is another origin";
  // None of the three refused requests may have created the file.
  EXPECT_FALSE(std::filesystem::exists(f.file));
}

TEST(BoundDevices, TheTwoHundredFiftySeventhDeviceIsRefused) {
  Fixture f;
  std::vector<Camera> full;
  for (int i = 0; i < 256; ++i) full.push_back(scannedDevice(i, "10.0.1." + std::to_string(i % 250 + 1)));
  f.lan = full;
  f.lan.push_back(scannedDevice(256, "10.0.2.1"));
  f.scan();
  // Saving the full list directly avoids 256 separate binds. Device 256 is in the scan but not in
  // the file.
  ASSERT_TRUE(saveLocalSettings(f.state, std::string(discovery::BoundDevicesFile), json::ToValue(full)));
  const std::string before = f.contents();

  auto w = f.call("PUT", deviceId(256));
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body, message(BoundFull));
  EXPECT_EQ(f.call("PUT", deviceId(7)).status(), 200) << "a bound id still replaces its entry";
  // Device 7 was replaced by an identical entry, so the contents must not differ.
  EXPECT_EQ(f.contents(), before);

  // Onboarding meets the same limit as the route, but reports it as an error with its own text.
  auto refused = rememberConnectedDevice(f.storeMu, f.state, scannedDevice(256, "10.0.2.1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), SavedDeviceLimit);
  EXPECT_EQ(f.contents(), before) << "nothing saved";
  EXPECT_TRUE(rememberConnectedDevice(f.storeMu, f.state, scannedDevice(3, "10.0.3.3"))) << "a known id is replaced";
  auto list = discovery::boundNearby(f.state, false).load();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 256u);
  // The entry with id 3 keeps index 3 and takes the new address, while the count stays at 256.
  EXPECT_EQ((*list)[3].Address, "10.0.3.3");
}

TEST(BoundDevices, ADamagedFileAnswersUnavailableAndIsNeverOverwritten) {
  // The samples are a cut-off list, an object in place of a list, a list of numbers, text after a
  // valid list, and bytes that are not UTF-8.
  for (std::string damaged : {"[{\"id\":", "{\"id\":\"x\"}", "[1,2]", "[] trailing", "\xff\xfe"}) {
    Fixture f;
    f.lan = {scannedDevice(1, "192.168.1.20")};
    f.scan();
    { std::ofstream(f.file) << damaged; }
    auto lines = testing::linesLoggedBy([&] {
      for (const char* method : {"GET", "PUT", "DELETE"}) {
        // A read goes to the list itself, so it is sent without an id.
        auto w = f.call(method, std::string_view(method) == "GET" ? "" : deviceId(1));
        EXPECT_EQ(w.status(), 503) << method << " " << damaged;
        EXPECT_EQ(w.body, message(BoundUnavailable)) << method;
      }
    });
    // Each of the three requests logs one line. The count is asserted because the next line
    // indexes into the result.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("read bound video devices: "), std::string::npos) << lines[0];
    EXPECT_FALSE(rememberConnectedDevice(f.storeMu, f.state, scannedDevice(1, "192.168.1.20")).ok());
    // This call reports nothing that is checked here, so only the comparison of the contents shows
    // that it left the file alone.
    updateBoundAddresses(f.storeMu, f.state, f.lan, {{"192.168.1.20", "192.168.1.35"}});
    EXPECT_EQ(f.contents(), damaged) << "left as it was";
  }
}

TEST(BoundDevices, AFailedSaveAnswersUnavailableAndKeepsNothing) {
  // The folder does not exist: loading finds no file and gives an empty list, while saving has
  // nowhere to write.
  Fixture f(false, "/nonexistent-state-for-bound-devices");
  f.lan = {scannedDevice(1, "192.168.1.20")};
  f.scan();
  auto lines = testing::linesLoggedBy([&] {
    auto w = f.call("PUT", deviceId(1));
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body, message(BoundNotSaved));
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("save bound video devices: "), std::string::npos) << lines[0];
  // After the failed save the device must not linger in memory either.
  EXPECT_EQ(f.call("GET").body, "[]");
}

TEST(BoundDevices, PreviewKeepsItsListInMemory) {
  Fixture f(true);
  // Preview can bind its sample without a scan, but other ids are still unknown.
  EXPECT_EQ(f.call("PUT", deviceId(1)).status(), 404) << "only the sample, no scan";
  auto put = f.call("PUT", "sample-dvr");
  EXPECT_EQ(put.status(), 200);
  EXPECT_EQ(put.body, listJson({discovery::nearbyExample()}));
  EXPECT_EQ(f.call("GET").body, listJson({discovery::nearbyExample()})) << "the session list lasts";
  // The list is also visible through the object itself, not only through the handler.
  EXPECT_EQ(f.bound->load()->size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(f.state)) << "nothing on disk";
  EXPECT_EQ(f.call("DELETE", "sample-dvr").body, "[]");
}

TEST(BoundDevices, TheRouterServesTheRowsOfOneSet) {
  testing::TempRoot root;
  platform::System sys = root.system();
  DashboardOptions o;
  o.sys = &sys;
  o.stateDirectory = (root.dir() / "state").string();
  o.runtimeDirectory = "/tmp/elsewhere";
  std::filesystem::create_directories(o.stateDirectory);
  // Sends a request through the whole router. The id is not set by hand as in the fixture, because
  // the router takes it from the path.
  auto call = [](const http::Handler& h, const std::string& method, const std::string& path) {
    http::Request r(method, path);
    r.setRemoteAddr("127.0.0.1:40000");
    r.setHost("127.0.0.1:8787");
    r.headers().set("Host", "127.0.0.1:8787");
    r.headers().set("Origin", "http://127.0.0.1:8787");
    testing::RecordingWriter w;
    h(w, r);
    return std::pair{w.status(), w.body};
  };
  auto preview = HandlerWithPairing(std::make_shared<testing::MemoryFiles>(), true, nullptr, o);
  EXPECT_EQ(call(preview, "PUT", "/api/cameras/bound/sample-dvr").first, 200);
  EXPECT_EQ(call(preview, "GET", "/api/cameras/bound"),
            std::pair(200, listJson({discovery::nearbyExample()})));
  // The preview bind above was answered with 200, yet it must leave no file in the state folder.
  EXPECT_FALSE(std::filesystem::exists(o.stateDirectory + "/" + std::string(discovery::BoundDevicesFile)));

  // A second handler over the same options starts with an empty list, so the preview's binding did
  // not carry over.
  auto appliance = HandlerWithPairing(std::make_shared<testing::MemoryFiles>(), false, nullptr, o);
  EXPECT_EQ(call(appliance, "GET", "/api/cameras/bound"), std::pair(200, std::string("[]")));
  // Unbinding an unknown id still writes the list, which is why the file exists afterwards.
  EXPECT_EQ(call(appliance, "DELETE", "/api/cameras/bound/" + deviceId(1)),
            std::pair(200, std::string("[]")));
  EXPECT_TRUE(std::filesystem::exists(o.stateDirectory + "/" + std::string(discovery::BoundDevicesFile)));
}

TEST(BoundDevices, RememberedDevicesKeepBindingOrder) {
  Fixture f;
  EXPECT_TRUE(rememberConnectedDevice(f.storeMu, "", scannedDevice(1, "192.168.1.20")))
      << "no state directory: nothing to do";
  EXPECT_TRUE(rememberConnectedDevice(f.storeMu, f.state, scannedDevice(1, "192.168.1.20")));
  EXPECT_TRUE(rememberConnectedDevice(f.storeMu, f.state, scannedDevice(2, "192.168.1.21")));
  // Device 1 comes back with a new address and keeps its first place in the list.
  EXPECT_TRUE(rememberConnectedDevice(f.storeMu, f.state, scannedDevice(1, "192.168.1.30")));
  EXPECT_EQ(f.call("GET").body,
            listJson({scannedDevice(1, "192.168.1.30"), scannedDevice(2, "192.168.1.21")}));
}

// The identity a device had when it was kept is what later tells it from a host that only
// answers at a new address; it stays in the file and out of every answer.
TEST(BoundDevices, TheScanIdentityIsKeptInTheFileOnly) {
  Fixture f;
  Camera recorder = testing::identifiedDevice(1, "192.168.1.20");
  // One device is saved through onboarding and the next through the route, so both writers have to
  // keep the identity.
  ASSERT_TRUE(rememberConnectedDevice(f.storeMu, f.state, recorder));
  f.lan = {testing::identifiedDevice(2, "192.168.1.21")};
  f.scan();
  EXPECT_EQ(f.call("PUT", deviceId(2)).status(), 200);

  EXPECT_NE(f.contents().find("\"identity\":\"sadp:SN1\""), std::string::npos) << f.contents();
  EXPECT_NE(f.contents().find("\"identity\":\"sadp:SN2\""), std::string::npos) << f.contents();
  auto loaded = discovery::boundNearby(f.state, false).load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  // The whole device is compared, so a field lost between saving and loading would show.
  EXPECT_EQ((*loaded)[0], recorder);
  EXPECT_EQ(f.call("GET").body, listJson({recorder, testing::identifiedDevice(2, "192.168.1.21")}));
  // The comparison above uses the same encoder on both sides and would not notice an identity in
  // both, so its absence is checked on its own.
  EXPECT_EQ(f.call("GET").body.find("identity"), std::string::npos);

  // A file written before identities were kept reads as devices without one.
  { std::ofstream(f.file) << listJson({scannedDevice(3, "192.168.1.22")}); }
  // A new object reads the file again, so the result comes from disk.
  loaded = discovery::boundNearby(f.state, false).load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].identity, "");
  EXPECT_EQ((*loaded)[0].ID, deviceId(3));
}

// The card showed the device at one address; a later scan found its id at another. The
// bind names the address it showed, and a device that is not there is not the one chosen.
TEST(BoundDevices, ABindKeepsOnlyTheDeviceAtTheAddressShown) {
  Fixture f;
  f.lan = {testing::identifiedDevice(1, "192.168.1.10")};
  f.scan();
  // Like the fixture's call(), but with room for a query after the id.
  auto bind = [&](const std::string& query) {
    http::Request r("PUT", "/api/cameras/bound/" + deviceId(1) + query);
    r.setHost("127.0.0.1:8787");
    r.headers().set("Host", "127.0.0.1:8787");
    r.headers().set("Origin", "http://127.0.0.1:8787");
    r.setPathValue("id", deviceId(1));
    testing::RecordingWriter w;
    f.handler(w, r);
    return w;
  };
  // The id is in the scan at .10, but the query names .20. The answer is the same as for a device
  // that was never scanned, and nothing is saved.
  auto elsewhere = bind("?address=192.168.1.20");
  EXPECT_EQ(elsewhere.status(), 404);
  EXPECT_EQ(elsewhere.body, message(BoundNotScanned));
  EXPECT_FALSE(std::filesystem::exists(f.file));
  EXPECT_EQ(bind("?address=192.168.1.10").body, listJson({testing::identifiedDevice(1, "192.168.1.10")}));
}

TEST(BoundDevices, AddressesFollowTheReconciledCameras) {
  Fixture f;
  ASSERT_TRUE(rememberConnectedDevice(f.storeMu, f.state, scannedDevice(1, "192.168.1.20")));
  ASSERT_TRUE(rememberConnectedDevice(f.storeMu, f.state, scannedDevice(2, "192.168.1.21")));
  ASSERT_TRUE(rememberConnectedDevice(f.storeMu, f.state, scannedDevice(3, "192.168.1.22")));

  // Nothing moved and the scan agrees: the file is not touched.
  ino_t before = f.inode();
  // Device 2 already has the scanned address, and no entry has .99, so there is nothing to write.
  updateBoundAddresses(f.storeMu, f.state, {scannedDevice(2, "192.168.1.21")}, {{"192.168.1.99", "192.168.1.98"}});
  EXPECT_EQ(f.inode(), before);

  // Entry 1 moved with its camera; entry 2 was found elsewhere by the scan; the first
  // matching pair counts.
  updateBoundAddresses(f.storeMu, f.state, {scannedDevice(2, "192.168.1.41"), scannedDevice(2, "192.168.1.42")},
                       {{"192.168.1.20", "192.168.1.35"}, {"192.168.1.20", "192.168.1.36"}});
  // Entry 1 goes from .20 to .35 by the first pair, not to .36. Entry 2 takes .41 from the first
  // scan result with its id, and entry 3 appears in neither list and stays.
  EXPECT_EQ(f.call("GET").body, listJson({scannedDevice(1, "192.168.1.35"), scannedDevice(2, "192.168.1.41"),
                                          scannedDevice(3, "192.168.1.22")}));

  // The scan names a new address for device 3, which must not reach the file in the fixture's
  // folder.
  updateBoundAddresses(f.storeMu, "", {scannedDevice(3, "192.168.1.50")}, {});
  EXPECT_EQ(f.call("GET").body, listJson({scannedDevice(1, "192.168.1.35"), scannedDevice(2, "192.168.1.41"),
                                          scannedDevice(3, "192.168.1.22")}))
      << "no state directory: nothing to do";
}

TEST(BoundDevices, ConcurrentWritersLoseNothing) {
  Fixture f;
  // The 96 devices fit well below the limit of 256, so no writer can be refused for a full list.
  constexpr int Threads = 8, Each = 12;
  for (int i = 0; i < Threads * Each; ++i)
    f.lan.push_back(scannedDevice(i, "10.0.0." + std::to_string(i + 1)));
  f.scan();
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < Threads; ++t) {
    // The thread's number is captured by value, because the loop changes t while the threads run.
    writers.emplace_back([&, t] {
      for (int k = 0; k < Each; ++k) {
        // Each thread owns a separate range of ids: thread 2 at step 3 handles device 27, which is
        // odd and goes through onboarding.
        const int n = t * Each + k;
        // Half bind through the route, half through onboarding, and the reconciler's writer
        // runs in between.
        if (n % 2 == 0) {
          if (f.call("PUT", deviceId(n)).status() != 200) ++failures;
        } else if (!rememberConnectedDevice(f.storeMu, f.state, scannedDevice(n, "10.0.0." + std::to_string(n + 1)))) {
          ++failures;
        }
        updateBoundAddresses(f.storeMu, f.state, {}, {{"10.0.0.250", "10.0.0.251"}});
      }
    });
  }
  // The count of failures and the file are read only after the last writer has finished.
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  auto list = discovery::boundNearby(f.state, false).load();
  ASSERT_TRUE(list);
  // If two writers had loaded the same list and saved one after the other, a device would be
  // missing and the count would be below 96.
  EXPECT_EQ(list->size(), std::size_t(Threads * Each));
}

}  // namespace
}  // namespace vorn::backend
