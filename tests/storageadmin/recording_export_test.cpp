/*
 * Plays a dashboard that exports a recording to a USB drive, with Serve() on a helper thread at
 * the other end of a socket pair. The client sends a request, waits for the interim answer, sends
 * the announced bytes, half-closes and reads the final answer; a refusal replaces the interim
 * answer and ends the exchange. The drive is a tmpfs in a private mount namespace, reached through
 * fake lsblk, mount and umount commands that tests can make fail. Most tests finish with
 * expectClean(), which looks for leftover mounts, mount directories and temporary files.
 */
#include "storageadmin/recording_export.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "exportusb/volumes.hpp"
#include "files/file_lock.hpp"
#include "mounted/private_mounts.hpp"
#include "platform/paths.hpp"
#include "storageadmin/serve.hpp"
#include "support/temp_root.hpp"
#include "support/unix_listener.hpp"
#include "support/usb_drive.hpp"

namespace vorn::storageadmin {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using namespace std::chrono_literals;

// The go-ahead: only after this exact line does the client send the recording. A refusal has the
// same shape with ok false and a sentence.
const std::string Interim = "{\"message\":\"\",\"ok\":true}\n";

using testing::UsbDrive;

// Values are pasted in without escaping, so they must not contain quotes or backslashes. The outer
// volume and code stay empty; the drive's id belongs in the inner volume. No newline ends the
// request.
std::string request(const std::string& volume, std::string_view format, std::int64_t bytes) {
  return R"({"role":"","volume":"","code":"","exportRecording":{"volume":")" + volume + R"(","format":")" +
         std::string(format) + R"(","bytes":)" + std::to_string(bytes) + "}}";
}

// Repeats after 251 bytes, because 7 and 251 share no factor. That length does not divide a power
// of two, so a block lost, repeated or swapped while copying shows up as a difference. With seed
// 'a' (97), index 36 gives 97 + 252 % 251 = 98.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 % 251);
  return s;
}

// A helper machine with one "USB drive": a tmpfs of the test's mount namespace, which the
// stand-in for mount binds where the helper asks; the real umount takes it away again.
class RecordingExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before UsbDrive, which mounts a file system.
    VORN_REQUIRE_PRIVATE_MOUNTS();
    // mountDirsLeft() iterates over this directory and would throw if it were missing.
    fs::create_directories(root_.path(paths::RunDir));
    drive_ = std::make_unique<UsbDrive>(root_);
    ASSERT_EQ(drive_->failure(), "");
    // Runs on the helper thread and uses the fixture through this; serveWith() joins that thread
    // before it returns, so the fixture outlives the call.
    actions_.exportRecording = [this](HelperConnection& c, const RecordingExport& e) {
      return exportRecording(sys_, c, e);
    };
  }

  std::string folder() const { return drive_->folder(); }

  // The names in the drive's export folder.
  std::vector<std::string> saved() const {
    // With the error code given, a folder that does not exist yet yields an empty list instead of
    // an exception. Directory order is unspecified, hence the sort.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The private mount directories the helper left in /run, and whether any is mounted.
  std::vector<std::string> mountDirsLeft() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_.path(paths::RunDir)))
      if (e.path().filename().string().rfind("korvel-vorn-usb-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  bool anythingMountedUnderRun() const {
    std::ifstream in("/proc/self/mountinfo");
    // The trailing slash and the space put before it in the search tie the match to the start of a
    // field, so a sibling such as /run-other does not count.
    const std::string run = root_.path(paths::RunDir) + "/";
    std::string line;
    while (std::getline(in, line))
      if (line.find(" " + run) != std::string::npos) return true;
    return false;
  }

  // Serves one connection on a thread; `client` plays the dashboard on the other end.
  void serveWith(const std::function<void(int)>& client) {
    int fd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    std::thread helper([&] {
      // Serve() reads and writes the same socket. Closing it afterwards gives the client the end
      // of file that readRest() waits for.
      Serve(sys_, fd[1], fd[1], actions_);
      ::close(fd[1]);
    });
    // The client's end is closed before the join: a helper still waiting for input then sees the
    // end of it and finishes, where the join would otherwise wait forever.
    client(fd[0]);
    ::close(fd[0]);
    helper.join();
  }

  struct Exchange {
    std::string first;   // the first answer line
    std::string final;   // the last one, when there was an interim answer
    std::string after;   // anything the helper wrote past the end
  };

  // The whole exchange as the dashboard has it: the request, then on the interim answer
  // `body` (all of it unless `stopAfter` cuts it short, followed by a half-close).
  Exchange exchange(const std::string& req, const std::string& body, std::optional<std::size_t> stopAfter = {},
                    bool closeAtStop = false) {
    Exchange ex;
    serveWith([&](int fd) {
      ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
      ex.first = testing::ReadLine(fd);
      // Anything but the go-ahead is the only answer, so no body is sent and final stays empty.
      if (ex.first != Interim) {
        ex.after = readRest(fd);
        return;
      }
      const std::size_t n = stopAfter.value_or(body.size());
      // A helper that gave up (a full drive) stops reading: the rest cannot be sent.
      for (std::size_t done = 0; done < n;) {
        // MSG_NOSIGNAL turns writing to a closed peer into an error return; without it SIGPIPE
        // would end the test process. A send may also take only part of the data, so the loop
        // continues from done.
        ssize_t put = ::send(fd, body.data() + done, n - done, MSG_NOSIGNAL);
        if (put <= 0) break;
        done += size_t(put);
      }
      // Returning makes serveWith() close the socket in both directions. No final answer can be
      // read then, so final stays empty.
      if (stopAfter && closeAtStop) return;  // the connection goes away whole
      ::shutdown(fd, SHUT_WR);
      // The half-close above told the helper that no more data comes, while this direction stays
      // open for its last line.
      ex.final = testing::ReadLine(fd);
      ex.after = readRest(fd);
    });
    return ex;
  }

  // Reads until the peer closes, so it must be called only when the helper has nothing left to
  // wait for.
  static std::string readRest(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }

  static Result parse(const std::string& line) {
    Result r;
    EXPECT_TRUE(fromJson(json::Value::parse(line), r)) << line;
    return r;
  }

  // To be called once an export has ended. A drive left mounted, a private directory not removed
  // and a .partial name in the export folder each fail it.
  void expectClean() {
    EXPECT_TRUE(mountDirsLeft().empty());
    EXPECT_FALSE(anythingMountedUnderRun());
    for (const std::string& name : saved()) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
  }

  // Declaration order matters: sys_ is made from root_, and drive_, built on root_ in SetUp(), is
  // destroyed before it.
  testing::TempRoot root_;
  platform::System sys_ = root_.system();
  std::unique_ptr<UsbDrive> drive_;
  Actions actions_;
};

