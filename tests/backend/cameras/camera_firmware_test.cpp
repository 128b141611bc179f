/*
 * Tests the firmware upload handler from the browser's form to the device, with a scripted ONVIF
 * responder on loopback in the device's role. Devices holds the scan cache, the transfer slots,
 * the set of devices being changed and the responder; a test scans first, then posts, because the
 * handler looks the device up in the cache. An accepted post passes through the form,
 * StartFirmwareUpgrade, an optional delay and the upload, and the tests compare the answer with
 * what the responder recorded. The last tests cover parallel transfers and a real server.
 */
#include "backend/cameras/camera_firmware.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "backend/cameras/camera_management.hpp"
#include "backend/core/local_admin.hpp"
#include "crypto/sha256.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "net/net.hpp"
#include "support/closed_port.hpp"
#include "support/curl.hpp"
#include "support/onvif_standin.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using testing::OnvifAnswer;
using testing::OnvifRequest;
using testing::OnvifStandin;

// The scan reports these three ids at one shared address, so slots and change marks have to be
// told apart by id and not by address.
const std::string DeviceA(64, 'd');
const std::string DeviceB(64, 'e');
const std::string DeviceC(64, 'f');

// The text goes in unescaped, so it must not contain a quote or a backslash.
std::string msg(std::string_view text) { return R"({"message":")" + std::string(text) + R"("})"; }

// With file set, the part gets a filename and a content type. The row that sends the firmware as a
// plain value relies on leaving it unset.
struct Part {
  std::string name, value;
  bool file = false;
};

// Builds the multipart body by hand, so a test can repeat, leave out or cut parts at will. The
// boundary has to match the one in Call::contentType. Values are written as they are, so none may
// contain the boundary line.
std::string form(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    out += "--fw-b0undary\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file) out += "; filename=\"camera.bin\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.value + "\r\n";
  }
  return out + "--fw-b0undary--\r\n";
}

std::vector<Part> goodForm(std::string firmware = "FIRMWARE-IMAGE-1") {
  return {{"username", "admin"}, {"password", "onvif-pass"}, {"confirm", "true"}, {"firmware", std::move(firmware), true}};
}

// A request body that runs `first` before its first byte is read (a scan during the upload).
class BodyWithHook final : public http::BodySource {
 public:
  BodyWithHook(std::string data, std::function<void()> first) : data_(std::move(data)), first_(std::move(first)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // The exchange empties first_ before the hook is called, so the hook runs once however many
    // reads follow.
    if (first_) std::exchange(first_, nullptr)();
    // Once all of data_ has been handed out, the difference is 0 and the read returns 0 bytes.
    std::size_t take = std::min(n, data_.size() - at_);
    std::memcpy(buf, data_.data() + at_, take);
    at_ += take;
    return take;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
  std::function<void()> first_;
};

// Scanned ONVIF devices at 127.0.0.1 played by one scripted responder with an upload address.
struct Devices {
  // The constructor points this at the responder itself; a case overrides it before posting to
  // name another host, scheme or port.
  std::string uploadUri;
  std::string uploadDelay;
  // This is 90.5 seconds, which the handler's answer reports as 90: the fraction is dropped, not
  // rounded.
  std::string downtime = "PT1M30.5S";
  // When not empty, the responder answers the start request with this fault and gives no upload
  // address.
  std::string startFault;
  std::mutex mu;
  std::condition_variable cv;
  // While true, start requests block inside the responder, which keeps their transfers in progress
  // until release is called. Set it before the posts begin; after that it is guarded by mu.
  bool holdStart = false;
  // Read by the scan callback, so a new value reaches the cache with the next scan and not before.
  std::string address = "127.0.0.1";
  // Seconds added to a fixed start of 1000 for the cache's clock, so expiry can be tested without
  // sleeping.
  std::atomic<int> clockSeconds{0};
  // The delays the handler asked for, in order; the wait hook records them and returns at once.
  std::vector<std::chrono::nanoseconds> waited;
  bool waitEnds = false;  // the browser goes away during the wait

