/*
 * Decides whether a directory is a live mount point by matching two kernel records: the mount id
 * of an open descriptor and the mountinfo line that pairs that id with the target path. OpenRoot
 * checks the directory it has just opened, while IsCurrent compares a descriptor held earlier with
 * a fresh open. Evidence that cannot be read counts as not mounted.
 */
#include "mounted/mount_guard.hpp"
#include "text/ascii.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "files/read_file.hpp"
#include "mounted/mount_table.hpp"
#include "platform/paths.hpp"

namespace vorn::mounted {

const ErrorKind NotMounted{"volume is not mounted"};

namespace {

constexpr std::size_t MaxMountTable = 4 << 20;

Error notMounted() { return Error("volume is not mounted", &NotMounted); }

// The process's own kernel tables; they describe this process, so they are never re-rooted.
std::string procSelf(std::string_view rest) {
  std::string p(platform::paths::Proc);
  p += "/self/";
  p += rest;
  return p;
}

}  // namespace

std::string MountID(int fd) {
  char name[64];
  std::snprintf(name, sizeof name, "fdinfo/%d", fd);
  FILE* f = std::fopen(procSelf(name).c_str(), "re");
  if (!f) return {};
  std::string id;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::string_view l = line;
    // "mnt_id:" is seven characters long, so a line "mnt_id: 29" gives "29".
    if (l.substr(0, 7) == "mnt_id:") {
      id = std::string(text::Trim(l.substr(7)));
      break;
    }
  }
  std::fclose(f);
  return id;
}

namespace {

// A mount of the process's own table whose id is `id` and mount point `target`.
bool hasMount(const std::string& target, const std::string& id) {
  auto table = files::ReadFile(procSelf("mountinfo"), MaxMountTable);
  if (!table) return false;
  bool found = false;
  EachMount(*table, [&](const MountLine& m) {
    // The id alone would also match a plain folder inside the volume. `found` is rewritten for
    // each line, so the walk must stop at the match.
    found = m.id == id && m.mountPoint == target;
    return !found;
  });
  return found;
}

bool isMounted(const std::string& target, int fd) {
  std::string id = MountID(fd);
  return !id.empty() && hasMount(target, id);
}

}  // namespace

Result<Root> OpenRoot(const std::string& target) {
  auto root = OpenConfined(target);
  if (!root) return root.error();
  auto self = root->open(".", O_RDONLY | O_DIRECTORY);
  if (!self) return notMounted();
  // Checking after opening ties the answer to the very directory handed out.
  if (isMounted(target, self->get())) return std::move(*root);
  return notMounted();
}

bool IsCurrent(const std::string& target, int dir) {
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  Handle fresh(fd);
  std::string id = MountID(dir);
  // After a lazy unmount `dir` can stay open while `target` leads elsewhere; the ids then differ.
  if (id.empty() || id != MountID(fresh.get())) return false;
  // Equal ids are not enough: two opens of the bare directory underneath also agree.
  return hasMount(target, id);
}

}  // namespace vorn::mounted
