/*
 * Re-encodes a clip, or a single frame of it, with a logo and a line of text drawn on top, into a
 * temporary file in the state directory. The logo is loaded once by configureMediaBrand, and until
 * then brandMedia refuses to work. One branding is admitted at a time, and the BrandedMedia it
 * returns owns the open file, its path and the slot until it is released. Working files that an
 * interrupted run left behind are recognised by name and deleted by removeBrandLeftovers.
 */
#include "backend/recordings/media_brand.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "crypto/random.hpp"
#include "files/atomic_file.hpp"
#include "log/log.hpp"
#include "patterns/pattern.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

// Guards brandPNG: brandMedia copies it under a shared lock, configureMediaBrand fills it under an
// exclusive one.
std::shared_mutex brandLock;
std::string brandPNG;
std::once_flag brandOnce;
// The lease moves into the returned BrandedMedia, so the slot stays taken while the result is in
// use, not just during the encoding.
tasks::Slots brandingSlot(1);

// A source of 100 MiB thus needs 300 + 128 = 428 MiB free before any work starts.
constexpr std::uint64_t WorkingReserve = 134217728;  // 128 MiB beyond three times the source

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A new file "<dir>/<prefix><digits><suffix>", mode 0600, that did not exist before.
Result<std::pair<files::UniqueFd, std::string>> createTemp(const std::string& dir, std::string_view prefix,
                                                           std::string_view suffix, int flags) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string bytes = crypto::RandomBytes(4);
    std::uint32_t n = 0;
    // Joins four random bytes into one 32-bit number, so 00 00 01 02 gives 258. The unsigned type
    // matters: a negative char would be sign-extended and overwrite the higher bits.
    for (unsigned char c : bytes) n = (n << 8) | c;
    std::string path = dir + "/" + std::string(prefix) + std::to_string(n) + std::string(suffix);
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{files::UniqueFd(fd), path};
    // Only a name already in use is worth another try. A full disk or a missing directory would
    // fail the same way each time.
    if (errno != EEXIST) return SystemError("open " + path, errno);
  }
  return Error("open " + dir + ": could not make a temporary file name");
}

std::string seconds3(double offset) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", offset);
  return buf;
}

// Has to match the names createTemp makes from the prefixes and suffixes in brandMedia; a change
// there without one here would leave files behind for good.
const patterns::Pattern& brandLeftover() {
  static const patterns::Pattern p(R"(^\.brand-(logo-[0-9]+\.png|export-[0-9]+\.(mp4|jpg))$)");
  return p;
}

}  // namespace

void configureMediaBrand(const http::FileSystem& ui) {
  std::call_once(brandOnce, [&] {
    auto f = ui.open("/assets/vorn-mark.png");
    if (!f || f->entry.isDir) return;
    std::unique_lock lock(brandLock);
    brandPNG.assign(f->content);
  });
}

// Files are judged by name alone, so the working files of a running export would be deleted too.
// Call it only while no branding is under way.
void removeBrandLeftovers(const std::string& stateDirectory) {
  if (stateDirectory.empty()) return;
  DIR* d = ::opendir(stateDirectory.c_str());
  if (!d) return;
  // The names are collected first, so the directory does not change while readdir is still walking
  // through it.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (e->d_type == DT_REG && brandLeftover().fullMatch(e->d_name)) names.emplace_back(e->d_name);
  for (const std::string& name : names) {
    if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0) log::Printf("removed leftover export file {}", name);
  }
  ::closedir(d);
}

BrandedMedia& BrandedMedia::operator=(BrandedMedia&& o) noexcept {
  // Without this test, assigning an object to itself would delete its own file.
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
    // Exchange leaves the other path certainly empty, which a plain string move does not promise.
    // A path left there would let the other object delete the file now owned here.
    path_ = std::exchange(o.path_, {});
    lease_ = std::move(o.lease_);
  }
  return *this;
}

// The slot is given back last, when the file is already gone, so the next export's free-space test
// does not count it. A second call finds an empty path and deletes nothing.
void BrandedMedia::release() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  lease_.release();
}

