// "Connect device": the phone's start and poll, the dashboard's approval, and the job that
// probes and saves every channel. Probes run against a scripted ffmpeg, or inside network
// namespaces this test makes against the camera and DVR stand-ins; this binary leaves the
// machine's network before main.
#include <gtest/gtest.h>

#include <thread>

#include "backend/camera_setup_fixture.hpp"
#include "support/isapi_standin.hpp"
#include "support/lan_namespaces.hpp"
#include "support/rtsp_camera.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::LanNamespaces;

const std::string Summary = " without video or not installed \u00b7 ";

struct Progress {
  std::mutex mu;
  std::vector<std::string> texts;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& t) {
      std::lock_guard lock(mu);
      texts.push_back(t);
    };
  }
};

Called phoneCall(SetupFixture& f, const std::string& path, const std::string& body, const std::string& credential = "Bearer phone-1") {
  auto r = vorn::testing::approvalRequest("POST", path, body, false);
  r.headers().set("Authorization", credential);
  return vorn::testing::callHandler(
      [&](auto& w, auto& req) {
        if (path.ends_with("/result")) f.approvals->phoneOnboardingResult(w, req);
        else f.approvals->phoneOnboardingStart(w, req);
      },
      std::move(r));
}

std::string onboardBody(const std::string& id, const std::string& password = "s3cret") {
  return "{\"deviceId\":\"" + id + "\",\"username\":\"admin\",\"password\":\"" + password + "\"}";
}

// Polls until the answer is no longer 202 (the job runs on its own task).
template <class Poll>
Called finished(Poll poll) {
  const auto until = std::chrono::steady_clock::now() + 50s;
  Called a = poll();
  while (a.status == 202 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    a = poll();
  }
  return a;
}

storageadmin::Result connect(SetupFixture& f, const discovery::Camera& d, const std::string& password = "s3cret",
                             Progress* progress = nullptr) {
  Progress ignored;
  return f.approvals->connectDevice(tasks::Context(), deviceOnboarding{d, "admin", password},
                                    (progress ? progress : &ignored)->fn());
}

TEST(DeviceOnboarding, PhoneStartRefusalsStoreNothing) {
  SetupFixture f;
  f.add(scanned("10.0.0.60", "Hikvision"));
  f.add(scanned("169.254.8.9", "Hikvision"));
  f.add(scanned("10.0.0.61", "Axis"));
  f.add(scanned("10.0.0.62", "Dahua", "dvr", 300));
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {onboardBody("id-10.0.0.60", ""), 400, "Enter the device password or EZVIZ verification code."},
      {onboardBody("id-169.254.8.9"), 404, "Device unavailable. Scan the local network again."},
      {onboardBody("id-gone"), 404, "Device unavailable. Scan the local network again."},
      {onboardBody("id-10.0.0.61"), 400, "Use ONVIF profiles or advanced RTSP setup for this device."},
      {onboardBody("id-10.0.0.62"), 400, "The device reported an unsupported channel count."},
      {"{\"deviceId\":\"id-10.0.0.60\",\"channel\":1}", 400, "Invalid camera approval request."},
      {"{\"deviceId\":\"" + std::string(5000, 'a') + "\"}", 400, "Invalid camera approval request."},
  };
  for (const auto& c : cases) {
    auto a = phoneCall(f, "/cameras/onboard", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(message(a), c.message) << c.body;
  }
  EXPECT_TRUE(f.probed().empty());
  EXPECT_TRUE(f.sent().empty());
}

TEST(DeviceOnboarding, PhoneStartRunsWhenPolledWithApply) {
  SetupFixture f;
  f.add(scanned("10.0.0.60", "Hikvision"));
  f.ffmpeg.setBody(ffmpegScript({{"*/Streaming/channels/102", probe::Frame}}));
  auto started = phoneCall(f, "/cameras/onboard", onboardBody("id-10.0.0.60"));
  ASSERT_EQ(started.status, 201) << started.text;
  EXPECT_EQ(started.body["state"], "approved");
  const std::string token = started.body["token"].get<std::string>();
  auto poll = [&](bool apply, const std::string& credential = "Bearer phone-1") {
    return phoneCall(f, "/cameras/onboard/result", "{\"token\":\"" + token + "\",\"apply\":" + (apply ? "true" : "false") + "}",
                     credential);
  };
  EXPECT_EQ(poll(true, "Bearer phone-2").status, 410);
  EXPECT_EQ(f.poll(token, true).status, 410);  // the dashboard is not this phone
  auto waiting = poll(false);
  EXPECT_EQ(waiting.status, 202);
  EXPECT_EQ(waiting.body["state"], "approved");
  EXPECT_TRUE(f.probed().empty());

  auto running = poll(true);
  EXPECT_EQ(running.status, 202);
  EXPECT_EQ(running.body["state"], "running");
  EXPECT_EQ(running.body["message"], "Connecting camera channels\u2026");
  auto done = finished([&] { return poll(true); });
  EXPECT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(message(done), "1 camera(s) connected \u00b7 0" + Summary + "0 need attention. Open Live View.");
  EXPECT_EQ(done.body["ok"], true);

  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  auto storage = json::Parse(sent[0]);
  auto camera = json::Parse(sent[1]);
  ASSERT_TRUE(storage.ok() && camera.ok());
  EXPECT_EQ((*storage)["role"], "recordings");
  EXPECT_EQ((*storage)["volume"], "--system-disk");
  EXPECT_EQ((*storage)["phoneApproved"], true);
  EXPECT_EQ((*camera)["camera"]["name"], "camera-10-0-0-60");
  EXPECT_EQ((*camera)["camera"]["rtsp"], "rtsp://admin:s3cret@10.0.0.60:554/Streaming/channels/102");
  EXPECT_EQ((*camera)["phoneApproved"], true);
  EXPECT_EQ(f.remembered.size(), 1u);

  EXPECT_EQ(poll(false).status, 200);  // the result stays readable
  f.time->advance(121s);
  EXPECT_EQ(poll(false).status, 410);
}

