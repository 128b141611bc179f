// An incident's photo or original copy exported to a USB drive as the recordings' export is:
// the dashboard's own router, the helper's real export code serving its socket, real ffmpeg
// branding, and a tmpfs "USB drive" in the test's private mount namespace. Also the cloud QR.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/guard/guard_events.hpp"
#include "backend/guard/guard_store.hpp"
#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "crypto/random.hpp"
#include "http/server.hpp"
#include "json/encode.hpp"
#include "platform/paths.hpp"
#include "storageadmin/recording_export.hpp"
#include "storageadmin/serve.hpp"
#include "support/curl.hpp"
#include "support/image_size.hpp"
#include "support/memory_files.hpp"
#include "support/missing.hpp"
#include "support/qr_reader.hpp"
#include "support/temp_root.hpp"
#include "support/test_images.hpp"
#include "support/unix_listener.hpp"
#include "support/usb_drive.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using namespace std::chrono_literals;
using vorn::testing::curl;
using vorn::testing::CurlAnswer;
using vorn::testing::TempRoot;
using vorn::testing::UsbDrive;

// Reads the file as raw bytes; one that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A dashboard in appliance mode whose Guard holds one incident with a photo and an
// original copy (not yet marked ready).
struct GuardDashboard {
  TempRoot root;
  // The options keep a pointer to this object, so it is declared before them and the server and
  // outlives both.
  platform::System sys = root.system();
  std::string state = root.dir().string() + "/state";
  guardEvent incident;
  DashboardOptions options;
  std::unique_ptr<http::Server> server;
  std::string base;

  // Sets up the state on disk first and the services second, because the Guard picks up its
  // incident from state.json when the services are built.
  explicit GuardDashboard(std::string makerSite = "") {
    incident.id = crypto::RandomText();
    incident.sequence = 1;
    incident.rule = "RULEAAAAAAAAAAAAAAAAAAAAAA";
    incident.camera = "front";
    incident.name = "Gate";
    incident.at = std::chrono::system_clock::now();
    incident.kind = "motion";
    guardStore store;
    store.events = {incident};
    store.sequence = 1;
    // Written through the store's own encoding, so the file has the same form the monitor saves.
    root.write("/state/guard/state.json", json::Encode(store.toJson().value()));

    auto ui = std::make_shared<testing::MemoryFiles>();
    // The served files hold just the mark image, taken from the source tree.
    ui->add("/assets/vorn-mark.png", readFile(VORN_SOURCE_DIR "/dashboard/assets/vorn-mark.png"));
    options.sys = &sys;
    options.stateDirectory = state;
    options.runtimeDirectory = "/tmp/elsewhere";
    ServicesSettings settings = ServicesSettingsFor(options, false);
    settings.tiles.makerSite = std::move(makerSite);
    options.services = BuildServices(std::move(settings));
    server = std::make_unique<http::Server>(HandlerWithPairing(ui, false, nullptr, options));
    // Port 0 lets the system choose a free port; the returned address carries the real one, and
    // base is built from it.
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    base = "http://" + *addr;
  }
  // Stops the server while the services, options and temporary root it works with still exist.
  ~GuardDashboard() { server->shutdown(); }

  std::string file(std::string_view suffix) const { return guardDirectory(state) + "/" + incident.id + std::string(suffix); }
  // Sets the flag in memory only, leaving state.json as it was. The lock is needed because request
  // handlers may use the same list.
  void originalReady() {
    std::lock_guard lock(options.services->guard->mu);
    options.services->guard->state.events.front().originalReady = true;
  }
};

// Joins the JSON text without escaping, so the values must not contain quotes or backslashes. The
// default volume is the test drive's id.
std::string body(std::string_view format, std::string_view volume = UsbDrive::id()) {
  return R"({"volume":")" + std::string(volume) + R"(","format":")" + std::string(format) + R"("})";
}

