/*
 * Downloads an add-on package to a .part file, renames that to the archive, unpacks it and records
 * each stage in the add-on's JSON state file. A request enters through installAsync, which checks
 * and marks the state under the lock and then starts a worker; work does the slow steps without
 * the lock and takes it only to copy the settings and write states. The state files are what
 * requests, workers and readers share. resetInterrupted belongs before the first install, since it
 * cannot tell a busy state left by a stopped process from that of a live worker.
 */
#include "backend/users/addon_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files/atomic_file.hpp"
#include "files/directories.hpp"
#include "files/read_file.hpp"
#include "files/unique_fd.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/writers.hpp"
#include "json/encode.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "tasks/context.hpp"
#include "text/ascii.hpp"
#include "url/url.hpp"

namespace vorn::backend {
namespace {

// True when the first step of `name` is one of the installer's own files.
bool installerFile(std::string_view name) {
  // Without a slash, find gives npos and the whole name is compared. "cuda.json/x" is matched
  // through its first step "cuda.json", while "models/cuda.json" is not, because it lands in a
  // subdirectory.
  std::string_view first = name.substr(0, name.find('/'));
  for (std::string_view id : AddonIDs) {
    std::string base(id);
    if (first == base + ".json" || first == base + ".tar.gz" || first == base + ".tar.gz.part") return true;
  }
  return false;
}

// 512 MiB, which is 536870912 bytes.
constexpr std::uint64_t MaxDownloadBytes = std::uint64_t(512) << 20;
constexpr auto DownloadTime = std::chrono::seconds(600);

// These sentences are stored in the state file and shown to the owner. None contains an entry of
// TechnicalWords; a new sentence that did would be read back as idle by readLocked.
constexpr std::string_view Unavailable = "Package temporarily unavailable. Try again shortly.";
constexpr std::string_view Interrupted = "Download interrupted. Check internet connection and retry.";
constexpr std::string_view NoSpace = "Insufficient storage or write permission.";
constexpr std::string_view Unfinished = "Download did not finish. Try again.";
constexpr std::string_view NotInstalled = "Could not install package. Try again.";

// Error texts that would show the owner technical details; such a state reads as idle.
constexpr std::string_view TechnicalWords[] = {"HTTP", "R2", "CDN", "vorn/addons", "http://", "https://", ".tar", "/var/"};

// Both fields start empty, and readLocked takes a status that is still empty after decoding as
// idle.
struct StoredState {
  std::string status;
  std::string error;
  void fromJson(json::Fields& f) { f.get("status", status).get("error", error); }
};

std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

}  // namespace

// The match is exact and case-sensitive. The install handler calls this before the id becomes part
// of file names and of the download address; installAsync does not check ids itself.
bool knownAddon(std::string_view id) {
  for (std::string_view known : AddonIDs)
    if (known == id) return true;
  return false;
}

json::Value AddonInstallState::toJson() const {
  return json::Object().always("status", status).whenNotEmpty("error", error).value();
}

std::string addonsDir(const AddonSettings& s) {
  std::string_view state = text::Trim(s.stateDirectory);
  std::string base = state.empty() ? s.sys->path(platform::paths::DefaultStateDir) : std::string(state);
  return (std::filesystem::path(base) / "addons").string();
}

std::string addonsBaseURL(const AddonSettings& s) {
  // A setting made only of slashes ends up empty after the loop and so selects the default as
  // well.
  std::string_view v = text::Trim(s.baseURLSetting);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return v.empty() ? std::string(DefaultAddonsBaseURL) : std::string(v);
}

AddonInstaller::AddonInstaller(AddonSettings settings) : settings_(std::move(settings)) {}

AddonInstaller::~AddonInstaller() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out under the lock but joined after it is released: a worker needs mu_
    // to write its last state, so waiting with the lock held would deadlock.
    workers.swap(workers_);
  }
  // Destroying a jthread cancels its download and waits for it.
  workers.clear();
}

std::string AddonInstaller::dir() {
  std::lock_guard lock(mu_);
  return addonsDir(settings_);
}

