/*
 * Tests writing a file through a temporary name in the same directory, so that a failure leaves
 * the old content and no stray file. `WriteReplacing` overwrites, `PublishNew` refuses a name that
 * is taken, and `WriteIfDifferent` writes only when the content differs. The fixture gives each
 * test an empty `state` directory, and listing it afterwards reveals any temporary left behind.
 * `ReadFile` and `SyncDirectory` get short tests of their own at the end.
 */
#include "files/atomic_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "support/temp_root.hpp"

namespace vorn::files {
namespace {

namespace fs = std::filesystem;
using vorn::testing::TempRoot;

// Directory iteration has no fixed order, hence the sort. Names starting with a dot are included,
// so a hidden temporary shows up too.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

WriteOptions withMode(mode_t mode, bool syncDirectory = false) {
  WriteOptions o;
  o.mode = mode;
  o.syncDirectory = syncDirectory;
  return o;
}

// The mask 07777 keeps the setuid, setgid and sticky bits, so an unexpected one fails the
// comparison as well.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is the same place that the tests reach as `/state/settings.json` through `root.write`.
    dir = root.dir() / "state";
    fs::create_directory(dir);
    target = (dir / "settings.json").string();
  }
  TempRoot root;
  fs::path dir;
  std::string target;
};

TEST_F(AtomicFile, ReplacesWithExactModeAndLeavesNoTemporary) {
  const mode_t oldMask = ::umask(077);  // the mode is exact, not narrowed
  // Under mask 077 a plain create with 0644 would end up as 0600, so this passes only if the mode
  // is set regardless of the mask.
  ASSERT_TRUE(WriteReplacing(target, "one", withMode(0644)));
  ::umask(oldMask);
  EXPECT_EQ(*ReadFile(target, 100), "one");
  EXPECT_EQ(modeOf(target), 0644u);
  // The second write meets an existing 0644 file and must apply the new mode, not inherit the old
  // one.
  ASSERT_TRUE(WriteReplacing(target, "two", withMode(0600, true)));
  EXPECT_EQ(*ReadFile(target, 100), "two");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(names(dir), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, FailedRenameLeavesTargetAndNoTemporary) {
  // A non-empty directory where the file should go makes the final rename fail.
  fs::create_directory(target);
  root.write("/state/settings.json/keep", "x");
  WriteOptions o;
  // A leftover would be named `.settings-` and something more, which the listing below would show.
  o.tempPrefix = ".settings-";
  auto st = WriteReplacing(target, "new", o);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().errnum(), 0);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(names(dir), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, MissingDirectoryFailsAtCreate) {
  auto st = WriteReplacing((dir / "absent" / "x.json").string(), "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(NotFound)) << st.error().text();
}

// Mode 0555 on the directory stops the temporary from being created, although the target file
// itself exists. The root gets 0711 so that the child can still pass through it after giving up
// its user.
TEST_F(AtomicFile, UnwritableDirectoryFailsAndKeepsTarget) {
  ASSERT_TRUE(WriteReplacing(target, "old"));
  ::chmod(root.dir().c_str(), 0711);
  ::chmod(dir.c_str(), 0555);
  // Root writes anywhere, so the attempt runs in a child that has dropped to "nobody".
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is dropped first, because a process that has given up root may no longer change
    // its group. Exit status 2 marks a failed drop, apart from status 1 for a wrong result.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    // The child reports through its exit status, as a failed expectation in its copy of the
    // process would never reach the parent. `_exit` also skips the cleanup that belongs to the
    // parent.
    auto st = WriteReplacing(target, "new");
    ::_exit(!st && st.error().errnum() == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(dir.c_str(), 0700);
  // The directory is writable again before the first check that can leave the test early, so
  // cleanup is not blocked.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*ReadFile(target, 100), "old");
  EXPECT_EQ(names(dir), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicFile, PublishNewRefusesAnyExistingName) {
  ASSERT_TRUE(PublishNew(target, "first", withMode(0600)));
  EXPECT_EQ(*ReadFile(target, 100), "first");
  EXPECT_EQ(modeOf(target), 0600u);
  // A hard link left under the temporary name would make the link count 2.
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary link is gone

  auto again = PublishNew(target, "second");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(AlreadyExists));
  EXPECT_EQ(*ReadFile(target, 100), "first");

  // A dangling link counts as taken too: it is never followed and never replaced.
  const std::string link = (dir / "dangling").string();
  // A check that follows links would report this name as absent, since its target does not exist.
  ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
  EXPECT_TRUE(PublishNew(link, "x").error().is(AlreadyExists));
  // A write through the link would have created `nowhere`.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"dangling", "settings.json"}));
}

TEST_F(AtomicFile, WriteIfDifferentComparesWholeContent) {
  struct Case {
    const char* existing;  // nullptr: no file
    const char* data;
    bool writes;
  } cases[] = {
      {nullptr, "abc", true},
      {"abc", "abc", false},
      {"abc", "abd", true},
      {"abcd", "abc", true},   // longer file with the same start
      {"ab", "abc", true},
      {"", "", false},
  };
  // Existing files start with 0640 and writes ask for 0644, so the final mode tells whether a
  // write took place even where the content looks the same.
  for (const auto& c : cases) {
    fs::remove(target);
    if (c.existing) root.write("/state/settings.json", c.existing, 0640);
    auto wrote = WriteIfDifferent(target, c.data, withMode(0644));
    ASSERT_TRUE(wrote) << wrote.error().text();
    EXPECT_EQ(*wrote, c.writes) << (c.existing ? c.existing : "(none)") << " -> " << c.data;
    EXPECT_EQ(*ReadFile(target, 100), c.data);
    EXPECT_EQ(modeOf(target), c.writes ? 0644u : 0640u);  // an unchanged file is not touched
  }
}

// Only a missing file counts as different content. Any other read failure, here a directory in the
// file's place, is returned.
TEST_F(AtomicFile, WriteIfDifferentReturnsOtherReadErrors) {
  fs::create_directory(target);
  auto wrote = WriteIfDifferent(target, "x");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().errnum(), EISDIR);
}

TEST(ReadFile, EnforcesLimitExactly) {
  TempRoot root;
  const std::string p = root.write("/f", "12345");
  EXPECT_EQ(*ReadFile(p, 5), "12345");
  auto over = ReadFile(p, 4);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(TooLarge));
  EXPECT_TRUE(ReadFile(root.path("/none"), 10).error().is(NotFound));
  // Files that report no size still read to their end.
  auto proc = ReadFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("Pid:"), std::string::npos);
}

TEST(SyncDirectory, ReportsMissingDirectory) {
  TempRoot root;
  EXPECT_TRUE(SyncDirectory(root.dir().string()));
  EXPECT_TRUE(SyncDirectory(root.path("/gone")).error().is(NotFound));
}

}  // namespace
}  // namespace vorn::files