  testing::TempRoot root;
  platform::System sys = root.system();
  // Declared after mu, cv and the answer fields, so it is destroyed before the state that its
  // callback uses.
  OnvifStandin standin;
  discovery::NearbyCache cache;
  // Held by pointer so a test can swap in another capacity. The handler is built anew for each
  // post and binds to the current object, so swap only between posts.
  std::unique_ptr<FirmwareSlots> slots = std::make_unique<FirmwareSlots>(2);
  CameraMutations mutations;  // the services' set, for this test alone
  testing::ClosedPort closed;

  explicit Devices(OnvifStandin::Options o = {})
      : standin(o,
                [this](const OnvifRequest& r) -> OnvifAnswer {
                  if (r.action != "StartFirmwareUpgrade") return OnvifStandin::fault("ter:ActionNotSupported");
                  std::unique_lock lock(mu);
                  // There is no timeout here: a test that sets holdStart has to call release, or
                  // the waiting requests never finish.
                  cv.wait(lock, [&] { return !holdStart; });
                  if (!startFault.empty()) return OnvifStandin::fault(startFault);
                  std::string body = "<tds:StartFirmwareUpgradeResponse><tds:UploadUri>" + uploadUri + "</tds:UploadUri>";
                  // An empty text leaves the whole element out, which stands for a device that
                  // does not report the value. That differs from an element with unusable text: a
                  // missing delay is accepted, while a bare PT is refused.
                  if (!uploadDelay.empty()) body += "<tds:UploadDelay>" + uploadDelay + "</tds:UploadDelay>";
                  if (!downtime.empty()) body += "<tds:ExpectedDownTime>" + downtime + "</tds:ExpectedDownTime>";
                  return OnvifStandin::ok(body + "</tds:StartFirmwareUpgradeResponse>");
                }),
        cache(
            [this](const tasks::Context&) -> Result<std::vector<discovery::Camera>> {
              std::vector<discovery::Camera> out;
              for (const std::string& id : {DeviceA, DeviceB, DeviceC}) {
                discovery::Camera c;
                c.Address = address;
                c.Service = standin.url("/onvif/device_service");
                c.ID = id;
                out.push_back(c);
              }
              // This device has no Service address. The row for a device without ONVIF asks for it
              // by its id of 64 zeros and expects the same 404 as for an unknown id.
              discovery::Camera plain;
              plain.Address = "127.0.0.1";
              plain.ID = std::string(64, '0');
              out.push_back(plain);
              return out;
            },
            [this] { return tasks::Clock::time_point(std::chrono::seconds(1000 + clockSeconds.load())); }) {
    // uploadUri is declared before standin, so it is filled in here, when the responder exists and
    // its address is known.
    uploadUri = standin.url("/upload");
    std::filesystem::create_directories(root.dir() / "spool");
  }

  // A failed ASSERT leaves this function only; the calling test goes on with the failure recorded.
  void scan() { ASSERT_TRUE(cache.scanNearby(tasks::Context())); }
  // A scan a little later, which the next lookup sees.
  void rescan() {
    // The cache takes its time from clockSeconds, so without this step both scans would carry the
    // same time.
    clockSeconds += 5;
    scan();
  }
  // The flag changes under mu so that a responder thread about to wait cannot miss the wake-up.
  // Two requests may be waiting, hence notify_all.
  void release() {
    std::lock_guard lock(mu);
    holdStart = false;
    cv.notify_all();
  }

  http::Handler handler() {
    FirmwareOptions o;
    o.spoolDirectory = (root.dir() / "spool").string();
    // Takes the place of the real wait, so a delay of two minutes costs no time. Returning false
    // reports that the request ended during the delay.
    o.wait = [this](const tasks::Context&, std::chrono::nanoseconds d) {
      waited.push_back(d);
      return !waitEnds;
    };
    // Behind its row's rule, as the router serves it.
    return GuardedRoute(CameraManagementRows().back().access, cameraFirmware(sys, std::move(o), cache, *slots, mutations));
  }

