/*
 * Lists folders of the media volume page by page and serves single files or JPEG thumbnails of
 * photos. Both handlers check the requested path as text first, then open the volume anew for the
 * request, then walk to the target one folder at a time, and work on the resulting descriptor from
 * there on. A path refused by the walk is answered like a missing one, while an unavailable volume
 * gives 503. The extension table decides which files are listed or served at all, so a file with
 * another extension stays invisible in both.
 */
#include "backend/media/media_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "images/media_images.hpp"
#include "files/names.hpp"
#include "files/error_kinds.hpp"
#include "http/file_server.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/object.hpp"
#include "mounted/mount_guard.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

// A full page is closed when a further match turns up, so a folder of exactly 60 matches has no
// next page.
constexpr std::size_t PageEntries = 60;
constexpr std::size_t ReadBatch = 128;
constexpr std::string_view VolumeUnavailable = "Media disk unavailable. Check Storage.";

struct MediaKind {
  std::string_view extension, type;
};
// Extensions are lower case and include the dot, as mediaType compares them. The part of the type
// before "/" becomes the kind shown in a listing.
constexpr std::array<MediaKind, 14> MediaTypes{{
    {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},   {".webp", "image/webp"},
    {".gif", "image/gif"},   {".mp4", "video/mp4"},   {".m4v", "video/mp4"},   {".webm", "video/webm"},
    {".mp3", "audio/mpeg"},  {".m4a", "audio/mp4"},   {".ogg", "audio/ogg"},   {".opus", "audio/ogg"},
    {".wav", "audio/wav"},   {".flac", "audio/flac"},
}};

// Used when an open succeeded but the result is refused, so that a wrong kind of file looks the
// same to callers as a missing one.
Error notExist() { return files::FileError("open", ENOENT); }

// "video/mp4" gives "video". The result points into the argument, which here is text of the static
// table.
std::string_view kindOf(std::string_view type) { return type.substr(0, type.find('/')); }

std::chrono::system_clock::time_point modTime(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

struct MediaEntry {
  std::string name;
  // A view without an owner: it has to point at static text, as the literal "folder" and the types
  // in MediaTypes are.
  std::string_view kind;
  std::int64_t size = 0;
  json::Object toJson() const {
    return json::Object().always("name", name).always("kind", kind).whenNotEmpty("size", size);
  }
};

// Reads from `fd` at most `budget` bytes in all.
images::ImageRead boundedReader(int fd, std::size_t budget) {
  // The remaining budget is on the heap so that copies of the returned reader draw on one count
  // instead of each starting again with the full budget.
  auto left = std::make_shared<std::size_t>(budget);
  return [fd, left](unsigned char* buf, std::size_t n) -> std::size_t {
    if (n > *left) n = *left;
    if (n == 0) return 0;
    ssize_t got;
    do got = ::read(fd, buf, n);
    while (got < 0 && errno == EINTR);
    // A read error ends the input just as the end of the file does; the image code then has to
    // cope with a truncated picture.
    if (got <= 0) return 0;
    *left -= std::size_t(got);
    return std::size_t(got);
  };
}

// Reads the picture's dimensions first and refuses too many pixels before the costly full decode.
// Each false return comes before anything is written to the response, so the caller can still
// answer 404.
bool writeThumbnail(http::ResponseWriter& w, int fd) {
  auto size = images::ReadImageSize(boundedReader(fd, images::ThumbnailMaxBytes));
  if (!size || size->width <= 0 || size->height <= 0 ||
      std::uint64_t(size->width) * std::uint64_t(size->height) > images::ThumbnailMaxPixels)
    return false;
  // Reading the dimensions moved the descriptor's offset; without the rewind the decoder would
  // start in the middle of the file.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  auto jpeg = images::MakeThumbnail(boundedReader(fd, images::ThumbnailMaxBytes));
  if (!jpeg) return false;
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Length", std::to_string(jpeg->size()));
  w.writeHeader(200);
  (void)w.write(*jpeg);
  return true;
}

}  // namespace