TEST_F(RecordingExportTest, SavesPhotosAndClipsUnderSharedNumbersAndUnmounts) {
  const std::string id = UsbDrive::id("exfat");
  const std::string photo = pattern(1000, 'a');
  const std::string clip = pattern(3 << 20, 'b');

  Exchange ex = exchange(request(id, "jpg", photo.size()), photo);
  EXPECT_EQ(ex.first, Interim);
  EXPECT_EQ(ex.final, "{\"message\":\"Saved to Korvel Vorn OS/Korvel-01.jpg. You can remove the USB drive.\",\"ok\":true}\n");
  EXPECT_EQ(ex.after, "");
  ex = exchange(request(id, "mp4", clip.size()), clip);
  EXPECT_EQ(parse(ex.final).message, "Saved to Korvel Vorn OS/Korvel-02.mp4. You can remove the USB drive.");

  EXPECT_EQ(saved(), (std::vector<std::string>{"Korvel-01.jpg", "Korvel-02.mp4"}));
  // read() takes a path inside the root, while folder() is absolute, so the root's own prefix is
  // cut off.
  EXPECT_EQ(root_.read(folder().substr(root_.dir().string().size()) + "/Korvel-02.mp4"), clip);
  struct stat st {};
  ASSERT_EQ(::stat((folder() + "/Korvel-01.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const auto calls = drive_->mount.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Must hold before the indexing below. The eighth argument is the mount directory, which differs
  // for each export, so it is checked apart from the fixed seven.
  ASSERT_EQ(calls[0].size(), 8u);
  EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 7),
            (std::vector<std::string>{"-i", "-t", "exfat", "-o", "rw,nodev,nosuid,noexec,nosymfollow", "--", "/dev/sdz1"}));
  EXPECT_EQ(calls[0][7].rfind(root_.path(paths::ExportMountPrefix), 0), 0u) << calls[0][7];
  EXPECT_NE(calls[0][7], calls[1][7]);
  EXPECT_EQ(drive_->umount.callLines()[0], "-i -- " + calls[0][7]);
  expectClean();
}

// A number is taken if a file of either format has it. With 01.jpg and 03.mp4 present the next
// export gets 02; once 1 to 99 are in use it gets 100, then 101, and the name simply grows a
// digit.
TEST_F(RecordingExportTest, NumbersContinuePastNinetyNineAndFillGaps) {
  fs::create_directories(folder());
  auto touch = [&](const std::string& name) { std::ofstream(folder() + "/" + name) << "x"; };
  touch("Korvel-01.jpg");
  touch("Korvel-03.mp4");
  const std::string id = UsbDrive::id("exfat");
  EXPECT_EQ(parse(exchange(request(id, "mp4", 5), "12345").final).message,
            "Saved to Korvel Vorn OS/Korvel-02.mp4. You can remove the USB drive.");
  // Odd numbers become clips and even ones photos, so the search must look past the extension.
  for (int n = 4; n <= 99; ++n) touch(exportFileStem(n) + (n % 2 ? ".mp4" : ".jpg"));
  EXPECT_EQ(parse(exchange(request(id, "jpg", 5), "12345").final).message,
            "Saved to Korvel Vorn OS/Korvel-100.jpg. You can remove the USB drive.");
  EXPECT_EQ(parse(exchange(request(id, "mp4", 5), "12345").final).message,
            "Saved to Korvel Vorn OS/Korvel-101.mp4. You can remove the USB drive.");
  expectClean();
}

// Half of the 2 MiB arrives, then the sending side ends in one of two ways. Both must remove the
// partial file and unmount; the sentence can be read only when the client kept its reading side
// open.
TEST_F(RecordingExportTest, ClientThatStopsHalfwayLeavesNoFileAndAnUnmountedDrive) {
  const std::string id = UsbDrive::id("exfat");
  const std::string clip = pattern(2 << 20, 'c');
  for (bool closeWhole : {false, true}) {
    SCOPED_TRACE(closeWhole ? "connection closed" : "sending half closed");
    Exchange ex = exchange(request(id, "mp4", clip.size()), clip, clip.size() / 2, closeWhole);
    EXPECT_EQ(ex.first, Interim);
    if (!closeWhole)
      EXPECT_EQ(ex.final, "{\"message\":\"Could not save the export. Check the USB drive and try again.\",\"ok\":false}\n");
    EXPECT_TRUE(saved().empty()) << saved().front();
    expectClean();
  }
}

TEST_F(RecordingExportTest, FullDriveAnswersSoAndLeavesNoTemporaryFile) {
  // The drive holds 1 MiB and the clip has 3 MiB, so writing fails partway, after the interim
  // answer.
  drive_->replace("size=1m");
  const std::string id = UsbDrive::id("ext4");
  // The listing has to go with the id just made, since an id that matches no listed drive is
  // refused.
  drive_->lsblk.setListing(UsbDrive::listing("ext4"));
  const std::string clip = pattern(3 << 20, 'd');
  Exchange ex = exchange(request(id, "mp4", clip.size()), clip);
  EXPECT_EQ(ex.first, Interim);
  EXPECT_EQ(parse(ex.final).message, "The USB drive is full. Free some space or use a different drive.");
  EXPECT_TRUE(saved().empty());
  expectClean();
}

// The cases run in order on one machine and build on each other. The lock taken in the third is
// released by the fourth, and the failing mount set in "mount fails" still serves the FAT32 case
// after it. Moving a case can change the answer of those behind it.
TEST_F(RecordingExportTest, RefusalsComeFirstAndAloneAndLeaveTheDriveAsItWas) {
  const std::string exfatID = UsbDrive::id("exfat");
  const std::string vfatID = UsbDrive::id("vfat");
  struct Case {
    const char* what;
    std::string listing;
    std::string request;
    std::function<void()> before;
    std::string message;
    // Whether the helper gets as far as calling mount, even if that call then fails.
    bool mounts = false;
  };
  // Lives outside the table so that the lock stays held after the case's before function returns.
  std::optional<files::FileLock> held;
  // The FAT32 pair brackets the largest file size of 2^32 - 1 bytes: 4294967296 is refused before
  // mounting, while 4294967295 passes and is stopped only by the failing mount.
  const std::vector<Case> cases = {
      {"invalid format", UsbDrive::listing("exfat"), request(exfatID, "MP4", 10), {}, "Invalid administration request."},
      {"bytes sent with the request", UsbDrive::listing("exfat"), request(exfatID, "mp4", 3) + "abc", {},
       "Invalid administration request."},
      {"storage lock held", UsbDrive::listing("exfat"), request(exfatID, "mp4", 10),
       [&] { held = files::TryLock(root_.path(paths::RecordingStorageLock)).value(); },
       "Another storage operation is in progress. Try again shortly."},
      {"lsblk fails", "not json", request(exfatID, "mp4", 10), [&] { held.reset(); },
       "USB drives could not be read. Try again."},
      {"another drive", UsbDrive::listing("exfat"), request(std::string(64, 'a'), "mp4", 10), {},
       "That USB drive is no longer available. Reconnect it and try again."},
      {"mounted elsewhere since", UsbDrive::listing("exfat", R"("/media/x")"), request(exfatID, "mp4", 10), {},
       "That USB drive is no longer available. Reconnect it and try again."},
      {"too large for FAT32", UsbDrive::listing("vfat"), request(vfatID, "mp4", 4294967296), {},
       "This clip is too large for FAT32. Use an exFAT or ext4 USB drive."},
      {"mount fails", UsbDrive::listing("exfat"), request(exfatID, "mp4", 10), [&] { drive_->mount.setBody("exit 32"); },
       "Could not open the USB drive for writing.", true},
      {"largest FAT32 file passes the bound", UsbDrive::listing("vfat"), request(vfatID, "mp4", 4294967295), {},
       "Could not open the USB drive for writing.", true},
      {"export folder is a file", UsbDrive::listing("exfat"), request(exfatID, "mp4", 10),
       [&] {
         // This refusal comes from the step after the mount, so the mount that failed in the cases
         // before must work again first.
         drive_->bindHere();
         std::ofstream(folder()) << "not a folder";
       },
       "Could not save the export. Check the USB drive and try again.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drive_->lsblk.setListing(c.listing);
    if (c.before) c.before();
    // The fake keeps its calls over all cases, so only the difference belongs to this one.
    const size_t mountsBefore = drive_->mount.calls().size();
    // No body is needed, as a refusal comes before any data is read. If the go-ahead came by
    // mistake, the empty body would still end the exchange.
    Exchange ex = exchange(c.request, "");
    EXPECT_EQ(ex.first, "{\"message\":\"" + c.message + "\",\"ok\":false}\n");
    EXPECT_EQ(ex.after, "");
    EXPECT_EQ(drive_->mount.calls().size() - mountsBefore, c.mounts ? 1u : 0u);
    // The third argument is the type after -t, which must follow the listing.
    if (c.mounts && !drive_->mount.calls().empty())
      EXPECT_EQ(drive_->mount.calls().back()[2], c.listing.find("vfat") != std::string::npos ? "vfat" : "exfat");
    expectClean();
  }
  EXPECT_EQ(root_.read(folder().substr(root_.dir().string().size())), "not a folder");
}

// The answer turns into a failure although the bytes arrived. expectClean() is not used, because
// the mount and its directory are meant to remain.
TEST_F(RecordingExportTest, FailedUnmountSaysToLeaveTheDrivePluggedIn) {
  drive_->umount.setBody("exit 1");
  const std::string id = UsbDrive::id("exfat");
  Exchange ex = exchange(request(id, "jpg", 4), "abcd");
  EXPECT_EQ(parse(ex.final).message, "USB could not be safely disconnected. Leave it plugged in.");
  // The drive stays mounted under its private directory, which stays in place.
  const auto left = mountDirsLeft();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(anythingMountedUnderRun());
  // Calls the kernel directly, since the fake umount still fails; the test must take down the
  // mount it caused.
  EXPECT_EQ(::umount2(left[0].c_str(), 0), 0);
  ::rmdir(left[0].c_str());
}

// Needs no machine, only Request. The limits are inclusive: 16 MiB (16777216) for a photo, 16 GiB
// (17179869184) for a clip, and at least 1 byte. The volume id must have 64 characters, and an
// upper-case F is refused.
TEST(RecordingExportCheck, FormatsAndSizeBounds) {
  const std::string id(64, 'f');
  struct Case {
    std::string volume, format;
    std::int64_t bytes;
    bool valid;
  };
  const Case cases[] = {
      {id, "jpg", 16777216, true},         {id, "jpg", 16777217, false},
      {id, "mp4", 17179869184, true},      {id, "mp4", 17179869185, false},
      {id, "mp4", 1, true},                {id, "mp4", 0, false},
      {id, "jpg", -1, false},              {id, "MP4", 10, false},
      {id, "png", 10, false},              {std::string(64, 'F'), "mp4", 10, false},
      {std::string(63, 'f'), "mp4", 10, false},
  };
  for (const Case& c : cases) {
    Request r;
    r.exportRecording = RecordingExport{c.volume, c.format, c.bytes};
    EXPECT_EQ(r.Valid(), c.valid) << c.format << " " << c.bytes << " " << c.volume;
    // The kind follows from the part that is set, so an invalid request still reports it.
    EXPECT_EQ(r.Kind(), "recording-export");
  }
  Request withCode;
  withCode.exportRecording = RecordingExport{id, "mp4", 10};
  // An export combined with a code is refused, even though the export alone would pass.
  withCode.code = "0123456789abcdef01234567";
  EXPECT_FALSE(withCode.Valid());
}

}  // namespace
}  // namespace vorn::storageadmin