  // The defaults make up a request that the handler accepts, so a case only sets the field it is
  // about.
  struct Call {
    std::string body = form(goodForm());
    std::string id = DeviceA;
    std::string origin = "http://127.0.0.1:8787";
    std::string contentType = "multipart/form-data; boundary=fw-b0undary";
    std::int64_t declared = -2;  // -2: the body's own length
    std::function<void()> beforeBody;
  };
  testing::RecordingWriter post(Call c) {
    http::Request r("POST", "/api/cameras/devices/" + c.id + "/firmware");
    r.headers().set("Host", "127.0.0.1:8787");
    r.setHost("127.0.0.1:8787");
    r.headers().set("Origin", c.origin);
    r.headers().set("Content-Type", c.contentType);
    r.setRemoteAddr("127.0.0.1:40000");
    r.setPathValue("id", c.id);
    // The request is given a pointer to this body, so the body has to live until the handler has
    // returned.
    BodyWithHook body(c.body, c.beforeBody);
    // The declared length may differ from the bytes behind it. That lets a case claim more than
    // 256 MiB without building such a body.
    r.attachBody(&body, c.declared == -2 ? std::int64_t(c.body.size()) : c.declared);
    testing::RecordingWriter w;
    handler()(w, r);
    return w;
  }
  testing::RecordingWriter post() { return post(Call{}); }
};

TEST(FirmwareDuration, DaysAndTimeOnly) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  // P2DT3H4M5.125S adds up to 48 h, 3 h, 4 min and 5.125 s. An M after the T means minutes, but
  // before it months, which are refused like years and weeks. A number may have three digits, so
  // PT999H passes and PT1000S fails; a fraction may have three as well, so 5.125 passes and 1.2345
  // fails. A zero duration is a value, while an empty optional means the text was refused.
  const Case cases[] = {
      {"PT2M", 120s},
      {"PT1M30.5S", 90500ms},
      {" P1DT ", 24h},
      {"P2DT3H4M5.125S", 48h + 3h + 4min + 5125ms},
      {"PT0S", 0s},
      {"PT999H", 999h},
      {"P", std::nullopt},
      {"PT", std::nullopt},
      {"P1Y", std::nullopt},
      {"P1W", std::nullopt},
      {"P1M", std::nullopt},
      {"PT2M0.5S", 120500ms},
      {"PT1000S", std::nullopt},
      {"PT1.2345S", std::nullopt},
      {"pt1s", std::nullopt},
      {"PT-1S", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(firmwareDuration(c.text), c.want) << c.text;
}

TEST(CameraFirmware, RefusalsBeforeTheDevice) {
  Devices d;
  d.scan();
  struct Case {
    const char* name;
    Devices::Call call;
    int status;
    std::string want;
  };
  // Returns the accepted request with one change made to it, so a row's refusal can be put down to
  // that change.
  auto with = [](auto change) {
    Devices::Call c;
    change(c);
    return c;
  };
  // The inner lambda holds parts by reference, which is fine because with calls it at once, before
  // parts goes out of scope.
  auto formWith = [&](std::vector<Part> parts) { return with([&](Devices::Call& c) { c.body = form(parts); }); };
  const std::string login = msg("Enter the device login and confirm the firmware upgrade.");
  const std::string file = msg("Select one nonempty device firmware file up to 256 MiB.");
  // The cut form loses 20 bytes: the 17 of the closing boundary line, the CRLF before it and the
  // last byte of the firmware, so the form never ends. The confirm value has to be exactly true in
  // lower case. The declared length of 268500993 is one over 268500992, which is 256 MiB
  // (268435456) plus 65536 bytes.
  const Case cases[] = {
      {"another origin", with([](auto& c) { c.origin = "http://localhost:8787"; }), 403,
       msg("Open Cameras on the local Vorn appliance.")},
      {"unknown device", with([](auto& c) { c.id = std::string(64, '9'); }), 404,
       msg("Scan LAN and select a device with ONVIF management.")},
      {"device without ONVIF", with([](auto& c) { c.id = std::string(64, '0'); }), 404,
       msg("Scan LAN and select a device with ONVIF management.")},
      {"declared length one over", with([](auto& c) { c.declared = 268500993; }), 413,
       msg("Choose a firmware file up to 256 MiB.")},
      {"not a form", with([](auto& c) { c.contentType = "application/octet-stream"; }), 400,
       msg("Choose a firmware file up to 256 MiB and try again.")},
      {"cut form", with([](auto& c) { c.body = c.body.substr(0, c.body.size() - 20); }), 400,
       msg("Choose a firmware file up to 256 MiB and try again.")},
      {"confirm TRUE", formWith({{"username", "admin"}, {"password", "p"}, {"confirm", "TRUE"}, {"firmware", "x", true}}),
       400, login},
      {"confirm 1", formWith({{"username", "admin"}, {"password", "p"}, {"confirm", "1"}, {"firmware", "x", true}}), 400,
       login},
      {"no confirm", formWith({{"username", "admin"}, {"password", "p"}, {"firmware", "x", true}}), 400, login},
      {"blank user", formWith({{"username", " "}, {"password", "p"}, {"confirm", "true"}, {"firmware", "x", true}}), 400,
       login},
      {"control in password",
       formWith({{"username", "admin"}, {"password", "p\x01"}, {"confirm", "true"}, {"firmware", "x", true}}), 400, login},
      {"two files",
       formWith({{"username", "admin"}, {"password", "p"}, {"confirm", "true"}, {"firmware", "x", true},
                 {"firmware", "y", true}}),
       400, file},
      {"empty file", formWith({{"username", "admin"}, {"password", "p"}, {"confirm", "true"}, {"firmware", "", true}}), 400,
       file},
      {"file under another name",
       formWith({{"username", "admin"}, {"password", "p"}, {"confirm", "true"}, {"image", "x", true}}), 400, file},
      {"firmware as a value", formWith({{"username", "admin"}, {"password", "p"}, {"confirm", "true"}, {"firmware", "x"}}),
       400, file},
  };
  for (const Case& c : cases) {
    auto w = d.post(c.call);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body, c.want) << c.name;
    EXPECT_EQ(w.sent().get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(w.sent().get("Cache-Control"), "no-store") << c.name;
  }
  // Several rows get past the device lookup, yet none may have contacted the device or left it
  // marked as being changed.
  EXPECT_TRUE(d.standin.requests().empty());
  EXPECT_TRUE(d.standin.uploads().empty());
  EXPECT_FALSE(d.mutations.marked(DeviceA));

  // The length is refused before any slot is looked at.
  d.slots = std::make_unique<FirmwareSlots>(0);
  // With no slots at all, a 413 shows that the length is checked first. The next post has a normal
  // length, so it gets as far as the slots and is refused there; the message says two whatever the
  // capacity is.
  EXPECT_EQ(d.post(with([](auto& c) { c.declared = 268500993; })).status(), 413);
  EXPECT_EQ(d.post().body, msg("Two firmware transfers are already in progress."));
}

TEST(CameraFirmware, DeviceMovedOrDiscoveryExpiredDuringUpload) {
  Devices d;
  d.scan();
  Devices::Call moved;
  // This runs when the handler first reads the body. The 409 therefore depends on a second lookup
  // after the upload, compared with the address found before it.
  moved.beforeBody = [&] {
    d.address = "127.0.0.2";
    d.rescan();
  };
  auto w = d.post(moved);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body, msg("The device address changed or discovery expired during upload. Scan LAN again."));

  // Puts the known address back, so the second post differs from a good one only in the clock.
  d.address = "127.0.0.1";
  d.rescan();
  Devices::Call expired;
  // The clock moves on 121 seconds with no new scan, so a device found before the body was read
  // has expired by the time it is looked up again.
  expired.beforeBody = [&] { d.clockSeconds += 121; };
  w = d.post(expired);
  EXPECT_EQ(w.status(), 409);
  // Covers both posts: the second lookup has to come before StartFirmwareUpgrade, or the device
  // would already have been contacted.
  EXPECT_TRUE(d.standin.requests().empty());
}

TEST(CameraFirmware, DeviceAnswers) {
  const std::string firmware = "FIRMWARE-IMAGE-1";
  struct Case {
    const char* name;
    std::function<void(Devices&)> setup;
    int status;
    std::string want;
    std::size_t uploads;
  };
  // The JSON is left open after the message, because each accepted row adds its own
  // expectedDowntimeSeconds and the closing brace.
  const std::string ok =
      R"({"message":"The device accepted the firmware upload. After it comes back online, check its firmware version.",)";
  const Case cases[] = {
      {"accepted", [](Devices&) {}, 200, ok + R"("expectedDowntimeSeconds":90})", 1},
      {"no expected downtime", [](Devices& d) { d.downtime = ""; }, 200, ok + R"("expectedDowntimeSeconds":0})", 1},
      {"odd expected downtime", [](Devices& d) { d.downtime = "P1Y"; }, 200, ok + R"("expectedDowntimeSeconds":0})", 1},
      {"login refused", [](Devices& d) { d.startFault = "ter:NotAuthorized"; }, 403,
       msg("The camera rejected the login or its ONVIF permissions."), 0},
      {"not supported", [](Devices& d) { d.startFault = "ter:ActionNotSupported"; }, 502,
       msg("The device did not start an ONVIF firmware upload. Check its model, login and upgrade support."), 0},
      {"upload on another host",
       [](Devices& d) { d.uploadUri = "http://127.0.0.2:" + d.standin.url("").substr(17) + "/upload"; }, 502,
       msg("The device gave an invalid firmware upload address."), 0},
      {"upload with a login", [](Devices& d) { d.uploadUri = "http://admin:x@127.0.0.1/upload"; }, 502,
       msg("The device gave an invalid firmware upload address."), 0},
      {"upload over ftp", [](Devices& d) { d.uploadUri = "ftp://127.0.0.1/upload"; }, 502,
       msg("The device gave an invalid firmware upload address."), 0},
      {"delay with seconds past two minutes", [](Devices& d) { d.uploadDelay = "PT2M0.5S"; }, 502,
       msg("The device reported an unsupported wait time for its upload."), 0},
      {"delay in years", [](Devices& d) { d.uploadDelay = "P1Y"; }, 502,
       msg("The device reported an unsupported wait time for its upload."), 0},
      {"bare PT", [](Devices& d) { d.uploadDelay = "PT"; }, 502,
       msg("The device reported an unsupported wait time for its upload."), 0},
      {"bare P", [](Devices& d) { d.uploadDelay = "P"; }, 502,
       msg("The device reported an unsupported wait time for its upload."), 0},
      {"two minutes' delay", [](Devices& d) { d.uploadDelay = "PT2M"; }, 200, ok + R"("expectedDowntimeSeconds":90})",
       1},
      {"browser gone during the delay",
       [](Devices& d) {
         // A valid delay makes the handler call the wait hook, which then reports that the request
         // has ended. Status 0 and an empty body mean that nothing was written.
         d.uploadDelay = "PT5S";
         d.waitEnds = true;
       },
       0, "", 0},
      {"closed upload port", [](Devices& d) { d.uploadUri = "http://" + d.closed.address() + "/upload"; }, 502,
       msg("The upload could not be confirmed. Check the device and firmware version before retrying."), 0},
  };
  for (const Case& c : cases) {
    // Each row starts with new devices, so slots, marks and recorded uploads do not carry over.
    Devices d;
    c.setup(d);
    d.scan();
    auto w = d.post();
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body, c.want) << c.name;
    auto uploads = d.standin.uploads();
    ASSERT_EQ(uploads.size(), c.uploads) << c.name;
    for (const auto& u : uploads) {
      EXPECT_EQ(u.contentType, "application/octet-stream") << c.name;
      EXPECT_EQ(u.contentLength, std::to_string(firmware.size())) << c.name;
      EXPECT_EQ(u.sha256, crypto::Sha256Hex(firmware)) << c.name;
    }
    // The mark has to be gone after failures too, or the device would go on refusing later
    // changes.
    EXPECT_FALSE(d.mutations.marked(DeviceA)) << c.name;
    if (std::string(c.name) == "two minutes' delay") { EXPECT_EQ(d.waited, std::vector<std::chrono::nanoseconds>{120s}); }
  }
}

