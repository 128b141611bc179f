/*
 * Finds which of two slot directories the executable's link names, and installs a release into the
 * other one. switchOTASlot wipes and fills that slot, checks the executable in it, writes a
 * release record and syncs everything; only then does it take the install lock and rename a new
 * link over the executable. The link is the shared state that counts: readActiveSlot and
 * installedSlotRelease both start from it. An error before the rename leaves the executable's path
 * as it was.
 */
#include "backend/ota/ota_slots.hpp"

#include "backend/ota/ota_offer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "files/atomic_file.hpp"
#include "files/directories.hpp"
#include "files/error_kinds.hpp"
#include "files/file_lock.hpp"
#include "files/read_file.hpp"
#include "files/unique_fd.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "json/read.hpp"
#include "tarball/tarball.hpp"
#include "text/ascii.hpp"
#include "updates/install_state.hpp"
#include "updates/stage.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view ExecutableName = "korvel-vorn";
constexpr std::string_view ReleaseRecord = "release.json";

// Must yield the same path that switchOTASlot writes into its link, because linkedSlot recognises
// a slot by comparing the two.
std::string slotExecutable(const std::string& root, std::string_view slot) {
  return root + "/" + std::string(slot) + "/" + std::string(ExecutableName);
}

// The slot whose executable the link names, or "" for none.
std::string linkedSlot(const std::string& root, const std::string& executable) {
  std::error_code ec;
  // read_symlink fails for a regular file as well as for a missing path, so both count as running
  // from no slot.
  auto target = std::filesystem::read_symlink(executable, ec);
  if (ec) return "";
  // The comparison is on path text after normalising: root/./slot_b/korvel-vorn matches slot_b,
  // but a relative link does not match an absolute root. The slot's executable need not exist.
  for (std::string_view slot : {SlotA, SlotB})
    if (target.lexically_normal() == std::filesystem::path(slotExecutable(root, slot)).lexically_normal())
      return std::string(slot);
  return "";
}

// A sequence still at 0 after decoding means there is no usable record; installedSlotRelease then
// reports the slot as not live.
struct slotRecord {
  std::uint64_t sequence = 0;
  std::string version;
  void fromJson(json::Fields& f) { f.get("sequence", sequence).get("version", version); }
};

// fsync flushes the file itself, not just what this descriptor wrote, so a fresh read-only open
// also covers bytes written earlier by the extraction or the copy.
Status syncPath(const std::string& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SystemError("open " + path, errno);
  if (::fsync(fd.get()) != 0) return SystemError("sync " + path, errno);
  return {};
}

// Without a hook a step simply passes. A hook's error is returned by switchOTASlot at once, with
// the files left as they are at that point.
Status step(const SlotSwitch& s, SwitchStep done) { return s.afterStep ? s.afterStep(done) : Status{}; }

