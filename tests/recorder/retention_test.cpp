/*
 * Tests the three ways recordings are deleted: completed clips by age, abandoned partial files by
 * age, and the oldest clips across cameras when the volume runs short of space. The tests build
 * real directory trees, run one deletion and compare the names that are left or gone, so a wrongly
 * deleted decoy shows as clearly as a missed clip. The age tests pass in a fixed time instead of
 * sleeping. The space tests run on a small volume of their own, where free bytes move by whole
 * clips and targets can be set to the exact byte.
 */
#include "recorder/retention.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "recorder/clip_publication.hpp"
#include "recorder/live_markers.hpp"
#include "recorder_fixture.hpp"

namespace vorn::recorder {
namespace {
using namespace testing;
using std::chrono::hours;
using std::chrono::seconds;

// A whole number of memory pages, so on tmpfs a clip takes exactly this much and free space rises
// by exactly this much when it goes.
constexpr size_t ClipBytes = 64 * 1024;
const std::string Partial = "capture-ABCDEFGHIJKLMNOPQRSTUVWXYZ-000000.partial";
const std::string ActivePartial = "capture-ZZZZZZZZZZZZZZZZZZZZZZZZZZ-000003.partial";

void writeFile(const std::string& path, size_t bytes, std::optional<WallTime> mtime = {}) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0) << path;
  std::string data(bytes, 'x');
  // Real bytes are written, because a sparse file would take no blocks and deleting it would free
  // nothing.
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  ::close(fd);
  if (mtime) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime->time_since_epoch()).count();
    // Splits the count into whole seconds and the rest: 1500000000 ns becomes 1 s and 500000000
    // ns. It is done after the write, which would set the time to the present again.
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
}

// AT_SYMLINK_NOFOLLOW dates the link itself; without it the call would change the file the link
// points to.
void setLinkTime(const std::string& path, WallTime t) {
  auto s = std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  timespec ts[2] = {{s, 0}, {s, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Lists names relative to dir, directories included. The iterator does not descend into symlinked
// directories by default, so such a link appears as a single entry.
std::set<std::string> tree(const std::string& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(dir).string());
  return out;
}

class Retention : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (tmp.dir() / "cam").string();
    fs::create_directories(dir);
    live = (tmp.dir() / "live").string();
    fs::create_directories(live);
  }
  mounted::Root open() {
    auto r = mounted::OpenConfined(dir);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(r.ok());
    return std::move(*r);
  }
  vorn::testing::TempRoot tmp;
  std::string dir, live;
  // Taken once per test, so file ages and the time given to the functions share one origin and a
  // slow run does not move a file over the limit.
  WallTime now = std::chrono::system_clock::now();
};

TEST_F(Retention, ExpiresByModificationTimeOnlyMatchingRegularFiles) {
  const auto month = hours(24 * 30);
  writeFile(dir + "/20990101T000000Z-AAAA-C-000000.mp4", 10, now - month - seconds(1));  // name says future: time decides
  writeFile(dir + "/20000101T000000Z-AAAA-C-000001.mp4", 10, now - month + seconds(5));  // name says old: kept
  writeFile(dir + "/20240101T000000Z-AAAA-000002.mp4", 10, now - month - hours(1));     // without "C-" still a clip
  writeFile(dir + "/clip.mp4", 10, now - month * 3);
  writeFile(dir + "/" + Partial, 10, now - month * 3);
  fs::create_directories(dir + "/20000101T000000Z-DDDD-C-000000.mp4");
  writeFile(tmp.dir().string() + "/outside.mp4", 10, now - month * 3);
  fs::create_symlink(tmp.dir() / "outside.mp4", dir + "/20000101T000000Z-LLLL-C-000000.mp4");
  // A new link would be spared for its age alone. Dated three months back, it can stay only
  // because it is not a regular file.
  setLinkTime(dir + "/20000101T000000Z-LLLL-C-000000.mp4", now - month * 3);

  expireClips(open(), "front", month, now);
  EXPECT_EQ(tree(dir), (std::set<std::string>{"20000101T000000Z-AAAA-C-000001.mp4", "clip.mp4", Partial,
                                              "20000101T000000Z-DDDD-C-000000.mp4", "20000101T000000Z-LLLL-C-000000.mp4"}));
  EXPECT_TRUE(fs::exists(tmp.dir() / "outside.mp4"));

  // No retention: nothing goes by age.
  writeFile(dir + "/20000101T000000Z-AAAA-C-000009.mp4", 10, now - month * 100);
  // Zero switches expiry off. Taken as an age it would put the limit at now, and this old clip
  // would go.
  expireClips(open(), "front", std::chrono::nanoseconds(0), now);
  EXPECT_TRUE(fs::exists(dir + "/20000101T000000Z-AAAA-C-000009.mp4"));
}

