/*
 * Relays a firmware file from the browser to an ONVIF device found by the last scan. The checks
 * that need no body come first: a known device, the declared size, a free transfer slot and a mark
 * on the device. Only then is the form read and the device asked to start an upgrade; its reply
 * names the upload address, a delay to wait out and the expected downtime, and the file is posted
 * after that wait. The slot and the mark are held until the handler returns.
 */
#include "backend/cameras/camera_firmware.hpp"

#include "backend/core/local_admin.hpp"
#include "discovery/onvif_client.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/object.hpp"
#include "patterns/pattern.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view NotLocal = "Open Cameras on the local Vorn appliance.";
constexpr std::string_view NoDevice = "Scan LAN and select a device with ONVIF management.";
constexpr std::string_view TooLarge = "Choose a firmware file up to 256 MiB.";
constexpr std::string_view NoSlot = "Two firmware transfers are already in progress.";
constexpr std::string_view DeviceBusy = "A firmware transfer is already in progress for this device.";
constexpr std::string_view BadForm = "Choose a firmware file up to 256 MiB and try again.";
constexpr std::string_view BadLogin = "Enter the device login and confirm the firmware upgrade.";
constexpr std::string_view BadFile = "Select one nonempty device firmware file up to 256 MiB.";
constexpr std::string_view Moved = "The device address changed or discovery expired during upload. Scan LAN again.";
constexpr std::string_view NotStarted =
    "The device did not start an ONVIF firmware upload. Check its model, login and upgrade support.";
constexpr std::string_view BadUploadAddress = "The device gave an invalid firmware upload address.";
constexpr std::string_view BadDelay = "The device reported an unsupported wait time for its upload.";
constexpr std::string_view NotPrepared = "Could not prepare the firmware upload.";
constexpr std::string_view Unreadable = "Could not read the uploaded firmware file.";
constexpr std::string_view Unconfirmed =
    "The upload could not be confirmed. Check the device and firmware version before retrying.";
constexpr std::string_view Rejected = "The device rejected this firmware file.";
constexpr std::string_view Refused = "The device refused access to its firmware upload.";
constexpr std::string_view NotAccepted = "The device did not accept the firmware. Check its status before retrying.";
constexpr std::string_view Accepted =
    "The device accepted the firmware upload. After it comes back online, check its firmware version.";

// Accepts days, hours, minutes and seconds, but no years, months or weeks. Three digits per part
// keep the sum in range: 999 days are about 8.6e16 nanoseconds, far below the 64-bit limit of
// 9.2e18.
const patterns::Pattern& durationPattern() {
  static const patterns::Pattern p(
      R"(^P(?:(\d{1,3})D)?(?:T(?:(\d{1,3})H)?(?:(\d{1,3})M)?(?:(\d{1,3}(?:\.\d{1,3})?)S)?)?$)");
  return p;
}

void fail(http::ResponseWriter& w, int status, std::string_view text) {
  http::WriteJson(w, status, json::Object().always("message", text).text());
}

// Does not check its input, so callers pass only digits the pattern has matched. An empty text
// gives 0, which is how an absent part adds nothing.
std::int64_t digits(std::string_view s) {
  std::int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

struct StartedUpgrade {
  std::string uploadUri, uploadDelay, expectedDownTime;
};

}  // namespace

// Adds up the parts of a duration, or gives nothing when the text does not fit. "PT1M2.5S" becomes
// 60 s plus 2 s plus 0.5 s, so 62.5 s.
std::optional<std::chrono::nanoseconds> firmwareDuration(std::string_view raw) {
  const std::string_view text = text::Trim(raw);
  // Every part of the pattern is optional, so these two would otherwise match and pass as a zero
  // duration.
  if (text == "P" || text == "PT") return std::nullopt;
  auto m = durationPattern().find(text);
  if (!m) return std::nullopt;
  const std::string& days = (*m)[1];
  const std::string& hours = (*m)[2];
  const std::string& minutes = (*m)[3];
  const std::string& seconds = (*m)[4];
  std::chrono::nanoseconds total{0};
  total += std::chrono::hours(24) * digits(days);
  total += std::chrono::hours(1) * digits(hours);
  total += std::chrono::minutes(1) * digits(minutes);
  const auto dot = seconds.find('.');
  // Without a dot the position is npos, and substr then takes the whole text.
  total += std::chrono::seconds(digits(std::string_view(seconds).substr(0, dot)));
  if (dot != std::string::npos) {
    std::string fraction = seconds.substr(dot + 1);
    // Padding on the right to nine digits turns the fraction into nanoseconds: "5" becomes
    // 500000000 and "025" becomes 025000000.
    fraction.resize(9, '0');
    total += std::chrono::nanoseconds(digits(fraction));
  }
  return total;
}

