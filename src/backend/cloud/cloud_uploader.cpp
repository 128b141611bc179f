// The link's background loop: the account status, and the backup of completed clips, one
// camera at a time, oldest first, reserved, uploaded at a paced rate and committed.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "backend/cloud/cloud_backups.hpp"
#include "backend/cloud/vorn_cloud.hpp"
#include "cloudservice/paced_reader.hpp"
#include "cloudservice/upload_address.hpp"
#include "files/unique_fd.hpp"
#include "mounted/mount_guard.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

// Pauses between two passes of run(), counted from the end of a pass; passAfterNow() cuts them
// short.
constexpr auto LinkedPause = std::chrono::seconds(45);
constexpr auto UnlinkedPause = std::chrono::seconds(300);
constexpr auto AvailabilityDeadline = std::chrono::seconds(6);
constexpr auto AccountDeadline = std::chrono::seconds(10);
// Applies to the reserve and commit calls separately. The transfer between them has a deadline
// computed from the clip's size and rate.
constexpr auto BackupCallDeadline = std::chrono::seconds(15);
constexpr std::size_t ListingBatch = 128;
// Once 240 candidates are held, the list is sorted and cut to the oldest 120. Memory stays bounded
// for a large directory, and sorting happens once per 120 further clips instead of for each one.
constexpr std::size_t CandidatesHeld = 240;
constexpr std::size_t ClipsPerPass = 120;
// 512 MiB; a clip of exactly this size is still taken.
constexpr std::int64_t LargestClip = 536'870'912;

const char* const Checking = "Checking completed recordings…";