// Starts a dashboard, a mounted drive and the storage helper for each test, so file numbering and
// mount counts begin afresh.
class GuardExport : public ::testing::Test {
 protected:
  // The mount check comes first, since the rest is pointless where the process may not mount a
  // drive of its own. ASSERT is used for steps whose failure would make every later check
  // misleading.
  void SetUp() override {
    VORN_REQUIRE_PRIVATE_MOUNTS();
    if (::access(std::string(paths::Ffmpeg).c_str(), X_OK) != 0) VORN_SKIP_MISSING() << "ffmpeg is not installed";
    // The programs are looked up inside the temporary root, so each gets a link there to the
    // host's copy.
    for (auto p : {paths::Ffmpeg, paths::Ffprobe, paths::Nice, paths::CaptionFont}) {
      fs::path at = d.root.path(p);
      fs::create_directories(at.parent_path());
      fs::create_symlink(std::string(p), at);
    }
    fs::create_directories(d.root.path(paths::RunDir));
    drive = std::make_unique<UsbDrive>(d.root, "exfat", "size=64m");
    ASSERT_EQ(drive->failure(), "");
    // The dashboard already knows the incident; only its photo file is supplied here.
    d.root.write("/state/guard/" + d.incident.id + ".jpg", testing::MakeJpeg(640, 360));
    // Makes a one-second original. The container is named with -f mp4, so it does not depend on
    // the file's suffix.
    const std::string cmd = std::string(paths::Ffmpeg) +
                            " -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=640x360:rate=5 -t 1 "
                            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -f mp4 " + d.file(GuardOriginalSuffix);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The helper's own export code on its socket, one connection at a time as systemd starts it.
    helper = std::make_unique<testing::UnixListener>(d.sys.path(paths::StorageSocket), [this](int fd) {
      // Only the export action is filled in, as these tests ask the helper for nothing else.
      storageadmin::Actions actions;
      actions.exportRecording = [this](storageadmin::HelperConnection& c, const storageadmin::RecordingExport& e) {
        return storageadmin::exportRecording(d.sys, c, e);
      };
      // The connection is a two-way socket, so the same descriptor serves for reading and writing.
      storageadmin::Serve(d.sys, fd, fd, actions);
    });
    ASSERT_TRUE(helper->ok());
  }

  // With no headers given, it sends the JSON type and the dashboard's own origin. Any given list
  // replaces both, which is how a case leaves one of them out. An empty id means the fixture's
  // incident.
  CurlAnswer post(const std::string& json, std::vector<std::string> headers = {}, const std::string& id = "") {
    if (headers.empty()) headers = {"Content-Type: application/json", "Origin: " + d.base};
    std::vector<std::string> args = {"-X", "POST", "--data-binary", json};
    // When the list has no content type, curl sends its own form type for --data-binary, so that
    // case still arrives with a type, just not JSON.
    for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back(d.base + "/api/guard/events/" + (id.empty() ? d.incident.id : id) + "/export");
    return curl(args);
  }
  std::string saved(const std::string& name) const { return drive->folder() + "/" + name; }

  // Destruction runs upwards from the last member: the helper, whose callback uses the dashboard's
  // system, goes first, then the drive mounted inside the root, then the root itself.
  GuardDashboard d;
  std::unique_ptr<UsbDrive> drive;
  std::unique_ptr<testing::UnixListener> helper;
};