TEST(CameraFirmware, UploadStatusesAndTheDigestResend) {
  struct Case {
    const char* name;
    int deviceStatus;
    bool digest;
    int status;
    std::string want;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"unsupported file", 415, false, 422, msg("The device rejected this firmware file."), 1},
      {"refused", 401, false, 403, msg("The device refused access to its firmware upload."), 1},
      {"forbidden", 403, false, 403, msg("The device refused access to its firmware upload."), 1},
      {"device error", 500, false, 502, msg("The device did not accept the firmware. Check its status before retrying."),
       1},
      {"digest re-send", 200, true, 200, "", 2},
      {"digest then unsupported", 415, true, 422, msg("The device rejected this firmware file."), 2},
  };
  // Past the form memory, so the upload is sent from the spooled file, twice under Digest.
  std::string firmware(3 << 20, '\0');
  // The bytes change with their position, starting 0, 30, 61, so a block that was dropped,
  // repeated or out of place would change the hash. A file of one repeated byte would hide a wrong
  // order.
  for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = char((i * 7919) >> 8);
  for (const Case& c : cases) {
    Devices d({.uploadStatus = c.deviceStatus, .uploadDigest = c.digest});
    d.scan();
    Devices::Call call;
    call.body = form(goodForm(firmware));
    auto w = d.post(call);
    EXPECT_EQ(w.status(), c.status) << c.name;
    // An empty want means that the body is not compared, as in the row for a successful second
    // send.
    if (!c.want.empty()) { EXPECT_EQ(w.body, c.want) << c.name; }
    auto uploads = d.standin.uploads();
    ASSERT_EQ(uploads.size(), c.attempts) << c.name;
    // Every attempt must carry the whole file: the second send has to start again at the first
    // byte and not where the first one stopped reading.
    for (const auto& u : uploads) {
      EXPECT_EQ(u.bytes, firmware.size()) << c.name;
      EXPECT_EQ(u.sha256, crypto::Sha256Hex(firmware)) << c.name;
    }
    EXPECT_EQ(uploads.back().httpDigest, c.digest) << c.name;
    // The spooled copy must be removed whether the device took the file or refused it.
    EXPECT_TRUE(std::filesystem::is_empty(d.root.dir() / "spool")) << c.name;
  }
}

