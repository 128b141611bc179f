/*
 * Sends guard events to the cloud from one background task. cloudWorker() repeats
 * sendCloudEvents(), which copies the monitor's events and passes those still unsent to sendOne()
 * for an alert and an intake request. The monitor's lock is held only to copy or mark events,
 * never during the intake request, so results are written back by event id. Two flags on each
 * event, alertSent and cloudSent, keep the steps independent across retries.
 */
#include "backend/cloud/guard_cloud_sender.hpp"

#include <optional>
#include <vector>

#include "backend/cloud/cloud_alerts.hpp"
#include "backend/cloud/vorn_cloud.hpp"
#include "backend/guard/guard_events.hpp"
#include "crypto/encoding.hpp"
#include "json/encode.hpp"
#include "json/object.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"
#include "url/url.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

constexpr auto IntakeLimit = 12s;
constexpr auto AlertLimit = 5s;
constexpr std::size_t IntakeAnswerBytes = 4096;

http::ClientOptions intakeOptions(const cloudservice::Settings& s) {
  http::ClientOptions o;
  o.maxRedirects = 0;  // a redirect is the answer, and a refusal
  o.timeout = IntakeLimit;
  o.maxBodyBytes = IntakeAnswerBytes;
  // Only the status of the answer is used, so cutting its body loses nothing.
  o.overflow = http::Overflow::Truncate;
  o.caFile = s.caFile;
  o.connectTo = s.connectTo;
  return o;
}

// Trims the text and its trailing slashes so that the intake path can be appended: "site//"
// becomes "site".
std::string siteOf(std::string_view site) {
  std::string_view v = text::Trim(site);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

// "/data/guard" gives "/data"; a name without a slash gives ".".
std::string parentOf(const std::string& directory) {
  const auto slash = directory.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : directory.substr(0, slash);
}

// Used for the status text only, so a site that cannot be parsed is shown as it is.
std::string hostOf(const std::string& site) {
  auto u = url::Parse(site);
  return u ? u->hostname() : site;
}

}  // namespace

// The photo travels only in encryptedPhoto; photo is null in each case. With an empty
// encryptedPhoto the event is still sent, with encrypted false.
json::Value guardIntakeBody(const guardEvent& event, const std::string& encryptedPhoto) {
  const std::optional<std::string> sealed =
      encryptedPhoto.empty() ? std::nullopt : std::optional<std::string>(encryptedPhoto);
  return json::Object()
      .always("at", timefmt::FormatRFC3339(event.at))
      .always("camera", event.camera)
      .always("encrypted", sealed.has_value())
      .always("encryptedPhoto", sealed)
      .always("faceLabel", event.faceLabel)
      .always("id", event.id)
      .always("kind", event.kind)
      .always("label", event.label)
      .always("name", event.name)
      .always("photo", json::Value(nullptr))
      .always("plate", event.plate)
      .value();
}

// Later initialisers read settings_ and m_, so the class must declare those two first. monitor
// must not be null.
guardCloudSender::guardCloudSender(GuardCloudSettings settings, std::shared_ptr<guardMonitor> monitor)
    : settings_{settings.service, siteOf(settings.site)},
      m_(std::move(monitor)),
      stateDirectory_(parentOf(m_->directory)),
      siteName_(hostOf(settings_.site)),
      service_(settings_.service),
      intake_(intakeOptions(settings_.service)) {}

// Takes the monitor's lock, so it must not be called while that lock is held.
void guardCloudSender::cloudMessage(std::string text) {
  std::lock_guard lock(m_->mu);
  m_->cloudStatus = std::move(text);
}

// Sends once at the start, then after each wake or interval, until the wait reports that the task
// is to end.
void guardCloudSender::cloudWorker(const tasks::Context& ctx) {
  for (;;) {
    sendCloudEvents(ctx);
    if (!m_->cloudWake.wait(ctx, tasks::Clock::now() + GuardCloudInterval)) return;
  }
}

