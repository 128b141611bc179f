/*
 * Reads tar archives through libarchive under caps on entry count, bytes per file and bytes in
 * total. Extract writes below a destination: each header is counted, its name judged and cleaned,
 * missing parents are made, and data blocks go to their own offsets. EachEntry walks an archive
 * held in memory and hands its entries to a callback instead. Both work as they read, so an error
 * leaves the entries before it already unpacked or delivered.
 */
#include "tarball/tarball.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "files/names.hpp"
#include "files/unique_fd.hpp"

namespace vorn::tarball {
namespace {

// Makes every directory of `rel` below `root` (0755), refusing a step that exists as
// anything but a real directory (a symbolic link placed there would lead outside).
Status makeDirectories(const std::string& root, std::string_view rel) {
  // `root` itself is neither checked nor made, so it has to exist. For "a/b" under "/d" the loop
  // visits "/d/a", then "/d/a/b".
  std::string path = root;
  while (!rel.empty()) {
    std::size_t slash = rel.find('/');
    path += "/";
    path += rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // lstat does not follow links, so a symbolic link fails here even when it points at a
      // directory.
      if (!S_ISDIR(st.st_mode)) return Error("not a directory: " + path);
      continue;
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return SystemError("mkdir " + path, errno);
  }
  return {};
}

Status writeAt(int fd, const char* data, std::size_t n, std::int64_t offset) {
  // pwrite may take fewer bytes than asked, so pointer, count and offset move on together until
  // nothing is left.
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", errno);
    }
    data += w;
    n -= std::size_t(w);
    offset += w;
  }
  return {};
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Error archiveError(struct archive* a, std::string step) {
  // The text belongs to the reader, so it is copied into the Error before the reader is freed; it
  // can be null.
  const char* text = archive_error_string(a);
  return Error(std::move(step) + ": " + (text ? text : "unknown error"));
}

// A name with a ".." step anywhere, even one that cleans away, is not something we made.
bool climbs(std::string_view raw) {
  while (!raw.empty()) {
    std::size_t slash = raw.find('/');
    // Whole steps are compared: "a/../b" is caught at its second step, while "..a" is an ordinary
    // name.
    if (raw.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

Status Extract(const std::string& archivePath, const std::string& destination, const Limits& limits,
               const std::function<bool(std::string_view)>& skip) {
  ExtractOptions o;
  o.limits = limits;
  o.skip = skip;
  return Extract(archivePath, destination, o);
}

Status Extract(const std::string& archivePath, const std::string& destination, const ExtractOptions& options) {
  const Limits& limits = options.limits;
  const auto& skip = options.skip;
  const Error unsafe("package holds a link, device, absolute or climbing name");
  // The deleter frees the reader on every return below.
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a) return Error("open archive: out of memory");
  // Only the chosen decompressor is registered, so the caller has to know how the archive was
  // packed.
  if (options.compression == Compression::Zstd)
    archive_read_support_filter_zstd(a.get());
  else
    archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
    return archiveError(a.get(), "open archive");
  std::string dest = files::CleanPath(destination);

  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still gives a usable entry; any other result ends the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveError(a.get(), "read archive");
    // Skipped entries count too: a package of endless empty names is as much a bomb.
    if (++entries > limits.entries) return Error("package holds more than its limit of entries");
    const char* raw = archive_entry_pathname(entry);
    const std::string_view rawName = raw ? raw : "";
    const mode_t type = archive_entry_filetype(entry);
    // This looks at the raw name because cleaning can remove the evidence: "a/../b" no longer
    // shows its ".." step afterwards.
    if (options.refuseUnsafe &&
        (rawName.empty() || rawName.front() == '/' || climbs(rawName) || archive_entry_hardlink(entry) != nullptr ||
         archive_entry_symlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)))
      return unsafe;
    const std::string name = files::CleanPath(rawName);
    // "." is the destination itself, so there is nothing to make. rfind with position 0 can match
    // only at the start, which makes it a prefix test.
    if (name == "." || name.rfind("..", 0) == 0 || name.front() == '/') continue;
    const std::string target = dest + "/" + name;
    if (target.rfind(dest + "/", 0) != 0) continue;
    // `skip` sees the cleaned name, so "./a" and "a" can be matched alike. What it accepts adds
    // nothing to `total`.
    if (skip && skip(name)) continue;

    if (type == AE_IFDIR) {
      if (Status st = makeDirectories(dest, name); !st) return st;
      continue;
    }
    // Hard links have a regular file type with a link target; they are skipped like the others.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;

    // A declared size over the limit fails before a file is created. The check on each block below
    // is still needed for entries that declare none.
    if (archive_entry_size_is_set(entry) && std::uint64_t(archive_entry_size(entry)) > limits.perEntry)
      return Error("package holds a file larger than its size limit");
    // An archive need not list parents before their files: "a/b/c.txt" makes "a" and "a/b" here.
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos)
      if (Status st = makeDirectories(dest, std::string_view(name).substr(0, slash)); !st) return st;
    // O_NOFOLLOW refuses a symbolic link as the last step, which makeDirectories does not look at.
    // O_TRUNC lets a later entry of the same name replace the earlier contents.
    files::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return SystemError("create " + target, errno);
    // The umask can take bits from the mode given to open, and a file that already existed keeps
    // its old mode, so 0644 is set outright.
    if (::fchmod(fd.get(), 0644) != 0) return SystemError("chmod " + target, errno);

    // Blocks come with their offsets, so holes of a sparse entry stay holes here.
    std::uint64_t length = 0;
    for (;;) {
      const void* buf = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a.get(), &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(a.get(), "read " + name);
      if (offset < 0) return archiveError(a.get(), "read " + name);
      // Limits are measured by where a block ends, so holes count as well: 10 bytes at offset 1000
      // count as 1010.
      const std::uint64_t end = std::uint64_t(offset) + size;
      if (end > limits.perEntry) return Error("package holds a file larger than its size limit");
      if (total + end > limits.total) return Error("package unpacks to more than its size limit");
      if (Status st = writeAt(fd.get(), static_cast<const char*>(buf), size, offset); !st) return Wrap("write " + target, st.error());
      length = std::max(length, end);
    }
    // A sparse file may end in a hole that no block covers. If the last block ends at 1010 and the
    // header says 4096, ftruncate below extends the file to 4096.
    if (archive_entry_size_is_set(entry)) length = std::max(length, std::uint64_t(archive_entry_size(entry)));
    // Checked again because the declared size may have raised `length` above every block's end.
    if (total + length > limits.total) return Error("package unpacks to more than its size limit");
    if (::ftruncate(fd.get(), off_t(length)) != 0) return SystemError("size " + target, errno);
    // release() gives up ownership first, so the descriptor is not closed twice, and closing by
    // hand lets a late write error be reported.
    if (::close(fd.release()) != 0) return SystemError("close " + target, errno);
    total += length;
  }
  return {};
}

