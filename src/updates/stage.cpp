/*
 * Downloads a signed release into a directory so that a file under its final name has passed the
 * signed size and digest. The envelope comes first, and its verified manifest gives the target
 * name, the artifact URL and the expected size and hash. A matching file already in place is
 * reused; otherwise the artifact streams through a hashing copy into a temporary file, which is
 * renamed only once the whole body matches. The envelope is stored beside the artifact last, so
 * its presence follows a finished artifact.
 */
#include "updates/stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include "files/atomic_file.hpp"
#include "files/unique_fd.hpp"
#include "text/ascii.hpp"
#include "url/url.hpp"

namespace vorn::updates {

const Error ArtifactVerificationFailed("artifact failed the signed size or SHA-256 verification");

namespace {

constexpr std::size_t CopyBuffer = 1 << 20;

// A temporary file `prefix`XXXXXX in `dir`, removed unless kept.
struct TempFile {
  std::string path;
  files::UniqueFd fd;
  bool keep = false;
  ~TempFile() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
  Status create(const std::string& dir, const char* prefix) {
    // mkostemp overwrites the six X characters in place, so it needs a writable string. `path` is
    // set only after success, which keeps the destructor from unlinking a name that was never
    // created.
    std::string tmpl = dir + "/" + prefix + "XXXXXX";
    const int f = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (f < 0) return SystemError("create temporary file in " + dir, errno);
    path = tmpl;
    fd = files::UniqueFd(f);
    return {};
  }
  // fsync, close and rename over `target`.
  Status publish(const std::string& target) {
    // The data is synced before the rename, so after a crash the final name should not stand for
    // content that never reached the disk.
    if (::fsync(fd.get()) != 0) return SystemError("sync " + path, errno);
    // release() gives up ownership before the close, so the descriptor is not closed a second time
    // and a late write error is still reported.
    if (::close(fd.release()) != 0) return SystemError("close " + path, errno);
    if (::rename(path.c_str(), target.c_str()) != 0) return SystemError("rename " + path, errno);
    // Set only after the rename; on an earlier failure the destructor removes the temporary file.
    keep = true;
    return {};
  }
};

// One GET: status 200 only, the body handed to `sink` as it arrives. `declared` sees the
// Content-Length before the first byte, when the server sent one.
Status fetch(const tasks::Context& ctx, const http::Client& client, const std::string& target,
             const std::function<Status(std::optional<std::uint64_t>)>& declared, const http::ResponseSink& sink) {
  http::ClientRequest req;
  req.url = target;
  // Asks for the bytes without compression, since the signed size and digest describe the artifact
  // itself and not an encoded form of it.
  req.headers.set("Accept-Encoding", "identity");
  // Holds the first refusal made by the callbacks. It takes precedence over whatever send()
  // returns, so the caller sees the real reason and not just a broken-off transfer.
  std::optional<Error> refused;
  bool started = false;
  auto check = [&](int status, const http::Headers& h) -> Status {
    started = true;
    if (status != 200) {
      refused = Error(fmt::format("update server returned HTTP {}", status));
      return *refused;
    }
    std::optional<std::uint64_t> length;
    if (h.has("Content-Length")) {
      const std::string v(h.get("Content-Length"));
      // At most 19 digits are converted, and 9999999999999999999 still fits in 64 bits, so stoull
      // cannot overflow. A longer or malformed value is treated as if no length had been sent.
      if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos && v.size() < 20) length = std::stoull(v);
    }
    if (auto st = declared(length); !st) {
      refused = st.error();
      return st;
    }
    return {};
  };
  auto got = client.send(ctx, req, check, [&](std::string_view chunk) -> Status {
    if (refused) return *refused;
    auto st = sink(chunk);
    if (!st) refused = st.error();
    return st;
  });
  if (refused) return *refused;
  if (!got) return got.error();
  if (got->status != 200) return Error(fmt::format("update server returned HTTP {}", got->status));
  // An answer without a body never reached the checks above.
  if (!started) return check(got->status, got->headers);
  return {};
}

bool parseHTTPS(const std::string& raw, url::URL& out) {
  auto u = url::Parse(raw);
  if (!u || u->scheme != "https" || u->hostname().empty() || u->user || !u->fragment.empty() ||
      raw.find('#') != std::string::npos)
    return false;
  out = *u;
  return true;
}

// The artifact's name in place of the envelope URL's last path segment; query and fragment dropped.
std::string artifactURL(url::URL u, const std::string& artifact) {
  // For the path "/releases/os.json" and the artifact "os.img" this gives "/releases/os.img"; a
  // path without a slash gives "/os.img".
  const auto slash = u.path.find_last_of('/');
  u.path = (slash == std::string::npos ? std::string("/") : u.path.substr(0, slash + 1)) + artifact;
  // The encoded form still describes the old path, so it is cleared together with the query and
  // fragment.
  u.rawPath.clear();
  u.rawQuery.clear();
  u.forceQuery = false;
  u.fragment.clear();
  u.rawFragment.clear();
  return u.string();
}

// The envelope is stored byte for byte as received, so its signature can be checked again from the
// file.
Status stageManifest(const std::string& dir, const std::string& path, std::string_view envelope) {
  files::WriteOptions o;
  o.mode = 0600;
  o.tempPrefix = ".manifest-";
  o.syncFile = true;
  return files::WriteReplacing(path, envelope, o);
}

// A staged file that still matches its manifest (the name is looked up without following links).
Result<bool> verifiedCache(const std::string& path, const Manifest& m) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return SystemError("inspect " + path, errno);
  }
  // A link or directory under the staged name is an error and ends the run, while a regular file
  // that does not match is merely downloaded again.
  if (!S_ISREG(st.st_mode)) return Error("existing staged artifact is not a regular file");
  if (st.st_size != m.size) return false;
  // O_NOFOLLOW covers the gap after lstat: if the name has become a link by now, the open fails
  // and the file does not count as cached.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return false;
  // Without a target descriptor the copy only hashes, so the cache passes the very same size and
  // digest test as a download.
  VerifiedCopy check(-1, m);
  return check.copyFrom(fd.get()).ok();
}

}  // namespace