void guardCloudSender::sendCloudEvents(const tasks::Context& ctx) {
  // Read anew each round, so linking or unlinking takes effect without a restart.
  const std::string token = ReadCloudState(stateDirectory_).token;
  if (token.empty()) return cloudMessage(std::string(CloudNotLinked));
  std::vector<guardEvent> events;
  {
    std::lock_guard lock(m_->mu);
    // A copy, so the monitor can go on adding events while requests are running.
    events = m_->state.events;
  }
  const auto now = m_->sys.now();
  for (const guardEvent& e : events) {
    if (ctx.done()) return;
    // Events older than the window are passed over for good, even if they were never sent.
    if (e.cloudSent || now - e.at > GuardCloudWindow) continue;
    // The first failure ends the round and leaves the status text set by sendOne() in place; the
    // remaining events wait for the next round.
    if (!sendOne(ctx, token, e)) return;
  }
  cloudMessage(std::string(CloudConnected));
}

// Returns true when the round may go on. A missing or too large thumbnail does not stop the event.
bool guardCloudSender::sendOne(const tasks::Context& ctx, const std::string& token, const guardEvent& e) {
  std::string thumbnail;
  if (auto t = guardPhotoThumbnail(guardEventFile(m_->directory, e.id, GuardPhotoSuffix));
      t && t->size() <= MaxCloudThumbnail)
    thumbnail = std::move(*t);
  std::string sealed;
  if (!thumbnail.empty()) {
    // If encryption fails, sealed stays empty and the intake body carries no photo at all.
    if (auto s = encryptPayloadAESGCM(token, thumbnail)) sealed = crypto::Base64Encode(*s);
  }
  const json::Value body = guardIntakeBody(e, sealed);

  // The alert goes out before the intake request and has its own flag, so retrying a failed intake
  // does not repeat it.
  if (!e.alertSent) {
    dispatchGuardAlertPushAndWebhooks({&service_, stateDirectory_}, ctx.withTimeout(AlertLimit), token, e, thumbnail);
    // Marked whether or not the file could be saved: an alert is never sent twice in a run
    // of the process, and at most once more after a restart.
    std::lock_guard lock(m_->mu);
    for (guardEvent& kept : m_->state.events) {
      if (kept.id != e.id) continue;
      kept.alertSent = true;
      (void)m_->persist();
      break;
    }
  }

  http::ClientRequest req;
  req.method = "POST";
  req.url = settings_.site + std::string(GuardIntakePath);
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("Content-Type", "application/json");
  req.body = http::RequestBody::bytes(json::Encode(body));
  auto got = intake_.send(ctx, req);
  if (!got) {
    cloudMessage(std::string(CloudUnreachable));
    return false;
  }
  // Anything but 200 is a refusal, a redirect included since none is followed.
  if (got->status != 200) {
    cloudMessage(std::string(CloudNeedsSetup) + siteName_);
    return false;
  }
  std::lock_guard lock(m_->mu);
  // Searched by id because the list may have changed during the request; if the event is gone,
  // nothing is marked.
  for (guardEvent& kept : m_->state.events) {
    if (kept.id != e.id) continue;
    kept.cloudSent = true;
    // Unlike alertSent, the mark is taken back when it cannot be saved, so the event is sent again
    // in a later round.
    if (!m_->persist()) kept.cloudSent = false;
    break;
  }
  return true;
}

// Without a monitor no task is started. The task's function owns the sender and, through it, a
// share of the monitor.
void StartGuardCloudSender(tasks::Group& group, GuardCloudSettings settings, std::shared_ptr<guardMonitor> monitor) {
  if (!monitor) return;
  auto sender = std::make_shared<guardCloudSender>(std::move(settings), std::move(monitor));
  group.start([sender](const tasks::Context& ctx) { sender->cloudWorker(ctx); });
}

}  // namespace vorn::backend
