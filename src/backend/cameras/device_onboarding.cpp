// "Connect device": every channel of a scanned DVR or NVR (or the one stream of a camera)
// probed with the owner's login and saved through the helper, after an approval.
#include <fmt/format.h>

#include <map>

#include "backend/cameras/camera_approvals.hpp"
#include "backend/cameras/camera_inventory.hpp"
#include "backend/cameras/camera_probe.hpp"
#include "backend/core/local_admin.hpp"
#include "discovery/onvif_client.hpp"
#include "backend/cameras/smart_setup.hpp"
#include "recorder/video_loss.hpp"
#include "tasks/slots.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t PhoneBodyBytes = 4096;
constexpr auto StartScanLimit = 12s;
constexpr int MostChannels = 256;
const char* const Busy = "Other devices are being connected. Try again shortly.";

struct OnboardingInput {
  std::string DeviceID;
  std::string Username;
  std::string Password;
  void fromJson(json::Fields& f) { f.get("DeviceID", DeviceID).get("Username", Username).get("Password", Password); }
};

storageadmin::Result failed(std::string message) {
  storageadmin::Result r;
  r.message = std::move(message);
  return r;
}

bool mentions(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

}  // namespace

AdminOutcome CameraApprovals::execute(const storageadmin::Request& request) {
  if (s_.execute) return s_.execute(request);
  return AdminOutcome{503, failed("Appliance administration is unavailable.")};
}

void CameraApprovals::startDeviceOnboarding(http::ResponseWriter& w, http::Request& r, bool phone,
                                            const ApprovalOwner& owner, const std::string& deviceID,
                                            const std::string& username, const std::string& password) {
  if (!validCameraLogin(username, password))
    return approvalFailure(w, 400, "Enter the device password or EZVIZ verification code.");
  auto found = findDevice(r.context().withTimeout(StartScanLimit), deviceID, r.query(discovery::ShownAddressQuery));
  if (!found || !privateIPv4(found->Address))
    return approvalFailure(w, 404, "Device unavailable. Scan the local network again.");
  const discovery::Camera& device = *found;
  if (knownCameraStreams(1, device).empty() && device.Service.empty())
    return approvalFailure(w, 400, "Use ONVIF profiles or advanced RTSP setup for this device.");
  if (device.Channels > MostChannels) return approvalFailure(w, 400, "The device reported an unsupported channel count.");
  const int channels = deviceIsRecorder(device) ? std::max(1, device.Channels) : 1;

  auto session = std::make_shared<Session>();
  session->owner = owner;
  session->token = newCameraApprovalToken();
  session->details.camera = fmt::format("{} \u00b7 all {} channel(s)", device.Name, channels);
  session->details.address = device.Address + " \u00b7 Automatic recording storage if needed; no formatting";
  session->until = sessions_.now() + CameraApprovalKind.lifetime;
  session->onboarding = std::make_shared<deviceOnboarding>(deviceOnboarding{device, username, password});
  if (!phone) return offerApproval(w, std::move(session));

  session->state = "approved";
  const std::string key = newCameraApprovalToken();
  if (!sessions_.offer(key, session)) return approvalFailure(w, 429, "Setup is busy. Try again shortly.");
  cameraApprovalJSON(w, 201, json::Object().always("state", "approved").always("token", key));
}

void CameraApprovals::phoneOnboardingStart(http::ResponseWriter& w, http::Request& r) {
  OnboardingInput body;
  if (!readCameraApproval(w, r, body, PhoneBodyBytes)) return;
  startDeviceOnboarding(w, r, /*phone=*/true, approvalOwnerOf(r), body.DeviceID, body.Username, body.Password);
}

void CameraApprovals::phoneOnboardingResult(http::ResponseWriter& w, http::Request& r) {
  pollApproval(w, r, approvalOwnerOf(r));
}

// Called by pollApproval with the entry already "running" and its job taken out.
void CameraApprovals::runOnboarding(const std::string& token, std::shared_ptr<Session> session,
                                    std::shared_ptr<deviceOnboarding> job) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(jobsMu_);
  std::erase_if(jobs_, [](const Job& j) { return j.finished->load(); });
  jobs_.push_back(Job{finished, std::jthread([this, token, session, job, finished](std::stop_token stop) {
                        auto progress = [this, &session](const std::string& text) {
                          std::lock_guard l(sessions_.mutex());
                          session->result.message = text;
                        };
                        storageadmin::Result result = connectDevice(tasks::Context::fromToken(stop), *job, progress);
                        {
                          std::lock_guard l(sessions_.mutex());
                          session->state = "done";
                          session->status = result.ok ? 200 : 409;
                          session->result = std::move(result);
                        }
                        sessions_.removeLater(token, session, CameraApprovalKind.lifetime, /*evenWhenFinished=*/true);
                        finished->store(true);
                      })});
}

