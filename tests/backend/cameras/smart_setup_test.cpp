// Smart setup of one channel. Probes run against a scripted ffmpeg, or inside network
// namespaces this test makes against the GStreamer camera stand-in and the scripted ONVIF
// device; this binary leaves the machine's network before main.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/shell/router.hpp"
#include "crypto/sha256.hpp"
#include "discovery/scan.hpp"
#include "backend/camera_setup_fixture.hpp"
#include "pairing/routes.hpp"
#include "support/memory_files.hpp"
#include "support/rtsp_camera.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::LanNamespaces;

TEST(SmartSetup, VendorPathsAndNames) {
  struct Case {
    std::string vendor, kind;
    int channel;
    std::vector<std::string> paths;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"Hikvision", "nvr", 12,
       {"/Streaming/channels/1201", "/Streaming/channels/1202", "/h264/ch12/main/av_stream", "/h264/ch12/sub/av_stream"},
       "camera-192-168-1-64-ch12"},
      {"Dahua", "dvr", 3, {"/cam/realmonitor?channel=3&subtype=0", "/cam/realmonitor?channel=3&subtype=1"}, "camera-192-168-1-64-ch3"},
      {"EZVIZ", "camera", 2, {"/ch1/main", "/ch1/sub"}, "camera-192-168-1-64"},
      {"hikvision", "camera", 1, {}, "camera-192-168-1-64"},
      {"Axis", "camera", 1, {}, "camera-192-168-1-64"},
  };
  for (const auto& c : cases) {
    auto d = scanned("192.168.1.64", c.vendor, c.kind);
    EXPECT_EQ(knownCameraStreams(c.channel, d), c.paths) << c.vendor;
    EXPECT_EQ(deviceCameraName(d, c.channel), c.name) << c.vendor;
  }
  auto d = scanned("10.0.0.7", "Dahua");
  d.RTSPPort = 8554;
  EXPECT_EQ(deviceStreamURL(d, "/cam/realmonitor?channel=1&subtype=0", "ad min", "p@ss:w").string(),
            "rtsp://ad%20min:p%40ss%3Aw@10.0.0.7:8554/cam/realmonitor?channel=1&subtype=0");
}

TEST(SmartSetup, RefusalsSendNothingToTheDevice) {
  SetupFixture f;
  f.add(scanned("10.0.0.10", "Hikvision"));
  f.add(scanned("169.254.3.4", "Hikvision"));
  f.add(scanned("8.8.8.8", "Hikvision"));
  auto onvifCamera = scanned("10.0.0.11", "Axis");
  onvifCamera.Service = "http://10.0.0.11/onvif/device_service";
  onvifCamera.Protocols = {"ONVIF"};
  f.add(onvifCamera);
  f.add(scanned("10.0.0.12", "Axis", "nvr", 8));
  auto onvifRecorder = scanned("10.0.0.13", "Axis", "nvr");
  onvifRecorder.Service = "http://10.0.0.13/onvif/device_service";
  onvifRecorder.Protocols = {"ONVIF"};
  f.add(onvifRecorder);
  auto serviceOnly = scanned("10.0.0.14", "Axis");
  serviceOnly.Service = "http://10.0.0.14/onvif/device_service";  // no "ONVIF" among its protocols
  f.add(serviceOnly);
  f.add(scanned("10.0.0.15", "Hikvision", "nvr", 4));

  const std::string channel = "Choose a channel available on this device.";
  const std::string source = "Choose an ONVIF profile or enter the device's RTSP source.";
  const std::string login = "Enter the device login and a valid channel.";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{\"deviceId\":\"id-10.0.0.10\",\"extra\":1}", 400, "Invalid camera approval request."},
      {"not json", 400, "Invalid camera approval request."},
      {setupBody("id-10.0.0.10", 1, ""), 400, login},
      {"{\"deviceId\":\"id-10.0.0.10\",\"username\":\" \",\"password\":\"x\",\"channel\":1}", 400, login},
      {setupBody("id-10.0.0.10", 1, "bad\\u0007"), 400, login},
      {setupBody("id-10.0.0.10", 0), 400, login},
      {setupBody("id-10.0.0.10", 257), 400, login},
      {setupBody("id-missing", 1), 404, "Device is no longer on the network. Scan again."},
      {setupBody("id-169.254.3.4", 1), 400, "Select a camera on your local network."},
      {setupBody("id-8.8.8.8", 1), 400, "Select a camera on your local network."},
      {setupBody("id-10.0.0.11", 2), 400, channel},
      {setupBody("id-10.0.0.12", 1), 400, source},
      {setupBody("id-10.0.0.13", 1), 400, source},
      {setupBody("id-10.0.0.14", 1), 400, source},
      {setupBody("id-10.0.0.15", 5), 400, channel},
  };
  for (const auto& c : cases) {
    auto a = f.setup(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(message(a), c.message) << c.body;
    EXPECT_FALSE(a.body.value("ok", true)) << c.body;
  }
  EXPECT_TRUE(f.probed().empty());
  EXPECT_TRUE(f.sent().empty());

  auto foreign = f.setup(setupBody("id-10.0.0.10", 1), /*local=*/false);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(message(foreign), "Open Cameras on the local appliance.");
  EXPECT_TRUE(f.probed().empty());
}

