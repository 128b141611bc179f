// Renaming, moving and new folders inside "Phone uploads": relative to folders opened by the
// safe walk, and never replacing a name that exists.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/media/media_library.hpp"
#include "backend/media/media_upload.hpp"
#include "files/error_kinds.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/fields.hpp"
#include "json/http_body.hpp"
#include "text/utf8.hpp"

namespace vorn::backend {
namespace {

// With its slash the prefix has 14 characters, so a sibling such as "Phone uploads2/a.jpg" does
// not match.
constexpr std::string_view UploadsPrefix = "Phone uploads/";

struct MediaChange {
  std::string action, source, target;
  void fromJson(json::Fields& f) { f.get("action", action).get("source", source).get("target", target); }
};

// "Phone uploads/Trip/a.jpg" gives "Phone uploads/Trip" and "a.jpg". The path must contain a
// slash: without one both halves would be the whole path. The halves are views into the argument.
std::pair<std::string_view, std::string_view> splitLast(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Flushing a folder's descriptor makes changes to its names last through a power loss; flushing a
// file alone does not promise that.
Status flush(int fd) {
  if (::fsync(fd) != 0) return SystemError("flush folder", errno);
  return {};
}

}  // namespace

// Walks by code point, because U+0080 to U+009F take two bytes in UTF-8: U+0085 is C2 85, and
// neither byte can be judged alone.
bool hasControlCharacter(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return true;
      ++i;
      continue;
    }
    unsigned rune = 0;
    std::size_t n = text::Utf8Length(s, i, rune);
    // A length of 0 marks an invalid sequence. Returning here also keeps the loop from standing
    // still.
    if (n == 0) return true;
    if (rune >= 0x7f && rune <= 0x9f) return true;
    i += n;
  }
  return false;
}

// The bare folder cannot be named: "Phone uploads" is too short, and "Phone uploads/" ends in an
// empty element that mediaPath refuses.
bool validUploadPath(std::string_view path) {
  return mediaPath(path) && path.size() > 13 && path.substr(0, UploadsPrefix.size()) == UploadsPrefix &&
         !hasControlCharacter(path);
}

// Opens the parent folders and then acts on the last names relative to those descriptors, so a
// folder renamed meanwhile does not redirect the change. Any action other than "folder" is treated
// as a move; the paths and action must be checked by the caller.
Status applyMediaChange(const mounted::Root& volume, std::string_view action, std::string_view source,
                        std::string_view target) {
  auto [targetDir, targetName] = splitLast(target);
  auto into = openMediaPath(volume, targetDir, true);
  if (!into) return into.error();
  std::string name(targetName);
  if (action == "folder") {
    if (::mkdirat(into->get(), name.c_str(), 0770) != 0) return SystemError("make folder " + name, errno);
    return flush(into->get());
  }
  auto [sourceDir, sourceName] = splitLast(source);
  auto from = openMediaPath(volume, sourceDir, true);
  if (!from) return from.error();
  std::string old(sourceName);
  struct stat st {};
  // Not following links means a link is seen as a link and refused below, as folders are; only
  // regular files are moved.
  if (::fstatat(from->get(), old.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SystemError("read " + old, errno);
  if (!S_ISREG(st.st_mode)) return files::FileError("read " + old, ENOENT);
  // The check for an existing target and the rename are one step in the kernel, so a file created
  // at the last moment is not overwritten but gives EEXIST.
  if (::renameat2(from->get(), old.c_str(), into->get(), name.c_str(), RENAME_NOREPLACE) != 0)
    return SystemError("move " + old, errno);
  // The move has already happened here, so both folders are flushed even if the first flush fails.
  // Two failures are joined into one text that carries the errno of the first.
  Status a = flush(into->get()), b = flush(from->get());
  if (!a.ok() && !b.ok()) return Error(a.error().text() + "; " + b.error().text(), b.error()).withErrno(a.error().errnum());
  return a.ok() ? b : a;
}

http::Handler mediaOrganize(MediaVolumeOpener open) {
  return [open = std::move(open)](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    constexpr std::string_view BadPath = "Enter a valid path within Phone uploads.";
    if (!json::IsJsonContentType(r.header("Content-Type"))) return http::WriteError(w, 400, BadPath);
    r.limitBody(8192);
    auto body = r.readAll();
    MediaChange change;
    if (!body || !json::DecodeFirst(*body, 8192, change, json::Mode::Lenient).ok() || !validUploadPath(change.target))
      return http::WriteError(w, 400, BadPath);
    if (change.action == "move") {
      // Types are compared, not extensions: "a.jpg" may become "b.jpeg", since both are
      // image/jpeg, but not "b.png".
      std::string_view type = mediaType(change.source);
      if (!validUploadPath(change.source) || type.empty() || mediaType(change.target) != type)
        return http::WriteError(w, 400, "Choose a supported file and keep its file type.");
    } else if (change.action == "folder") {
      if (!change.source.empty()) return http::WriteError(w, 400, "Invalid folder request.");
    } else {
      return http::WriteError(w, 400, "Choose a media action.");
    }
    auto volume = open();
    if (!volume) return http::WriteError(w, 503, "Media disk unavailable. Check Storage.");
    Status done = applyMediaChange(*volume, change.action, change.source, change.target);
    if (done.ok()) return w.writeHeader(204);
    // ENOENT also stands for a source that is not a regular file, so that case is answered with
    // 404 too.
    switch (done.error().errnum()) {
      case EEXIST:
      case ENOTEMPTY: return http::WriteError(w, 409, "That name is already in use.");
      case ENOENT:
      case ENOTDIR:
      case ELOOP: return http::WriteError(w, 404, "The source or destination folder is unavailable.");
      default: return http::WriteError(w, 409, "Could not organize media. Check the Media disk permissions.");
    }
  };
}

std::vector<RouteRow> MediaOrganizeRows() {
  return {{RouteScope::Appliance, "POST /api/media/organize", [](RouterState& s) {
             const platform::System* sys = &s.sys;
             return mediaOrganize([sys] { return openMediaVolume(*sys); });
           }, SameOrigin("Open Media Library on the local appliance.")}};
}

}  // namespace vorn::backend