TEST_F(Retention, ReadsLargeDirectoriesToTheEnd) {
  // All 300 clips are 48 h old against a limit of 24 h, so a listing that stops early or loses its
  // place during the deletions leaves names behind.
  for (int i = 0; i < 300; i++) writeFile(dir + fmt::format("/20000101T000000Z-AAAA-C-{:06d}.mp4", i), 0, now - hours(48));
  EXPECT_TRUE(removeOlderClips(open(), "front", completedClip(), now - hours(24), ""));
  EXPECT_TRUE(tree(dir).empty());
}

TEST_F(Retention, PartialCleanupSparesTheRunningCaptureAndRunsHourly) {
  writeFile(dir + "/" + Partial, 10, now - hours(25));
  writeFile(dir + "/capture-BBBBBBBBBBBBBBBBBBBBBBBBBB-000001.partial", 10, now - hours(23));
  writeFile(dir + "/" + ActivePartial, 10, now - hours(30));
  writeFile(dir + "/20000101T000000Z-AAAA-C-000001.mp4", 10, now - hours(100));

  // The 25 h and 23 h partials lie on either side of the age limit. The 30 h one is past it and
  // stays because its name begins with the prefix passed here. The completed clip is older still,
  // but this cleanup does not handle clips.
  pruneIncompleteClips(open(), "front", live, "capture-ZZZZZZZZZZZZZZZZZZZZZZZZZZ-", now);
  EXPECT_EQ(tree(dir), (std::set<std::string>{"capture-BBBBBBBBBBBBBBBBBBBBBBBBBB-000001.partial", ActivePartial,
                                              "20000101T000000Z-AAAA-C-000001.mp4"}));
  ASSERT_TRUE(fs::exists(live + "/partial-cleanup"));

  // Within the hour the marker holds the next cleanup back.
  writeFile(dir + "/" + Partial, 10, now - hours(25));
  pruneIncompleteClips(open(), "front", live, "", now + std::chrono::minutes(59));
  EXPECT_TRUE(fs::exists(dir + "/" + Partial));
  pruneIncompleteClips(open(), "front", live, "", now + std::chrono::minutes(61));
  EXPECT_FALSE(fs::exists(dir + "/" + Partial));
  EXPECT_FALSE(fs::exists(dir + "/" + ActivePartial)) << "without an active capture every stale partial goes";
}

// Two cameras' clips on a small tmpfs, with decoys that sort before every real clip.
class Pruning : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_PRIVATE_MOUNTS();
    // With a volume of its own, nothing but the test's files changes the free space between two
    // measurements.
    ASSERT_TRUE(root.mountVolume("size=16m")) << root.volume().failure();
    base = root.recordingsPath();
    // Listed in the order of the times in their names, which switches between folders. Going
    // through one folder after the other would therefore pick the wrong clips.
    for (const char* c : {"cam-a/20240101T000000Z-AAAA-C-000000.mp4", "cam-b/20240101T000100Z-BBBB-C-000000.mp4",
                          "gone-cam/20240101T000130Z-GGGG-C-000000.mp4", "cam-a/20240101T000200Z-AAAA-C-000001.mp4",
                          "cam-b/20240101T000300Z-BBBB-C-000001.mp4", "cam-a/20240101T000400Z-AAAA-C-000002.mp4",
                          "cam-b/20240101T000500Z-BBBB-C-000002.mp4"})
      writeFile(base + "/" + c, ClipBytes);
    // Decoys: older names, none of them a clip of a camera.
    writeFile(base + "/cam-a/clip.mp4", ClipBytes);
    // A modification time of 1970 puts this file first for any ordering by time, so its name has
    // to rule it out.
    writeFile(base + "/cam-a/" + Partial, ClipBytes, WallTime{});
    fs::create_directories(base + "/cam-a/20000101T000000Z-DDDD-C-000000.mp4");
    fs::create_symlink(base + "/cam-b/20240101T000100Z-BBBB-C-000000.mp4", base + "/cam-a/20000101T000000Z-LLLL-C-000000.mp4");
    writeFile(base + "/.hidden/20000101T000000Z-HHHH-C-000000.mp4", ClipBytes);
    writeFile(base + "/Not_A_Camera/20000101T000000Z-NNNN-C-000000.mp4", ClipBytes);
    writeFile(base + "/20000101T000000Z-TTTT-C-000000.mp4", ClipBytes);
    writeFile(root.tmp().dir().string() + "/elsewhere/20000101T000000Z-EEEE-C-000000.mp4", ClipBytes);
    // The folder name would suit a camera, but it is a link out of the volume: deleting through it
    // would lose a foreign file and free nothing here.
    fs::create_symlink(root.tmp().dir() / "elsewhere", base + "/cam-link");
    // Must come after the last file is written, because removed() reports what is missing compared
    // with this list.
    before = tree(base);
  }

  uint64_t freeNow() const {
    struct statfs fs;
    EXPECT_EQ(::statfs(base.c_str(), &fs), 0);
    // f_bavail counts the blocks open to unprivileged users. The cast comes first so that the
    // product is computed in 64 bits.
    return uint64_t(fs.f_bsize) * fs.f_bavail;
  }
  FreeBytes measure() const {
    return [this]() -> Result<uint64_t> { return freeNow(); };
  }
  // New names are ignored, so the lock file that pruning leaves in the folder does not disturb the
  // comparison.
  std::set<std::string> removed() const {
    std::set<std::string> now = tree(base), out;
    for (const auto& b : before)
      if (!now.count(b)) out.insert(b);
    return out;
  }

  RecorderRoot root;
  std::string base;
  std::set<std::string> before;
};