TEST(SmartSetup, LoginRejectionStopsAtOnce) {
  SetupFixture f;
  auto cam = scanned("10.0.0.20", "Hikvision");
  cam.Service = "http://10.0.0.20/onvif/device_service";
  cam.Protocols = {"RTSP", "ONVIF"};
  f.add(cam);
  f.ffmpeg.setBody(ffmpegScript({}, probe::Unauthorized));
  auto a = f.setup(setupBody(cam.ID, 1));
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(message(a), "10.0.0.20:554 \u00b7 " + LoginSentence);
  EXPECT_EQ(f.probed(), std::vector<std::string>{"rtsp://admin:s3cret@10.0.0.20:554/Streaming/channels/101"});
  EXPECT_EQ(a.extended, std::chrono::nanoseconds(42s));
}

// A host that repeats a recorder's serial from a lower address: the serial's id names
// neither, and the recorder the person chose is the only one dialled.
TEST(SmartSetup, AContestedIdentityNeverReachesTheImpostor) {
  SetupFixture f;
  auto recorder = scanned("10.0.0.20", "Hikvision", "dvr", 4);
  auto impostor = scanned("10.0.0.10", "Hikvision", "dvr", 4);
  recorder.identity = impostor.identity = "sadp:DS-7104HGHI-SN1";
  std::vector<discovery::Camera> found = {recorder, impostor};
  discovery::identifyAndSort(found);
  for (auto& d : found) f.add(d);
  f.ffmpeg.setBody(ffmpegScript({}, probe::NotFound));

  auto claimed = f.setup(setupBody(crypto::Sha256Hex("sadp:DS-7104HGHI-SN1"), 1));
  EXPECT_EQ(claimed.status, 404);
  auto onboard = f.setup(setupBody(crypto::Sha256Hex("sadp:DS-7104HGHI-SN1"), 1, "s3cret", /*all=*/true));
  EXPECT_EQ(onboard.status, 404);
  EXPECT_TRUE(f.probed().empty());

  auto chosen = f.setup(setupBody(crypto::Sha256Hex("address:10.0.0.20"), 1));
  EXPECT_EQ(chosen.status, 422);
  ASSERT_FALSE(f.probed().empty());
  for (const std::string& u : f.probed()) EXPECT_TRUE(u.starts_with("rtsp://admin:s3cret@10.0.0.20:554/")) << u;
}

// The page showed the recorder at .20; a later scan found only another host claiming its
// serial, so the id now names that host. The address the page showed is the one dialled.
TEST(SmartSetup, OnlyTheAddressThePageShowedIsDialled) {
  SetupFixture f;
  auto impostor = scanned("10.0.0.10", "Hikvision", "dvr", 4);
  impostor.identity = "sadp:DS-7104HGHI-SN1";
  std::vector<discovery::Camera> found = {impostor};
  discovery::identifyAndSort(found);
  f.add(found[0]);
  f.ffmpeg.setBody(ffmpegScript({}, probe::NotFound));
  const std::string id = crypto::Sha256Hex("sadp:DS-7104HGHI-SN1");

  auto single = f.setup(setupBody(id, 1), true, "?address=10.0.0.20");
  EXPECT_EQ(single.status, 404);
  auto all = f.setup(setupBody(id, 1, "s3cret", /*all=*/true), true, "?address=10.0.0.20");
  EXPECT_EQ(all.status, 404);
  EXPECT_TRUE(f.probed().empty());

  auto same = f.setup(setupBody(id, 1), true, "?address=10.0.0.10");
  EXPECT_EQ(same.status, 422) << "the address shown is where the device is";
  EXPECT_FALSE(f.probed().empty());
}

