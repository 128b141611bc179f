/*
 * Saves one recording on a USB drive and reports the outcome as a single Result. exportRecording
 * takes the recording storage lock, finds and mounts the chosen drive, and hands the mount
 * directory to writeRecordingExport. That function prepares a hidden file, sends the go-ahead,
 * receives the bytes and gives the file its final name. The drive is unmounted whether or not the
 * save worked, so everything opened on it has to be closed before writeRecordingExport returns.
 * Detailed errors go to the log, while the client gets a plain sentence.
 */
#include "storageadmin/recording_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "exportusb/volumes.hpp"
#include "files/file_lock.hpp"
#include "files/error_kinds.hpp"
#include "log/log.hpp"
#include "mounted/mount_guard.hpp"
#include "net/net.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "text/ascii.hpp"

namespace vorn::storageadmin {
namespace {

namespace paths = platform::paths;

constexpr std::size_t CopyBuffer = 1 << 20;

Result fail(std::string message) { return Result{{}, {}, std::move(message), false, false}; }

// The tool's own words go to the log with its failure.
Status runTool(const process::Command& cmd, const tasks::Context& ctx) {
  // If the tool could not be run there is no output to quote, so the bare error from Check is
  // returned.
  auto run = process::Command(cmd).combineOutput().outputLimit(16 << 10).run(ctx);
  Status st = process::Check(run);
  if (!st && run && !text::Trim(run->out).empty()) return Wrap(std::string(text::Trim(run->out)), st.error());
  return st;
}

// Receives exactly `bytes` bytes from `in` into `out`.
Status copyExact(int in, int out, std::int64_t bytes, const tasks::Context& ctx) {
  // The request for each read is capped at the bytes still owed, so nothing beyond the export is
  // taken from the stream. With 2,500,000 bytes announced, full reads would be 1,048,576,
  // 1,048,576 and 402,848.
  std::vector<char> buf(CopyBuffer);
  while (bytes > 0) {
    // The deadline acts here, while waiting for input. EINTR and EAGAIN below come back to this
    // wait instead of spinning on read.
    if (auto ready = net::WaitReady(in, net::Readable, ctx); !ready) return Wrap("receive export", ready.error());
    const ssize_t got = ::read(in, buf.data(), std::size_t(std::min<std::int64_t>(bytes, std::int64_t(buf.size()))));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SystemError("receive export", errno);
    }
    if (got == 0) return Error("receive export: the stream ended early");
    // write may accept less than it was given, so the rest is offered again from where it stopped.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buf.data() + done, std::size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return SystemError("write export", errno);
      done += put;
    }
    bytes -= got;
  }
  return {};
}

// Removes the hidden file unless it was given its name, and closes everything on the drive.
struct OnDrive {
  // Open descriptors on the drive would keep the mount busy and make the unmount fail. The
  // destructor therefore closes the file, unlinks through the still open folder, and closes the
  // folder and root last.
  mounted::Root root, folder;
  files::UniqueFd file;
  std::string temp;
  ~OnDrive() {
    file.reset();
    if (!temp.empty() && folder) (void)folder.unlink(temp);
    folder.close();
    root.close();
  }
};

// The first n whose stem is taken by neither a clip nor a photo.
vorn::Result<std::string> freeStem(const mounted::Root& folder) {
  // Counting starts at 1 on every export, so gaps are filled: with Korvel-01.mp4 and Korvel-02.jpg
  // present the result is Korvel-03. An lstat error other than ENOENT ends the search, because it
  // does not prove that the name is free.
  for (int n = 1; n < std::numeric_limits<int>::max(); ++n) {
    const std::string stem = exportFileStem(n);
    bool taken = false;
    for (const char* ext : {".mp4", ".jpg"}) {
      auto st = folder.lstat(stem + ext);
      if (st) taken = true;
      else if (st.error().errnum() != ENOENT) return st.error();
    }
    if (!taken) return stem;
  }
  return Error("no free export name");
}

}  // namespace

// The longest int takes 11 characters, so prefix, number and terminator need at most 19 of the 32
// bytes.
std::string exportFileStem(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Korvel-%02d", n);
  return buf;
}