TEST(CameraFirmware, TwoTransfersAtOnceAndOnePerDevice) {
  Devices d;
  d.scan();
  d.holdStart = true;
  // Each thread writes to its own writer, and both are read only after the joins, so they need no
  // lock.
  testing::RecordingWriter a, b;
  std::thread first([&] {
    Devices::Call c;
    c.id = DeviceA;
    a = d.post(c);
  });
  std::thread second([&] {
    Devices::Call c;
    c.id = DeviceB;
    b = d.post(c);
  });
  // Once both start requests have reached the responder, both slots are taken and both devices are
  // marked. The checks below depend on that.
  ASSERT_TRUE(d.standin.waitFor("StartFirmwareUpgrade", 2));

  Devices::Call third;
  third.id = DeviceC;
  EXPECT_EQ(d.post(third).body, msg("Two firmware transfers are already in progress."));
  // A post refused for want of a slot must not leave its device marked, or the retry at the end
  // would be refused.
  EXPECT_FALSE(d.mutations.marked(DeviceC));

  // With a slot free, the same device is still refused.
  FirmwareSlots spare(1);
  // This request does not use post, which would bind to the two taken slots. With a spare slot of
  // its own, only the mark on DeviceA can refuse it.
  FirmwareOptions o;
  o.spoolDirectory = (d.root.dir() / "spool").string();
  http::Request r("POST", "/api/cameras/devices/" + DeviceA + "/firmware");
  r.headers().set("Origin", "http://127.0.0.1:8787");
  r.setHost("127.0.0.1:8787");
  r.setRemoteAddr("127.0.0.1:40001");
  r.setPathValue("id", DeviceA);
  r.headers().set("Content-Type", "multipart/form-data; boundary=fw-b0undary");
  r.setBody(form(goodForm()));
  testing::RecordingWriter again;
  cameraFirmware(d.sys, o, d.cache, spare, d.mutations)(again, r);
  EXPECT_EQ(again.body, msg("A firmware transfer is already in progress for this device."));

  // A management change waits for the transfer to end.
  http::Request manage("POST", "/api/cameras/devices/" + DeviceA + "/manage");
  manage.headers().set("Origin", "http://127.0.0.1:8787");
  manage.headers().set("Content-Type", "application/json");
  manage.setHost("127.0.0.1:8787");
  manage.setRemoteAddr("127.0.0.1:40002");
  manage.setPathValue("id", DeviceA);
  manage.setBody(R"({"username":"admin","password":"onvif-pass","action":"reboot","confirm":true})");
  testing::RecordingWriter change;
  // Both handlers share d.mutations, so the mark set by the running transfer is what makes the
  // reboot answer 409.
  cameraManagement(d.sys, d.cache, d.mutations)(change, manage);
  EXPECT_EQ(change.status(), 409);
  EXPECT_EQ(change.body, msg("Another change is in progress for this device."));

  // The release has to come before the joins: both posts are waiting for the responder, so joining
  // first would wait for ever.
  d.release();
  first.join();
  second.join();
  EXPECT_EQ(a.status(), 200) << a.body;
  EXPECT_EQ(b.status(), 200) << b.body;
  EXPECT_EQ(d.standin.uploads().size(), 2u);
  // The device refused earlier now gets through, which shows that the slots were given back.
  EXPECT_EQ(d.post(third).status(), 200);
}