TEST(SmartSetup, FailureSentences) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> script;
    std::string otherwise;
    std::string sentence;  // after "address:port · "; a trailing "…" means a prefix
  };
  const std::vector<Case> cases = {
      {"main timed out, sub missing", {{"*/ch1/main", probe::TimedOut}}, probe::NotFound,
       "Preferred stream: " + TimedOutSentence + " Last fallback: " + NotFoundSentence},
      {"the same failure twice", {}, probe::NotFound, NotFoundSentence},
      {"no RTSP reply, then the direct check", {}, probe::Silent,
       "Vorn OS could not open the video stream (exit 1). No RTSP response was captured. Direct check:\u2026"},
  };
  for (const auto& c : cases) {
    SetupFixture f;
    auto cam = scanned("10.0.0.30", "EZVIZ");
    cam.RTSPPort = 10554;
    f.add(cam);
    f.ffmpeg.setBody(ffmpegScript(c.script, c.otherwise));
    auto a = f.setup(setupBody(cam.ID, 2));
    EXPECT_EQ(a.status, 422) << c.name;
    const std::string want = "10.0.0.30:10554 \u00b7 " + c.sentence;
    if (c.sentence.ends_with("\u2026"))
      EXPECT_TRUE(message(a).starts_with(want.substr(0, want.size() - 3))) << c.name << ": " << message(a);
    else
      EXPECT_EQ(message(a), want) << c.name;
    // EZVIZ uses its one channel's paths whatever channel was asked for.
    EXPECT_EQ(f.probed(), (std::vector<std::string>{"rtsp://admin:s3cret@10.0.0.30:10554/ch1/main",
                                                    "rtsp://admin:s3cret@10.0.0.30:10554/ch1/sub"}))
        << c.name;
  }
}

TEST(SmartSetup, WorkingStreamOpensAnApprovalThatAddsOrEdits) {
  struct Case {
    std::string name;
    bool inInventory;
    std::string systemctl;
    bool editSource;
  };
  for (const Case& c : {Case{"new camera", false, "exit 1", false}, Case{"listed camera", true, "exit 1", true},
                        Case{"enabled recorder unit", false, "exit 0", true}}) {
    SetupFixture f;
    f.add(scanned("192.168.40.9", "Hikvision", "dvr", 4));
    f.ffmpeg.setBody(ffmpegScript({{"*/Streaming/channels/302", probe::Frame}}));
    f.systemctl.setBody(c.systemctl);
    if (c.inInventory) f.installed("camera-192-168-40-9-ch3", false);
    auto started = f.setup(setupBody("id-192.168.40.9", 3));
    ASSERT_EQ(started.status, 201) << c.name << started.text;
    EXPECT_EQ(f.probed().size(), 2u) << c.name;

    auto details = f.phone("details", f.qrToken(started));
    EXPECT_EQ(details.body["camera"], "camera-192-168-40-9-ch3") << c.name;
    EXPECT_EQ(details.body["address"], "192.168.40.9:554") << c.name;
    EXPECT_EQ(details.body["editSource"], c.editSource) << c.name;
    if (!c.inInventory)
      EXPECT_EQ(f.systemctl.callLines(), std::vector<std::string>{"is-enabled --quiet korvel-vorn-record@camera-192-168-40-9-ch3.service"});

    auto done = f.approveAndApply(started);
    EXPECT_EQ(done.status, 200) << c.name << done.text;
    ASSERT_EQ(f.sent().size(), 1u);
    auto req = json::Parse(f.sent()[0]);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ((*req)["camera"]["rtsp"], "rtsp://admin:s3cret@192.168.40.9:554/Streaming/channels/302") << c.name;
    EXPECT_EQ((*req)["camera"].value("editSource", false), c.editSource) << c.name;
    EXPECT_EQ((*req)["phoneApproved"], true);
  }
}

