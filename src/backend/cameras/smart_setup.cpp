#include "backend/cameras/smart_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "backend/cameras/camera_approvals.hpp"
#include "backend/cameras/camera_connection.hpp"
#include "backend/cameras/camera_inventory.hpp"
#include "backend/cameras/camera_probe.hpp"
#include "backend/core/local_admin.hpp"
#include "discovery/onvif_client.hpp"
#include "ip/address.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "tasks/slots.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t SetupBodyBytes = 262144;
constexpr auto SetupLimit = 40s;
constexpr auto SetupWriteDeadline = 42s;
constexpr std::string_view LoginRejected = "The camera rejected the RTSP login";

struct SetupBody {
  std::string DeviceID;
  std::string Username;
  std::string Password;
  int Channel = 0;
  bool AllChannels = false;
  void fromJson(json::Fields& f) {
    f.get("DeviceID", DeviceID)
        .get("Username", Username)
        .get("Password", Password)
        .get("Channel", Channel)
        .get("AllChannels", AllChannels);
  }
};

// The candidates of one request: each full URL (login included) is probed once; the first
// failure and its URL are kept for the answer, the latest failure beside them.
struct SetupSearch {
  const tasks::Context& ctx;
  const platform::System& sys;
  std::set<std::string> tried;
  std::string first;
  std::optional<url::URL> preferred;
  std::string current;

  // True when the URL delivered a frame.
  bool works(const url::URL& u) {
    const std::string text = u.string();
    if (!tried.insert(text).second) return false;
    current = probeCameraFrame(ctx.withTimeout(StreamProbeLimit), sys, u);
    if (current.empty()) return true;
    if (first.empty()) {
      first = current;
      preferred = u;
    }
    return false;
  }
  bool loginRejected() const { return current.starts_with(LoginRejected); }
};

}  // namespace

std::vector<std::string> knownCameraStreams(int channel, const discovery::Camera& device) {
  const std::string c = std::to_string(channel);
  if (device.Vendor == "Dahua")
    return {"/cam/realmonitor?channel=" + c + "&subtype=0", "/cam/realmonitor?channel=" + c + "&subtype=1"};
  if (device.Vendor == "EZVIZ") return {"/ch1/main", "/ch1/sub"};
  if (device.Vendor == "Hikvision")
    return {"/Streaming/channels/" + c + "01", "/Streaming/channels/" + c + "02", "/h264/ch" + c + "/main/av_stream",
            "/h264/ch" + c + "/sub/av_stream"};
  return {};
}

bool deviceIsRecorder(const discovery::Camera& device) { return device.Kind == "dvr" || device.Kind == "nvr"; }

bool privateIPv4(std::string_view address) {
  auto a = ip::ParseAddress(address);
  return a && a->is4() && a->isPrivate();
}

std::string deviceCameraName(const discovery::Camera& device, int channel) {
  std::string name = "camera-" + device.Address;
  std::replace(name.begin(), name.end(), '.', '-');
  if (deviceIsRecorder(device)) name += "-ch" + std::to_string(channel);
  return name;
}

int deviceRTSPPort(const discovery::Camera& device) { return device.RTSPPort == 0 ? 554 : device.RTSPPort; }

int deviceHTTPPort(const discovery::Camera& device) {
  auto web = url::Parse(device.WebURL);
  if (!web || web->scheme != "http" || web->hostname() != device.Address) return 80;
  auto port = text::Atoi(web->port());
  return port && *port >= 1 && *port <= 65535 ? int(*port) : 80;
}

url::URL deviceStreamURL(const discovery::Camera& device, std::string_view pathAndQuery, const std::string& username,
                         const std::string& password) {
  url::URL u;
  u.scheme = "rtsp";
  u.user = url::Userinfo::UserPassword(username, password);
  u.host = device.Address + ":" + std::to_string(deviceRTSPPort(device));
  const auto q = pathAndQuery.find('?');
  u.path = std::string(pathAndQuery.substr(0, q));
  if (q != std::string_view::npos) u.rawQuery = std::string(pathAndQuery.substr(q + 1));
  return u;
}

bool recorderUnitEnabled(const tasks::Context& ctx, const platform::System& sys, const std::string& name) {
  auto out = process::Command(sys.path(platform::paths::Systemctl),
                              {"is-enabled", "--quiet", "korvel-vorn-record@" + name + ".service"})
                 .stdoutTo(process::Output::Discard)
                 .stderrTo(process::Output::Discard)
                 .timeout(2s)
                 .run(ctx);
  return out && out->success();
}

std::optional<discovery::Camera> CameraApprovals::findDevice(const tasks::Context& ctx, const std::string& id,
                                                             std::string_view shown) {
  discovery::NearbyCache& cache = *s_.nearby;
  if (auto found = cache.lastNearbyDevice(id, shown)) return found;
  auto scanned = cache.scanNearby(ctx);
  if (!scanned || !*scanned) return std::nullopt;
  for (const auto& d : **scanned)
    if (d.ID == id) return discovery::shownAt(d, shown) ? std::optional(d) : std::nullopt;
  return std::nullopt;
}