// "Trip/IMG_1.JPG" is cut to "IMG_1.JPG", then to ".JPG", lowered to ".jpg" and found as
// "image/jpeg". The result points into the static table and so stays valid after `name` is gone.
std::string_view mediaType(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Lowered in place: a folder listing asks this of every entry.
  std::string_view ext = name.substr(dot);
  char lowered[8];
  // Eight bytes hold each extension of the table with its dot; anything longer cannot match and
  // would overrun the buffer. A longer table entry needs a larger buffer.
  if (ext.size() > sizeof lowered) return {};
  for (size_t i = 0; i < ext.size(); ++i) lowered[i] = text::Lower(ext[i]);
  ext = std::string_view(lowered, ext.size());
  for (const MediaKind& k : MediaTypes)
    if (k.extension == ext) return k.type;
  return {};
}

bool mediaPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty() || path.size() > 4096 || !text::ValidUtf8(path)) return false;
  std::size_t slashes = 0;
  for (char c : path) slashes += c == '/';
  // At most 31 slashes means at most 32 elements, which also bounds the depth of the recursion in
  // openMediaPath.
  if (slashes > 31) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty elements, "." and ".." and every hidden name all fail here.
    if (!files::PlainName(part) || part.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<mounted::Root> openMediaVolume(const platform::System& sys) {
  return mounted::OpenRoot(sys.path(platform::paths::MediaVolume));
}

// Each call opens one folder and recurses with the rest: "a/b/c.jpg" opens a, then b within a,
// then c.jpg within b. The path must have passed mediaPath before.
Result<files::UniqueFd> openMediaPath(const mounted::Root& root, std::string_view path, bool wantFolder) {
  std::size_t slash = path.find('/');
  if (path != "." && slash != std::string_view::npos) {
    std::string_view first = path.substr(0, slash);
    auto dir = root.open(first, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir) return dir.error();
    auto inner = root.openRoot(first);
    if (!inner) return inner.error();
    // The folder opened and the root made from the same name must be one folder, so a
    // rename between the two opens cannot lead the walk elsewhere.
    struct stat a {}, b {};
    if (::fstat(dir->get(), &a) != 0 || ::fstatat(inner->fd(), ".", &b, AT_SYMLINK_NOFOLLOW) != 0 ||
        a.st_dev != b.st_dev || a.st_ino != b.st_ino)
      return notExist();
    return openMediaPath(*inner, path.substr(slash + 1), wantFolder);
  }
  // Non-blocking so that a pipe named like a photo cannot hold the open.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (wantFolder ? O_DIRECTORY : 0);
  // O_NOFOLLOW guards just the last element of a path, which suffices because the path is a single
  // element or "." by now.
  auto f = root.open(path, flags);
  if (!f) return f.error();
  struct stat st {};
  if (::fstat(f->get(), &st) != 0) return notExist();
  // The type is taken from the open descriptor rather than the name, so it describes exactly what
  // the caller receives.
  if (wantFolder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return notExist();
  return std::move(*f);
}

http::Handler listMedia(MediaVolumeOpener open) {
  return [open = std::move(open)](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    std::string folder = r.query("path");
    if (folder.empty()) folder = ".";
    if (!mediaPath(folder)) return http::WriteError(w, 400, "Invalid media folder.");
    std::uint64_t offset = 0;
    // The list of values tells a missing offset from an empty one: no offset starts at 0, while
    // "?offset=" is refused.
    if (std::string o = r.query("offset"); !r.queryValues("offset").empty()) {
      // Eighteen digits stay well below the limit of 64 bits, so the conversion below cannot
      // overflow and throw.
      if (o.empty() || o.size() > 18 || o.find_first_not_of("0123456789") != std::string::npos)
        return http::WriteError(w, 400, "Invalid media page.");
      offset = std::stoull(o);
    }
    auto volume = open();
    if (!volume) return http::WriteError(w, 503, VolumeUnavailable);
    auto dir = openMediaPath(*volume, folder, true);
    if (!dir) return http::NotFound(w);
    // The listing takes over the descriptor it is given, but `dir` is still needed to look at the
    // files, hence the duplicate.
    files::UniqueFd copy(::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return http::WriteError(w, 503, "Unable to read media folder.");
    auto listing = mounted::Listing::of(std::move(copy));
    if (!listing) return http::WriteError(w, 503, "Unable to read media folder.");

    std::vector<MediaEntry> page;
    std::uint64_t number = 0, next = 0;
    for (std::size_t seen = 0;; ++seen) {
      // Counts entries read, including those skipped below, so a long run of unsuitable names
      // still reaches this check every 128 entries.
      if (seen % ReadBatch == 0 && r.stopToken().stop_requested()) break;
      auto e = listing->nextView();
      if (!e) return http::WriteError(w, 503, "Unable to read media folder.");
      if (!*e) break;
      const mounted::EntryView& entry = **e;
      if (entry.type != DT_REG && entry.type != DT_DIR) continue;
      // Names that a later request could not use, such as hidden ones, are left out and not
      // counted.
      if (!mediaPath(entry.name)) continue;
      std::string_view type;
      if (entry.type == DT_REG) {
        type = mediaType(entry.name);
        if (type.empty()) continue;
      }
      // Entries before the page are only counted: the folder's own entry types tell them
      // apart, so a deep page costs a read of the folder, not a look at every file in it.
      if (number < offset) {
        ++number;
        continue;
      }
      MediaEntry m{std::string(entry.name), "folder", 0};
      if (entry.type == DT_REG) {
        struct stat st {};
        // The file may have vanished or been replaced since the folder was read; such an entry is
        // skipped.
        if (::fstatat(dir->get(), entry.cname(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        m.kind = kindOf(type);
        m.size = st.st_size;
      }
      // One more match than fits proves that another page exists. From offset 0, the 61st match
      // finds `number` at 60, which becomes the offset of the next page; otherwise `next` stays 0.
      if (page.size() == PageEntries) {
        next = number;
        break;
      }
      page.push_back(std::move(m));
      ++number;
    }
    http::WriteJson(w, 200, json::Object().always("entries", page).whenNotEmpty("next", next).line());
  };
}

http::Handler serveMedia(MediaVolumeOpener open, std::shared_ptr<tasks::Slots> thumbnails) {
  return [open = std::move(open), thumbnails = std::move(thumbnails)](http::ResponseWriter& w, http::Request& r) {
    std::string path = r.query("path");
    std::string_view type = mediaType(path);
    if (!mediaPath(path) || type.empty()) return http::NotFound(w);
    auto volume = open();
    if (!volume) return http::WriteError(w, 503, VolumeUnavailable);
    auto file = openMediaPath(*volume, path, false);
    if (!file) return http::NotFound(w);
    if (r.query("thumbnail") != "1") {
      // Size and time come from the open descriptor, so they belong to the file being sent even if
      // its name is reused meanwhile.
      struct stat st {};
      if (::fstat(file->get(), &st) != 0) return http::NotFound(w);
      w.header().set("Content-Type", std::string(type));
      w.header().set("Cache-Control", "no-store");
      (void)w.extendWriteDeadline(120s);
      http::ServeFile(w, r, file->get(), path, modTime(st), st.st_size);
      return;
    }
    // Waits up to three seconds for a free thumbnail slot and holds it until the handler returns,
    // which limits how many pictures are decoded at once.
    auto lease = thumbnails->take(r.context().withTimeout(3s));
    if (!lease) {
      // When the request itself was cancelled nobody is waiting, so no answer is written;
      // otherwise the wait ran out.
      if (r.context().canceled()) return;
      return http::WriteError(w, 503, "Thumbnail generator busy.");
    }
    if (type != "image/jpeg" && type != "image/png") return http::NotFound(w);
    if (!writeThumbnail(w, file->get())) http::NotFound(w);
  };
}

std::vector<RouteRow> MediaRows() {
  auto opener = [](RouterState& s) {
    // The opener outlives this call inside the handler, so it keeps a pointer to the system
    // object, which must live as long as the routes.
    const platform::System* sys = &s.sys;
    return MediaVolumeOpener([sys] { return openMediaVolume(*sys); });
  };
  return {
      {RouteScope::Appliance, "GET /api/media", [opener](RouterState& s) { return listMedia(opener(s)); }},
      {RouteScope::Appliance, "GET /api/media/file",
       [opener](RouterState& s) { return serveMedia(opener(s), s.services.thumbnails); }},
  };
}

}  // namespace vorn::backend
