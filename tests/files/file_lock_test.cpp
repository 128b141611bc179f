/*
 * Tests a file lock between processes, with a forked child as the rival. `TryLock` answers at once
 * and tells a busy lock from a file that can't be opened, while `WaitLock` keeps waiting until it
 * gets the lock or its context ends. `Holder` runs the child and uses two pipes to make the order
 * of events certain: its constructor returns once the child has tried the lock, and `release`
 * returns once the child is gone.
 */
#include "files/file_lock.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "files/error_kinds.hpp"
#include "support/temp_root.hpp"

namespace vorn::files {
namespace {

using namespace std::chrono_literals;
using vorn::testing::TempRoot;

// Another process holding the lock until release() (or its destruction).
class Holder {
 public:
  explicit Holder(const std::string& path) {
    // `ready` carries the child's one-byte answer to the parent. `done` carries no data: closing
    // the parent's end gives the child end-of-file, its signal to exit.
    int ready[2], done[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(done), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      // The child keeps the lock in `l` while it blocks on the pipe, and the kernel closes its
      // descriptors when it exits.
      auto l = TryLock(path);
      char ok = l ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(done[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    release_ = done[1];
    // Stays 0 if the child dies before answering, so `locked()` is then false.
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    locked_ = ok == '1';
  }
  ~Holder() { release(); }
  bool locked() const { return locked_; }
  void release() {
    // Tests may release early and the destructor calls this again; the -1 makes the second call do
    // nothing.
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    // Waiting for the exit guarantees that the child's descriptors are closed by the time
    // `release` returns.
    int st;
    ::waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST(FileLock, BusyAcrossProcessesAndFreeAfterRelease) {
  TempRoot root;
  const std::string path = root.path("/run/x.lock");
  std::filesystem::create_directories(root.path("/run"));
  {
    // The inner scope ends the rival process before the next `TryLock`, which must then succeed.
    Holder other(path);
    ASSERT_TRUE(other.locked());
    auto mine = TryLock(path);
    ASSERT_FALSE(mine);
    EXPECT_TRUE(mine.error().is(LockBusy));
    EXPECT_FALSE(mine.error().is(LockUnavailable));
  }
  auto mine = TryLock(path);
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_TRUE(mine->held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Held by us, another process is refused; released, it gets it.
  Holder refused(path);
  EXPECT_FALSE(refused.locked());
  refused.release();  // a forked holder shares our descriptor until it exits
  mine->release();
  Holder next(path);
  EXPECT_TRUE(next.locked());
}

TEST(FileLock, UnopenableFileIsNotBusy) {
  TempRoot root;
  auto l = TryLock(root.path("/missing-dir/x.lock"));
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is(LockUnavailable));
  EXPECT_FALSE(l.error().is(LockBusy));
  // The lock file may be created but its directory is not, so the system's ENOENT comes through.
  EXPECT_EQ(l.error().errnum(), ENOENT);
  // Waiting could not help here, so even a context without a deadline must get the error back.
  auto w = WaitLock(root.path("/missing-dir/x.lock"), tasks::Context::background());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(LockUnavailable));
}

TEST(FileLock, WaitingLockGetsItAfterRelease) {
  TempRoot root;
  const std::string path = root.path("/code.lock");
  Holder other(path);
  ASSERT_TRUE(other.locked());
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    other.release();
  });
  // The 20 seconds only keep a broken lock from hanging the test; the release comes after about 50
  // ms.
  auto l = WaitLock(path, tasks::Context::background().withTimeout(20s));
  // Joined before the assertion, because leaving the test with a joinable thread would terminate
  // the program.
  releaser.join();
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_TRUE(l->held());
}

TEST(FileLock, WaitEndsWithItsContext) {
  TempRoot root;
  const std::string path = root.path("/code.lock");
  // The child holds the lock through both waits, so only the context can end them.
  Holder other(path);
  ASSERT_TRUE(other.locked());

  auto timed = WaitLock(path, tasks::Context::background().withTimeout(30ms));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().is(tasks::DeadlineExceeded)) << timed.error().text();

  auto [ctx, stop] = tasks::Context::background().withCancel();
  // `stop` is a structured binding, which C++17 lambdas can't capture by name, hence the explicit
  // reference.
  std::thread canceller([&, &stop = stop] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  auto canceled = WaitLock(path, ctx);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().is(tasks::Canceled)) << canceled.error().text();
}

}  // namespace
}  // namespace vorn::files