TEST(SmartSetup, ThirdSingleChannelSetupIsRefusedWhileAllChannelsAreAccepted) {
  SetupFixture f;
  f.add(scanned("10.0.0.40", "Hikvision"));
  f.add(scanned("10.0.0.41", "Hikvision", "nvr", 2));
  const std::string gate = f.root.path("/tmp/go");
  std::filesystem::create_directories(f.root.path("/tmp"));
  // Both running probes wait for the gate file; the test polls the call log, never a clock.
  f.ffmpeg.setBody("while [ ! -e '" + gate + "' ]; do sleep 0.02; done; echo frame=1");
  std::vector<Called> answers(2);
  std::vector<std::thread> running;
  for (int i = 0; i < 2; ++i) running.emplace_back([&, i] { answers[i] = f.setup(setupBody("id-10.0.0.40", 1)); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (f.ffmpeg.calls().size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.ffmpeg.calls().size(), 2u);

  auto third = f.setup(setupBody("id-10.0.0.40", 1));
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(message(third), "Vorn is testing other cameras. Try again shortly.");
  auto all = f.setup(setupBody("id-10.0.0.41", 1, "s3cret", /*all=*/true));
  EXPECT_EQ(all.status, 201) << all.text;
  EXPECT_TRUE(all.body.contains("png"));

  std::ofstream(gate) << "";
  for (auto& t : running) t.join();
  for (const auto& a : answers) EXPECT_EQ(a.status, 201) << a.text;
  EXPECT_EQ(f.ffmpeg.calls().size(), 2u);
}

TEST(SmartSetup, DesktopDoorAndItsOwner) {
  SetupFixture f;
  f.add(scanned("10.0.0.50", "Hikvision"));
  f.ffmpeg.setBody(ffmpegScript({}, probe::Frame));
  auto desktop = [&](std::string method, std::string path, std::string body, std::string credential = "Bearer desk-1") {
    auto r = vorn::testing::approvalRequest(std::move(method), std::move(path), std::move(body), false);
    r.headers().set("Authorization", credential);
    return vorn::testing::callHandler([&](auto& w, auto& req) { f.approvals->Desktop(w, req); }, std::move(r));
  };
  auto wrong = desktop("GET", "/v1/desktop/cameras/setup/start", "");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(message(wrong), "Send a camera setup request.");
  auto unknown = desktop("POST", "/v1/desktop/cameras/setup/other", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(message(unknown), "Unknown camera setup action.");

  auto started = desktop("POST", "/v1/desktop/cameras/setup/start", setupBody("id-10.0.0.50", 1));
  ASSERT_EQ(started.status, 201) << started.text;
  const std::string key = started.body["token"].get<std::string>();
  const std::string poll = "{\"token\":\"" + key + "\",\"apply\":false}";
  EXPECT_EQ(desktop("POST", "/v1/desktop/cameras/setup/result", poll).status, 202);
  EXPECT_EQ(desktop("POST", "/v1/desktop/cameras/setup/result", poll, "Bearer desk-2").status, 410);
  EXPECT_EQ(f.poll(key, false).status, 410);  // the dashboard is another owner
  EXPECT_EQ(desktop("POST", "/v1/desktop/cameras/setup/cancel", "{\"token\":\"" + key + "\"}", "Bearer desk-2").status, 404);
  auto cancelled = desktop("POST", "/v1/desktop/cameras/setup/cancel", "{\"token\":\"" + key + "\"}");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["cancelled"], true);
}

TEST(SmartSetup, DashboardRouteOnlyWhileTheLanSideRuns) {
  SetupFixture f;
  pairing::Routes routes;
  routes.cameraApproval = std::make_shared<CameraApprovals>(ApplianceCameraApprovalSettings(f.sys, *f.services, "ab12cd"));
  DashboardOptions o;
  o.sys = &f.sys;
  o.stateDirectory = f.root.path("/var/lib/korvel-vorn");
  auto ui = std::make_shared<vorn::testing::MemoryFiles>();
  auto with = HandlerWithPairing(ui, false, &routes, o);
  auto without = HandlerWithPairing(ui, false, nullptr, o);
  auto call = [](http::Handler& h, bool local) {
    auto r = vorn::testing::approvalRequest("POST", "/api/cameras/smart-setup", "{}", local);
    if (!local) r.headers().set("Origin", "http://192.168.1.9:8080");
    return vorn::testing::callHandler([&](auto& w, auto& req) { h(w, req); }, std::move(r));
  };
  auto local = call(with, true);
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(message(local), "Enter the device login and a valid channel.");
  auto foreign = call(with, false);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(message(foreign), "Open Cameras on the local appliance.");
  // Without the LAN side the route is absent: the file tree answers instead.
  auto absent = call(without, true);
  EXPECT_TRUE(absent.status == 404 || absent.status == 405) << absent.status;
  EXPECT_EQ(message(absent), "");
}

// The real road: ffmpeg against the GStreamer stand-in at a private address of the test's LAN.
TEST(SmartSetup, RealCameraWithOnlyItsSubStream) {
  LanNamespaces lan;
  REQUIRE_LAN_DEVICE(lan, ".20", address);
  const auto o = cameraOnLan(lan, address, {"/Streaming/channels/102"});
  vorn::testing::RtspCamera cam(o);
  ASSERT_TRUE(cam.start()) << cam.failure();

  SetupFixture f;
  f.ffmpeg.setBody(probe::RealFfmpeg);
  auto d = scanned(address, "Hikvision");
  d.RTSPPort = 8554;
  f.add(d);
  Called started, refused;
  lan.inAppliance([&] {
    started = f.setup(setupBody(d.ID, 1, o.password));
    refused = f.setup(setupBody(d.ID, 1, "wrong-pass"));
  });
  ASSERT_EQ(started.status, 201) << started.text;
  auto done = f.approveAndApply(started);
  EXPECT_EQ(done.status, 200) << done.text;
  ASSERT_EQ(f.sent().size(), 1u);
  auto req = json::Parse(f.sent()[0]);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ((*req)["camera"]["rtsp"], "rtsp://admin:" + o.password + "@" + address + ":8554/Streaming/channels/102");
  EXPECT_EQ((*req)["camera"]["name"], "camera-10-215-0-20");

  // The stand-in answers a missing path before it asks for the login; the sub stream's
  // refusal then ends the search before the remaining paths.
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(message(refused), address + ":8554 \u00b7 Preferred stream: " + NotFoundSentence + " Last fallback: " + LoginSentence);
  EXPECT_EQ(f.probed().size(), 4u);
}

// An ONVIF camera of a vendor without known paths that lists one stream for two profiles.
TEST(SmartSetup, OnvifProfilesSharingAStreamAreProbedOnce) {
  LanNamespaces lan;
  REQUIRE_LAN_DEVICE(lan, ".21", address);

  const std::string base = "http://" + address + ":8080";
  const std::string stream = "rtsp://" + address + ":554/live/main";
  auto device = onvifDeviceOnLan(lan, address, {stream, stream, stream + "2", stream + "3"});
  ASSERT_TRUE(device);

  SetupFixture f;
  f.ffmpeg.setBody(ffmpegScript({}, probe::NotFound));
  auto d = scanned(address, "Axis");
  d.Service = base + "/onvif/device_service";
  d.Protocols = {"ONVIF"};
  f.add(d);
  Called a;
  lan.inAppliance([&] { a = f.setup(setupBody(d.ID, 1)); });
  EXPECT_EQ(a.status, 422) << a.text;
  EXPECT_EQ(message(a), address + ":554 \u00b7 " + NotFoundSentence);
  EXPECT_EQ(f.probed(), (std::vector<std::string>{"rtsp://admin:s3cret@" + address + ":554/live/main",
                                                  "rtsp://admin:s3cret@" + address + ":554/live/main2"}));
  lan.inAppliance([&] { device.reset(); });
}

}  // namespace
}  // namespace vorn::backend