// The download again, right before use: what is unpacked is exactly what was signed.
Status verifyDownload(const SlotSwitch& s) {
  files::UniqueFd in(::open(s.download.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return SystemError("open " + s.download, errno);
  updates::VerifiedCopy check(-1, s.release);
  return check.copyFrom(in.get());
}

// Expects dir to be freshly emptied. An archive is verified in a first pass and unpacked in a
// second; a bare executable is verified while it is copied.
Status fill(const SlotSwitch& s, const std::string& dir, bool archive) {
  const std::string exe = dir + "/" + std::string(ExecutableName);
  if (archive) {
    if (Status st = verifyDownload(s); !st) return st;
    tarball::ExtractOptions o;
    o.compression = tarball::Compression::Zstd;
    o.refuseUnsafe = true;
    // One entry may reach 256 MiB and the whole archive 512 MiB, so two entries of the largest
    // size already use up the total.
    o.limits = {.perEntry = MaxSlotExecutable, .total = MaxSlotTotal, .entries = MaxSlotEntries};
    if (Status st = tarball::Extract(s.download, dir, o); !st) return Wrap("extract tar.zst failed", st.error());
    return {};
  }
  files::UniqueFd in(::open(s.download.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return SystemError("open " + s.download, errno);
  // O_EXCL makes a file that is already there an error: the slot was just wiped, so nothing else
  // should have put one in.
  files::UniqueFd out(::open(exe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!out) return SystemError("create " + exe, errno);
  // The copy is checked as it is written: the slot holds the signed bytes or fails.
  updates::VerifiedCopy copy(out.get(), s.release);
  return copy.copyFrom(in.get());
}

// The first switch replaces an executable installed another way: a copy of it goes into
// the other slot first, so the previous slot holds a release that starts.
Status keepInstalled(const std::string& executable, const std::string& dir) {
  files::UniqueFd in(::open(executable.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // A missing executable, or a link that O_NOFOLLOW refuses with ELOOP, is no regular file to
  // keep: the call succeeds and leaves dir alone. The wipe below comes after this open, so a
  // failed open costs the slot nothing.
  if (!in) return errno == ENOENT || errno == ELOOP ? Status{} : SystemError("open " + executable, errno);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Error("remove " + dir + ": " + ec.message());
  if (Status st = files::MakeDirectory(dir, 0755); !st) return st;
  const std::string copy = dir + "/" + std::string(ExecutableName);
  files::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!out) return SystemError("create " + copy, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read " + executable, errno);
    if (n == 0) break;
    // A read may return less than the buffer holds, so just the n bytes received are written.
    if (Status st = files::WriteAll(out.get(), std::string_view(buf, std::size_t(n))); !st) return st;
  }
  if (::fsync(out.get()) != 0) return SystemError("sync " + copy, errno);
  return files::SyncDirectory(dir);
}

}  // namespace

// Any name but slot_b gives slot_b, an empty one included.
std::string otherSlot(std::string_view slot) { return std::string(slot == SlotB ? SlotA : SlotB); }

std::string readActiveSlot(const std::string& root, const std::string& executable) {
  if (std::string linked = linkedSlot(root, executable); !linked.empty()) return linked;
  // The trim is needed because switchOTASlot ends this file with a newline.
  auto file = files::ReadFile(root + "/active_slot", 64);
  return file && text::Trim(*file) == SlotB ? std::string(SlotB) : std::string(SlotA);
}

// Each failure returns the default result, with live false and sequence 0, so callers can take the
// sequence without testing live first.
SlotRelease installedSlotRelease(const std::string& root, const std::string& executable) {
  SlotRelease out;
  const std::string slot = linkedSlot(root, executable);
  if (slot.empty()) return out;
  auto bytes = files::ReadFile(root + "/" + slot + "/" + std::string(ReleaseRecord), 4096, files::Links::Refuse);
  slotRecord rec;
  if (!bytes || !json::DecodeFirst(*bytes, 4096, rec, json::Mode::Lenient) || rec.sequence == 0) return out;
  out.live = true;
  out.sequence = rec.sequence;
  out.version = rec.version;
  return out;
}

Result<std::string> switchOTASlot(const SlotSwitch& s) {
  // Taken before anything changes, as the step that keeps the old executable depends on it. With
  // no slot link and no active_slot file, active is slot_a and target slot_b: the release goes
  // into slot_b and the installed executable is copied into slot_a.
  const bool linked = !linkedSlot(s.root, s.executable).empty();
  const std::string active = readActiveSlot(s.root, s.executable);
  const std::string target = otherSlot(active);
  const std::string dir = s.root + "/" + target;
  const std::string exe = dir + "/" + std::string(ExecutableName);

  if (Status st = files::MakeDirectory(s.root, 0755, true); !st) return st.error();
  std::error_code ec;
  // The executable's link does not name this slot, so the wipe leaves the running release alone.
  // It also clears what a switch that stopped halfway left behind.
  std::filesystem::remove_all(dir, ec);
  if (ec) return Error("remove " + dir + ": " + ec.message());
  if (Status st = files::MakeDirectory(dir, 0755); !st) return st.error();
  if (Status st = step(s, SwitchStep::Wiped); !st) return st.error();

  if (Status st = fill(s, dir, isOTAArchive(s.release)); !st) return st.error();
  if (Status st = step(s, SwitchStep::Filled); !st) return st.error();

  struct stat sb {};
  // lstat rather than stat: an archive could hold a link under the executable's name, and the test
  // below must see the link, not its target.
  if (::lstat(exe.c_str(), &sb) != 0) return Wrap("staged binary missing in " + target, SystemError("stat", errno));
  // This also covers the bare executable, which passed no extraction limits. A size of exactly
  // 268435456 bytes is accepted.
  if (!S_ISREG(sb.st_mode) || std::uint64_t(sb.st_size) > MaxSlotExecutable || sb.st_size == 0)
    return Error("staged binary in " + target + " is not a regular file within its size limit");
  // The archive may carry another mode, and the umask may have narrowed the one given at creation.
  if (::chmod(exe.c_str(), 0755) != 0) return SystemError("chmod " + exe, errno);
  if (Status st = step(s, SwitchStep::Checked); !st) return st.error();

  // Comes after the fill and the check, so a release that fails them never costs the other slot
  // its contents.
  if (!linked)
    if (Status st = keepInstalled(s.executable, s.root + "/" + active); !st) return st.error();

  // Everything the new executable needs is on disk before anything points at it.
  files::WriteOptions record;
  record.mode = 0644;
  record.syncDirectory = true;
  const std::string recordText =
      json::Object().always("sequence", s.release.sequence).always("version", s.version).line();
  if (Status st = files::WriteReplacing(dir + "/" + std::string(ReleaseRecord), recordText, record); !st)
    return st.error();
  // Synced from the inside out: the file's bytes, then the names in the slot, then the slot's own
  // name in the root.
  if (Status st = syncPath(exe); !st) return st.error();
  if (Status st = files::SyncDirectory(dir); !st) return st.error();
  if (Status st = files::SyncDirectory(s.root); !st) return st.error();
  if (Status st = step(s, SwitchStep::Durable); !st) return st.error();

  const std::string bin = std::filesystem::path(s.executable).parent_path().string();
  (void)files::MakeDirectory(bin, 0755, true);
  const Error busy("software update in progress");
  (void)files::MakeDirectory(std::filesystem::path(s.installLock).parent_path().string(), 0755, true);
  // The lock covers the change of the link, not the long fill before it. The install state is read
  // under the lock, so another holder of it cannot mark an install as pending between the test and
  // the rename.
  auto lock = files::TryLock(s.installLock, 0600);
  if (!lock) return lock.error().is(files::LockBusy) ? busy : lock.error();
  updates::InstallState state;
  if (Status st = updates::ReadInstallState(s.installState, state); !st) return st.error();
  if (state.pending) return busy;
  if (Status st = step(s, SwitchStep::Locked); !st) return st.error();

  // symlink cannot replace an existing name, so the link is made beside the executable and renamed
  // over it. A leftover from a stopped switch would fail with EEXIST, hence the unlink first.
  const std::string next = s.executable + ".next";
  ::unlink(next.c_str());
  int rc;
  do rc = ::symlink(exe.c_str(), next.c_str());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return SystemError("symlink " + next, errno);
  if (Status st = step(s, SwitchStep::LinkMade); !st) return st.error();
  // The rename swaps the link in one step: the path names the old executable or the new one and is
  // never missing. After it, just the hook can still make this function return an error.
  if (::rename(next.c_str(), s.executable.c_str()) != 0) return SystemError("rename " + next, errno);
  (void)files::SyncDirectory(bin);
  if (Status st = step(s, SwitchStep::Switched); !st) return st.error();

  // Only for people and tools: the link alone says which slot runs.
  files::WriteOptions plain;
  // Write errors are ignored, since the switch has already happened. Going from slot_a to slot_b
  // with sequence 42 leaves slot_a in previous_slot, slot_b in active_slot and 42 in boot_pending.
  plain.mode = 0644;
  (void)files::WriteReplacing(s.root + "/previous_slot", active + "\n", plain);
  (void)files::WriteReplacing(s.root + "/active_slot", target + "\n", plain);
  (void)files::WriteReplacing(s.root + "/boot_pending", std::to_string(s.release.sequence) + "\n", plain);
  lock->release();
  if (Status st = step(s, SwitchStep::SlotFilesWritten); !st) return st.error();
  return target;
}

}  // namespace vorn::backend
