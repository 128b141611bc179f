/*
 * Writes whole files by preparing the content under a temporary name and then publishing it in one
 * step. writeAndPublish does the work for WriteReplacing and PublishNew: writeTemporary creates,
 * fills, syncs and closes the file, then rename or link gives it the target's name. The order
 * matters, since the data must be complete, and synced if asked, before the name leads to it. The
 * temporary file lies in the target's directory because neither rename nor link works across file
 * systems. WriteIfDifferent puts a comparison in front.
 */
#include "files/atomic_file.hpp"
#include "files/names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/random.hpp"
#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "files/unique_fd.hpp"

namespace vorn::files {
namespace {

struct SplitPath {
  std::string dir;   // "." when the path has no directory part
  std::string name;
};

SplitPath splitPath(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string randomDigits() {
  std::string b = crypto::RandomBytes(4);
  uint32_t v = 0;
  // Four random bytes read as one number give one to ten digits, from 0 to 4294967295.
  std::memcpy(&v, b.data(), sizeof v);
  return std::to_string(v);
}

// Joins several failures of one write into one error, one line each.
Error joinErrors(std::vector<Error> errs) {
  if (errs.size() == 1) return std::move(errs.front());
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  // The first error stays on as the cause, so its kind and errno can still be found; errs must not
  // be empty.
  return Error(std::move(text), std::move(errs.front()));
}

// Creates the temporary file, writes, optionally syncs and closes it; its name on success.
// On failure nothing is left behind.
Result<std::string> writeTemporary(const SplitPath& target, std::string_view data, const WriteOptions& o) {
  const std::string prefix = o.tempPrefix.empty() ? "." + target.name + "-" : o.tempPrefix;
  UniqueFd fd;
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = target.dir + "/" + prefix + randomDigits();
    // O_EXCL makes the open fail on a name that exists, a link included, so no other file is
    // written over.
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, o.mode & 07777));
    if (fd) break;
    // Only a name collision is worth another try; the limit allows 101 attempts in all.
    if (errno != EEXIST || attempt >= 100) return FileError("create temporary file in " + target.dir, errno);
  }
  std::vector<Error> errs;
  // The umask narrows the mode given to open; fchmod sets the exact one.
  if (::fchmod(fd.get(), o.mode & 07777) != 0) errs.push_back(SystemError("set mode of " + temp, errno));
  if (errs.empty()) {
    if (auto st = WriteAll(fd.get(), data); !st) errs.push_back(Wrap(temp, st.error()));
  }
  if (o.syncFile && ::fsync(fd.get()) != 0) errs.push_back(SystemError("sync " + temp, errno));
  // release gives up the descriptor, so that UniqueFd does not close it a second time. The result
  // is checked because a write error can surface as late as the close.
  if (::close(fd.release()) != 0) errs.push_back(SystemError("close " + temp, errno));
  if (!errs.empty()) {
    ::unlink(temp.c_str());
    return joinErrors(std::move(errs));
  }
  return temp;
}

}  // namespace

Result<std::string> CreateTemporary(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                    mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = dir + "/" + std::string(prefix) + randomDigits() + std::string(suffix);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
    if (fd) {
      if (::close(fd.release()) != 0) {
        // Saved first, because unlink may change errno.
        const int err = errno;
        ::unlink(temp.c_str());
        return SystemError("close " + temp, err);
      }
      return temp;
    }
    if (errno != EEXIST || attempt >= 100) return FileError("create temporary file in " + dir, errno);
  }
}

namespace {

enum class Publish { Rename, Link };

Status writeAndPublish(const std::string& path, std::string_view data, const WriteOptions& o, Publish how) {
  const SplitPath target = splitPath(path);
  if (!PlainName(target.name))
    return Error("no file name in " + path);
  auto temp = writeTemporary(target, data, o);
  if (!temp) return temp.error();
  int rc;
  do {
    // rename replaces an existing target, while link fails with EEXIST when the name is taken. The
    // call itself decides, with no separate check beforehand that could go stale.
    rc = how == Publish::Rename ? ::rename(temp->c_str(), path.c_str()) : ::link(temp->c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  const int publishErr = rc != 0 ? errno : 0;
  // After a rename the temporary name is gone already; after a link or a failure it remains.
  if (how == Publish::Link || publishErr != 0) ::unlink(temp->c_str());
  if (publishErr != 0)
    return FileError(how == Publish::Rename ? "replace " + path : "publish " + path, publishErr);
  // The new file is already in place here, so an error from this sync does not mean that the old
  // content is still there.
  if (o.syncDirectory) return SyncDirectory(target.dir);
  return {};
}

}  // namespace

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", errno);
    }
    // After a short write only the rest is sent: if 4 of 10 bytes went out, the next call gets 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status WriteReplacing(const std::string& path, std::string_view data, const WriteOptions& options) {
  return writeAndPublish(path, data, options, Publish::Rename);
}

Status PublishNew(const std::string& path, std::string_view data, const WriteOptions& options) {
  return writeAndPublish(path, data, options, Publish::Link);
}

Result<bool> WriteIfDifferent(const std::string& path, std::string_view data, const WriteOptions& options) {
  // A file longer than data cannot be equal: reading one byte more is enough to know.
  auto current = ReadFile(path, data.size());
  // Only the bytes are compared: equal content returns early and leaves the file's mode as it is,
  // whatever the options say.
  if (current && *current == data) return false;
  if (!current && !current.error().is(NotFound) && !current.error().is(TooLarge)) return current.error();
  if (auto st = WriteReplacing(path, data, options); !st) return st.error();
  return true;
}

Status SyncDirectory(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return FileError("open directory " + path, errno);
  if (::fsync(fd.get()) != 0) return SystemError("sync directory " + path, errno);
  return {};
}

}  // namespace vorn::files