TEST_F(Pruning, RemovesExactlyTheOldestClipsAcrossCameras) {
  LogLines logs;
  // The second argument is the free space to reach, not the amount to delete. Three clips are
  // 196608 bytes, 0.1875 MiB, which the log line rounds to 0.2.
  auto r = PruneOldestClips(base, freeNow() + 3 * ClipBytes, measure());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->removed, 3);
  EXPECT_EQ(r->freed, 3 * ClipBytes);
  EXPECT_EQ(removed(), (std::set<std::string>{"cam-a/20240101T000000Z-AAAA-C-000000.mp4",
                                             "cam-b/20240101T000100Z-BBBB-C-000000.mp4",
                                             "gone-cam/20240101T000130Z-GGGG-C-000000.mp4"}));
  EXPECT_TRUE(fs::exists(root.tmp().dir() / "elsewhere/20000101T000000Z-EEEE-C-000000.mp4"));
  EXPECT_TRUE(logs.contains("FIFO loop storage: pruned 3 oldest clip(s), freed 0.2 MiB")) << logs.all();
  EXPECT_TRUE(fs::exists(base + "/.fifo-prune.lock"));
}

TEST_F(Pruning, TargetAlreadyMetOrNothingLeftDeletesNothing) {
  // A target equal to the present free space counts as met.
  auto met = PruneOldestClips(base, freeNow(), measure());
  ASSERT_TRUE(met.ok());
  EXPECT_EQ(met->removed, 0);
  EXPECT_TRUE(removed().empty());

  // Beyond what all the clips together free (other data fill the volume): none goes, and
  // the answer says the target is out of reach.
  auto beyond = PruneOldestClips(base, freeNow() + 7 * ClipBytes + 1, measure());
  // Seven clips free 458752 bytes and the target needs 458753, so one byte decides that nothing is
  // sacrificed for a goal that cannot be reached.
  ASSERT_TRUE(beyond.ok());
  EXPECT_EQ(beyond->removed, 0);
  EXPECT_TRUE(beyond->outOfReach);
  EXPECT_TRUE(removed().empty());

  // Just within it: all seven go, decoys stay, no error.
  auto all = PruneOldestClips(base, freeNow() + 7 * ClipBytes, measure());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->removed, 7);
  EXPECT_FALSE(all->outOfReach);
  for (const auto& r : removed()) EXPECT_TRUE(r.find("20240101T") != std::string::npos) << r;
  // No clip is left by now, so a target one byte higher ends without deletions and without an
  // error.
  auto again = PruneOldestClips(base, freeNow() + 1, measure());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->removed, 0);

  auto failing = PruneOldestClips(base, 1, []() -> Result<uint64_t> { return Error("statfs failed"); });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().text(), "statfs failed");
}