void CameraApprovals::localSmartSetup(http::ResponseWriter& w, http::Request& r) {
  smartSetup(w, r, ApprovalOwner());
}

void CameraApprovals::Desktop(http::ResponseWriter& w, http::Request& r) {
  const ApprovalOwner owner = approvalOwnerOf(r);
  if (r.method() != "POST") return approvalFailure(w, 405, "Send a camera setup request.");
  const std::string_view path = r.path();
  if (path == "/v1/desktop/cameras/setup/start") return smartSetup(w, r, owner);
  if (path == "/v1/desktop/cameras/setup/cancel") return cancelApproval(w, r, owner);
  if (path == "/v1/desktop/cameras/setup/result") return pollApproval(w, r, owner);
  approvalFailure(w, 404, "Unknown camera setup action.");
}

void CameraApprovals::smartSetup(http::ResponseWriter& w, http::Request& r, const ApprovalOwner& owner) {
  (void)w.extendWriteDeadline(SetupWriteDeadline);
  const tasks::Context ctx = r.context().withTimeout(SetupLimit);
  SetupBody body;
  if (!readCameraApproval(w, r, body, SetupBodyBytes)) return;
  if (body.AllChannels)
    return startDeviceOnboarding(w, r, /*phone=*/false, owner, body.DeviceID, body.Username, body.Password);
  if (!validCameraLogin(body.Username, body.Password) || body.Channel < 1 || body.Channel > 256)
    return approvalFailure(w, 400, "Enter the device login and a valid channel.");
  auto slot = s_.setupSlots->tryTake();
  if (!slot) return approvalFailure(w, 429, "Vorn is testing other cameras. Try again shortly.");

  auto found = findDevice(ctx, body.DeviceID, r.query(discovery::ShownAddressQuery));
  if (!found) return approvalFailure(w, 404, "Device is no longer on the network. Scan again.");
  const discovery::Camera& device = *found;
  if (!privateIPv4(device.Address)) return approvalFailure(w, 400, "Select a camera on your local network.");

  const auto paths = knownCameraStreams(body.Channel, device);
  const bool recorder = deviceIsRecorder(device);
  const bool onvifAllowed = !recorder && !device.Service.empty() &&
                            std::find(device.Protocols.begin(), device.Protocols.end(), "ONVIF") != device.Protocols.end();
  if (paths.empty() && !onvifAllowed)
    return approvalFailure(w, 400, "Choose an ONVIF profile or enter the device's RTSP source.");
  if ((paths.empty() && body.Channel != 1) || (recorder && device.Channels > 0 && body.Channel > device.Channels))
    return approvalFailure(w, 400, "Choose a channel available on this device.");

  storageadmin::Camera camera;
  camera.name = deviceCameraName(device, body.Channel);
  auto inventory = cameraInventory(*s_.sys, s_.stateDirectory);
  camera.editSource = inventory && std::any_of(inventory->begin(), inventory->end(),
                                               [&](const liveCamera& c) { return c.Name == camera.name; });
  if (!camera.editSource) camera.editSource = recorderUnitEnabled(ctx, *s_.sys, camera.name);

  SetupSearch search{ctx, *s_.sys, {}, {}, {}, {}};
  auto offer = [&](const url::URL& u) {
    camera.rtsp = u.string();
    startApproval(w, camera, owner);
  };
  for (const auto& path : paths) {
    const url::URL u = deviceStreamURL(device, path, body.Username, body.Password);
    if (search.works(u)) return offer(u);
    if (search.loginRejected() || ctx.expired()) break;
  }

  if (onvifAllowed && !search.loginRejected() && !ctx.expired()) {
    const discovery::onvifClient client = discovery::newONVIF(device.Address, body.Username, body.Password);
    auto media = client.media(ctx, device.Service);
    if (!media && !media.error().is(discovery::errCameraLogin) && !device.SecureService.empty() &&
        device.SecureService != device.Service && !ctx.expired())
      media = client.media(ctx, device.SecureService);
    if (!media) {
      if (search.current.empty()) search.current = media.error().text();
    } else {
      for (std::size_t i = 0; i < media->profiles.size() && i < OnvifProfilesTried; ++i) {
        if (ctx.expired()) break;
        auto stream = client.streamURI(ctx, media->Namespace, media->Address, media->profiles[i].Token);
        if (!stream) {
          if (search.current.empty()) search.current = stream.error().text();
          continue;
        }
        stream->user = url::Userinfo::UserPassword(body.Username, body.Password);
        if (search.works(*stream)) return offer(*stream);
        if (search.loginRejected()) break;
      }
    }
  }

  std::string sentence = search.current;
  if (search.current.empty() && search.first.empty()) sentence = "Vorn could not obtain a usable RTSP source from the camera.";
  else if (!search.first.empty() && search.first != search.current)
    sentence = "Preferred stream: " + search.first + " Last fallback: " + search.current;
  if (search.preferred && search.first.find("No RTSP response was captured") != std::string::npos)
    sentence += " " + diagnoseRTSP(ctx, *search.preferred);
  approvalFailure(w, 422,
                  device.Address + ":" + std::to_string(deviceRTSPPort(device)) + " \u00b7 " + sentence);
}

}  // namespace vorn::backend
