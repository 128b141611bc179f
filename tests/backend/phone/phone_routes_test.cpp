#include "backend/phone/phone_routes.hpp"
#include "backend/shell/router.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "backend/cameras/camera_approvals.hpp"
#include "backend/storage/storage_clear_approvals.hpp"
#include "json/read.hpp"
#include "pairing/lan_fixture.hpp"
#include "platform/paths.hpp"
#include "storageadmin/protocol/request.hpp"
#include "support/approval_harness.hpp"
#include "support/recording_writer.hpp"
#include "support/unix_listener.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using pairing::testing::LanFixture;

const std::string Url = "rtsp://admin:s3cret@10.0.0.2:554/Streaming/101";
const std::string Code = "0123456789abcdef01234567";

// The paired LAN API with the phone's routes, the clear approvals and a helper on the seam's
// socket that keeps each request line and answers ok.
struct PhoneFixture {
  std::mutex mu;
  std::vector<std::string> helperLines;
  std::shared_ptr<vorn::testing::StepTime> time = std::make_shared<vorn::testing::StepTime>();
  std::shared_ptr<StorageClearApprovals> approvals;
  LanFixture lan{[this](LanFixture& f) {
    PhoneRouteSettings s;
    s.sys = &f.sys;
    s.stateDirectory = (f.root.dir() / "state").string();
    s.helper.exchangeTimeout = 5s;
    s.onboarding = std::make_shared<CameraApprovals>(ApplianceCameraApprovalSettings(f.sys, *f.services, ""));
    s.services = f.services;
    f.phoneOnly = [s](http::Router& r) { PhoneRoutes(r, s); };
    auto clear = ApplianceStorageClearSettings(f.sys, f.routes.fingerprint, f.routes.store, f.services->vault);
    clear.time = time;
    clear.audit = {};
    approvals = std::make_shared<StorageClearApprovals>(std::move(clear));
    f.routes.storageApproval = approvals;
    auto cameras = std::make_shared<CameraApprovals>(ApplianceCameraApprovalSettings(f.sys, *f.services, f.routes.fingerprint));
    f.routes.cameraApproval = cameras;
    f.routes.desktopCameraSetup = [cameras](http::ResponseWriter& w, http::Request& r) { cameras->Desktop(w, r); };
  }};
  vorn::testing::UnixListener helper{lan.root.path(platform::paths::StorageSocket), [this](int fd) {
                                       std::string line = vorn::testing::ReadLine(fd);
                                       {
                                         std::lock_guard lock(mu);
                                         helperLines.push_back(line);
                                       }
                                       const std::string answer = "{\"message\":\"Done.\",\"ok\":true}\n";
                                       (void)!::write(fd, answer.data(), answer.size());
                                     }};
  std::string phone = lan.pair("phone", "Pixel").credential;
  std::string desktop = lan.pair("desktop", "Laptop").credential;
  std::string tv = lan.pair("tv", "Lounge").credential;

  std::vector<storageadmin::Request> sent() {
    std::lock_guard lock(mu);
    std::vector<storageadmin::Request> out;
    for (auto& line : helperLines) {
      auto r = storageadmin::decodeRequest(line);
      EXPECT_TRUE(r.ok()) << line;
      if (r.ok()) out.push_back(*r);
    }
    return out;
  }
  http::ClientResponse post(const std::string& path, const std::string& credential, const std::string& body) {
    return lan.call("POST", path, credential, body);
  }
};

std::string messageOf(const http::ClientResponse& r) {
  auto v = json::Parse(r.body);
  return v.ok() ? v->value("message", std::string()) : std::string();
}