Status EachEntry(std::string_view archive, const Limits& limits, const std::function<Status(const Entry&)>& each) {
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a) return Error("open archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // libarchive reads from the caller's buffer in place, so the bytes must stay valid and unchanged
  // until this function returns, callbacks included.
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return archiveError(a.get(), "open archive");
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveError(a.get(), "read archive");
    if (++entries > limits.entries) return Error("package holds more than its limit of entries");
    Entry e;
    const char* raw = archive_entry_pathname(entry);
    e.name = raw ? raw : "";
    e.regular = archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
    if (e.regular) {
      if (archive_entry_size_is_set(entry) && std::uint64_t(archive_entry_size(entry)) > limits.perEntry)
        return Error("package holds a file larger than its size limit");
      char buf[64 * 1024];
      for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) return archiveError(a.get(), "read " + e.name);
        // Both limits are tested before the append, so `e.data` never grows past them. `total`
        // holds only finished entries, hence the current size is added.
        if (e.data.size() + std::size_t(n) > limits.perEntry) return Error("package holds a file larger than its size limit");
        if (total + e.data.size() + std::size_t(n) > limits.total) return Error("package unpacks to more than its size limit");
        e.data.append(buf, std::size_t(n));
      }
      total += e.data.size();
    }
    // Unlike in Extract, the name has not been cleaned or refused, so `each` must judge it before
    // using it as a path.
    if (Status st = each(e); !st) return st;
  }
}

}  // namespace vorn::tarball
