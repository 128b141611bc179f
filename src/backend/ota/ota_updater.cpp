/*
 * Runs update cycles and reports them through the status record, the audit log and the event
 * queues. A cycle claims the updating flag, asks the endpoint for an offer and hands an available
 * one to apply, which checks it, downloads it and switches the slot; a reboot may then follow in
 * the updater's own task group. otaMu_ guards the status record and is not held during the
 * request, the download or the switch, so status can answer meanwhile. otaClientsMu_ guards the
 * set of subscribers, whose queues each have their own lock.
 */
#include "backend/ota/ota_updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "backend/recordings/forensic_export.hpp"
#include "backend/users/audit_log.hpp"
#include "backend/users/forensic_vault.hpp"
#include "files/directories.hpp"
#include "files/unique_fd.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"
#include "updates/install_state.hpp"
#include "updates/stage.hpp"
#include "url/escape.hpp"

namespace vorn::backend {
namespace paths = platform::paths;
namespace {

// These texts reach the status JSON as lastError; the detailed cause goes to the log.
constexpr std::string_view Unreachable = "Could not reach update service. Will retry automatically.";
constexpr std::string_view Unavailable = "Update information temporarily unavailable.";
constexpr std::string_view NotInstalled = "Could not install update. Keeping current version.";

// The install state and the slot record can each know of a newer release, so the larger number
// counts: 41 and 43 give 43. An unreadable install state is treated as an empty one.
std::uint64_t installedSequence(const platform::System& sys, const std::string& root) {
  updates::InstallState state;
  if (!updates::ReadInstallState(sys.path(paths::InstallStateFile), state)) state = {};
  const SlotRelease slot = installedSlotRelease(root, sys.path(paths::Executable));
  return std::max(state.sequence, slot.sequence);
}

}  // namespace

json::Object OTAStatus::toJson() const {
  return json::Object()
      .always("activeSlot", activeSlot)
      .always("previousSlot", previousSlot)
      .always("currentVersion", currentVersion)
      .always("channel", channel)
      .whenNotEmpty("lastCheckedAt", lastCheckedAt)
      .always("updating", updating)
      .whenNotEmpty("availableVersion", availableVersion)
      .whenNotEmpty("lastError", lastError);
}

Status runLinuxReboot(const platform::System& sys, const tasks::Context& ctx) {
  const std::string systemctl = sys.path(paths::Systemctl);
  // A systemctl that exists but may not be executed counts as missing.
  process::Command cmd = ::access(systemctl.c_str(), X_OK) == 0
                             ? process::Command(systemctl, {"reboot"})
                             : process::Command(sys.path(paths::RebootProgram));
  return process::Check(cmd.combineOutput().run(ctx));
}

bool OTAEventQueue::offer(std::string message) {
  {
    std::lock_guard lock(mu_);
    // Never waits for room: with eight messages unread the ninth is refused, so a slow stream
    // cannot hold up a broadcast.
    if (queue_.size() >= Capacity) return false;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  return true;
}

std::optional<std::string> OTAEventQueue::next(const tasks::Context& ctx) {
  // Registered before the lock is taken: a token already stopped runs this at once.
  std::stop_callback wake(ctx.token(), [this] {
    // Taking the lock before notifying keeps the wake-up from being lost: a reader is then either
    // already waiting or has yet to test the context.
    std::lock_guard inner(mu_);
    ready_.notify_all();
  });
  // Declared after wake so that it is released first. Destroying wake waits for a callback in
  // progress, and that callback needs mu_.
  std::unique_lock lock(mu_);
  // The queue is tested before the context, so a message already queued is delivered even when the
  // context has ended. A wake without a message goes round and tests both again.
  while (queue_.empty()) {
    if (ctx.done()) return std::nullopt;
    if (auto d = ctx.deadline())
      ready_.wait_until(lock, *d);
    else
      ready_.wait(lock);
  }
  std::string m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

// settings.sys must not be null here, and the system it points to must outlive the updater, which
// keeps a reference. The order of the members matters too: sys_ is initialised from settings_.
OTAUpdater::OTAUpdater(OTAUpdaterSettings settings, std::shared_ptr<ForensicVault> vault,
                       std::shared_ptr<ForensicExports> exports)
    : settings_(std::move(settings)), sys_(*settings_.sys), vault_(std::move(vault)), exports_(std::move(exports)) {}

OTAUpdater::~OTAUpdater() { reboots_.stop(); }

std::string OTAUpdater::rootDir() const { return otaRootDir(sys_, settings_.env); }

std::string OTAUpdater::currentOTAVersion() const {
  // After a switch the slot's release is what runs (or will at the next start): reporting
  // the configured version would be offered the same release again and again.
  const SlotRelease slot = installedSlotRelease(rootDir(), sys_.path(paths::Executable));
  if (slot.live && !slot.version.empty()) return slot.version;
  return configuredOTAVersion(sys_, settings_.env);
}

// The caller holds otaMu_. Slot and version are worked out from disk each time, so a change of the
// link shows in the next status.
void OTAUpdater::refreshLocked() {
  otaState_.channel = currentOTAChannel(settings_.env);
  otaState_.currentVersion = currentOTAVersion();
  otaState_.activeSlot = readActiveSlot(rootDir(), sys_.path(paths::Executable));
}

OTAStatus OTAUpdater::status() {
  std::lock_guard lock(otaMu_);
  refreshLocked();
  return otaState_;
}

OTAUpdater::Cycle OTAUpdater::checkAndApplyOTA(const tasks::Context& ctx, std::string_view triggerSource,
                                               bool autoReboot) {
  std::string endpoint, channel, version;
  {
    std::lock_guard lock(otaMu_);
    // Test and set happen under one lock, so two callers cannot both start a cycle. The second
    // gets the status with updating true and an empty outcome, which reads as success.
    if (otaState_.updating) return {otaState_, {}};
    otaState_.updating = true;
    otaState_.lastError.clear();
    refreshLocked();
    endpoint = otaEndpointURL(settings_.env);
    channel = otaState_.channel;
    version = otaState_.currentVersion;
  }
  // Each return after the flag is set must go through finish, or updating stays true and later
  // cycles all return early. It takes otaMu_ itself, so calling it with the lock held would
  // deadlock. An empty lastError leaves the text cleared at the start.
  auto finish = [&](Status outcome, std::string_view lastError = {}) {
    std::lock_guard lock(otaMu_);
    if (!lastError.empty()) otaState_.lastError = std::string(lastError);
    otaState_.updating = false;
    return Cycle{otaState_, std::move(outcome)};
  };
  auto now = [&] { return timefmt::FormatRFC3339(sys_.now()); };

  http::ClientOptions o = settings_.client;
  o.timeout = std::chrono::seconds(15);
  o.maxBodyBytes = MaxOTAOffer;
  o.overflow = http::Overflow::Fail;
  o.maxRedirects = 0;
  http::ClientRequest req;
  // Escaping keeps the values whole: a plus sign in 1.2+b3 is sent as %2B, where a bare one could
  // be read as a space.
  req.url = endpoint + "?channel=" + url::QueryEscape(channel) + "&current_version=" + url::QueryEscape(version);
  auto answer = http::Client(o).send(ctx, req);
  if (!answer) {
    // This case returns the client's own error, with lastCheckedAt unchanged and lastError empty;
    // other failures count as a check that did not reach the service.
    if (answer.error().is(http::RequestInvalid)) return finish(answer.error());
    log::Printf("OTA check failed: {}", answer.error().text());
    {
      std::lock_guard lock(otaMu_);
      otaState_.lastCheckedAt = now();
    }
    return finish(Error("update service unreachable"), Unreachable);
  }
  // The status is not looked at: a well-formed answer is an answer.
  auto offer = parseOTAOffer(answer->body);
  if (!offer) {
    log::Printf("OTA response decode failed: {}", offer.error().text());
    return finish(Error("update metadata unavailable"), Unavailable);
  }
  std::string former;
  {
    std::lock_guard lock(otaMu_);
    otaState_.lastCheckedAt = now();
    if (offer->updateAvailable) otaState_.availableVersion = offer->version;
    // Saved before apply, because a status call after the switch refreshes activeSlot from the
    // link and would already show the new slot.
    former = otaState_.activeSlot;
  }
  if (!offer->updateAvailable) return finish({});

  std::string slot;
  if (Status st = apply(ctx, *offer, slot); !st) {
    log::Printf("OTA apply failed: {}", st.error().text());
    return finish(Error("update installation failed"), NotInstalled);
  }
  {
    std::lock_guard lock(otaMu_);
    otaState_.previousSlot = former;
    otaState_.activeSlot = slot;
    // Reads the new slot's record through the moved link, so the status names the new release
    // although this process still runs the old one.
    otaState_.currentVersion = currentOTAVersion();
  }
  // Written after the switch has succeeded; a failure to record it neither undoes the switch nor
  // changes the outcome.
  if (vault_)
    (void)recordAuditEvent(*vault_, "system", RoleAdmin, "ota_staged", slot,
                           {{"sha256", offer->sha256},
                            {"triggerSource", std::string(triggerSource)},
                            {"version", offer->version}},
                           offer->sha256);
  // Runs under the group's context, not the cycle's, whose time limit or request could end during
  // the export wait or the countdown. The task captures this, which is why the destructor stops
  // the group.
  if (autoReboot) reboots_.start([this](const tasks::Context& c) { executeGracefulOTAReboot(c); });
  return finish({});
}

// The offer is checked against the key, the channel and the installed sequence before anything is
// fetched. The manifest from that check then governs both the download and the switch. slot is set
// on success alone.
Status OTAUpdater::apply(const tasks::Context& ctx, const OTAManifestResponse& offer, std::string& slot) {
  auto key = loadOTAPublicKey(sys_, settings_.env);
  if (!key) return key.error();
  const std::string root = rootDir();
  auto m = checkOTAOffer(offer, *key, currentOTAChannel(settings_.env), installedSequence(sys_, root));
  if (!m) return m.error();
  auto file = download(ctx, offer, *m);
  if (!file) return file.error();
  SlotSwitch s;
  s.root = root;
  s.executable = sys_.path(paths::Executable);
  s.installLock = sys_.path(paths::InstallLock);
  s.installState = sys_.path(paths::InstallStateFile);
  s.download = *file;
  s.release = *m;
  // Goes into the slot's release record, from which currentOTAVersion reads it once the link has
  // moved.
  s.version = offer.version;
  s.afterStep = settings_.afterSwitchStep;
  auto switched = switchOTASlot(s);
  if (!switched) return switched.error();
  slot = *switched;
  return {};
}

Result<std::string> OTAUpdater::download(const tasks::Context& ctx, const OTAManifestResponse& offer,
                                         const updates::Manifest& m) {
  // The signed artifact decides what is fetched and what it is called; the URL only says
  // where from, so an unsigned name can never pick a path here.
  const bool archive = isOTAArchive(m);
  const std::string& source = archive ? offer.archiveUrl : offer.downloadUrl;
  if (source.empty()) return Error("offer has no URL for its signed artifact");
  const std::string dir = rootDir() + "/downloads";
  if (Status st = files::MakeDirectory(dir, 0755, true); !st) return st.error();
  const std::string dest = dir + "/" + updates::StagedName(m) + (archive ? ".tar.zst" : "");
  // The body is written under this name and renamed when it is complete, verified and synced, so
  // dest never holds a partial download. An archive staged as rel becomes rel.tar.zst.part, then
  // rel.tar.zst.
  const std::string part = dest + ".part";

  // O_TRUNC starts over on a part file left by an interrupted download; nothing is resumed.
  files::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return SystemError("create " + part, errno);
  updates::VerifiedCopy copy(fd.get(), m);
  http::ClientOptions o = settings_.client;
  o.timeout = std::chrono::seconds(300);
  o.maxRedirects = 0;
  // One byte more than signed: for a size of 1000 the cap is 1001, so a body of the right length
  // stays below it and an endless one is still cut short.
  o.maxBodyBytes = std::size_t(m.size) + 1;
  o.overflow = http::Overflow::Fail;
  http::ClientRequest req;
  req.url = source;
  auto got = http::Client(o).send(
      ctx, req,
      [&](int code, const http::Headers&) -> Status {
        // Refused at the headers, so the body of an error answer is not taken for the release.
        if (code != 200) return Error("HTTP " + std::to_string(code) + " downloading " + source);
        return {};
      },
      [&](std::string_view chunk) { return copy.feed(chunk); });
  Status outcome = got ? Status{} : Status(got.error());
  if (outcome && got->status != 200) outcome = Error("HTTP " + std::to_string(got->status) + " downloading " + source);
  // Each step runs only while outcome is good, so the first error is the one returned. The
  // descriptor is closed either way, and a failure removes the part file.
  if (outcome) outcome = copy.finish();
  if (outcome && ::fsync(fd.get()) != 0) outcome = SystemError("sync " + part, errno);
  fd.reset();
  if (outcome && ::rename(part.c_str(), dest.c_str()) != 0) outcome = SystemError("rename " + part, errno);
  if (!outcome) {
    ::unlink(part.c_str());
    return outcome.error();
  }
  return dest;
}

void OTAUpdater::executeGracefulOTAReboot(const tasks::Context& ctx) {
  if (exports_) {
    const auto until = tasks::Clock::now() + settings_.exportsWait;
    // Waits in slices of at most 250 ms so that a stop is noticed soon; with 100 ms left the last
    // slice is 100 ms. When exportsWait runs out, the reboot goes ahead even if exports are still
    // busy.
    while (!ctx.done() && tasks::Clock::now() < until &&
           !exports_->waitIdle(std::min<tasks::Clock::duration>(std::chrono::milliseconds(250), until - tasks::Clock::now()))) {
    }
  }
  if (ctx.done()) return;
  if (vault_) (void)vault_->flush();
  // The 5 in the text and in the count is fixed, while the wait below uses rebootCountdown, which
  // is 5 s by default. A change to one calls for a change to the other.
  broadcastOTAEvent("ota_reboot", "System updating & rebooting in 5s...", 5);
  // A stop during the countdown ends the task here, before any reboot is asked for.
  if (!ctx.sleepFor(settings_.rebootCountdown)) return;
  const tasks::Context limited = ctx.withTimeout(settings_.rebootLimit);
  Status st = settings_.reboot ? settings_.reboot(limited) : runLinuxReboot(sys_, limited);
  if (!st) log::Printf("OTA reboot failed: {}", st.error().text());
}

// The set and the stream share ownership, so a queue stays valid until both have let go of it.
std::shared_ptr<OTAEventQueue> OTAUpdater::subscribe() {
  auto q = std::make_shared<OTAEventQueue>();
  std::lock_guard lock(otaClientsMu_);
  otaSSEClients_.insert(q);
  return q;
}

// Entries are matched by pointer, so pass the one subscribe returned; one already removed is
// ignored.
void OTAUpdater::unsubscribe(const std::shared_ptr<OTAEventQueue>& q) {
  std::lock_guard lock(otaClientsMu_);
  otaSSEClients_.erase(q);
}

void OTAUpdater::broadcastOTAEvent(std::string_view type, std::string_view message, int countdownSec) {
  const std::string data = json::Object()
                               .always("countdownSec", countdownSec)
                               .always("message", message)
                               .always("timestamp", timefmt::FormatRFC3339(sys_.now()))
                               .always("type", type)
                               .text();
  // The text is built once, before the lock. Holding the lock over the loop is brief because offer
  // does not wait for readers, and a subscriber with a full queue misses this event.
  std::lock_guard lock(otaClientsMu_);
  for (const auto& q : otaSSEClients_) q->offer(data);
}

void OTAUpdater::run(const tasks::Context& ctx) {
  auto next = tasks::Clock::now() + settings_.checkEvery;
  while (ctx.sleepUntil(next)) {
    (void)checkAndApplyOTA(ctx.withTimeout(settings_.cycleLimit), "background-15m", true);
    // Ticks that fell while the cycle ran are dropped.
    const auto now = tasks::Clock::now();
    while (next <= now) next += settings_.checkEvery;
  }
}

void StartOTAUpdater(tasks::Group& group, std::shared_ptr<OTAUpdater> updater) {
  if (!updater) return;
  // The task holds its own pointer, so the updater lives at least as long as the loop.
  group.start([updater = std::move(updater)](const tasks::Context& ctx) { updater->run(ctx); });
}

}  // namespace vorn::backend
