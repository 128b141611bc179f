/*
 * Checks and prepares the folder that recordings are written to, returning on failure a sentence
 * meant for the user. prepareRecordings holds the recording storage lock while it opens the
 * volume, has matchesMount confirm that this directory is the mounted one, and lets
 * repairSharedAccess widen a shared directory's mode. It then creates or opens the recordings
 * folder and compares its owner with the account found in the account database. Work after the
 * first open goes through the held directory rather than the path, so the checks and changes
 * concern the same directory.
 */
#include "storageadmin/recordings_preparation.hpp"
#include "mounted/mount_guard.hpp"
#include "text/ascii.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <sstream>

#include "files/error_kinds.hpp"
#include "files/file_lock.hpp"
#include "files/read_file.hpp"
#include "log/log.hpp"
#include "platform/paths.hpp"
#include "text/lines.hpp"
#include "process/command.hpp"

namespace vorn::storageadmin {

namespace paths = platform::paths;

namespace {

bool decimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

struct Account {
  uid_t uid;
  gid_t gid;
};

// The whole text must be a number that fits: "998" gives 998, while "998x", "-1" and an empty
// field give nothing.
std::optional<unsigned long> number(std::string_view s) {
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "name:password:uid:gid:..." lines of the account database.
std::optional<Account> lookupAccount(const platform::System& sys, std::string_view name) {
  auto text = files::ReadFile(sys.path(paths::PasswdFile), 4 << 20);
  if (!text) return std::nullopt;
  std::optional<Account> found;
  text::EachLine(*text, [&](std::string_view line) {
    // Holds name, password, uid and gid. For "cam:x:998:997:rest" the loop fills all four and
    // ignores what follows.
    std::string_view f[4];
    std::string_view rest = line;
    int n = 0;
    for (; n < 4; ++n) {
      const size_t c = rest.find(':');
      f[n] = rest.substr(0, c);
      if (c == std::string_view::npos) {
        // The last field has no colon after it but still counts, so "cam:x:998:997" reaches 4 and
        // "cam:x:998" stops at 3 and is skipped.
        ++n;
        break;
      }
      rest.remove_prefix(c + 1);
    }
    if (n < 4 || f[0] != name) return true;
    auto uid = number(f[2]);
    auto gid = number(f[3]);
    // The first line with the name settles the search; if its numbers cannot be read, the account
    // counts as not found.
    if (uid && gid) found = Account{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
    return false;
  });
  return found;
}

Error say(const char* sentence) { return Error(sentence); }

}  // namespace

bool matchesMount(const mounted::Root& root, const std::string& id) {
  // Empty output, or several IDs on separate lines, is not a decimal number and so never matches.
  if (!decimal(id)) return false;
  auto dot = root.open(".", O_RDONLY | O_DIRECTORY);
  if (!dot) return false;
  const std::string own = mounted::MountID(dot->get());
  return !own.empty() && own == id;
}

Status repairSharedAccess(const platform::System& sys, const mounted::Root& root) {
  struct stat shared;
  // No shared directory, or one whose mode is not exactly 0750, means there is nothing to repair,
  // which is a success.
  if (::lstat(sys.path(paths::SharedRecordingsVolume).c_str(), &shared) != 0) return {};
  if (!S_ISDIR(shared.st_mode) || (shared.st_mode & 0777) != 0750) return {};
  auto dot = root.open(".", O_RDONLY | O_DIRECTORY);
  if (!dot) return say("Unable to open Recording storage.");
  struct stat st;
  if (::fstat(dot->get(), &st) != 0) return say("Unable to read Recording storage permissions.");
  // Device and inode must both agree, which shows that the open root is the shared directory
  // itself. The mode is then changed through that same descriptor.
  if (st.st_uid != 0 || st.st_gid != 0 || st.st_dev != shared.st_dev || st.st_ino != shared.st_ino) return {};
  if (::fchmod(dot->get(), 0755) != 0) return say("Unable to update permissions for shared Recording storage.");
  return {};
}

Status prepareRecordings(const platform::System& sys, const tasks::Context& ctx) {
  auto lock = files::TryLock(sys.path(paths::RecordingStorageLock));
  if (!lock) {
    if (lock.error().is(files::LockBusy))
      return say("Recording storage is being prepared. Try again after that operation finishes.");
    return say("Unable to lock Recording storage.");
  }
  const std::string volume = sys.path(paths::RecordingsVolume);
  auto root = mounted::OpenConfined(volume);
  if (!root) return say("Assign Recording storage in Storage before adding a camera.");

  // Proves the open directory is the root of what is mounted there, not the empty
  // directory underneath.
  auto findmnt = process::Command{sys.path(paths::Findmnt), {"-n", "-o", "ID", "--mountpoint", volume}}
                     .stderrTo(process::Output::Discard)
                     .outputLimit(4096)
                     .run(ctx);
  if (!findmnt || !findmnt->success() || !matchesMount(*root, std::string(text::Trim(findmnt->out))))
    return say("Assign and mount Recording storage before adding a camera.");

  if (auto st = repairSharedAccess(sys, *root); !st) return st;

  const auto account = lookupAccount(sys, RecorderAccount);
  if (!account) return say("The recorder account is unavailable.");

  // Remembers whether this call created the folder. Only a new one is given to the recorder; an
  // existing folder keeps its owner and is merely checked below.
  bool made = true;
  if (auto st = root->mkdir(RecordingsFolder, 0750); !st) {
    if (st.error().errnum() != EEXIST) return say("Unable to prepare the recording folder on the assigned volume.");
    made = false;
  }
  // EEXIST does not say what exists, so a link or a plain file under this name is refused here.
  auto folder = root->open(RecordingsFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!folder) return say("The recording folder on the assigned volume is unavailable.");
  if (made && ::fchown(folder->get(), account->uid, account->gid) != 0) {
    log::Printf("grant the recorder its folder: {}", SystemError("chown", errno).text());
    // Removing the new folder lets a later attempt create it again. Left behind, it would be taken
    // as existing, not be handed over, and fail the owner check.
    folder->reset();
    (void)root->removeAll(RecordingsFolder);
    return say("Unable to grant the recorder access to its new folder.");
  }
  struct stat st;
  if (::fstat(folder->get(), &st) != 0) return say("Unable to read the recording folder permissions.");
  // All three owner bits are required: 0750 passes, 0600 lacks search and fails.
  if (st.st_uid != account->uid || st.st_gid != account->gid || (st.st_mode & 0700) != 0700)
    return say("The existing recording folder needs read, write, and search access for vorn-recorder.");
  return {};
}

}  // namespace vorn::storageadmin