TEST_F(Pruning, SkipsAClipThatCannotBeRemoved) {
  std::string oldest = base + "/cam-a/20240101T000000Z-AAAA-C-000000.mp4";
  int fd = ::open(oldest.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // An immutable file cannot be unlinked even by root, so this makes one deletion fail while its
  // neighbours stay removable.
  int flags = FS_IMMUTABLE_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    ::close(fd);
    GTEST_SKIP() << "tmpfs here refuses the immutable flag";
  }
  LogLines logs;
  auto r = PruneOldestClips(base, freeNow() + ClipBytes, measure());
  // Cleared before the first assertion: a failed ASSERT would return at once and leave a file that
  // the fixture could not delete.
  flags = 0;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  ASSERT_TRUE(r.ok());
  // The failed clip adds nothing to the count or to the freed space, so pruning moves on to the
  // next oldest, in another camera's folder.
  EXPECT_EQ(r->removed, 1);
  EXPECT_EQ(removed(), (std::set<std::string>{"cam-b/20240101T000100Z-BBBB-C-000000.mp4"}));
  EXPECT_TRUE(logs.contains("FIFO loop prune failed for cam-a/20240101T000000Z-AAAA-C-000000.mp4: ")) << logs.all();
}

// One name in three camera folders: the copies go in the order of their modification
// times, and each counts once towards what deleting could free.
TEST_F(Pruning, EqualNamesGoInModificationOrder) {
  const std::string same = "20230101T000000Z-SAME-C-000000.mp4";
  const WallTime t0 = std::chrono::system_clock::now() - hours(48);
  // The copies are written in a different order from their times, so the order of creation would
  // give cam-b first.
  writeFile(base + "/cam-b/" + same, ClipBytes, t0 + seconds(5));
  writeFile(base + "/cam-a/" + same, ClipBytes, t0);
  writeFile(base + "/gone-cam/" + same, ClipBytes, t0 + seconds(9));
  // The list from SetUp does not know the three new files, and their removal would go unnoticed
  // without a new one.
  before = tree(base);
  auto one = PruneOldestClips(base, freeNow() + ClipBytes, measure());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(removed(), (std::set<std::string>{"cam-a/" + same}));
  auto two = PruneOldestClips(base, freeNow() + 2 * ClipBytes, measure());
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(removed(), (std::set<std::string>{"cam-a/" + same, "cam-b/" + same, "gone-cam/" + same}));
  // Nine clips were there; the ten-clip target is out of reach and nothing more goes.
  auto beyond = PruneOldestClips(base, freeNow() + 7 * ClipBytes + 1, measure());
  ASSERT_TRUE(beyond.ok());
  EXPECT_TRUE(beyond->outOfReach);
  EXPECT_EQ(removed().size(), 3u);
}

// Two recorder processes reach the threshold together: the lock file lets one delete, and
// the other, measuring again after waiting, finds the target met.
TEST_F(Pruning, TwoProcessesNeverBothDelete) {
  // Fixed before the fork, so both processes aim at the same number. A target computed after the
  // other's deletions would ask for two more clips.
  const uint64_t target = freeNow() + 2 * ClipBytes;
  // ready tells the parent that a child has measured, go releases the children, and results brings
  // back their counts.
  int ready[2], go[2], results[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = ::fork();
    ASSERT_GE(kid, 0);
    // A child works on its own copy of the fixture and leaves through _exit, so it runs none of
    // the destructors that belong to the parent.
    if (kid == 0) {
      bool first = true;
      auto r = PruneOldestClips(base, target, [&]() -> Result<uint64_t> {
        struct statfs fs;
        ::statfs(base.c_str(), &fs);
        uint64_t free = uint64_t(fs.f_bsize) * fs.f_bavail;
        if (first) {
          // Both have seen the shortage before either takes the lock.
          first = false;
          char c = 'r';
          (void)!::write(ready[1], &c, 1);
          (void)!::read(go[0], &c, 1);
        } else {
          std::this_thread::sleep_for(100ms);  // a slow volume widens any race
        }
        return free;
      });
      // -1 keeps an error apart from the valid answer 0.
      int removed = r.ok() ? r->removed : -1;
      (void)!::write(results[1], &removed, sizeof removed);
      ::_exit(0);
    }
  }
  char c;
  // Waits for one byte from each child. The two bytes written next release one blocked read each.
  for (int i = 0; i < 2; i++) ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  int got[2];
  // Writes this small to a pipe are not mixed with one another, so a read gets one whole count.
  for (int& g : got) ASSERT_EQ(::read(results[0], &g, sizeof g), ssize_t(sizeof g));
  for (pid_t kid : kids) ::waitpid(kid, nullptr, 0);
  std::multiset<int> counts{got[0], got[1]};
  // A multiset, because either child may win. Two deletions each would give {2, 2}, and shared
  // work {1, 1}.
  EXPECT_EQ(counts, (std::multiset<int>{0, 2}));
  EXPECT_EQ(removed().size(), 2u);
}

}  // namespace
}  // namespace vorn::recorder