storageadmin::Result CameraApprovals::connectDevice(const tasks::Context& outer, const deviceOnboarding& job,
                                                    const std::function<void(const std::string&)>& progress) {
  auto slot = s_.onboardingSlots->tryTake();
  if (!slot) return failed(Busy);
  const tasks::Context ctx = outer.withTimeout(s_.onboardingBudget);
  const discovery::Camera& device = job.device;
  const bool recorder = deviceIsRecorder(device);
  const int channels = recorder && device.Channels > 1 ? device.Channels : 1;

  std::map<std::string, liveCamera> inventory;
  if (auto listed = cameraInventory(*s_.sys, s_.stateDirectory))
    for (auto& c : *listed) inventory.emplace(c.Name, c);

  int connected = 0, withoutVideo = 0, attention = 0;
  std::string firstFailure;
  bool storageAsked = false;
  auto noteFailure = [&](const std::string& text) {
    if (firstFailure.empty()) firstFailure = text;
  };
  auto probe = [&](const url::URL& u) { return probeCameraFrame(ctx.withTimeout(StreamProbeLimit), *s_.sys, u); };

  for (int channel = 1; channel <= channels; ++channel) {
    if (ctx.done()) {
      attention += channels - channel + 1;
      break;
    }
    progress(fmt::format("Checking channel {} of {}\u2026", channel, channels));
    const std::string name = deviceCameraName(device, channel);
    const auto known = inventory.find(name);
    if (known != inventory.end()) {
      if (known->second.NotInstalled) {
        ++withoutVideo;
        continue;
      }
      if (known->second.Online && !known->second.StorageBlocked) {
        ++connected;
        continue;
      }
    }

    std::optional<url::URL> working;
    bool noSignal = false;
    for (const auto& path : knownCameraStreams(channel, device)) {
      const url::URL u = deviceStreamURL(device, path, job.username, job.password);
      if (recorder && device.Vendor == "Hikvision") {
        // The input status is on the recorder's web server; SADP's command port never answers it.
        if (auto [lost, knownSignal] = recorder::ProbeInputSignal(ctx, u, channel, deviceHTTPPort(device));
            knownSignal && lost) {
          noSignal = true;
          break;
        }
      }
      const std::string failure = probe(u);
      if (failure.empty()) {
        working = u;
        break;
      }
      noteFailure(failure);
      // A refused login refuses every channel alike: stop before the device locks the account.
      if (mentions(failure, "rejected") || mentions(failure, "denied")) return failed(failure);
    }

    if (!working && !noSignal && !recorder && !device.Service.empty() && !mentions(firstFailure, "rejected")) {
      const discovery::onvifClient client = discovery::newONVIF(device.Address, job.username, job.password);
      auto media = client.media(ctx, device.Service);
      if (!media && !device.SecureService.empty()) media = client.media(ctx, device.SecureService);
      if (!media) {
        noteFailure(media.error().text());
      } else {
        for (std::size_t i = 0; i < media->profiles.size() && i < OnvifProfilesTried && !working; ++i) {
          auto stream = client.streamURI(ctx, media->Namespace, media->Address, media->profiles[i].Token);
          if (!stream) {
            noteFailure(stream.error().text());
            continue;
          }
          stream->user = url::Userinfo::UserPassword(job.username, job.password);
          const std::string failure = probe(*stream);
          if (failure.empty()) working = *stream;
          else noteFailure(failure);
        }
      }
    }

    if (noSignal) {
      ++withoutVideo;
      continue;
    }
    if (!working) {
      ++attention;
      continue;
    }

    if (!storageAsked) {
      storageAsked = true;
      storageadmin::Request storage;
      storage.role = "recordings";
      storage.volume = "--system-disk";
      storage.phoneApproved = true;
      auto [status, answer] = execute(storage);
      if (!answer.ok && !mentions(answer.message, "already assigned")) return answer;
    }
    storageadmin::Request save;
    save.camera = storageadmin::Camera{};
    save.camera->name = name;
    save.camera->rtsp = working->string();
    save.camera->editSource = known != inventory.end() || recorderUnitEnabled(ctx, *s_.sys, name);
    save.phoneApproved = true;
    auto [status, answer] = execute(save);
    if (!answer.ok) {
      ++attention;
      noteFailure(answer.message);
    } else {
      ++connected;
    }
  }

  if (connected == 0)
    return failed(firstFailure.empty() ? "No active video inputs were found. Check the DVR camera connections."
                                       : firstFailure);
  if (s_.rememberConnectedDevice) {
    if (Status kept = s_.rememberConnectedDevice(device); !kept)
      return failed("Video connected, but the device group could not be saved. Retry Connect device.");
  }
  storageadmin::Result summary;
  summary.message = fmt::format("{} camera(s) connected \u00b7 {} without video or not installed \u00b7 {} need attention. Open Live View.",
                                connected, withoutVideo, attention);
  if (attention > 0 && !firstFailure.empty()) summary.message += " " + firstFailure;
  summary.ok = attention == 0;
  return summary;
}

void phoneOnboardingRoutes(http::Router& router, std::shared_ptr<CameraApprovals> approvals) {
  router.handle("POST /cameras/onboard",
                [approvals](http::ResponseWriter& w, http::Request& r) { approvals->phoneOnboardingStart(w, r); });
  router.handle("POST /cameras/onboard/result",
                [approvals](http::ResponseWriter& w, http::Request& r) { approvals->phoneOnboardingResult(w, r); });
}

}  // namespace vorn::backend
