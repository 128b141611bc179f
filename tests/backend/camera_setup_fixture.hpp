#pragma once
// Smart setup and onboarding against a temporary root: a scripted scan result, ffmpeg and
// systemctl as fake programs (ffmpeg may hand over to the real one), the fake helper on the
// seam's socket, and the bound-device seam recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "backend/shell/services_setup.hpp"
#include "backend/cameras/camera_approvals.hpp"
#include "backend/cameras/smart_setup.hpp"
#include "platform/paths.hpp"
#include "support/approval_harness.hpp"
#include "support/fake_helper.hpp"
#include "support/lan_namespaces.hpp"
#include "support/onvif_standin.hpp"
#include "support/rtsp_camera.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {

using namespace std::chrono_literals;
using vorn::testing::Called;

// Shell code for the fake ffmpeg: the stream URL of the call is in $u.
namespace probe {
// Success is a zero exit with a frame line on standard output; the scripted failures below exit
// with 1.
inline const std::string Frame = "echo frame=1; exit 0";
inline const std::string Unauthorized = "echo '[rtsp] method DESCRIBE failed: 401 Unauthorized' >&2; exit 1";
inline const std::string Forbidden = "echo '[rtsp] method DESCRIBE failed: 403 Forbidden' >&2; exit 1";
inline const std::string NotFound = "echo '[rtsp] method DESCRIBE failed: 404 Not Found' >&2; exit 1";
inline const std::string TimedOut = "echo 'Connection timed out' >&2; exit 1";
// Fails without a word, for the case where there is no error text to classify.
inline const std::string Silent = "exit 1";
// With exec the real program replaces the shell, so its output and exit status reach the caller
// directly, and the quoted arguments pass through unsplit.
inline const std::string RealFfmpeg = "exec /usr/bin/ffmpeg \"$@\"";
}  // namespace probe

// The expected user-facing sentences, kept here once so that tests compare against the same
// wording.
inline const std::string LoginSentence = "The camera rejected the RTSP login. Check the camera or DVR username and password.";
inline const std::string NotFoundSentence =
    "The camera did not find this stream. Check the channel and RTSP path or try the sub stream.";
inline const std::string TimedOutSentence =
    "The RTSP connection timed out. Check that this channel has a picture on the DVR and try the sub stream.";

// A case statement on the stream URL: each row is a shell pattern and what the probe does.
inline std::string ffmpegScript(const std::vector<std::pair<std::string, std::string>>& rows,
                                const std::string& otherwise = probe::NotFound) {
  std::string s = "for a in \"$@\"; do case \"$a\" in rtsp://*) u=\"$a\";; esac; done\ncase \"$u\" in\n";
  for (const auto& [pattern, action] : rows) s += pattern + ") " + action + ";;\n";
  return s + "*) " + otherwise + ";;\nesac\n";
}

inline discovery::Camera scanned(std::string address, std::string vendor, std::string kind = "camera", int channels = 0) {
  discovery::Camera c;
  c.Name = vendor.empty() ? "Camera" : vendor + " " + kind;
  c.Address = std::move(address);
  c.Vendor = std::move(vendor);
  c.Kind = std::move(kind);
  c.Channels = channels;
  c.Protocols = {"RTSP"};
  // This reads the stored address, because the parameter has already been moved from.
  c.ID = "id-" + c.Address;
  return c;
}

// Member order matters: the system, the fake programs and the services are made from the root, so
// the root is declared first and destroyed last.
struct SetupFixture {
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  std::shared_ptr<vorn::testing::StepTime> time = std::make_shared<vorn::testing::StepTime>();
  // Held by the callbacks that read the device list and the helper's answers or record a
  // remembered device.
  std::mutex mu;
  std::vector<discovery::Camera> devices;
  // Each scan returns a copy of the list as it stands, so a device added later appears only after
  // another scan.
  discovery::NearbyCache cache{[this](const tasks::Context&) -> Result<std::vector<discovery::Camera>> {
    std::lock_guard lock(mu);
    return devices;
  }};
  // Until a test scripts something else, each probe fails with a 404 and systemctl fails too.
  vorn::testing::FakeProgram ffmpeg{root, platform::paths::Ffmpeg, probe::NotFound};
  vorn::testing::FakeProgram systemctl{root, platform::paths::Systemctl, "exit 1"};
  // The two answers are single JSON lines without their newline, which the helper callback adds.
  std::string storageAnswer = R"({"message":"Recording storage assigned.","ok":true})";
  std::string cameraAnswer = R"({"message":"Camera saved.","ok":true})";
  std::unique_ptr<vorn::testing::FakeHelper> helper;
  std::vector<discovery::Camera> remembered;
  // What remembering a device returns. The device is recorded in the list even when this holds an
  // error.
  Status rememberStatus;
  std::unique_ptr<CameraApprovals> approvals;
  std::shared_ptr<Services> services = BuildServices(ServicesSettingsFor(
      DashboardOptions{.sys = &sys, .stateDirectory = root.path("/var/lib/korvel-vorn")}, false));