ClipTime modified(const struct stat& st) {
  return ClipTime(std::chrono::duration_cast<ClipTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Oldest first: the reverse of compareClips.
void oldestFirst(std::vector<recordedClip>& list) {
  std::sort(list.begin(), list.end(), [](const recordedClip& a, const recordedClip& b) { return compareClips(a, b) > 0; });
  if (list.size() > ClipsPerPass) list.resize(ClipsPerPass);
}

// Reserve and commit send the same camera, name and size, taken from one recordedClip, and differ
// only in the action.
json::Value backupBody(std::string_view action, const recordedClip& clip) {
  return json::Object()
      .always("action", action)
      .always("camera", clip.Camera)
      .always("name", clip.Name)
      .always("size", clip.Bytes)
      .value();
}

// Gives the loops an error even when the context reports none of its own.
Error canceledError(const tasks::Context& ctx) { return ctx.err().value_or(Error("context canceled", &tasks::Canceled)); }

}  // namespace

// The thread starts in the body, once the initialiser list has set the members that run() reads.
// settings.sys must not be null.
vornCloud::vornCloud(const VornCloudSettings& settings, std::string directory, std::string fingerprint,
                     std::unique_ptr<CloudBackups> db, vornCloudState state)
    : sys_(*settings.sys),
      service_(settings.service),
      directory_(std::move(directory)),
      fingerprint_(std::move(fingerprint)),
      db_(std::move(db)),
      state_(std::move(state)) {
  loop_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// Cancels the running pass as well as the loop, then joins before the members the thread uses are
// destroyed. The lock is released before the join because run() needs it to finish its pass.
vornCloud::~vornCloud() {
  loop_.request_stop();
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_->request_stop();
  }
  if (loop_.joinable()) loop_.join();
}

// Waits for a pass that starts after the call, so a state change made beforehand is seen by it.
// With pass 5 running, begun_ is 5 and ended_ 4: the target is 6, and the end of pass 5 is not
// enough. Returns false when the limit runs out first.
bool vornCloud::passAfterNow(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = begun_ + 1;
  wakeSignal_ = true;
  changed_.notify_all();
  return changed_.wait_for(lock, limit, [&] { return ended_ >= target; });
}

void vornCloud::run(std::stop_token stop) {
  const tasks::Context life = tasks::Context::fromToken(stop);
  while (!stop.stop_requested()) {
    vornCloudState started;
    tasks::Context pass;
    {
      // The state is copied and the pass counted under one lock, which is what lets passAfterNow()
      // rely on the number. The pass then works on its copy without the lock.
      std::lock_guard lock(mu_);
      started = state_;
      auto [ctx, source] = life.withCancel();
      pass = ctx;
      cancel_ = source;
      ++begun_;
    }
    const bool linked = !started.license.empty() && !started.token.empty();
    if (linked)
      accountPass(pass, started);
    else
      availabilityPass(pass, started);
    std::unique_lock lock(mu_);
    // Ends whatever still hangs on this pass's context before the pass is counted as ended.
    if (cancel_) cancel_->request_stop();
    cancel_.reset();
    ++ended_;
    // changed_ is shared by the loop and the callers of passAfterNow(), hence notify_all.
    changed_.notify_all();
    // A wake that arrived during the pass is still set, so the wait returns at once. It is cleared
    // only after waiting; clearing it earlier would lose that request.
    changed_.wait_for(lock, stop, linked ? LinkedPause : UnlinkedPause, [&] { return wakeSignal_; });
    wakeSignal_ = false;
  }
}

// Drops the result if the link changed during the pass, so an old account's status never
// overwrites that of a new one.
void vornCloud::storeStatus(const vornCloudState& started, const vornCloudStatus& status) {
  std::lock_guard lock(mu_);
  if (state_ == started) status_ = status;
}

// Without a linked account only the availability of plans is asked for, with an empty token. A
// failed call counts as unavailable.
void vornCloud::availabilityPass(const tasks::Context& ctx, const vornCloudState& started) {
  cloudservice::AccountStatus answer;
  vornCloudStatus status;
  if (call(ctx.withTimeout(AvailabilityDeadline), "status", "", nullptr, &answer))
    status = vornCloudStatus::from(answer);
  else
    status.available = false;
  if (!status.available) status.message = "Cloud storage plans are currently unavailable.";
  if (!ctx.canceled()) storeStatus(started, status);
}

void vornCloud::accountPass(const tasks::Context& ctx, const vornCloudState& started) {
  cloudservice::AccountStatus answer;
  Status got = call(ctx.withTimeout(AccountDeadline), "backup", started.token, nullptr, &answer);
  // A canceled call also looks like a failed one; returning here keeps it from being shown as an
  // account problem.
  if (ctx.canceled()) return;
  vornCloudStatus status;
  // An answer for another license is treated like no answer, so nothing is uploaded on the
  // strength of it.
  if (!got || answer.licenseId != started.license) {
    status.message = "Cloud license status is unavailable.";
  } else {
    status = vornCloudStatus::from(answer);
    status.available = true;
    if (!status.active) status.message = "Select an active storage plan in your Korvel account.";
  }
  status.enabled = started.enabled;
  if (status.available && status.active && started.enabled) {
    // Published before the backup because that can take long; the final text replaces it below.
    status.message = Checking;
    storeStatus(started, status);
    status.message = backupPass(ctx, started, status.uploadMbps);
  }
  if (!ctx.canceled()) storeStatus(started, status);
}

// Returns the text for the status. The first camera that fails ends the pass for those after it
// too, and its message takes precedence over clips already stored.
std::string vornCloud::backupPass(const tasks::Context& ctx, const vornCloudState& started, std::int64_t accountMbps) {
  auto volume = mounted::OpenRoot(recordingsVolumePath(sys_));
  if (!volume) return "Recording storage is unavailable.";
  auto recordings = openRecordingDirectory(*volume);
  // A recording directory that does not exist is reported as waiting, not as a fault.
  if (!recordings)
    return recordings.error().errnum() == ENOENT ? "Waiting for completed recordings." : "Recording directory is unavailable.";
  auto cameras = recordingCameraNames(*recordings);
  if (!cameras) return "Recording directory is unavailable.";
  bool stored = false;
  for (const std::string& camera : *cameras) {
    CameraOutcome out = cameraPass(ctx, started, *recordings, camera, accountMbps);
    stored = stored || out.stored;
    if (out.error) {
      // 409 from the service is the one refusal with its own message.
      return cloudservice::RefusedStatus(*out.error) == 409 ? "Cloud storage quota or recording reservation needs attention."
                                                             : "A backup could not finish. Vorn OS will retry.";
    }
  }
  return stored ? "Completed recordings backed up." : "Waiting for new recordings.";
}

// First collects the oldest clips not yet backed up, then uploads them one after another. An error
// returned midway still carries whether something was stored before it.
vornCloud::CameraOutcome vornCloud::cameraPass(const tasks::Context& ctx, const vornCloudState& started,
                                               const mounted::Root& recordings, const std::string& camera,
                                               std::int64_t accountMbps) {
  CameraOutcome out;
  auto dir = recordings.openRoot(camera);
  if (!dir) return {false, dir.error()};
  auto listing = dir->list();
  if (!listing) return {false, listing.error()};
  // Looked up by license and camera, so clips stored for one account are still candidates for
  // another.
  auto done = db_->names(started.license, camera);
  if (!done) return {false, done.error()};
  auto since = timefmt::ParseRFC3339(started.since);
  // If the start time cannot be parsed there is no lower limit, and clips of any age qualify.
  const ClipTime from = since ? *since : ClipTime::min();

  std::vector<recordedClip> candidates;
  for (;;) {
    if (ctx.done()) return {false, canceledError(ctx)};
    auto batch = listing->next(ListingBatch);
    if (!batch) return {false, batch.error()};
    if (batch->empty()) break;
    for (const mounted::Entry& e : *batch) {
      // The checks that need only the directory entry come first; lstat runs for the names that
      // remain.
      if (done->count(e.name)) continue;
      // Some file systems report DT_UNKNOWN, so such entries pass here and the lstat below decides
      // whether they are regular files.
      if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;
      if (!recordingClip().fullMatch(e.name)) continue;
      auto st = dir->lstat(e.name);
      if (!st || !S_ISREG(st->st_mode) || st->st_size < 1 || st->st_size > LargestClip) continue;
      if (modified(*st) < from) continue;
      candidates.push_back(describeClip(camera, e.name, *st));
      // Newer clips cut off here are not lost: they have no row in the database, so a later pass
      // lists them again.
      if (candidates.size() >= CandidatesHeld) oldestFirst(candidates);
    }
  }
  oldestFirst(candidates);

  for (const recordedClip& clip : candidates) {
    if (ctx.done()) return {out.stored, canceledError(ctx)};
    // O_NOFOLLOW refuses a symbolic link put in place since the lstat, and O_NONBLOCK keeps the
    // open from hanging on a FIFO.
    auto fd = dir->open(clip.Name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd && fd.error().errnum() == ENOENT) continue;  // pruned since the listing
    if (!fd) return {out.stored, fd.error()};
    if (Status sent = upload(ctx, started, *dir, clip, fd->get(), accountMbps); !sent) return {out.stored, sent.error()};
    // The row is written only after upload() succeeded. If the write fails, the clip remains a
    // candidate and is reserved again in a later pass.
    if (Status recorded = db_->add(started.license, camera, clip.Name); !recorded) return {out.stored, recorded.error()};
    out.stored = true;
  }
  return out;
}

// Reserves, sends and commits one clip; success means the service reported it ready. The
// descriptor stays with the caller and must remain open throughout.
Status vornCloud::upload(const tasks::Context& ctx, const vornCloudState& started, const mounted::Root&,
                         const recordedClip& clip, int fd, std::int64_t accountMbps) {
  struct stat st {};
  // The reservation and the transfer both use the size from the listing, so a file that has grown
  // or shrunk since is refused before anything is sent.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != clip.Bytes) return Error("recording size changed");
  const json::Value reserveBody = backupBody("reserve", clip);
  cloudservice::Reservation reservation;
  if (Status r = call(ctx.withTimeout(BackupCallDeadline), "backup", started.token, &reserveBody, &reservation); !r)
    return r;
  // The service already has the clip: nothing is sent, and the caller records it as stored.
  if (reservation.ready) return {};
  // The address comes from the service's answer, so it is checked against the configured domain
  // before the recording goes there.
  if (!cloudservice::ValidUploadAddress(reservation.uploadUrl, service_.settings().presignedDomain))
    return Error("invalid cloud upload address");
  const std::uint64_t rate = CloudUploadRate(reservation.uploadMbps, accountMbps);
  const tasks::Context uploadCtx = ctx.withTimeout(CloudUploadDeadline(std::uint64_t(clip.Bytes), rate));
  // Builds a reader on each call. It captures by value, but the fd is only a number and closes
  // nothing.
  auto opener = [uploadCtx, fd, rate]() -> Result<std::unique_ptr<http::RequestBodyReader>> {
    return std::unique_ptr<http::RequestBodyReader>(std::make_unique<cloudservice::PacedReader>(uploadCtx, fd, rate));
  };
  auto put = service_.putObject(uploadCtx, reservation.uploadUrl, opener, std::uint64_t(clip.Bytes));
  if (!put) return put.error();
  // 412 is let through along with the 2xx codes; the commit then decides whether the clip counts
  // as stored.
  if (!((*put >= 200 && *put <= 299) || *put == 412)) return Error("recording upload refused");
  const json::Value commitBody = backupBody("commit", clip);
  cloudservice::CommitAnswer commit;
  if (Status c = call(ctx.withTimeout(BackupCallDeadline), "backup", started.token, &commitBody, &commit); !c) return c;
  if (!commit.ready) return Error("recording backup not confirmed");
  return {};
}

}  // namespace vorn::backend
