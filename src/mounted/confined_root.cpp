/*
 * Resolves names beneath an open directory descriptor and runs file operations there. A name is
 * first checked as text, then opened in one openat2 call or, where the kernel lacks it, element by
 * element; two process-wide flags choose between these routes. Operations on an entry itself, such
 * as rename or unlink, go through parentOf, which opens the containing directory so that a single
 * *at call can act on the last element. Recursive removal keeps its own stack of directories
 * instead of recursing, and listings wrap a directory stream that owns its descriptor.
 */
#include "mounted/confined_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vorn::mounted {
namespace {

std::atomic<bool> walkOnly{false};
// Cleared the first time the kernel answers that openat2 does not exist.
std::atomic<bool> haveOpenat2{true};

Error opError(std::string_view op, std::string_view name, int e) {
  return SystemError(std::string(op) + " " + std::string(name), e);
}

// A name made of plain elements only; "." elements are allowed and mean nothing.
bool validName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // The system calls take C strings and would stop at an embedded NUL, acting on a shorter name
  // than the one checked.
  if (name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a/./b" passes with the parts "a", "." and "b"; "a//b" and "a/" fail on an empty part, and
    // "a/../b" fails even though it would stay inside.
    if (part.empty() || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

int openat2Beneath(int dirfd, const std::string& name, int flags, mode_t mode) {
  open_how how{};
  how.flags = uint64_t(flags | O_CLOEXEC);
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
  // The kernel applies these to the whole path in one call: a step out of dirfd or a symbolic link
  // at any element fails the open.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return int(::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how));
}

// Element by element, never following a link: every directory on the way is opened
// with O_NOFOLLOW, and so is the last element.
int walkOpen(int dirfd, std::string_view name, int flags, mode_t mode) {
  int cur = dirfd;
  // Separates the caller's dirfd, which must stay open, from the directories opened here. For
  // "a/b/c", "a" is closed once "b" is open and "b" once "c" is, so the walk holds at most two
  // descriptors of its own.
  bool owned = false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string part(name.substr(start, last ? std::string_view::npos : slash - start));
    int next;
    if (last) {
      // A name ending in "." reopens the directory reached so far.
      next = ::openat(cur, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } else if (part == ".") {
      start = slash + 1;
      continue;
    } else {
      // O_PATH lets the walk pass through a directory that may be searched but not read. With
      // O_PATH, O_NOFOLLOW alone would open a link itself; O_DIRECTORY turns that case into
      // ENOTDIR.
      next = ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // close may change errno, and callers report the error of openat.
    int saved = errno;
    if (owned) ::close(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    if (last) return next;
    cur = next;
    owned = true;
    start = slash + 1;
  }
}

int confinedOpen(int dirfd, std::string_view name, int flags, mode_t mode) {
  // Relaxed loads suffice, as both routes refuse links; a thread that sees an old haveOpenat2 just
  // gets ENOSYS once more.
  if (!walkOnly.load(std::memory_order_relaxed) && haveOpenat2.load(std::memory_order_relaxed)) {
    int fd = openat2Beneath(dirfd, std::string(name), flags, mode);
    // Only ENOSYS leads to the walk. Any other failure, such as ELOOP for a link, is the final
    // answer.
    if (fd >= 0 || errno != ENOSYS) return fd;
    haveOpenat2.store(false);
  }
  return walkOpen(dirfd, name, flags, mode);
}

// The directory holding the last element of `name`, and that element. The parent is the
// root itself (not owned) when the name has a single element.
struct Parent {
  // Empty when `fd` is the root's own; otherwise it keeps `fd` open, so `fd` must not be used
  // after the Parent is gone.
  Handle owned;
  int fd = -1;
  std::string last;
};

Result<Parent> parentOf(int rootfd, std::string_view op, std::string_view name) {
  if (!validName(name)) return opError(op, name, EINVAL);
  Parent p;
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    p.fd = rootfd;
    p.last = std::string(name);
    return p;
  }
  // For "a/b/c" this opens "a/b" and leaves "c" as `last`. Links within "a/b" are refused here,
  // while "c" is not touched until the caller acts on it.
  int fd = confinedOpen(rootfd, name.substr(0, slash), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return opError(op, name, errno);
  p.owned = Handle(fd);
  p.fd = fd;
  p.last = std::string(name.substr(slash + 1));
  return p;
}

// The names in the directory open at `fd`, without "." and "..". Read through a second
// descriptor, so `fd` stays usable; gathered first, as removing while reading may skip some.
Result<std::vector<std::string>> namesIn(int fd, std::string_view shown) {
  // Opening "." gives a separate read position; a dup would share the offset of `fd`.
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return opError("open", shown, errno);
  DIR* d = ::fdopendir(own);
  if (!d) {
    int e = errno;
    ::close(own);
    return opError("open", shown, e);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return opError("read", shown, e);
  return names;
}

// Removes a tree of any depth with a bounded number of open descriptors: only the deepest
// few directories stay open, and one closed on the way down is reopened from its nearest
// open ancestor, name by name, never following a link, and only if it is still the same
// directory (device and inode).
class TreeRemoval {
 public:
  // `base` is borrowed: it must stay open during the removal and is not closed here.
  explicit TreeRemoval(int base) : base_(base) {}
  // After an early error return the stack still holds open directories; they are closed here.
  ~TreeRemoval() {
    for (auto& f : stack_) closeFd(f);
  }

  // Depth first, with each directory removed after its contents. For "t" holding file "a" and
  // empty folder "b": enter "t", unlink "a", enter "b", remove "b" through "t", then remove "t"
  // through base_. ENOENT counts as success throughout the checks and removals, since the entry is
  // gone either way.
  Status run(const std::string& name, std::string_view shown) {
    struct stat st;
    if (::fstatat(base_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return opError("lstat", shown, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(base_, name.c_str(), 0) != 0 && errno != ENOENT) return opError("unlink", shown, errno);
      return {};
    }
    if (auto s = enter(name, st, std::string(shown)); !s) return s;
    while (!stack_.empty()) {
      // Frames are reached by index because enter can grow stack_ and move them, which would leave
      // a reference dangling.
      const size_t i = stack_.size() - 1;
      if (stack_[i].next < stack_[i].names.size()) {
        // This frame may have been closed to keep within MaxOpen while a deeper one was being
        // emptied.
        if (auto s = reopen(i); !s) return s;
        const std::string child = stack_[i].names[stack_[i].next++];
        const std::string childShown = stack_[i].shown + "/" + child;
        if (::fstatat(stack_[i].fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return opError("lstat", childShown, errno);
        }
        if (!S_ISDIR(st.st_mode)) {
          if (::unlinkat(stack_[i].fd, child.c_str(), 0) != 0 && errno != ENOENT) return opError("unlink", childShown, errno);
          continue;
        }
        if (auto s = enter(child, st, childShown); !s) return s;
        continue;
      }
      // Frame has no closing destructor, so popping the moved-from entry leaves its descriptor
      // open for closeFd to close and count.
      Frame done = std::move(stack_[i]);
      stack_.pop_back();
      closeFd(done);
      int parent = base_;
      if (i > 0) {
        if (auto s = reopen(i - 1); !s) return s;
        parent = stack_[i - 1].fd;
      }
      // A directory that gained an entry after its names were read is not empty and fails here;
      // its names are not read again.
      if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return opError("remove", done.shown, errno);
    }
    return {};
  }

 private:
  // Opening a 33rd directory brings the count to 33 for a moment; the shallowest open one is then
  // closed and 32 remain.
  static constexpr size_t MaxOpen = 32;

  // One directory on the way down. `name` is a single element relative to the parent frame and
  // `shown` the path for messages; `dev` and `ino` come from the lstat made before the first open.
  // Names from `next` onward are still to be handled, and `fd` is -1 while the directory is
  // closed.
  struct Frame {
    std::string name;
    std::string shown;
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
    std::vector<std::string> names;
    size_t next = 0;
  };

  // Does nothing for a closed frame, so open_ drops once per descriptor.
  void closeFd(Frame& f) {
    if (f.fd < 0) return;
    ::close(f.fd);
    f.fd = -1;
    --open_;
  }

  // Opens frame `i`, whose parent is open.
  Status openOne(size_t i) {
    Frame& f = stack_[i];
    const int parent = i == 0 ? base_ : stack_[i - 1].fd;
    const int fd = ::openat(parent, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return opError("open", f.shown, errno);
    struct stat st;
    // O_NOFOLLOW stops a link but not a different directory moved to the same name, whose contents
    // would otherwise be deleted.
    if (::fstat(fd, &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino) {
      ::close(fd);
      return Error("remove " + f.shown + ": the folder was replaced while it was being removed");
    }
    f.fd = fd;
    ++open_;
    // Only the newest stays needed for the next step down; the shallowest go first.
    for (size_t k = 0; open_ > MaxOpen && k < i; ++k) closeFd(stack_[k]);
    return {};
  }

  // Makes frame `i` open again, walking down from its nearest open ancestor.
  Status reopen(size_t i) {
    // In a chain 40 deep, frames 0 to 7 are closed at the bottom. When frame 8 is finished,
    // reopen(7) finds no open ancestor and opens 0 to 7 in turn, starting from base_.
    if (stack_[i].fd >= 0) return {};
    size_t from = i;
    while (from > 0 && stack_[from - 1].fd < 0) --from;
    for (size_t k = from; k <= i; ++k)
      if (auto s = openOne(k); !s) return s;
    return {};
  }

  Status enter(const std::string& name, const struct stat& st, std::string shown) {
    // Pushed before it is opened, because openOne finds the parent and the expected identity
    // through the stack.
    stack_.push_back(Frame{name, std::move(shown), st.st_dev, st.st_ino});
    const size_t i = stack_.size() - 1;
    if (i > 0)
      if (auto s = reopen(i - 1); !s) return s;
    if (auto s = openOne(i); !s) return s;
    auto names = namesIn(stack_[i].fd, stack_[i].shown);
    if (!names) return names.error();
    stack_[i].names = std::move(*names);
    return {};
  }

  int base_;
  std::vector<Frame> stack_;
  size_t open_ = 0;
};

Status removeAllAt(int dirfd, const std::string& name, std::string_view shown) {
  return TreeRemoval(dirfd).run(name, shown);
}

}  // namespace

namespace detail {
void setWalkOnlyForTesting(bool on) { walkOnly.store(on); }
}  // namespace detail

Listing::~Listing() { close(); }

Listing& Listing::operator=(Listing&& o) noexcept {
  // Without this test a self-move would close the stream and lose it.
  if (this != &o) {
    close();
    dir_ = o.dir_;
    o.dir_ = nullptr;
  }
  return *this;
}

Result<Listing> Listing::of(Handle dir) {
  DIR* d = ::fdopendir(dir.get());
  if (!d) return SystemError("open directory", errno);
  // On success the stream owns the descriptor, so the handle must let go or it would be closed
  // twice; on failure the handle still closes it.
  dir.release();
  return Listing(d);
}

void Listing::close() {
  if (dir_) ::closedir(dir_);
  // Makes a second close harmless and lets nextView report the end.
  dir_ = nullptr;
}

namespace {
// Translates to the DT_* values, so an entry looks the same whether its type came from readdir or
// from fstatat.
unsigned char typeOfMode(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFREG: return DT_REG;
    case S_IFDIR: return DT_DIR;
    case S_IFLNK: return DT_LNK;
    case S_IFIFO: return DT_FIFO;
    case S_IFSOCK: return DT_SOCK;
    case S_IFCHR: return DT_CHR;
    case S_IFBLK: return DT_BLK;
    default: return DT_UNKNOWN;
  }
}
}  // namespace

Result<std::optional<EntryView>> Listing::nextView() {
  // A default-made or closed listing reads as empty, not as an error.
  if (!dir_) return std::optional<EntryView>();
  while (true) {
    errno = 0;
    dirent* ent = ::readdir(dir_);
    if (!ent) {
      if (errno != 0) return SystemError("read directory", errno);
      return std::optional<EntryView>();
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    unsigned char type = ent->d_type;
    // Some file systems report no entry types; ask the entry itself, without following it,
    // so callers that keep only files or folders never skip everything there.
    if (type == DT_UNKNOWN) {
      struct stat st;
      // If this fails, for example because the entry has just gone, it is still returned, with
      // DT_UNKNOWN.
      if (::fstatat(::dirfd(dir_), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = typeOfMode(st.st_mode);
    }
    return std::optional<EntryView>(EntryView{n, type});
  }
}

// A `max` of 0 gives an empty batch even when entries remain, which a caller would take for the
// end.
Result<std::vector<Entry>> Listing::next(size_t max) {
  std::vector<Entry> out;
  while (out.size() < max) {
    auto e = nextView();
    // Entries already gathered for this batch are dropped with the error.
    if (!e) return e.error();
    if (!*e) break;
    out.push_back(Entry{std::string((*e)->name), (*e)->type});
  }
  return out;
}

Result<Handle> Root::open(std::string_view name, int flags, mode_t mode) const {
  // Checked before either route, so both refuse the same names; RESOLVE_BENEATH by itself would
  // let "a/../b" through.
  if (!validName(name)) return opError("open", name, EINVAL);
  int fd = confinedOpen(dir_.get(), name, flags, mode);
  if (fd < 0) return opError("open", name, errno);
  return Handle(fd);
}

Result<Handle> Root::create(std::string_view name, mode_t mode) const {
  // O_EXCL also refuses a symbolic link as the last element, even a dangling one.
  return open(name, O_WRONLY | O_CREAT | O_EXCL, mode);
}

Status Root::mkdir(std::string_view name, mode_t mode) const {
  auto p = parentOf(dir_.get(), "mkdir", name);
  if (!p) return p.error();
  // The process's umask still applies to `mode`.
  if (::mkdirat(p->fd, p->last.c_str(), mode) != 0) return opError("mkdir", name, errno);
  return {};
}

Result<struct stat> Root::lstat(std::string_view name) const {
  auto p = parentOf(dir_.get(), "lstat", name);
  if (!p) return p.error();
  struct stat st;
  if (::fstatat(p->fd, p->last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return opError("lstat", name, errno);
  return st;
}

Status Root::unlink(std::string_view name) const {
  auto p = parentOf(dir_.get(), "unlink", name);
  if (!p) return p.error();
  // Without AT_REMOVEDIR a directory is refused; removeAll handles those.
  if (::unlinkat(p->fd, p->last.c_str(), 0) != 0) return opError("unlink", name, errno);
  return {};
}

Status Root::rename(std::string_view from, std::string_view to) const {
  auto a = parentOf(dir_.get(), "rename", from);
  if (!a) return a.error();
  auto b = parentOf(dir_.get(), "rename", to);
  if (!b) return b.error();
  // Both parents stay open until this returns. An existing file at `to` is replaced.
  if (::renameat(a->fd, a->last.c_str(), b->fd, b->last.c_str()) != 0)
    return SystemError("rename " + std::string(from) + " " + std::string(to), errno);
  return {};
}

Status Root::removeAll(std::string_view name) const {
  auto p = parentOf(dir_.get(), "remove", name);
  // Only a missing last element counts as already removed; a missing directory before it is an
  // error from parentOf.
  if (!p) return p.error();
  // rmdir does not accept ".", so without this test the contents would be deleted before the call
  // failed.
  if (p->last == ".") return opError("remove", name, EINVAL);
  return removeAllAt(p->fd, p->last, name);
}

Result<Root> Root::openRoot(std::string_view name) const {
  auto h = open(name, O_RDONLY | O_DIRECTORY);
  if (!h) return h.error();
  return Root(std::move(*h));
}

Result<Listing> Root::list(std::string_view name) const {
  // A fresh descriptor for each listing gives it its own read position and lets it outlive this
  // root.
  auto h = open(name, O_RDONLY | O_DIRECTORY);
  if (!h) return h.error();
  DIR* d = ::fdopendir(h->get());
  if (!d) return opError("open", name, errno);
  h->release();
  return Listing(d);
}

Result<Root> OpenConfined(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open " + path, errno);
  return Root(Handle(fd));
}

}  // namespace vorn::mounted
