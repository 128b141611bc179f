#include "process/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "files/unique_fd.hpp"
#include "support/temp_root.hpp"

namespace vorn::process {
namespace {

using namespace std::chrono_literals;
using tasks::Context;
using vorn::testing::TempRoot;

const std::string Sh = "/bin/sh";

Command sh(std::string script) { return Command(Sh, {"-c", std::move(script)}); }

Outcome runOk(const Command& c, const Context& ctx = Context::background()) {
  auto r = c.run(ctx);
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(*r) : Outcome{};
}

TEST(Command, ReportsHowTheProgramEnded) {
  struct Case {
    std::string script;
    bool exited;
    int code;
    int signal;
    const ErrorKind* kind;  // of status(); nullptr for success
  } cases[] = {
      {"exit 0", true, 0, 0, nullptr},
      {"exit 3", true, 3, 0, &ExitFailure},
      {"exit 255", true, 255, 0, &ExitFailure},
      {"kill -TERM $$", false, -1, SIGTERM, &KilledBySignal},
  };
  for (const auto& c : cases) {
    Outcome o = runOk(sh(c.script));
    EXPECT_EQ(o.exited, c.exited) << c.script;
    EXPECT_EQ(o.exitCode, c.code) << c.script;
    EXPECT_EQ(o.signal, c.signal) << c.script;
    EXPECT_EQ(o.stoppedBy, Stop::None) << c.script;
    auto st = o.status();
    if (!c.kind) {
      EXPECT_TRUE(st) << c.script;
    } else {
      ASSERT_FALSE(st) << c.script;
      EXPECT_TRUE(st.error().is(*c.kind)) << c.script << ": " << st.error().text();
    }
  }
  EXPECT_EQ(runOk(sh("exit 3")).status().error().text(), "exit status 3");
  EXPECT_EQ(runOk(sh("kill -TERM $$")).status().error().text(), "killed by signal SIGTERM");
}

TEST(Command, ProgramsThatCannotStart) {
  TempRoot root;
  const std::string notExec = root.write("/bin/tool", "#!/bin/sh\nexit 0\n", 0644);
  const std::string badInterp = root.write("/bin/bad", "#!/nonexistent/interpreter\n", 0755);
  struct Case {
    std::string program;
    int errnum;  // 0: refused before trying
  } cases[] = {
      {root.path("/usr/bin/missing"), ENOENT},
      {notExec, EACCES},
      {badInterp, ENOENT},
      {root.dir().string(), EACCES},
      {"sh", 0},  // never looked up on PATH
      {"", 0},
  };
  for (const auto& c : cases) {
    auto r = Command(c.program, {"x"}).run(Context::background());
    ASSERT_FALSE(r) << c.program;
    EXPECT_TRUE(r.error().is(StartFailed)) << r.error().text();
    EXPECT_EQ(r.error().errnum(), c.errnum) << r.error().text();
    EXPECT_FALSE(Check(r));
  }
}

TEST(Command, EndedContextStartsNothing) {
  TempRoot root;
  const std::string marker = root.path("/ran");
  auto [ctx, stop] = Context::background().withCancel();
  stop.request_stop();
  auto r = sh("touch " + marker).run(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(tasks::Canceled));
  EXPECT_FALSE(r.error().is(StartFailed));
  EXPECT_FALSE(root.exists("/ran"));
}

TEST(Command, ArgumentsAreNeverShellWords) {
  Outcome o = runOk(Command("/bin/echo", {"a b", "$HOME", ";", "*"}));
  EXPECT_EQ(o.out, "a b $HOME ; *\n");
}

TEST(Command, FeedsStdinAndCapturesLargeOutput) {
  // More than any pipe holds in both directions, so the loop must write and read together.
  std::string data;
  for (int i = 0; data.size() < (3u << 20); ++i) data += std::to_string(i) + "\n";
  Outcome o = runOk(Command("/bin/cat").stdinData(data).outputLimit(8u << 20));
  EXPECT_TRUE(o.success());
  // The whole text at once; it is too long to print when it differs.
  EXPECT_TRUE(o.out == data) << "got " << o.out.size() << " of " << data.size() << " bytes";
  EXPECT_FALSE(o.outTruncated);
  // Without stdinData the child reads /dev/null.
  EXPECT_EQ(runOk(Command("/bin/cat")).out, "");
}

TEST(Command, ChildThatIgnoresStdinDoesNotHurtUs) {
  Outcome o = runOk(sh("exit 0").stdinData(std::string(8u << 20, 'x')));
  EXPECT_TRUE(o.success());
}

TEST(Command, CapsDrainTheRestAndKeepStreamsApart) {
  Outcome o = runOk(sh("head -c 300000 /dev/zero; echo problem >&2; echo tail").outputLimit(1000));
  EXPECT_TRUE(o.success());  // the child was never blocked on a full pipe
  EXPECT_EQ(o.out.size(), 1000u);
  EXPECT_TRUE(o.outTruncated);
  EXPECT_EQ(o.err, "problem\n");
  EXPECT_FALSE(o.errTruncated);

  // Asked to, the cap ends a child that would write on and on.
  Outcome ended = runOk(sh("cat /dev/zero").outputLimit(1000).endAtOutputLimit().timeout(std::chrono::seconds(60)));
  EXPECT_EQ(ended.out.size(), 1000u);
  EXPECT_TRUE(ended.outTruncated);
  EXPECT_EQ(ended.stoppedBy, Stop::Canceled);

  Outcome discarded = runOk(sh("echo out; echo err >&2").stderrTo(Output::Discard));
  EXPECT_EQ(discarded.out, "out\n");
  EXPECT_EQ(discarded.err, "");
}

TEST(Command, ErrorEndsKeepStartAndEnd) {
  // 100 kB of "x" between a first and a last line: both survive, the middle goes.
  Outcome big = runOk(sh("echo first >&2; head -c 100000 /dev/zero | tr '\\0' x >&2; echo last >&2").keepErrorEnds(1000));
  ASSERT_EQ(big.err.size(), 2000u);
  EXPECT_EQ(big.err.substr(0, 6), "first\n");
  EXPECT_EQ(big.err.substr(big.err.size() - 5), "last\n");
  EXPECT_TRUE(big.errTruncated);

  Outcome small = runOk(sh("echo short >&2").keepErrorEnds(1000));
  EXPECT_EQ(small.err, "short\n");
  EXPECT_FALSE(small.errTruncated);
}

TEST(Command, CombinedOutputKeepsWriteOrder) {
  Outcome o = runOk(sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2").combineOutput());
  EXPECT_EQ(o.out, "1\n2\n3\n4\n");
  EXPECT_EQ(o.err, "");
}

TEST(Command, EnvironmentIsAddedOrClean) {
  ::setenv("VORN_PROCESS_TEST_INHERITED", "yes", 1);
  Outcome inherited = runOk(Command("/usr/bin/env").env("VORN_PROCESS_TEST_ADDED", "1"));
  EXPECT_NE(inherited.out.find("VORN_PROCESS_TEST_INHERITED=yes\n"), std::string::npos);
  EXPECT_NE(inherited.out.find("VORN_PROCESS_TEST_ADDED=1\n"), std::string::npos);

  Outcome replaced = runOk(Command("/usr/bin/env").env("VORN_PROCESS_TEST_INHERITED", "no"));
  EXPECT_EQ(replaced.out.find("VORN_PROCESS_TEST_INHERITED=yes"), std::string::npos);
  EXPECT_NE(replaced.out.find("VORN_PROCESS_TEST_INHERITED=no\n"), std::string::npos);

  Outcome clean = runOk(Command("/usr/bin/env").cleanEnv().env("LC_ALL", "C"));
  EXPECT_EQ(clean.out, "LC_ALL=C\n");
  ::unsetenv("VORN_PROCESS_TEST_INHERITED");
}

TEST(Command, ChildSeesOnlyStandardAndExtraDescriptors) {
  TempRoot root;
  files::UniqueFd a(::open(root.write("/a", "first\n").c_str(), O_RDONLY | O_CLOEXEC));
  files::UniqueFd b(::open(root.write("/b", "second\n").c_str(), O_RDONLY | O_CLOEXEC));
  // A descriptor someone opened without O_CLOEXEC must not reach the child either.
  files::UniqueFd leaky(::open(root.path("/a").c_str(), O_RDONLY));
  ASSERT_TRUE(a && b && leaky);

  // ls lists its own directory handle as well: the lowest free number.
  Outcome plain = runOk(Command("/bin/ls", {"/proc/self/fd"}));
  EXPECT_EQ(plain.out, "0\n1\n2\n3\n");
  Outcome extra = runOk(Command("/bin/ls", {"/proc/self/fd"}).extraFile(a.get()).extraFile(b.get()));
  EXPECT_EQ(extra.out, "0\n1\n2\n3\n4\n5\n");
  Outcome read = runOk(sh("cat /proc/self/fd/3; cat <&4").extraFile(a.get()).extraFile(b.get()));
  EXPECT_EQ(read.out, "first\nsecond\n");
  // Numbers follow the order of the calls, also when a source already sits on a target
  // number (here a and b are usually 3 and 4 themselves). <&4 moved b's offset: rewind.
  ::lseek(a.get(), 0, SEEK_SET);
  ::lseek(b.get(), 0, SEEK_SET);
  Outcome same = runOk(sh("cat <&3; cat <&4").extraFile(b.get()).extraFile(a.get()));
  EXPECT_EQ(same.out, "second\nfirst\n");
}

TEST(Command, DeadlineKillsAtOnce) {
  auto began = std::chrono::steady_clock::now();
  Outcome o = runOk(sh("echo started; exec sleep 30").timeout(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(o.stoppedBy, Stop::Deadline);
  EXPECT_FALSE(o.exited);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_EQ(o.out, "started\n");  // output before the kill is kept
  EXPECT_TRUE(o.status().error().is(tasks::DeadlineExceeded));

  // The context's deadline counts the same way.
  Outcome viaCtx = runOk(sh("exec sleep 30"), Context::background().withTimeout(100ms));
  EXPECT_EQ(viaCtx.stoppedBy, Stop::Deadline);
}

TEST(Command, CancellationFromAnotherThreadEndsTheRun) {
  auto [ctx, stop] = Context::background().withCancel();
  std::thread canceller([&stop = stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  Outcome o = runOk(sh("exec sleep 30"), ctx);
  canceller.join();
  EXPECT_EQ(o.stoppedBy, Stop::Canceled);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_TRUE(o.status().error().is(tasks::Canceled));
}

TEST(Command, InterruptFirstThenKillAfterGrace) {
  // A child that ignores SIGINT is killed once the grace period is over; its own child goes
  // with it because the whole group is signalled.
  auto began = std::chrono::steady_clock::now();
  Outcome stubborn =
      runOk(sh("trap '' INT; sleep 30; echo never").timeout(50ms).interruptFirst(300ms).ownProcessGroup());
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(stubborn.stoppedBy, Stop::Deadline);
  EXPECT_EQ(stubborn.signal, SIGKILL);
  EXPECT_EQ(stubborn.out, "");

  // A child that handles SIGINT finishes its work and exits by itself.
  Outcome graceful =
      runOk(sh("trap 'echo closing; exit 7' INT; echo running; while :; do sleep 0.02; done")
                .timeout(200ms)
                .interruptFirst(20s));
  EXPECT_EQ(graceful.stoppedBy, Stop::Deadline);
  EXPECT_TRUE(graceful.exited);
  EXPECT_EQ(graceful.exitCode, 7);
  EXPECT_EQ(graceful.out, "running\nclosing\n");
  EXPECT_FALSE(graceful.success());
}

TEST(Command, OutputHeldByGrandchildEndsAfterWaitDelay) {
  // The grandchild keeps the output open far longer than the test runs.
  Outcome o = runOk(sh("sleep 60 & echo $!; echo done").waitDelay(100ms));
  EXPECT_TRUE(o.success());
  const auto nl = o.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << o.out;
  EXPECT_EQ(o.out.substr(nl + 1), "done\n");
  const pid_t grandchild = pid_t(std::stol(o.out.substr(0, nl)));
  // The run ended while the grandchild still held the output; then it goes too.
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild ended first";
  ::kill(grandchild, SIGKILL);
}

TEST(Command, ChildStartsWithDefaultSignalsUnblocked) {
  // Our own mask and ignored signals (as a server sets for SIGPIPE) are not inherited.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  Outcome o = runOk(sh("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(o.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
}  // namespace vorn::process
