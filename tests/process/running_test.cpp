/*
 * Runs real shell and sleep processes through Command and checks what the resulting Running hands
 * back: lines while the child lives, then an Outcome from wait(). Where both are used, reading
 * comes before waiting, because wait() also gathers the output that readLine() has not taken.
 * Children are ended by a context's cancellation, a timeout, cancel() from a second thread,
 * destruction or a parent-death signal, and stoppedBy, signal or kill(pid, 0) tell which end it
 * was.
 */
#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "process/command.hpp"
#include "support/temp_root.hpp"

namespace vorn::process {
namespace {

using namespace std::chrono_literals;
using tasks::Context;

Command sh(std::string script) { return Command("/bin/sh", {"-c", std::move(script)}); }

// The outer value is the result of the read, the inner one the line, hence the double dereference.
// Both a failed read and the end of output leave the loop, so an error is recorded once and can't
// spin.
std::vector<std::string> readAll(Running& r) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = r.readLine();
    EXPECT_TRUE(line) << line.error().text();
    if (!line || !*line) return lines;
    lines.push_back(**line);
  }
}

TEST(Running, ReadsLinesAsTheyComeAndTheLastUnterminatedOne) {
  // The child goes on only once we have read its first line.
  vorn::testing::TempRoot root;
  const std::string go = root.path("/go");
  auto r = sh("echo first; while [ ! -e " + go + " ]; do sleep 0.01; done; printf 'second\\r\\nthird'; echo oops >&2")
               .start(Context::background().withTimeout(60s));
  ASSERT_TRUE(r) << r.error().text();
  auto first = r->readLine();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "first");
  root.write("/go", "");
  // The \r\n after "second" has to go as a whole, and "third" has no line end at all. What the
  // child wrote to stderr must not turn up among these lines; it is looked for in o.err.
  EXPECT_EQ(readAll(*r), (std::vector<std::string>{"second", "third"}));
  Outcome o = r->wait();
  EXPECT_TRUE(o.success());
  EXPECT_EQ(o.err, "oops\n");
}

TEST(Running, CancellationInterruptsAndLinesWrittenAfterItArrive) {
  // The way the recorder stops a capture: SIGINT, the program lists its last segment and
  // exits, and that line is still read.
  auto [ctx, stop] = Context::background().withCancel();
  // A shell runs its trap only after the current foreground command ends, so it loops over short
  // sleeps; one long sleep would hold back "last". Exit code 0 below shows that the trap ran and
  // the 20 s before harsher means were not used up.
  auto r = sh("trap 'echo last; exit 0' INT; echo first; while :; do sleep 0.02; done")
               .interruptFirst(20s)
               .start(ctx);
  ASSERT_TRUE(r) << r.error().text();
  auto first = r->readLine();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "first");
  stop.request_stop();
  EXPECT_EQ(readAll(*r), std::vector<std::string>{"last"});
  Outcome o = r->wait();
  EXPECT_EQ(o.stoppedBy, Stop::Canceled);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.exitCode, 0);
}

TEST(Running, StubbornChildIsKilledAndReadingEnds) {
  // An ignored signal stays ignored across exec, so the sleep that replaces the shell shrugs off
  // SIGINT too. Timeout and interrupt period add up to about 150 ms, far under the 10 s bound and
  // the 30 s sleep.
  auto r = sh("trap '' INT; echo up; exec sleep 30").interruptFirst(100ms).timeout(50ms).start(Context::background());
  ASSERT_TRUE(r);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(*r), std::vector<std::string>{"up"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  Outcome o = r->wait();
  EXPECT_EQ(o.stoppedBy, Stop::Deadline);
  EXPECT_EQ(o.signal, SIGKILL);
}

TEST(Running, CancelFromAnotherThreadWakesABlockedRead) {
  auto r = sh("exec sleep 30").start(Context::background());
  ASSERT_TRUE(r);
  std::thread canceller([&] {
    // Gives the main thread time to block in readLine() first. The woken read then reports a plain
    // end of output, not an error.
    std::this_thread::sleep_for(50ms);
    r->cancel();
  });
  auto line = r->readLine();
  canceller.join();
  ASSERT_TRUE(line);
  EXPECT_FALSE(*line);
  EXPECT_EQ(r->wait().stoppedBy, Stop::Canceled);
}

TEST(Running, OverlongLineIsAnError) {
  // The zero bytes become one line of 5000 x against a limit of 1000.
  auto r = sh("head -c 5000 /dev/zero | tr '\\0' x; echo; echo short").maxLine(1000).start(Context::background());
  ASSERT_TRUE(r);
  auto line = r->readLine();
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().is(LineTooLong));
}

TEST(Running, WaitCollectsUnreadOutputAndDestructionKills) {
  auto r = sh("echo a; echo b; echo c").start(Context::background());
  ASSERT_TRUE(r);
  auto a = r->readLine();
  ASSERT_TRUE(a && *a);
  Outcome o = r->wait();
  EXPECT_EQ(o.out, "b\nc\n");

  pid_t pid;
  {
    auto sleeper = Command("/bin/sleep", {"30"}).start(Context::background());
    ASSERT_TRUE(sleeper);
    pid = sleeper->pid();
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so
    // ESRCH after the scope proves reaping as well as death.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped: no zombie left behind
  EXPECT_EQ(errno, ESRCH);
}

TEST(Running, StartFailureIsReported) {
  auto r = Command("/nonexistent/ffmpeg").start(Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(StartFailed));
}

// The thread that started a child ends while the child runs (as when its process dies):
// with a death signal the child goes too, without one it stays.
TEST(Running, ChildWithADeathSignalEndsWithTheThreadThatStartedIt) {
  for (int sig : {SIGKILL, 0}) {
    SCOPED_TRACE(sig);
    std::optional<Running> child;
    // Linux ties the death signal to the thread that created the child, not to the whole process,
    // so a thread that ends at once is enough. The Running is moved out to child, or its
    // destructor would kill the sleep in both rounds.
    std::thread([&] {
      Command c("/bin/sleep", {"30"});
      if (sig != 0) c.parentDeathSignal(sig).ownProcessGroup();
      auto r = c.start(tasks::Context::background());
      ASSERT_TRUE(r.ok()) << r.error().text();
      child.emplace(std::move(*r));
    }).join();
    // An ASSERT inside the thread's lambda leaves only the lambda, so a failed start has to be
    // caught again here.
    ASSERT_TRUE(child);
    if (sig == 0) {
      EXPECT_EQ(::kill(child->pid(), 0), 0) << "a child without one outlives the thread";
      EXPECT_EQ(::getpgid(child->pid()), ::getpgrp());
      child.reset();  // killed and reaped
      continue;
    }
    EXPECT_EQ(::getpgid(child->pid()), child->pid()) << "it leads a group of its own";
    // Nothing here asks the child to stop: without the death signal, sleep would exit by itself
    // after 30 s and exited would be true.
    auto out = child->wait();
    EXPECT_FALSE(out.exited);
    EXPECT_EQ(out.signal, sig);
  }
}

}  // namespace
}  // namespace vorn::process