  // The adjust callback runs after the fixture has put in its own clock, cache and recorder, so it
  // can replace any of them before the approvals are built.
  explicit SetupFixture(std::function<void(CameraApprovalSettings&)> adjust = {}) {
    // Both folders must exist before the helper and the approvals use paths below them.
    std::filesystem::create_directories(root.path("/run"));
    std::filesystem::create_directories(root.path("/var/lib/korvel-vorn"));
    helper = std::make_unique<vorn::testing::FakeHelper>(root.path(platform::paths::StorageSocket),
                                                         [this](int fd, const std::string& request) {
                                                           std::string line;
                                                           {
                                                             // The lock covers only the copy of the answer; the
                                                             // write to the socket happens after it is released.
                                                             std::lock_guard lock(mu);
                                                             // The request is told apart by this exact text,
                                                             // without spaces. A request with another role, or
                                                             // with none, gets the camera answer.
                                                             line = request.find("\"role\":\"recordings\"") != std::string::npos
                                                                        ? storageAnswer
                                                                        : cameraAnswer;
                                                           }
                                                           line += "\n";
                                                           (void)!::write(fd, line.data(), line.size());
                                                         });
    auto s = ApplianceCameraApprovalSettings(sys, *services, "ab12cd", root.path("/var/lib/korvel-vorn"));
    s.time = time;
    s.nearby = &cache;
    s.rememberConnectedDevice = [this](const discovery::Camera& d) {
      std::lock_guard lock(mu);
      remembered.push_back(d);
      return rememberStatus;
    };
    if (adjust) adjust(s);
    approvals = std::make_unique<CameraApprovals>(std::move(s));
  }
  // The services are declared after the approvals and would be destroyed before them by default.
  // Resetting here ends the approvals while the services, cache and system they were given still
  // exist.
  ~SetupFixture() { approvals.reset(); }

  void add(discovery::Camera c) {
    std::lock_guard lock(mu);
    devices.push_back(std::move(c));
  }

  // `query` is what follows the path, such as "?address=10.0.0.20".
  Called setup(const std::string& body, bool local = true, const std::string& query = "") {
    // The route's access rule is wrapped around the handler here, so a request with local set to
    // false meets the same guard. poll() and phone() call their handlers directly.
    return vorn::testing::callHandler(
        GuardedRoute(CameraApprovalAccess,
                     [this](http::ResponseWriter& w, http::Request& r) { approvals->localSmartSetup(w, r); }),
        vorn::testing::approvalRequest("POST", "/api/cameras/smart-setup" + query, body, local));
  }
  // The key is the token from the body of the start answer, not the one in its QR.
  Called poll(const std::string& key, bool apply) {
    return vorn::testing::callHandler(
        [this](auto& w, auto& r) { approvals->result(w, r); },
        vorn::testing::approvalRequest("POST", "/api/cameras/phone-approval/result",
                                       "{\"token\":\"" + key + "\",\"apply\":" + (apply ? "true" : "false") + "}"));
  }
  // The action becomes the last part of the path, such as "approve".
  Called phone(const std::string& action, const std::string& token) {
    return vorn::testing::callHandler([this](auto& w, auto& r) { approvals->Peer(w, r); },
                                      vorn::testing::approvalRequest("POST", "/v1/pair/camera-approval/" + action,
                                                                     "{\"token\":\"" + token + "\"}"));
  }
  // The approval token inside a start answer's QR.
  std::string qrToken(const Called& started) {
    auto v = json::Parse(vorn::testing::approvalQRPayload(started, "camera-approval", root.dir()));
    // A payload that does not parse gives an empty token, so the phone's request fails its own
    // check later.
    return v.ok() ? (*v)["token"].get<std::string>() : "";
  }
  // Approves a started setup on the phone and applies it from the dashboard: the final answer.
  Called approveAndApply(const Called& started) {
    const std::string key = started.body["token"].get<std::string>();
    // The approval has to come before the poll, which asks for the change to be applied.
    EXPECT_EQ(phone("approve", qrToken(started)).status, 200);
    return poll(key, true);
  }

  // The stream URLs ffmpeg was asked to probe, in order.
  std::vector<std::string> probed() const {
    // Each argument that is an RTSP address is kept in call order, so repeated probes of one
    // stream show up as repeats.
    std::vector<std::string> out;
    for (const auto& call : ffmpeg.calls())
      for (const auto& a : call)
        if (a.starts_with("rtsp://")) out.push_back(a);
    return out;
  }
  // The helper's request lines.
  std::vector<std::string> sent() const { return helper->requests(); }