std::vector<std::string> brandArguments(const platform::System& sys, bool photo, double offset, bool movSource,
                                        const std::string& output) {
  std::vector<std::string> a = {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "2",
                                "-filter_complex_threads", "1"};
  if (offset > 0) {
    a.push_back("-ss");
    a.push_back(seconds3(offset));
  }
  // Applies only to the next input, the clip; the format of the logo is still detected by ffmpeg.
  if (movSource) a.insert(a.end(), {"-f", "mov", "-enable_drefs", "0"});
  // Here the width follows from the height, rounded down to an even number: 480 lines give 853.33,
  // which becomes 852. The logo covers x 16 to 80 and the text starts at 90, so a wider logo needs
  // the text moved as well.
  const std::string filter =
      "[1:v]scale=64:-1[logo];[0:v]scale=trunc(ih*16/9/2)*2:ih,setsar=1[base];[base][logo]overlay=16:16:format=auto,"
      "drawtext=fontfile=" + sys.path(paths::CaptionFont) +
      ":text='korvel vorn':fontsize=h/36:fontcolor=white:shadowcolor=black:shadowx=1:shadowy=1:x=90:y=24[out]";
  // The order of the inputs fixes the filter's labels: the clip is [0:v], the logo [1:v]. "-an"
  // leaves the sound out.
  a.insert(a.end(), {"-i", "/proc/self/fd/3", "-i", "/proc/self/fd/4", "-filter_complex", filter, "-map", "[out]", "-an"});
  if (photo)
    a.insert(a.end(), {"-frames:v", "1", "-c:v", "mjpeg", "-q:v", "2", "-f", "image2", output});
  else
    a.insert(a.end(), {"-c:v", "libx264", "-threads", "2", "-preset", "veryfast", "-crf", "22", "-pix_fmt", "yuv420p",
                       "-movflags", "+faststart", "-f", "mp4", output});
  return a;
}

Result<BrandedMedia> brandMedia(const tasks::Context& ctx, const BrandWork& work, int source,
                                std::string_view sourceName, bool photo, double offset) {
  std::string mark;
  {
    std::shared_lock lock(brandLock);
    mark = brandPNG;
  }
  if (mark.empty()) return Error("Korvel branding is unavailable");
  // Does not wait: while another branding holds the slot, the caller gets an error at once.
  auto lease = brandingSlot.tryTake();
  if (!lease) return Error("Another export is being prepared. Try again shortly");
  const std::string& dir = work.stateDirectory;
  if (dir.empty()) return Error("Export working space is unavailable");

  struct stat st {};
  if (::fstat(source, &st) != 0) return SystemError("stat", errno);
  struct statvfs vfs {};
  // Counts the blocks open to ordinary users, not those reserved for root, and widens to 64 bits
  // before multiplying so that a large volume does not overflow.
  if (::statvfs(dir.c_str(), &vfs) != 0 ||
      std::uint64_t(vfs.f_bavail) * vfs.f_frsize < 3 * std::uint64_t(st.st_size) + WorkingReserve)
    return Error("Not enough free working space for a branded export");

  auto logo = createTemp(dir, ".brand-logo-", ".png", O_RDWR);
  if (!logo) return logo.error();
  // Deletes the logo file on every way out of the function from here on, including success.
  struct RemoveLogo {
    std::string path;
    ~RemoveLogo() { ::unlink(path.c_str()); }
  } removeLogo{logo->second};
  if (auto s = files::WriteAll(logo->first.get(), mark); !s) return s.error();
  if (::lseek(logo->first.get(), 0, SEEK_SET) != 0) return SystemError("seek", errno);

  auto out = createTemp(dir, ".brand-export-", photo ? ".jpg" : ".mp4", O_WRONLY);
  if (!out) return out.error();
  const std::string output = out->second;
  // Only the name and its 0600 mode are wanted. ffmpeg opens the path itself, and its "-y" lets it
  // write over the empty file.
  out->first.reset();

  const platform::System& sys = *work.sys;
  std::vector<std::string> args = {"-n", "10", sys.path(paths::Ffmpeg)};
  for (std::string& a : brandArguments(sys, photo, offset, endsWith(sourceName, ".mp4"), output)) args.push_back(std::move(a));
  // The clip becomes descriptor 3 and the logo 4, as brandArguments names them. They pass through
  // nice, which replaces itself with ffmpeg and keeps open descriptors.
  auto run = process::Command(sys.path(paths::Nice), std::move(args))
                 .stdoutTo(process::Output::Discard)
                 .outputLimit(64 << 10)
                 .extraFile(source)
                 .extraFile(logo->first.get())
                 .timeout(30min)
                 .run(ctx);
  if (!run || !run->success()) {
    std::string why = run ? run->status().ok() ? std::string() : run->status().error().text() : run.error().text();
    log::Printf("branded export: {} {}", why, run ? run->err : std::string());
    ::unlink(output.c_str());
    return Error("Could not prepare the branded export. Check camera media and free space");
  }
  int fd = ::open(output.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Saved first, because unlink may change errno.
    int e = errno;
    ::unlink(output.c_str());
    return SystemError("open " + output, e);
  }
  // The file keeps its name for now; releasing the returned object closes and deletes it.
  return BrandedMedia(files::UniqueFd(fd), output, std::move(*lease));
}

}  // namespace vorn::backend
