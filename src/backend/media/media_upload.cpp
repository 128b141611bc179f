/*
 * Receives one photo or video from a phone and publishes it in "Phone uploads". Cheap checks of
 * name and length come first, then the upload slot, the folder and its free space, and then the
 * first bytes are compared with the type the name claims. The body goes to a hidden temporary
 * name, and a complete, flushed file is then linked to its final name. Early returns rely on
 * destructors to free the slot and remove the temporary name.
 */
#include "backend/media/media_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "images/media_images.hpp"
#include "crypto/random.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/object.hpp"
#include "mounted/confined_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t MaxUploadBytes = 512LL << 20;
// Kept free on top of the upload itself: a 512 MiB file needs 1.5 GiB available.
constexpr std::uint64_t FreeSpaceMargin = 1ULL << 30;
constexpr std::size_t SniffBytes = 512;

// A write may take just part of the data, so the pointer and count advance until nothing is left;
// an interrupted call is repeated.
bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= std::size_t(k);
  }
  return true;
}

// A plain name without folders, and no audio. The cap of 180 bytes leaves room for the random text
// added to the final name.
bool acceptableName(std::string_view name) {
  std::string_view type = mediaType(name);
  return mediaPath(name) && name.find('/') == std::string_view::npos && name.size() <= 180 &&
         !hasControlCharacter(name) && (type.substr(0, 6) == "image/" || type.substr(0, 6) == "video/");
}

// Removes the temporary name on every way out of the handler.
struct TemporaryName {
  // A reference, so the root must be declared before this object and thereby destroyed after it.
  const mounted::Root& dir;
  std::string name;
  // Set once the file was really created; until then the name might belong to someone else and
  // must not be removed.
  bool created = false;
  ~TemporaryName() {
    if (!created) return;
    (void)::unlinkat(dir.fd(), name.c_str(), 0);
    (void)::fsync(dir.fd());
  }
};

}  // namespace

http::Handler UploadMedia(MediaVolumeOpener open) {
  // Created once per handler and shared by its copies, so they all compete for the same single
  // slot.
  auto slot = std::make_shared<tasks::Slots>(1);
  return [open = std::move(open), slot](http::ResponseWriter& w, http::Request& r) {
    std::string name = r.query("name");
    if (!acceptableName(name)) return http::WriteError(w, 400, "Choose a supported photo or video.");
    std::int64_t length = r.contentLength();
    if (length < 1 || length > MaxUploadBytes)
      return http::WriteError(w, 413, "File must have a known size between 1 byte and 512 MiB.");
    // Does not wait: a second upload is turned away at once. The lease lasts until the handler
    // returns.
    auto lease = slot->tryTake();
    if (!lease) return http::WriteError(w, 429, "An upload is already running.");

    auto volume = open();
    if (!volume) return http::WriteError(w, 503, "Media disk unavailable. Check Storage.");
    auto folder = volume->open("Phone uploads", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder) return http::WriteError(w, 503, "Phone uploads folder is unavailable.");
    // Going through the open descriptor makes a root of the very folder opened above, without
    // looking its name up a second time.
    auto uploads = mounted::OpenConfined("/proc/self/fd/" + std::to_string(folder->get()));
    if (!uploads) return http::WriteError(w, 503, "Phone uploads folder is unavailable.");

    struct statvfs vfs {};
    if (::fstatvfs(uploads->fd(), &vfs) != 0 ||
        std::uint64_t(vfs.f_bavail) * vfs.f_frsize < std::uint64_t(length) + FreeSpaceMargin)
      return http::WriteError(w, 507, "Media disk needs more free space.");

    (void)w.extendReadDeadline(600s);
    (void)w.extendWriteDeadline(600s);
    r.limitBody(MaxUploadBytes);
    std::string head(SniffBytes, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so this repeats until 512 bytes or the end of
    // the body; a shorter file is judged by what it has.
    while (got < SniffBytes) {
      auto n = r.read(head.data() + got, SniffBytes - got);
      if (!n) return http::WriteError(w, 400, "Unable to read upload.");
      if (*n == 0) break;
      got += *n;
    }
    head.resize(got);
    if (!images::UploadFormat(mediaType(name), head))
      return http::WriteError(w, 415, "File content does not match a supported photo or video.");

    std::string random = crypto::RandomText();
    TemporaryName temp{*uploads, ".upload-" + random};
    // Readable by the owner alone while incomplete; the mode is widened to 0640 after the last
    // byte.
    auto file = uploads->create(temp.name, 0600);
    if (!file) return http::WriteError(w, 503, "Cannot write to the Media disk.");
    temp.created = true;

    std::int64_t written = 0;
    // These bytes were already taken from the request for the type check, so they must be written
    // before the rest.
    bool ok = writeAll(file->get(), head.data(), head.size());
    written += std::int64_t(head.size());
    std::string buf(64 << 10, '\0');
    while (ok) {
      auto n = r.read(buf.data(), buf.size());
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) break;
      ok = writeAll(file->get(), buf.data(), *n);
      written += std::int64_t(*n);
    }
    // A body that ends early reads like a normal end, so the count against the announced length is
    // what reveals it.
    if (!ok || written != length || r.stopToken().stop_requested()) return http::WriteError(w, 400, "Upload interrupted.");
    if (::fchmod(file->get(), 0640) != 0 || ::fsync(file->get()) != 0 || ::close(file->release()) != 0)
      return http::WriteError(w, 507, "Unable to finish writing to the Media disk.");

    // "IMG.jpg" becomes "IMG-", the random text, then ".jpg". The dot exists because
    // acceptableName required a known extension.
    std::size_t dot = name.rfind('.');
    std::string finalName = name.substr(0, dot) + "-" + random + name.substr(dot);
    // A hard link never replaces an existing name.
    if (::linkat(uploads->fd(), temp.name.c_str(), uploads->fd(), finalName.c_str(), 0) != 0)
      return http::WriteError(w, 503, "Unable to publish upload.");
    // The file has two names at this point; the destructor of `temp` removes the hidden one, and
    // the content stays under the final name.
    w.header().set("Content-Type", "application/json");
    http::WriteJson(w, 201, json::Object().always("path", "Phone uploads/" + finalName).line());
  };
}

}  // namespace vorn::backend