http::Handler cameraFirmware(const platform::System& sys, FirmwareOptions options, discovery::NearbyCache& cache,
                             FirmwareSlots& slots, CameraMutations& mutations) {
  // sys, cache, slots and mutations are captured by reference and must outlive the handler; the
  // options are its own.
  return [&sys, options = std::move(options), &cache, &slots, &mutations](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    const std::string id(r.pathValue("id"));
    auto device = cache.lastNearbyDevice(id, r.query(discovery::ShownAddressQuery));
    if (!device || device->Service.empty()) return fail(w, 404, NoDevice);
    // Refused before a byte of the body is read.
    if (r.contentLength() > FirmwareRequestLimit) return fail(w, 413, TooLarge);
    auto slot = slots.tryTake();
    if (!slot) return fail(w, 409, NoSlot);
    // The slot limits transfers overall; the mark stops a second one to the same device even while
    // a slot is free.
    auto mark = mutations.tryMark(device->ID);
    if (!mark) return fail(w, 409, DeviceBusy);

    (void)w.extendReadDeadline(FirmwareReadDeadline);
    (void)w.extendWriteDeadline(FirmwareWriteDeadline);
    // The earlier test saw only the length the browser declared; this bounds what is actually
    // read.
    r.limitBody(FirmwareRequestLimit);
    http::MultipartLimits limits;
    limits.memory = FirmwareFormMemory;
    limits.spoolDirectory = options.spoolDirectory;
    auto form = http::ReadMultipartForm(r, limits);
    if (!form) return fail(w, 400, BadForm);

    // A missing field reads as an empty text, so a form without "confirm" fails the comparison
    // with "true" below.
    auto first = [&](std::string_view name) {
      auto v = form->values(name);
      return v.empty() ? std::string() : v.front();
    };
    const std::string username = first("username"), password = first("password");
    if (!validCameraLogin(username, password) || first("confirm") != "true") return fail(w, 400, BadLogin);
    auto files = form->files("firmware");
    // The count is tested first, so front() is never called on an empty list.
    if (files.size() != 1 || files.front()->size < 1 || files.front()->size > FirmwareFileLimit)
      return fail(w, 400, BadFile);
    const http::FormFile& firmware = *files.front();

    // Receiving the file can take long enough for a new scan to replace the device's entry.
    // Address and service must both equal those from before the upload, or the login and file
    // could go to a different device.
    auto now = cache.lastNearbyDevice(id);
    if (!now || now->Address != device->Address || now->Service != device->Service) return fail(w, 409, Moved);

    // One deadline covers the start call, the requested wait and the upload together.
    const tasks::Context ctx = r.context().withTimeout(FirmwareDeviceDeadline);
    const discovery::onvifClient client = discovery::newONVIF(device->Address, username, password, discovery::deviceTrustStore(sys));
    StartedUpgrade started;
    // Runs during the call below and fills started, which the steps after it read.
    const discovery::OnvifResult read = [&](const discovery::OnvifElement& e) -> Status {
      started = {e.text("UploadUri"), e.text("UploadDelay"), e.text("ExpectedDownTime")};
      return {};
    };
    if (Status s = client.call(ctx, device->Service, discovery::onvif::DeviceNamespace, "StartFirmwareUpgrade", "", &read); !s) {
      if (s.error().is(discovery::errCameraLogin)) return fail(w, 403, discovery::errCameraLogin.name);
      return fail(w, 502, NotStarted);
    }
    // The upload address is the device's own claim, so it is checked against the scanned address
    // and the two permitted schemes before the file is sent there.
    auto target = discovery::localDeviceURL(started.uploadUri, device->Address, {"http", "https"});
    if (!target) return fail(w, 502, BadUploadAddress);
    // A blank delay means no wait. One that cannot be read, or is too long, ends the transfer
    // instead of uploading at a moment the device did not ask for.
    if (!text::Trim(started.uploadDelay).empty()) {
      auto delay = firmwareDuration(started.uploadDelay);
      if (!delay || *delay > FirmwareLongestDelay) return fail(w, 502, BadDelay);
      // The browser went away while waiting: nothing more goes to the device.
      if (!options.wait(ctx, *delay) || r.context().done()) return;
    }

    http::ClientRequest upload;
    upload.method = "POST";
    upload.url = target->string();
    upload.headers.set("Content-Type", "application/octet-stream");
    // Opened afresh for each send, so a Digest challenge can be answered with the file again.
    upload.body = http::RequestBody::stream([&firmware] { return firmware.open(); }, firmware.size);
    auto answer = client.sendUnbounded(ctx, upload);
    // Only an unreadable file and an invalid request have a known local cause. After other errors
    // the device may already hold some or all of the file, so the answer says unconfirmed and asks
    // for a check before a retry.
    if (!answer) {
      if (answer.error().is(http::RequestBodyFailed)) return fail(w, 500, Unreadable);
      if (answer.error().is(http::RequestInvalid)) return fail(w, 502, NotPrepared);
      return fail(w, 502, Unconfirmed);
    }
    const int status = answer->status;
    // 415 blames the file, and 401 or 403 the access; anything else outside 200 to 299 gets the
    // general refusal.
    if (status == 415) return fail(w, 422, Rejected);
    if (status == 401 || status == 403) return fail(w, 403, Refused);
    if (status < 200 || status > 299) return fail(w, 502, NotAccepted);
    // A missing or unreadable downtime is reported as 0, since the upload itself has succeeded.
    // Fractions are cut off: "PT90.9S" gives 90.
    const auto downtime = firmwareDuration(started.expectedDownTime);
    const std::int64_t seconds =
        downtime ? std::chrono::duration_cast<std::chrono::seconds>(*downtime).count() : 0;
    http::WriteJson(w, 200,
                    json::Object().always("message", Accepted).always("expectedDowntimeSeconds", seconds).text());
  };
}

}  // namespace vorn::backend
