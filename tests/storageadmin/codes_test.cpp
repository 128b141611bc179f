/*
 * Checks how approval codes are issued and consumed, against a temporary root directory instead of
 * the machine's own. Tests get a code from issue(), which cuts it out of the printed sentence,
 * then pass it to consumeCode and look at whether the code file was kept or removed. Both calls
 * work through one System object, whose clock reads a fixture variable that tests move by hand.
 * Where a code is contested, forked processes compete for it or hold its lock file, with pipes
 * fixing the order of events.
 */
#include "storageadmin/codes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::storageadmin {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

class CodesTest : public ::testing::Test {
 protected:
  CodesTest() : sys_(root_.system()) {
    std::filesystem::create_directories(root_.path(paths::RunDir));
    // The lambda reads now_ at each call, so assigning now_ in a test moves time for later issues
    // and checks.
    sys_.setClock([this] { return now_; });
  }

  // Issues a code and returns it, as printed.
  std::string issue(std::string_view label = "Storage") {
    std::ostringstream out;
    EXPECT_TRUE(IssueCode(sys_, label, out));
    std::string code;
    const std::string prefix = std::string(label) + " approval code (one use, expires in five minutes): ";
    EXPECT_EQ(out.str().substr(0, prefix.size()), prefix);
    code = out.str().substr(prefix.size());
    EXPECT_EQ(code.back(), '\n');
    code.pop_back();
    EXPECT_TRUE(RE2::FullMatch(code, "[0-9a-f]{24}")) << code;
    return code;
  }

  // Must stay declared before sys_: members are initialised in declaration order, and the
  // constructor builds sys_ from root_.
  testing::TempRoot root_;
  platform::System sys_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(CodesTest, CodeFileIsPrivateAndHoldsCodeAndExpiry) {
  const std::string code = issue("Appliance");
  struct stat st;
  ASSERT_EQ(::stat(root_.path(paths::CodeFile).c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode has to be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = root_.read(paths::CodeFile);
  EXPECT_TRUE(RE2::FullMatch(text, R"re(\{"Code":"[0-9a-f]{24}","Expires":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)"\})re"))
      << text;
  EXPECT_NE(text.find(code), std::string::npos);
  // Only the code file remains in /run: the temporary file became it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(root_.path(paths::RunDir))) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == "korvel-vorn-storage-code" || name == "korvel-vorn-storage-code.lock") << name;
    ++entries;
  }
  // Names in a directory are unique, so two entries that both pass the name check are the code
  // file and its lock.
  EXPECT_EQ(entries, 2);
}

TEST_F(CodesTest, OneUseOneCodeAndNoCaseFolding) {
  const std::string first = issue();
  const std::string second = issue();
  EXPECT_NE(first, second);
  EXPECT_FALSE(consumeCode(sys_, first));  // replaced by the second

  std::string upper = second;
  for (char& c : upper) c = char(std::toupper(c));
  // A code made of decimal digits alone has no upper-case form. Without the condition, the
  // unchanged code would be accepted and used up here.
  if (upper != second) EXPECT_FALSE(consumeCode(sys_, upper));
  // This has the right length and alphabet, so its value alone tells it from the issued code.
  EXPECT_FALSE(consumeCode(sys_, "000000000000000000000000"));
  EXPECT_TRUE(root_.exists(paths::CodeFile));  // refusals leave the code in place
  EXPECT_TRUE(consumeCode(sys_, second));
  EXPECT_FALSE(root_.exists(paths::CodeFile));
  EXPECT_FALSE(consumeCode(sys_, second));
}

TEST_F(CodesTest, ExpiresAfterFiveMinutes) {
  const auto issued = now_;
  const std::string code = issue();
  now_ = issued + 299s;
  const std::string kept = root_.read(paths::CodeFile);
  // The limit is exclusive: a code is accepted at 299 seconds and refused at exactly 300.
  now_ = issued + 300s;
  EXPECT_FALSE(consumeCode(sys_, code));
  EXPECT_EQ(root_.read(paths::CodeFile), kept);
  // Turning the clock back shows that the expired attempt used nothing up: the same code still
  // works.
  now_ = issued + 299s;
  EXPECT_TRUE(consumeCode(sys_, code));
}

TEST_F(CodesTest, BrokenOrMissingFileRefusesEveryCode) {
  EXPECT_FALSE(consumeCode(sys_, "0123456789abcdef01234567"));
  root_.write(paths::CodeFile, R"({"Code":"0123456789abcdef01234567","Expires":)");
  EXPECT_FALSE(consumeCode(sys_, "0123456789abcdef01234567"));
  // A record without an expiry has long expired; keys match without regard to case.
  root_.write(paths::CodeFile, R"({"code":"0123456789abcdef01234567"})");
  EXPECT_FALSE(consumeCode(sys_, "0123456789abcdef01234567"));
  root_.write(paths::CodeFile, R"({"code":"0123456789abcdef01234567","expires":"2200-01-01T00:00:00Z"})");
  // A fixed time well before the expiry above, so the result does not depend on when the test
  // runs.
  now_ = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_TRUE(consumeCode(sys_, "0123456789abcdef01234567"));
}

// Runs consumeCode in a child process; its exit status says whether it won.
pid_t consumeInChild(const platform::System& sys, const std::string& code, int startFd) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it does not run the parent's remaining test code or the
  // fixture's cleanup of the shared directory.
  if (pid == 0) {
    char c;
    // Blocks until the parent writes the start byte. Status 3 keeps a failed start apart from a
    // refused code, which gives 1.
    if (::read(startFd, &c, 1) != 1) ::_exit(3);
    ::_exit(consumeCode(sys, code) ? 0 : 1);
  }
  return pid;
}

TEST_F(CodesTest, TwoRacingConsumersExactlyOneWins) {
  sys_.setClock({});  // children use the real clock
  const std::string code = issue();
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  const pid_t a = consumeInChild(sys_, code, start[0]);
  const pid_t b = consumeInChild(sys_, code, start[0]);
  // Both children read from the same pipe, one byte each. Writing after both forks lets them start
  // close together.
  ASSERT_EQ(::write(start[1], "xx", 2), 2);
  int wins = 0;
  for (pid_t p : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3);
    if (WEXITSTATUS(status) == 0) ++wins;
  }
  ::close(start[0]);
  ::close(start[1]);
  EXPECT_EQ(wins, 1);
}