TEST(PhoneRoutes, PathsAgainstRoles) {
  PhoneFixture f;
  ASSERT_TRUE(f.helper.ok());
  const std::string install = R"({"camera":{"name":"front","editInstallation":true,"notInstalled":true}})";
  struct Case {
    std::string method, path, body;
    int phone, desktop, tv;
  } cases[] = {
      {"POST", "/v1/manage/cameras/installation", install, 200, 403, 403},
      // 503: the service states' own answer without systemctl, so the handler was reached.
      {"GET", "/v1/manage/health/services", "", 503, 403, 403},
      {"GET", "/v1/desktop/health/services", "", 403, 503, 403},
      {"POST", "/v1/manage/network/wifi", "{}", 400, 403, 403},
      {"GET", "/v1/manage/network", "", 200, 403, 403},
      {"GET", "/v1/manage/vorn-cloud", "", 200, 403, 403},
      // 503: the media volume is not mounted in the fixture's root, so the upload handler was reached.
      {"POST", "/v1/media/upload?name=a.jpg", "x", 503, 403, 403},
      {"POST", "/v1/manage/site-location", "{}", 400, 403, 403},
      {"POST", "/v1/manage/cameras/connection", "{}", 400, 403, 403},
      {"GET", "/v1/manage/cameras/installation", "", 405, 403, 403},
      {"POST", "/v1/pair/storage-approval/details", R"({"token":"x"})", 404, 403, 403},
      {"GET", "/v1/pair/storage-approval/pending", "", 200, 403, 403},
      {"POST", "/v1/pair/camera-approval/approve", R"({"token":"x"})", 404, 403, 403},
      {"GET", "/v1/pair/camera-approval/approve", "", 405, 403, 403},
      {"POST", "/v1/manage/cameras/onboard", "{}", 400, 403, 403},
      {"POST", "/v1/manage/cameras/onboard/result", R"({"token":"x"})", 410, 403, 403},
      {"POST", "/v1/desktop/cameras/setup/start", "{}", 403, 400, 403},
      {"POST", "/v1/desktop/cameras/setup/result", R"({"token":"x"})", 403, 410, 403},
      {"GET", "/v1/desktop/cameras/setup/start", "", 403, 405, 403},
  };
  for (const auto& c : cases) {
    for (const auto& [who, credential, want] :
         {std::tuple{"phone", f.phone, c.phone}, {"desktop", f.desktop, c.desktop}, {"tv", f.tv, c.tv}}) {
      auto res = f.lan.call(c.method, c.path, credential, c.body);
      EXPECT_EQ(res.status, want) << who << " " << c.method << " " << c.path << ": " << res.body;
    }
  }
  EXPECT_EQ(f.lan.call("GET", "/v1/manage/health/services").status, 401);
}

TEST(PhoneRoutes, CameraChangesOnThePhonesAuthority) {
  PhoneFixture f;
  const std::string installed = R"({"camera":{"name":"front","editInstallation":true,"notInstalled":true}})";
  auto ok = f.post("/v1/manage/cameras/installation", f.phone, installed);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(messageOf(ok), "Done.");
  EXPECT_EQ(ok.headers.get("Cache-Control"), "no-store");
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].phoneApproved);
  EXPECT_TRUE(sent[0].code.empty());
  EXPECT_EQ(sent[0].Kind(), "installation");

  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {"/v1/manage/cameras/installation", R"({"camera":{"name":"front","deleteCamera":true}})", 400,
       "Choose a camera and its installation status."},
      {"/v1/manage/cameras/installation", R"({"camera":{"name":"front","notInstalled":true}})", 400,
       "Choose a camera and its installation status."},
      {"/v1/manage/cameras/delete", R"({"camera":{"name":"front","deleteCamera":true},"extra":1})", 400,
       "Invalid camera approval request."},
      {"/v1/manage/cameras/delete", R"({})", 400, "Choose a camera to remove."},
      {"/v1/cameras", R"({"camera":{"name":"front","rtsp":")" + Url + R"("},"phoneApproved":true})", 400,
       "Check the camera ID, RTSP URL, recording settings, and approval code."},
      {"/v1/manage/cameras/policy", R"({"camera":{"name":"front","editPolicy":true,"retentionDays":7},"phoneApproved":true})",
       400, "Check the camera ID, RTSP URL, recording settings, and approval code."},
      {"/v1/manage/storage/assign", R"({"role":"recordings","volume":"--system-disk","phoneApproved":true})", 400,
       "Select an eligible volume and enter the approval code."},
  };
  for (const auto& c : cases) {
    auto res = f.post(c.path, f.phone, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(messageOf(res), c.message) << c.path << " " << c.body;
  }
  EXPECT_EQ(f.sent().size(), 1u);  // none of them reached the helper

  auto removed = f.post("/v1/manage/cameras/delete", f.phone, R"({"camera":{"name":"front","deleteCamera":true,"deleteRecordings":true}})");
  EXPECT_EQ(removed.status, 200);
  auto added = f.post("/v1/cameras", f.phone, R"({"camera":{"name":"back","rtsp":")" + Url + R"("},"code":")" + Code + "\"}");
  EXPECT_EQ(added.status, 200);
  sent = f.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].Kind(), "delete");
  EXPECT_TRUE(sent[1].phoneApproved);
  EXPECT_EQ(sent[2].Kind(), "camera");
  EXPECT_FALSE(sent[2].phoneApproved);
  EXPECT_EQ(sent[2].code, Code);

  http::Headers plain;
  plain.set("Content-Type", "text/plain");
  auto wifi = f.lan.call("POST", "/v1/manage/network/wifi", f.phone, R"({"wifi":{}})", plain);
  EXPECT_EQ(wifi.status, 415);
  EXPECT_EQ(messageOf(wifi), "Send the request as JSON.");
}