TEST_F(GuardExport, PhotoAndOriginalArriveBrandedOnTheDrive) {
  // The original's file already exists from SetUp, so the 409 comes from the ready flag and not
  // from a missing file.
  auto a = post(body("mp4"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "Original high-resolution clip is not ready. Try again shortly.\n");

  a = post(body("jpg"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  // The refused request used up no number, so the first file saved is 01.
  EXPECT_EQ(a.body, "{\"message\":\"Saved to Korvel Vorn OS/Korvel-01.jpg. You can remove the USB drive.\",\"ok\":true}\n");
  const std::string photo = readFile(saved("Korvel-01.jpg"));
  // FF D8 FF is how a JPEG file begins.
  EXPECT_EQ(photo.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_NE(photo, readFile(d.file(GuardPhotoSuffix))) << "branded";
  // Branding changes the bytes but keeps the picture's size.
  EXPECT_EQ(testing::ImageSize(saved("Korvel-01.jpg")), std::make_pair(640, 360));

  d.originalReady();
  a = post(body("mp4"));
  ASSERT_EQ(a.status, 200) << a.body;
  // Photos and clips share one counter: this is the first mp4 on the drive, yet it is 02.
  EXPECT_EQ(a.body, "{\"message\":\"Saved to Korvel Vorn OS/Korvel-02.mp4. You can remove the USB drive.\",\"ok\":true}\n");
  // An MP4 file starts with a four-byte box size followed by the type "ftyp", so the check skips
  // the first 4 bytes.
  EXPECT_EQ(readFile(saved("Korvel-02.mp4")).substr(4, 4), "ftyp");
  // One mount for each successful export; the early 409 never reached the drive.
  EXPECT_EQ(drive->mount.calls().size(), 2u);

  // The branded copies are gone; the incident's own files stay.
  for (const auto& e : fs::directory_iterator(d.state))
    EXPECT_EQ(e.path().filename(), "guard") << "left behind: " << e.path();
  EXPECT_TRUE(fs::exists(d.file(GuardPhotoSuffix)));
  EXPECT_TRUE(fs::exists(d.file(GuardOriginalSuffix)));
}

// Sends bad requests one at a time and compares status and exact text, then checks that none of
// them mounted the drive.
TEST_F(GuardExport, RefusedBeforeAnythingIsBranded) {
  const std::string json = "Content-Type: application/json";
  const std::string origin = "Origin: " + d.base;
  const std::string choose = "Choose a USB drive and media type.\n";
  // Each case spoils one thing and keeps the rest valid. The oversized body, for instance, is
  // well-formed JSON with a good volume and format; its 1000 padding characters and the 37 of
  // surrounding text already pass 1024 before the volume is counted.
  const struct {
    const char* what;
    std::vector<std::string> headers;
    std::string body;
    std::string id;
    int status;
    std::string answer;
  } cases[] = {
      {"no Origin", {json}, body("jpg"), "", 403, "Open Guard on Vorn OS.\n"},
      {"another Origin", {json, "Origin: http://evil.example"}, body("jpg"), "", 403, "Open Guard on Vorn OS.\n"},
      {"JSON with a charset", {"Content-Type: application/json; charset=utf-8", origin}, body("jpg"), "", 400, choose},
      {"no content type", {origin}, body("jpg"), "", 400, choose},
      {"another format", {}, body("png"), "", 400, choose},
      {"format in capitals", {}, body("JPG"), "", 400, choose},
      {"volume in capitals", {}, body("jpg", std::string(64, 'A')), "", 400, choose},
      {"short volume", {}, body("jpg", std::string(63, 'a')), "", 400, choose},
      {"not JSON", {}, "volume=x", "", 400, choose},
      {"over 1024 bytes", {}, R"({"volume":")" + UsbDrive::id() + R"(","format":"jpg","pad":")" + std::string(1000, 'x') + "\"}", "", 400, choose},
      {"unknown incident", {}, body("jpg"), crypto::RandomText(), 404, "404 page not found\n"},
      {"not an incident id", {}, body("jpg"), "state.json", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases with empty headers or id get the valid defaults from post(), so only their body is at
    // fault.
    auto a = post(c.body, c.headers, c.id);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.answer);
  }
  // Unknown keys are ignored; a missing photo file is 404.
  fs::remove(d.file(GuardPhotoSuffix));
  // The 404 shows the body was accepted despite its extra keys, since a rejected one would have
  // given 400.
  auto a = post(R"({"volume":")" + UsbDrive::id() + R"(","format":"jpg","offset":3,"other":true})");
  EXPECT_EQ(a.status, 404) << a.body;
  // Covers every request in this test, including the one for the missing photo.
  EXPECT_TRUE(drive->mount.calls().empty());
}

TEST(GuardCloudQR, OpensTheMakersCloudDashboard) {
  if (::access("/usr/bin/zbarimg", X_OK) != 0) VORN_SKIP_MISSING() << "zbarimg (zbar-tools) is not installed";
  // The second setting has spaces around it and a slash at its end; both are dropped before the
  // dashboard path is added, so no double slash appears.
  const struct {
    std::string setting;
    std::string address;
  } cases[] = {
      {"", "https://korvelvorn.app/dashboard/vorn-os"},
      {" https://www.korvelvorn.com/ ", "https://www.korvelvorn.com/dashboard/vorn-os"},
  };
  for (const auto& c : cases) {
    // The site is fixed when the services are built, so each case needs a dashboard of its own. No
    // drive or helper is involved, so this test runs without private mounts.
    GuardDashboard d(c.setting);
    auto a = curl({d.base + "/api/guard/cloud-qr"});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "image/png");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    const std::string png = d.root.write("/cloud-qr.png", a.body);
    EXPECT_EQ(testing::ImageSize(png), std::make_pair(320, 320));
    // Reading the code back from the saved image checks what a phone would see, not just that some
    // picture was sent.
    EXPECT_EQ(testing::ReadQR(png), c.address);
  }
}

}  // namespace
}  // namespace vorn::backend