TEST(CameraFirmware, ServedOverLoopback) {
  Devices d({.uploadDigest = true});
  d.scan();
  http::Router router;
  router.handle("POST /api/cameras/devices/{id}/firmware", d.handler());
  http::ServerOptions so;
  so.readTimeout = 10s;
  so.writeTimeout = 15s;
  http::Server server(router.handler(), so);
  // Port 0 lets the system choose a free port; the address returned has the real one and is used
  // for the Host and Origin headers.
  auto bound = server.listen("127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().text();
  const std::string origin = "http://" + *bound;
  const std::string target = "/api/cameras/devices/" + DeviceA + "/firmware";

  // A declared length over the limit is answered before any of the body is sent.
  const tasks::Context ctx = tasks::Context().withTimeout(20s);
  // A raw connection is used because the request has to announce a length and then send no body.
  auto conn = net::DialTcp(*bound, ctx);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(net::SendAll(conn->get(),
                           "POST " + target + " HTTP/1.1\r\nHost: " + *bound + "\r\nOrigin: " + origin +
                               "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: 268500993\r\n\r\n",
                           ctx));
  std::string answer;
  char buf[4096];
  // One receive may bring only part of the answer, so the loop reads on until the end of the 413
  // message. A closed connection gives 0 bytes and fails the test instead of looping.
  while (answer.find("256 MiB.\"}") == std::string::npos) {
    auto n = net::Receive(conn->get(), buf, sizeof buf, ctx);
    ASSERT_TRUE(n && *n > 0) << answer;
    answer.append(buf, *n);
  }
  // Searching backwards from position 0 can only match at the very start, so this checks that the
  // answer begins with the 413 status line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;

  // A browser-like upload: the file streams through the spool to the device, twice under Digest.
  testing::TempRoot files;
  std::string firmware(5 << 20, 'F');
  const std::string path = files.write("/fw.bin", firmware);
  auto ok = testing::curl({"-H", "Origin: " + origin, "-F", "username=admin", "-F", "password=onvif-pass", "-F",
                           "confirm=true", "-F", "firmware=@" + path + ";type=application/octet-stream",
                           origin + target});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("Cache-Control"), "no-store");
  auto uploads = d.standin.uploads();
  // The responder asks for Digest, so the first upload is turned down and the second, with the
  // login, is the one that counts.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].sha256, crypto::Sha256Hex(firmware));
  EXPECT_TRUE(uploads[1].httpDigest);
  server.shutdown();
}

}  // namespace
}  // namespace vorn::backend
