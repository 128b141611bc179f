#include "mounted/mount_guard.hpp"
#include "text/ascii.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/paths.hpp"

namespace vorn::mounted {

const ErrorKind NotMounted{"volume is not mounted"};

namespace {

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
    if (l.substr(0, 7) == "mnt_id:") {
      id = std::string(text::Trim(l.substr(7)));
      break;
    }
  }
  std::fclose(f);
  return id;
}

namespace {

// A line of the mount table with at least 6 fields whose first is `id` and fifth `target`.
bool hasMount(const std::string& target, const std::string& id) {
  FILE* f = std::fopen(procSelf("mountinfo").c_str(), "re");
  if (!f) return false;
  bool found = false;
  char* line = nullptr;
  size_t cap = 0;
  while (!found && ::getline(&line, &cap, f) >= 0) {
    std::string_view fields[6];
    std::string_view rest = line;
    int n = 0;
    while (n < 6) {
      size_t b = rest.find_first_not_of(" \t\n");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      size_t e = rest.find_first_of(" \t\n");
      fields[n++] = rest.substr(0, e);
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e);
    }
    if (n == 6 && fields[0] == id && fields[4] == target) found = true;
  }
  std::free(line);
  std::fclose(f);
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
  if (isMounted(target, self->get())) return std::move(*root);
  return notMounted();
}

bool IsCurrent(const std::string& target, int dir) {
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  Handle fresh(fd);
  std::string id = MountID(dir);
  if (id.empty() || id != MountID(fresh.get())) return false;
  return hasMount(target, id);
}

}  // namespace vorn::mounted