// The dashboard side, through the dashboard's own router, as the appliance's browser sends it.
testing::RecordingWriter dashboard(http::Handler& h, const std::string& method, const std::string& path, const std::string& body) {
  http::Request r(method, path);
  r.setRemoteAddr("127.0.0.1:40000");
  r.setHost("127.0.0.1:8080");
  r.headers().set("Origin", "http://127.0.0.1:8080");
  r.headers().set("Content-Type", "application/json");
  r.setBody(body);
  testing::RecordingWriter w;
  h(w, r);
  return w;
}

TEST(PhoneRoutes, RecordingsClearedOnceAfterThePhoneApproves) {
  PhoneFixture f;
  backend::DashboardOptions o;
  o.sys = &f.lan.sys;
  o.stateDirectory = (f.lan.root.dir() / "state").string();
  o.runtimeDirectory = "/tmp/elsewhere";
  http::Handler page = HandlerWithPairing(f.lan.files, false, &f.lan.routes, o);

  auto started = dashboard(page, "POST", "/api/storage/recordings/clear-approval", "");
  ASSERT_EQ(started.status(), 201) << started.body;
  std::string key = json::Parse(started.body)->at("token").get<std::string>();

  auto pending = f.lan.call("GET", "/v1/pair/storage-approval/pending", f.phone);
  ASSERT_EQ(pending.status, 200);
  auto list = json::Parse(pending.body);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->at("pending").size(), 1u);
  EXPECT_EQ(list->at("pending")[0]["fingerprint"].get<std::string>(), f.lan.routes.fingerprint);
  std::string token = list->at("pending")[0]["token"].get<std::string>();
  const std::string body = "{\"token\":\"" + token + "\"}";

  EXPECT_EQ(f.post("/v1/pair/storage-approval/approve", f.desktop, body).status, 403);
  EXPECT_EQ(f.post("/v1/pair/storage-approval/approve", f.tv, body).status, 403);
  EXPECT_EQ(dashboard(page, "POST", "/api/storage/recordings/clear-approval/result", "{\"token\":\"" + key + "\"}").status(), 202);
  auto approved = f.post("/v1/pair/storage-approval/approve", f.phone, body);
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.body, "{\"approved\":true}\n");
  EXPECT_EQ(f.post("/v1/pair/storage-approval/approve", f.phone, body).status, 404);

  auto run = dashboard(page, "POST", "/api/storage/recordings/clear-approval/result", "{\"token\":\"" + key + "\"}");
  EXPECT_EQ(run.status(), 200) << run.body;
  EXPECT_EQ(run.body, "{\"message\":\"Done.\",\"ok\":true}\n");
  EXPECT_EQ(run.extended, std::chrono::nanoseconds(45s));
  auto again = dashboard(page, "POST", "/api/storage/recordings/clear-approval/result", "{\"token\":\"" + key + "\"}");
  EXPECT_EQ(again.body, run.body);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Kind(), "clear-recordings");
  EXPECT_TRUE(sent[0].phoneApproved && sent[0].Valid());

  // A paired desktop's bridge never offers the clear routes.
  o.desktopBridge = true;
  http::Handler bridge = HandlerWithPairing(f.lan.files, false, &f.lan.routes, o);
  EXPECT_NE(dashboard(bridge, "POST", "/api/storage/recordings/clear-approval", "").status(), 201);
}

}  // namespace
}  // namespace vorn::backend
