#pragma once
// A directory handle through which files are reached by relative names only: no name can
// leave the directory, neither by ".." nor by a symbolic link (links are never followed).
#include <dirent.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "files/unique_fd.hpp"

namespace vorn::mounted {

using Handle = files::UniqueFd;

// One directory entry; `type` is the entry's own DT_* value (DT_UNKNOWN when the file
// system does not say).
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// One directory entry as read, without a copy: `name` points into the listing's buffer, is
// NUL-terminated and stays valid only until the listing reads again.
struct EntryView {
  std::string_view name;
  unsigned char type = DT_UNKNOWN;
  const char* cname() const { return name.data(); }
};

// An open directory read in batches; "." and ".." are left out.
class Listing {
 public:
  Listing() = default;
  ~Listing();
  Listing(Listing&& o) noexcept : dir_(o.dir_) { o.dir_ = nullptr; }
  Listing& operator=(Listing&& o) noexcept;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // Lists the directory already open as `dir` (taken over, closed with the listing).
  static Result<Listing> of(Handle dir);
  // Up to `max` further entries; an empty batch means the end was reached.
  Result<std::vector<Entry>> next(size_t max);
  // The next entry without allocating, for folders of many thousand entries; nothing at
  // the end.
  Result<std::optional<EntryView>> nextView();
  void close();

 private:
  friend class Root;
  explicit Listing(DIR* d) : dir_(d) {}
  DIR* dir_ = nullptr;
};

// Names are relative: not empty, not absolute, no empty or ".." element. A symbolic link
// anywhere in a name makes the operation fail (ELOOP or ENOTDIR); the last element of
// lstat, unlink, rename and removeAll is the entry itself and is never followed.
class Root {
 public:
  Root() = default;
  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;

  int fd() const { return dir_.get(); }
  explicit operator bool() const { return bool(dir_); }
  void close() { dir_.reset(); }

  // openat(2) flags and mode; O_CLOEXEC is always added.
  Result<Handle> open(std::string_view name, int flags, mode_t mode = 0) const;
  // A new file, write-only; fails when the name exists.
  Result<Handle> create(std::string_view name, mode_t mode) const;
  Status mkdir(std::string_view name, mode_t mode) const;
  Result<struct stat> lstat(std::string_view name) const;
  // The status of an entry just listed from this root's own directory (a single element,
  // never followed), with no allocation; false with errno set on failure.
  bool lstatEntry(const EntryView& e, struct stat& st) const {
    return ::fstatat(dir_.get(), e.cname(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  Status unlink(std::string_view name) const;
  Status rename(std::string_view from, std::string_view to) const;
  // Removes the entry and, for a directory, everything below it; a missing entry is fine.
  Status removeAll(std::string_view name) const;
  // A directory inside this root, as a root of its own.
  Result<Root> openRoot(std::string_view name) const;
  Result<Listing> list(std::string_view name = ".") const;

 private:
  friend Result<Root> OpenConfined(const std::string& path);
  explicit Root(Handle h) : dir_(std::move(h)) {}
  Handle dir_;
};

// Opens the directory at `path` (an ordinary path, resolved by the kernel as usual) as a
// confined root. No mount check: see OpenRoot for guarded volumes.
Result<Root> OpenConfined(const std::string& path);

namespace detail {
// Tests exercise the element-by-element walk used where openat2 is missing.
void setWalkOnlyForTesting(bool on);
}  // namespace detail

}  // namespace vorn::mounted