// The caller holds mu_, which is not recursive, so code under the lock must use this and not
// readState. An add-on that was never requested needs no file, since a failed read gives idle.
AddonInstallState AddonInstaller::readLocked(std::string_view id) {
  const AddonInstallState idle{"idle", ""};
  auto text = files::ReadFile(join(addonsDir(settings_), std::string(id) + ".json"), 64 * 1024);
  if (!text) return idle;
  StoredState stored;
  if (!json::DecodeFirst(*text, json::NoLimit, stored, json::Mode::Lenient) || stored.status.empty()) return idle;
  // Only errors are filtered. A stored "copy failed: HTTP 503" comes back as idle without text,
  // while the file itself stays as it is.
  if (stored.status == "error")
    for (std::string_view word : TechnicalWords)
      if (stored.error.find(word) != std::string::npos) return idle;
  return {stored.status, stored.error};
}

// The caller holds mu_. Failures are not reported to the caller, so after one the state on disk
// can still be the previous one.
void AddonInstaller::writeLocked(std::string_view id, std::string_view status, std::string_view error) {
  const std::string dir = addonsDir(settings_);
  if (!files::MakeDirectory(dir, 0755, true)) return;
  AddonInstallState state{std::string(status), std::string(error)};
  files::WriteOptions o;
  o.mode = 0644;
  (void)files::WriteReplacing(join(dir, std::string(id) + ".json"), json::Encode(state.toJson()), o);
}

AddonInstallState AddonInstaller::readState(std::string_view id) {
  std::lock_guard lock(mu_);
  return readLocked(id);
}

void AddonInstaller::writeState(std::string_view id, std::string_view status, std::string_view error) {
  std::lock_guard lock(mu_);
  writeLocked(id, status, error);
}

AddonInstallState AddonInstaller::installAsync(std::string_view id) {
  std::lock_guard lock(mu_);
  AddonInstallState current = readLocked(id);
  if (current.busy() || current.status == "installed") return current;
  // Stored before the lock is released, so a second request arriving now reads "downloading" and
  // returns without starting another worker.
  writeLocked(id, "downloading", "");
  // The id is copied because the caller's view may be gone while the thread still runs. A finished
  // thread stays in workers_ until waitForWorkers or the destructor takes it out.
  workers_.emplace_back([this, id = std::string(id)](std::stop_token stop) { work(id, stop); });
  return {"downloading", ""};
}

void AddonInstaller::resetInterrupted() {
  std::lock_guard lock(mu_);
  for (std::string_view id : AddonIDs)
    if (readLocked(id).busy()) writeLocked(id, "idle", "");
}

// Unlike the destructor, this requests no stop, so downloads run to their own end. The join is
// again outside the lock that the workers need.
void AddonInstaller::waitForWorkers() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