TEST(DeviceOnboarding, PhoneStartNeverAppliedExpires) {
  SetupFixture f;
  f.add(scanned("10.0.0.60", "Hikvision"));
  auto started = phoneCall(f, "/cameras/onboard", onboardBody("id-10.0.0.60"));
  ASSERT_EQ(started.status, 201);
  f.time->advance(121s);
  auto late = phoneCall(f, "/cameras/onboard/result", "{\"token\":\"" + started.body["token"].get<std::string>() + "\",\"apply\":true}");
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(message(late), "The approval QR expired. Request a new one.");
  EXPECT_TRUE(f.probed().empty());
}

TEST(DeviceOnboarding, DashboardStartWaitsForThePhone) {
  SetupFixture f;
  f.add(scanned("10.0.0.63", "Dahua", "nvr", 2));
  f.ffmpeg.setBody(ffmpegScript({{"*subtype=0", probe::Frame}}));
  auto started = f.setup(setupBody("id-10.0.0.63", 0, "s3cret", /*all=*/true));
  ASSERT_EQ(started.status, 201) << started.text;
  EXPECT_EQ(started.body["expiresIn"], 120);
  auto details = f.phone("details", f.qrToken(started));
  EXPECT_EQ(details.body["camera"], "Dahua nvr \u00b7 all 2 channel(s)");
  EXPECT_EQ(details.body["address"], "10.0.0.63 \u00b7 Automatic recording storage if needed; no formatting");
  const std::string key = started.body["token"].get<std::string>();
  EXPECT_EQ(f.poll(key, true).status, 202);  // still pending
  EXPECT_TRUE(f.probed().empty());

  auto running = f.approveAndApply(started);
  EXPECT_EQ(running.status, 202);
  auto done = finished([&] { return f.poll(key, true); });
  EXPECT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(message(done), "2 camera(s) connected \u00b7 0" + Summary + "0 need attention. Open Live View.");
  EXPECT_EQ(f.sent().size(), 3u);

  // A declined start never runs.
  auto second = f.setup(setupBody("id-10.0.0.63", 0, "s3cret", true));
  ASSERT_EQ(second.status, 201);
  EXPECT_EQ(f.phone("decline", f.qrToken(second)).status, 200);
  EXPECT_EQ(f.poll(second.body["token"].get<std::string>(), true).status, 403);
  EXPECT_EQ(f.sent().size(), 3u);
}

TEST(DeviceOnboarding, RefusedStreamLoginEndsTheJobUnbound) {
  for (const auto& refusal : {probe::Unauthorized, probe::Forbidden}) {
    SetupFixture f;
    auto dvr = scanned("10.0.0.64", "Dahua", "dvr", 8);
    f.ffmpeg.setBody(ffmpegScript({}, refusal));
    Progress p;
    auto r = connect(f, dvr, "s3cret", &p);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.find("rejected") != std::string::npos || r.message.find("denied") != std::string::npos) << r.message;
    EXPECT_EQ(f.probed().size(), 1u);
    EXPECT_EQ(p.texts, std::vector<std::string>{"Checking channel 1 of 8\u2026"});
    EXPECT_TRUE(f.sent().empty());
    EXPECT_TRUE(f.remembered.empty());
  }
}