vorn::Result<std::string> writeRecordingExport(const std::string& mountDir, HelperConnection& conn,
                                               const RecordingExport& request, const ExportLimits& limits) {
  OnDrive d;
  auto root = mounted::OpenRoot(mountDir);
  if (!root) return root.error();
  d.root = std::move(*root);
  if (auto st = d.root.mkdir(ExportFolder, 0755); !st && st.error().errnum() != EEXIST)
    return Wrap("make export folder", st.error());
  // EEXIST is also what mkdir gives for a file or a link of that name, so the type is checked
  // before the folder is opened.
  auto st = d.root.lstat(ExportFolder);
  if (!st) return Wrap("look at export folder", st.error());
  if (!S_ISDIR(st->st_mode)) return Error("export folder is not a directory");
  auto folder = d.root.openRoot(ExportFolder);
  if (!folder) return Wrap("open export folder", folder.error());
  d.folder = std::move(*folder);

  const std::string temp = ".korvel-" + crypto::HexEncode(crypto::RandomBytes(12)) + ".partial";
  auto file = d.folder.create(temp, 0644);
  if (!file) return Wrap("create export file", file.error());
  d.file = std::move(*file);
  // Set only once the file exists, so a failed create leaves the destructor nothing to unlink.
  d.temp = temp;

  // This interim answer, ok with an empty message, tells the client to start sending. It comes
  // after the file was created, so a drive that cannot take one is reported before any data flows.
  if (auto sent = conn.write(Result{{}, {}, "", true, false}); !sent) return sent.error();
  const auto copyCtx = tasks::Context::background().withTimeout(limits.copy);
  if (auto copied = copyExact(conn.in(), d.file.get(), request.bytes, copyCtx); !copied) return copied.error();
  // Flushing before the rename means a write error surfaces while the file still has its hidden
  // name and will be removed.
  if (::fsync(d.file.get()) != 0) return SystemError("flush export", errno);
  // release gives up ownership first, so the destructor does not close the same descriptor number
  // again.
  if (::close(d.file.release()) != 0) return SystemError("close export", errno);

  auto stem = freeStem(d.folder);
  if (!stem) return Wrap("find export name", stem.error());
  const std::string name = *stem + "." + request.format;
  if (auto moved = d.folder.rename(temp, name); !moved) return moved.error();
  // Clearing the name turns off the destructor's unlink. After a failed rename it is still set,
  // and the hidden file goes.
  d.temp.clear();
  return name;
}

Status unmountExportUSB(const platform::System& sys, const std::string& mountDir, const ExportLimits& limits) {
  // The time limit starts fresh here, so an unmount still gets its full time after the mount or
  // copy deadline has run out.
  const auto ctx = tasks::Context::background().withTimeout(limits.unmount);
  return runTool(process::Command(sys.path(paths::Umount), {"-i", "--", mountDir}), ctx);
}

Result exportRecording(const platform::System& sys, HelperConnection& conn, const RecordingExport& request,
                       const ExportLimits& limits) {
  // Bytes that came with the request were sent before the go-ahead: the stream would be
  // off by them, so such a client is refused before anything is touched.
  if (!conn.leftover().empty()) return invalidRequest();

  // prepareRecordings tries the same lock, so the two cannot overlap; whichever comes second is
  // told so at once instead of waiting.
  auto lock = files::TryLock(sys.path(paths::RecordingStorageLock));
  if (!lock) {
    if (lock.error().is(files::LockBusy)) return fail("Another storage operation is in progress. Try again shortly.");
    return fail("USB export is unavailable.");
  }
  const auto ctx = tasks::Context::background().withTimeout(limits.commands);

  auto volumes = exportusb::List(sys, ctx);
  if (!volumes) {
    log::Printf("list USB export volumes: {}", volumes.error().text());
    return fail("USB drives could not be read. Try again.");
  }
  const exportusb::Volume* volume = nullptr;
  for (const exportusb::Volume& v : *volumes)
    if (v.ID == request.volume) volume = &v;
  if (!volume) return fail("That USB drive is no longer available. Reconnect it and try again.");
  // Checked before mounting: 4,294,967,295 bytes still pass on vfat, one more is refused.
  if (volume->Format == "vfat" && request.bytes > MaxFat32FileBytes)
    return fail("This clip is too large for FAT32. Use an exFAT or ext4 USB drive.");

  // mkdtemp replaces the six X characters in place, so dir holds the real path afterwards.
  std::string dir = sys.path(paths::ExportMountPrefix) + "XXXXXX";
  if (!::mkdtemp(dir.data())) {
    log::Printf("make USB export directory: {}", SystemError("mkdtemp", errno).text());
    return fail("USB export is unavailable.");
  }
  // rmdir refuses a directory that is still a mount point, so trying is always safe.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() { ::rmdir(path.c_str()); }
  } removeDir{dir};

  const process::Command mount(sys.path(paths::Mount), {"-i", "-t", volume->Format, "-o",
                                                        "rw,nodev,nosuid,noexec,nosymfollow", "--", volume->Path, dir});
  // A mount command that reports failure, for instance after being stopped at its deadline, may
  // still have mounted the drive, hence the unmount attempt.
  if (auto mounted = runTool(mount, ctx); !mounted) {
    log::Printf("mount recording export USB: {}", mounted.error().text());
    (void)unmountExportUSB(sys, dir, limits);
    return fail("Could not open the USB drive for writing.");
  }

  auto saved = writeRecordingExport(dir, conn, request, limits);
  if (!saved) log::Printf("write recording export: {}", saved.error().text());
  // A failed unmount outranks the result of the save: even a completely written file must not lead
  // to the message that the drive can be removed.
  if (auto unmounted = unmountExportUSB(sys, dir, limits); !unmounted) {
    log::Printf("unmount recording export USB: {}", unmounted.error().text());
    return fail("USB could not be safely disconnected. Leave it plugged in.");
  }
  if (!saved) {
    if (saved.error().errnum() == ENOSPC) return fail("The USB drive is full. Free some space or use a different drive.");
    return fail("Could not save the export. Check the USB drive and try again.");
  }
  return Result{{}, {}, "Saved to Korvel Vorn OS/" + *saved + ". You can remove the USB drive.", true, false};
}

}  // namespace vorn::storageadmin