  // A camera the recorder keeps a runtime directory for; `online` gives it a fresh preview.
  void installed(const std::string& name, bool online, bool notInstalled = false) {
    // The name is appended to the prefix as plain text, with no separator added between them.
    const std::string dir = root.path(std::string(platform::paths::CameraRuntimePrefix) + name);
    std::filesystem::create_directories(dir);
    // The file is written now, and its modification time is what makes the preview fresh.
    if (online) std::ofstream(dir + "/latest.jpg") << "jpeg";
    if (notInstalled) std::ofstream(dir + "/not-installed");
  }
};

// Skips without namespaces; otherwise gives the test LAN the device address Subnet + `host`
// (".30") in `address`.
#define REQUIRE_LAN_DEVICE(lan, host, address)                                                   \
  if (!vorn::testing::NetworkRefusal.empty()) GTEST_SKIP() << vorn::testing::NetworkRefusal;    \
  ASSERT_TRUE((lan).ready()) << (lan).failure();                                               \
  const std::string address = std::string(vorn::testing::LanNamespaces::Subnet) + (host);      \
  ASSERT_TRUE((lan).addDevice(address)) << (lan).failure()

// The camera stand-in's options for address:8554 in the LAN namespace, serving `paths`.
inline vorn::testing::RtspCamera::Options cameraOnLan(vorn::testing::LanNamespaces& lan, const std::string& address,
                                                      std::vector<std::string> paths) {
  vorn::testing::RtspCamera::Options o;
  o.address = address;
  o.port = 8554;
  o.netns = lan.lanPath();
  o.paths = std::move(paths);
  return o;
}

// A scripted ONVIF device (login admin/s3cret) listening at address:8080 in the LAN
// namespace: one media service, a profile per stream in `streams` (tokens p1, p2, ...),
// each profile's stream address as listed. Null when it cannot start there.
inline std::unique_ptr<vorn::testing::OnvifStandin> onvifDeviceOnLan(vorn::testing::LanNamespaces& lan,
                                                                     const std::string& address,
                                                                     std::vector<std::string> streams) {
  std::unique_ptr<vorn::testing::OnvifStandin> device;
  const std::string base = "http://" + address + ":8080";
  vorn::testing::OnvifStandin::Options options;
  options.user = "admin";
  options.password = "s3cret";
  options.listen = address + ":8080";
  // A Linux thread has a network namespace of its own, so a short-lived thread enters the LAN and
  // the test's thread stays where it was. The join makes the captured references safe to use and
  // the result ready on return.
  std::thread([&] {
    if (!vorn::testing::LanNamespaces::enter(lan.lanPath())) return;
    // The base address and the streams are captured by value because the device goes on answering
    // after this function has returned.
    device = std::make_unique<vorn::testing::OnvifStandin>(options, [base, streams](const vorn::testing::OnvifRequest& r) {
      using vorn::testing::OnvifStandin;
      // The service list sends the client to the media address on this same device.
      if (r.action == "GetServices")
        return OnvifStandin::ok(
            "<tds:GetServicesResponse><tds:Service><tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace>"
            "<tds:XAddr>" + base + "/onvif/media</tds:XAddr></tds:Service></tds:GetServicesResponse>");
      if (r.action == "GetProfiles") {
        std::string list;
        // Profile tokens count from 1, while the streams are indexed from 0: p1 stands for
        // streams[0].
        for (std::size_t i = 1; i <= streams.size(); ++i)
          list += "<trt:Profiles token=\"p" + std::to_string(i) + "\"><tt:Name>P</tt:Name></trt:Profiles>";
        return OnvifStandin::ok("<trt:GetProfilesResponse>" + list + "</trt:GetProfilesResponse>");
      }
      if (r.action == "GetStreamUri")
        for (std::size_t i = 1; i <= streams.size(); ++i)
          if (r.body.find(">p" + std::to_string(i) + "<") != std::string::npos)
            return OnvifStandin::ok("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>" + streams[i - 1] +
                                    "</tt:Uri></trt:MediaUri></trt:GetStreamUriResponse>");
      return OnvifStandin::fault("ter:ActionNotSupported");
    });
  }).join();
  return device;
}

// A body that is not an object gives an empty string, because value() throws on other JSON types.
inline std::string message(const Called& a) { return a.body.is_object() ? a.body.value("message", std::string()) : ""; }

// The texts are placed in the JSON without escaping, so they must not contain quotes or
// backslashes. The allChannels field is left out unless asked for; channel 2 with the defaults
// ends in "channel":2}.
inline std::string setupBody(const std::string& id, int channel, std::string password = "s3cret", bool all = false) {
  return "{\"deviceId\":\"" + id + "\",\"username\":\"admin\",\"password\":\"" + password +
         "\",\"channel\":" + std::to_string(channel) + (all ? ",\"allChannels\":true" : "") + "}";
}

}  // namespace vorn::backend