TEST(DeviceOnboarding, StorageAnswerBeforeTheFirstSave) {
  struct Case {
    std::string storage;
    std::size_t requests;
    bool ok;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"message":"No disk can take recordings.","ok":false})", 1, false, "No disk can take recordings."},
      {R"({"message":"Administrator approval was denied.","ok":false,"denied":true})", 1, false,
       "Administrator approval was denied."},
      {R"({"message":"Recording storage is already assigned.","ok":false})", 3, true,
       "2 camera(s) connected \u00b7 0" + Summary + "0 need attention. Open Live View."},
  };
  for (const auto& c : cases) {
    SetupFixture f;
    f.storageAnswer = c.storage;
    f.ffmpeg.setBody(ffmpegScript({}, probe::Frame));
    auto r = connect(f, scanned("10.0.0.65", "Dahua", "dvr", 2));
    EXPECT_EQ(r.ok, c.ok) << c.storage;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(f.sent().size(), c.requests) << c.storage;
    EXPECT_EQ(f.remembered.size(), c.ok ? 1u : 0u);
  }
}

TEST(DeviceOnboarding, InventoryShortCutsAndEdits) {
  SetupFixture f;
  f.installed("camera-10-0-0-66-ch1", /*online=*/true);
  f.installed("camera-10-0-0-66-ch2", false, /*notInstalled=*/true);
  f.installed("camera-10-0-0-66-ch3", /*online=*/false);
  f.ffmpeg.setBody(ffmpegScript({}, probe::Frame));
  auto r = connect(f, scanned("10.0.0.66", "Dahua", "dvr", 3));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "2 camera(s) connected \u00b7 1" + Summary + "0 need attention. Open Live View.");
  EXPECT_EQ(f.probed(), std::vector<std::string>{"rtsp://admin:s3cret@10.0.0.66:554/cam/realmonitor?channel=3&subtype=0"});
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  auto camera = json::Parse(sent[1]);
  ASSERT_TRUE(camera.ok());
  EXPECT_EQ((*camera)["camera"]["name"], "camera-10-0-0-66-ch3");
  EXPECT_EQ((*camera)["camera"]["editSource"], true);
  EXPECT_TRUE(f.systemctl.calls().empty());

  // Every channel already recorded: no probe, no helper request, bound again.
  SetupFixture g;
  g.installed("camera-10-0-0-67-ch1", true);
  g.installed("camera-10-0-0-67-ch2", true);
  auto again = connect(g, scanned("10.0.0.67", "Dahua", "dvr", 2));
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(g.probed().empty());
  EXPECT_TRUE(g.sent().empty());
  EXPECT_EQ(g.remembered.size(), 1u);
}