TEST_F(CodesTest, ConsumerWaitsWhileAnotherProcessHoldsTheLock) {
  const std::string code = issue();
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string lockPath = root_.path(paths::CodeLock);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    // The ready byte is sent after the lock is taken, so once the parent has read it the lock is
    // known to be held. The child's exit closes the descriptor and so releases the lock.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  // -1 means that consumeCode has not returned yet; 0 and 1 are its answers.
  std::atomic<int> result{-1};
  std::thread consumer([&] { result = consumeCode(sys_, code) ? 1 : 0; });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(result.load(), -1) << "the consumer did not wait for the lock";
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  consumer.join();
  EXPECT_EQ(result.load(), 1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(CodesTest, IssueFailsWithoutLeavingAPartialFile) {
  std::filesystem::remove_all(root_.path(paths::RunDir));
  std::ostringstream out;
  EXPECT_FALSE(IssueCode(sys_, "Storage", out));
  EXPECT_EQ(out.str(), "");
  // The lock opens but the code file's place is a directory: the rename fails and the
  // temporary file goes.
  std::filesystem::create_directories(root_.path(paths::CodeFile) + "/x");
  // Creating the nested directory also brought back the run directory removed above, so this
  // attempt gets further than the first.
  EXPECT_FALSE(IssueCode(sys_, "Storage", out));
  // The stream is shared by both attempts and is still empty: a code that could not be stored is
  // not shown to anyone.
  EXPECT_EQ(out.str(), "");
  for (auto& e : std::filesystem::directory_iterator(root_.path(paths::RunDir)))
    EXPECT_EQ(e.path().filename().string().rfind(".korvel-vorn-approval-", 0), std::string::npos);
}

}  // namespace
}  // namespace vorn::storageadmin