Status VerifiedCopy::feed(std::string_view chunk) {
  // The size is tested before the chunk is hashed or written, so no more than the signed size
  // reaches the disk. With 10 bytes signed and 8 taken, a chunk of 3 is refused. `over_` then
  // stays set, so a later chunk of 2 cannot complete the count.
  if (over_ || hash_.size() + chunk.size() > size_) {
    over_ = true;
    return ArtifactVerificationFailed;
  }
  hash_.update(chunk);
  if (fd_ >= 0) return files::WriteAll(fd_, chunk);
  return {};
}

Status VerifiedCopy::finish() {
  const std::uint64_t got = hash_.size();
  const std::string digest = hash_.finishHex();
  // feed() stops only a body that is too long; one that is too short is found here, by its count.
  // The hasher's hex is compared with a lowered signed digest, which may be in capitals.
  if (over_ || got != size_ || digest != text::Lower(sha_)) return ArtifactVerificationFailed;
  return {};
}

Status VerifiedCopy::copyFrom(int from) {
  std::string buf(CopyBuffer, '\0');
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ArtifactVerificationFailed;
    }
    if (n == 0) break;
    if (auto st = feed(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) return st;
  }
  return finish();
}

Status StageRelease(const tasks::Context& ctx, const http::Client& client, const std::string& manifestURL,
                    std::string_view publicKey, std::uint64_t installed, const std::string& component,
                    const std::string& channel, const std::string& dir, Staged& out) {
  out = Staged{};
  url::URL base;
  if (!parseHTTPS(manifestURL, base)) return Error("release URL must use HTTPS");
  http::ClientOptions options = client.options();
  options.maxRedirects = 0;  // a redirect answer is the answer, and not a 200
  // Lifts the client's own body limit. The two callbacks bound the data instead: MaxManifest for
  // the envelope and the signed size for the artifact.
  options.maxBodyBytes = static_cast<std::size_t>(-1);
  const http::Client noRedirects(options);

  std::string envelope;
  auto read = fetch(ctx, noRedirects, manifestURL, [](auto) { return Status(); }, [&](std::string_view chunk) -> Status {
    if (envelope.size() + chunk.size() > MaxManifest) return Error("unable to read release manifest");
    envelope.append(chunk);
    return {};
  });
  if (!read) return read;  // the platform's own errors pass through as they are

  // Nothing from the answer is used before this succeeds, neither for a file name nor for a second
  // request. A release that is already installed also leaves here, as ErrUpToDate.
  auto m = verify(envelope, publicKey, component, installed, channel);
  if (!m) return m.error();
  out.result.manifest = *m;

  const std::string target = dir + "/" + StagedName(*m);
  const std::string manifestPath = target + ".manifest";
  auto cached = verifiedCache(target, *m);
  if (!cached) return cached.error();
  if (*cached) {
    out.path = target;
    out.result.fromCache = true;
    // The envelope is written again even for a cached artifact, because an earlier run may have
    // stopped after the rename and before storing it.
    return stageManifest(dir, manifestPath, envelope);
  }

  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SystemError("create " + dir, errno);
  TempFile tmp;
  // A placeholder until the response headers arrive; `declared` then replaces it with a copy that
  // writes into the new temporary file.
  VerifiedCopy copy(-1, *m);
  auto declared = [&](std::optional<std::uint64_t> length) -> Status {
    // A wrong Content-Length is refused before a temporary file exists: 990 announced for 1000
    // signed ends here. Without a length the download goes on, and the byte count decides.
    if (length && *length != static_cast<std::uint64_t>(m->size)) return Error("artifact size differs from the signed size");
    if (auto st = tmp.create(dir, ".download-"); !st) return st;
    copy = VerifiedCopy(tmp.fd.get(), *m);
    return {};
  };
  auto got = fetch(ctx, noRedirects, artifactURL(base, m->artifact), declared,
                   [&](std::string_view chunk) { return copy.feed(chunk); });
  if (!got) return got;
  if (!tmp.fd.valid()) return ArtifactVerificationFailed;  // no body at all
  // Must come before publish(), because the rename is what makes the file visible under its
  // verified name.
  if (auto st = copy.finish(); !st) return st;
  if (auto st = tmp.publish(target); !st) return st;
  out.path = target;
  if (auto st = stageManifest(dir, manifestPath, envelope); !st) return st;
  return {};
}

Result<std::string> Stage(const tasks::Context& ctx, const http::Client& client, const std::string& manifestURL,
                          std::string_view publicKey, std::uint64_t installed, const std::string& component,
                          const std::string& channel, const std::string& dir) {
  Staged out;
  if (auto st = StageRelease(ctx, client, manifestURL, publicKey, installed, component, channel, dir, out); !st)
    return st.error();
  return out.path;
}

}  // namespace vorn::updates