TEST(DeviceOnboarding, FailuresAndTheBindingSeam) {
  {  // a save the helper refuses needs attention; the job goes on
    SetupFixture f;
    f.cameraAnswer = R"({"message":"Camera files are busy. Try again.","ok":false})";
    f.ffmpeg.setBody(ffmpegScript({{"*'channel=1&subtype=1'", probe::Frame}}, probe::NotFound));
    auto r = connect(f, scanned("10.0.0.68", "Dahua", "dvr", 2));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, NotFoundSentence);
    EXPECT_EQ(f.sent().size(), 2u);
  }
  {  // nothing with video, nothing to report
    SetupFixture f;
    auto r = connect(f, scanned("10.0.0.69", "Dahua", "dvr", 0), "s3cret");
    EXPECT_EQ(r.message, NotFoundSentence);
  }
  {  // the job's time is up before the first channel
    SetupFixture f([](CameraApprovalSettings& s) { s.onboardingBudget = 0s; });
    auto r = connect(f, scanned("10.0.0.70", "Dahua", "dvr", 3));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "No active video inputs were found. Check the DVR camera connections.");
    EXPECT_TRUE(f.probed().empty());
  }
  {  // the device group cannot be kept
    SetupFixture f;
    f.rememberStatus = Error("disk full");
    f.ffmpeg.setBody(ffmpegScript({}, probe::Frame));
    auto r = connect(f, scanned("10.0.0.71", "Hikvision"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Video connected, but the device group could not be saved. Retry Connect device.");
  }
}

TEST(DeviceOnboarding, ThirdJobIsRefusedAtOnce) {
  SetupFixture f;
  const std::string gate = f.root.path("/tmp/go");
  std::filesystem::create_directories(f.root.path("/tmp"));
  f.ffmpeg.setBody("while [ ! -e '" + gate + "' ]; do sleep 0.02; done; echo frame=1");
  std::vector<storageadmin::Result> results(2);
  std::vector<std::thread> jobs;
  for (int i = 0; i < 2; ++i)
    jobs.emplace_back([&, i] { results[i] = connect(f, scanned("10.0.1." + std::to_string(i + 1), "Hikvision")); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (f.ffmpeg.calls().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.ffmpeg.calls().size(), 2u);
  auto third = connect(f, scanned("10.0.1.3", "Hikvision"));
  EXPECT_FALSE(third.ok);
  EXPECT_EQ(third.message, "Other devices are being connected. Try again shortly.");
  std::ofstream(gate) << "";
  for (auto& t : jobs) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(f.ffmpeg.calls().size(), 2u);
}

// A camera without vendor paths: its first three ONVIF profiles, in order.
TEST(DeviceOnboarding, OnvifProfilesOfACameraWithoutVendorPaths) {
  LanNamespaces lan;
  REQUIRE_LAN_DEVICE(lan, ".31", address);
  const std::string s = "rtsp://" + address + ":554/s";
  auto device = onvifDeviceOnLan(lan, address, {s + "1", s + "2", s + "3", s + "4"});
  ASSERT_TRUE(device);
  auto camera = scanned(address, "Axis");
  camera.Service = "http://" + address + ":8080/onvif/device_service";
  const std::string login = "rtsp://admin:s3cret@" + address + ":554/s";
  const std::vector<std::string> three = {login + "1", login + "2", login + "3"};

  for (const std::string working : {"*/s3", "*/s4"}) {
    SetupFixture f;
    f.ffmpeg.setBody(ffmpegScript({{working, probe::Frame}}));
    storageadmin::Result r;
    lan.inAppliance([&] { r = connect(f, camera); });
    EXPECT_EQ(f.probed(), three) << working;
    if (working == "*/s3") {
      EXPECT_TRUE(r.ok) << r.message;
      ASSERT_EQ(f.sent().size(), 2u);
      EXPECT_NE(f.sent()[1].find("\"name\":\"camera-10-215-0-31\""), std::string::npos) << f.sent()[1];
      EXPECT_NE(f.sent()[1].find(login + "3"), std::string::npos) << f.sent()[1];
    } else {
      EXPECT_EQ(r.message, NotFoundSentence);
      EXPECT_TRUE(f.sent().empty());
    }
  }
  lan.inAppliance([&] { device.reset(); });
}

// The real road: a four-channel Hikvision DVR on the test LAN, its streams from the
// GStreamer stand-in and its input status from the ISAPI stand-in.
TEST(DeviceOnboarding, RealRecorderChannelByChannel) {
  LanNamespaces lan;
  REQUIRE_LAN_DEVICE(lan, ".30", address);
  // Channel 1 whole, channel 2 only its sub stream, channel 3 without signal, channel 4 absent.
  const auto o = cameraOnLan(lan, address, {"/Streaming/channels/101", "/Streaming/channels/202"});
  vorn::testing::RtspCamera cam(o);
  ASSERT_TRUE(cam.start()) << cam.failure();
  std::unique_ptr<vorn::testing::IsapiStandin> isapi;
  std::thread([&] {
    if (!LanNamespaces::enter(lan.lanPath())) return;
    vorn::testing::IsapiStandin::Options io;
    io.password = o.password;
    io.listen = address + ":8081";
    isapi = std::make_unique<vorn::testing::IsapiStandin>(io);
    if (!isapi->start()) isapi.reset();
  }).join();
  ASSERT_TRUE(isapi);
  isapi->setResDesc(2, "1920*1080P25");
  isapi->setResDesc(3, "NO VIDEO");

  SetupFixture f;
  f.ffmpeg.setBody(probe::RealFfmpeg);
  auto dvr = scanned(address, "Hikvision", "dvr", 4);
  // As SADP reports it: the command port, and the web server's port in the web page.
  dvr.RTSPPort = 8554;
  dvr.ManagementPort = 8000;
  dvr.WebURL = discovery::deviceWebURL(address, 8081);
  Progress p;
  storageadmin::Result r, refused;
  lan.inAppliance([&] {
    r = connect(f, dvr, o.password, &p);
    refused = connect(f, dvr, "wrong-pass");
  });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "2 camera(s) connected \u00b7 1" + Summary + "1 need attention. Open Live View. " + NotFoundSentence);
  EXPECT_EQ(p.texts, (std::vector<std::string>{"Checking channel 1 of 4\u2026", "Checking channel 2 of 4\u2026",
                                               "Checking channel 3 of 4\u2026", "Checking channel 4 of 4\u2026"}));
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find("\"volume\":\"--system-disk\""), std::string::npos);
  EXPECT_NE(sent[1].find("camera-10-215-0-30-ch1"), std::string::npos);
  EXPECT_NE(sent[2].find("\"rtsp\":\"rtsp://admin:" + o.password + "@" + address + ":8554/Streaming/channels/202\""),
            std::string::npos)
      << sent[2];
  EXPECT_EQ(f.remembered.size(), 1u);

  // The stand-in answers its first path's login refusal before anything is saved.
  EXPECT_EQ(refused.message, LoginSentence);
  EXPECT_EQ(f.sent().size(), 3u);
  EXPECT_EQ(f.remembered.size(), 1u);
  isapi.reset();
}

}  // namespace
}  // namespace vorn::backend
