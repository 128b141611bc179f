/*
 * Creates directories, with their parents if asked, and can ensure that one has mode 0700.
 * MakeDirectory tries the plain mkdir first and climbs to the parent only when that fails with
 * ENOENT; EnsurePrivateDirectory builds on it and then corrects the mode.
 */
#include "files/directories.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "files/error_kinds.hpp"
#include "files/unique_fd.hpp"

namespace vorn::files {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status MakeDirectory(const std::string& path, mode_t mode, bool parents) {
  if (path.empty()) return Error("make directory: empty path");
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    // stat follows links, so a link to a directory is accepted here.
    if (isDirectory(path)) return {};
    return SystemError("make directory " + path, ENOTDIR);
  }
  if (err != ENOENT || !parents) return FileError("make directory " + path, err);
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash == std::string::npos || slash == 0) return FileError("make directory " + path, err);
  // With only "a" present, "a/b/c" first fails with ENOENT, the recursion makes "a/b", and the
  // second mkdir can then succeed.
  if (auto st = MakeDirectory(parent.substr(0, slash), mode, true); !st) return st;
  if (::mkdir(path.c_str(), mode) == 0 || (errno == EEXIST && isDirectory(path))) return {};
  return FileError("make directory " + path, errno);
}

Status EnsurePrivateDirectory(const std::string& path, bool parents) {
  if (auto st = MakeDirectory(path, 0700, parents); !st) return st;
  // Opened without following a link, so the mode fix lands on this directory only.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return FileError("open directory " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SystemError("inspect directory " + path, errno);
  // An existing directory may have another mode, and the umask can narrow that of a new one.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return SystemError("set mode of " + path, errno);
  return {};
}

}  // namespace vorn::files