// Runs on the worker's thread. Each early return goes through fail, and the normal end writes
// "installed", so the add-on does not stay busy after a handled failure.
void AddonInstaller::work(std::string id, std::stop_token stop) {
  AddonSettings settings;
  {
    std::lock_guard lock(mu_);
    settings = settings_;
  }
  auto fail = [&](std::string_view message) { writeState(id, "error", message); };
  const std::string dir = addonsDir(settings);
  const std::string address = addonsBaseURL(settings) + "/" + id + ".tar.gz";
  const std::string partPath = join(dir, id + ".tar.gz.part");
  const std::string archivePath = join(dir, id + ".tar.gz");

  // Packages come over HTTPS unless the base address setting names another scheme.
  auto parsed = url::Parse(address);
  const bool fromSetting = !text::Trim(settings.baseURLSetting).empty();
  if (!parsed || parsed->host.empty() || !(parsed->scheme == "https" || (fromSetting && parsed->scheme == "http"))) {
    log::Printf("addon {} request creation failed: {}", id,
                parsed ? std::string("package address must use https") : parsed.error().text());
    return fail(Unavailable);
  }

  if (Status st = files::MakeDirectory(dir, 0755, true); !st) {
    log::Printf("addon {} staging failed: {}", id, st.error().text());
    return fail(NoSpace);
  }
  // O_TRUNC drops what an earlier attempt left behind, and O_NOFOLLOW makes the open fail if the
  // name is a symbolic link. The umask can clear mode bits here, which is why fchmod sets 0644
  // afterwards.
  files::UniqueFd part(::open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!part) {
    log::Printf("addon {} staging failed: {}", id, SystemError("open " + partPath, errno).text());
    return fail(NoSpace);
  }
  (void)::fchmod(part.get(), 0644);

  http::ClientOptions options;
  options.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(DownloadTime);
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(DownloadTime);
  options.maxBodyBytes = MaxDownloadBytes;
  options.overflow = http::Overflow::Truncate;
  std::uint64_t copied = 0;
  // One write may take only part of a chunk: if 4096 of 16384 bytes are taken, the loop goes on
  // with the other 12288. EINTR means nothing was written, so the same bytes are tried again. The
  // count in copied later selects the failure message.
  auto sink = [&](std::string_view chunk) -> Status {
    while (!chunk.empty()) {
      ssize_t n = ::write(part.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return SystemError("write " + partPath, errno);
      }
      copied += std::uint64_t(n);
      chunk.remove_prefix(std::size_t(n));
    }
    return {};
  };
  http::ClientRequest request;
  request.url = address;
  // Joins the two ways a download is ended from here: the stop requested by the destructor and the
  // limit of 600 seconds.
  const tasks::Context ctx = tasks::Context::fromToken(stop).withTimeout(DownloadTime);
  auto answer = http::Client(options).send(ctx, request, sink);
  // release gives up ownership so that the descriptor is not closed a second time. The result is
  // kept because a delayed write error may first show at close.
  const int closed = ::close(part.release());

  // A transfer that fails before its first byte ends here. One that fails after 4096 bytes goes on
  // to the "did not finish" case below.
  if (!answer && copied == 0) {
    ::unlink(partPath.c_str());
    if (answer.error().is(http::RequestInvalid)) {
      log::Printf("addon {} request creation failed: {}", id, answer.error().text());
      return fail(Unavailable);
    }
    log::Printf("addon {} download failed: {}", id, answer.error().text());
    return fail(Interrupted);
  }
  // Tested before the byte count, so a 404 with an empty body reads as unavailable and not as
  // unfinished.
  if (answer && (answer->status < 200 || answer->status > 299)) {
    ::unlink(partPath.c_str());
    log::Printf("addon {} download returned HTTP {}", id, answer->status);
    return fail(Unavailable);
  }
  // What is left is a transfer broken after some bytes, a failed close, or a success status with
  // an empty body.
  if (!answer || closed != 0 || copied == 0) {
    ::unlink(partPath.c_str());
    std::string cause = !answer ? answer.error().text() : closed != 0 ? SystemError("close", errno).text() : "empty body";
    log::Printf("addon {} copy incomplete (bytes={}): {}", id, copied, cause);
    return fail(Unfinished);
  }
  // Both names are in one directory, so the rename is atomic and the archive name stands only for
  // a finished download. It also replaces an archive kept from an attempt whose extraction failed.
  if (::rename(partPath.c_str(), archivePath.c_str()) != 0) {
    log::Printf("addon {} staging failed: {}", id, SystemError("rename " + partPath, errno).text());
    ::unlink(partPath.c_str());
    return fail(NoSpace);
  }
  // This state still counts as busy, so install requests during unpacking are answered with it and
  // start nothing.
  writeState(id, "installing");
  if (Status st = extractAddonTarGz(archivePath, dir); !st) {
    log::Printf("addon {} extraction failed: {}", id, st.error().text());
    return fail(NotInstalled);
  }
  ::unlink(archivePath.c_str());
  // Written last, because installAsync starts no new worker once it reads "installed".
  writeState(id, "installed");
}

http::Handler installHardwareAddonHandler(AddonInstaller& installer, std::function<bool(std::string_view)> supported) {
  // The installer is held by reference and must outlive the handler. An empty supported function
  // means no hardware check.
  return [&installer, supported = std::move(supported)](http::ResponseWriter& w, http::Request& r) {
    const std::string id(r.pathValue("id"));
    if (!knownAddon(id)) return http::WriteError(w, 404, "Unknown hardware add-on.");
    if (supported && !supported(id)) return http::WriteError(w, 409, "This add-on is not supported by this appliance's hardware.");
    AddonInstallState state = installer.installAsync(id);
    w.header().set("Content-Type", "application/json");
    // 202 covers both a newly started install and one already running; an add-on that is already
    // installed gets 200.
    w.writeHeader(state.busy() ? 202 : 200);
    (void)w.write(json::EncodeLine(state.toJson()));
  };
}

Status extractAddonTarGz(const std::string& archive, const std::string& destination, const ExtractLimits& limits) {
  // The destination also holds the state files, and unpacking runs without mu_, so the filter is
  // what keeps package entries from replacing them.
  return tarball::Extract(archive, destination, limits, installerFile);
}

}  // namespace vorn::backend
