/*
 * Starts a program with fork and exec and then runs its pipes, deadline and end from one poll
 * loop. spawn() prepares descriptors, arguments and environment, and returns a Child once exec has
 * succeeded or an error with the child's errno. After that, each pumpOnce() round checks for a
 * stop, waits in poll(), moves data and reaps the process. A cancellation sets or changes a flag
 * and writes to an eventfd, which ends the wait. outcome() turns the collected state into the
 * result.
 */
#include "process/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace vorn::process {
namespace {

using files::UniqueFd;
using Clock = tasks::Clock;

constexpr std::size_t ChunkSize = 64 << 10;
// A grandchild that keeps writing must not keep the final drain going for ever.
constexpr std::size_t FinalDrainCap = 2 << 20;
// Without a pidfd the exit is noticed by polling this often.
constexpr auto ReapPollInterval = std::chrono::milliseconds(10);

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

Error startError(const std::string& program, int errnum) {
  return Error("start " + program, SystemError("", errnum), &StartFailed);
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe(const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return startError(program, errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Used on the parent's ends, so the pump cannot hang in a read or write. The two ends of a pipe
// have separate status flags, so the child's end stays blocking.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The child side between fork and exec: only async-signal-safe calls from here on.
[[noreturn]] void childMain(const char* path, char* const* argv, char* const* envp, const int* sources,
                            int count, int errFd, bool newGroup, int deathSignal, pid_t parent, int maxFd) {
  // Sends errno to the parent through the error pipe, where spawn() is waiting for it. _exit()
  // skips the exit handlers and buffered output copied from the parent.
  auto fail = [errFd](int e) {
    while (::write(errFd, &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  // Dispositions we set (or ignores we inherited) are not the child's business.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  if (newGroup && ::setpgid(0, 0) != 0) fail(errno);
  // A parent that died before the signal was armed has left us to another one already.
  if (deathSignal != 0 && (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || ::getppid() != parent)) ::_exit(127);

  // Lift every source above the target range first, so placing one never clobbers another.
  int lifted[64];
  // The lowest number allowed for a copy is count. With count 3 the copies start at 3, and targets
  // 0 to 2 can be overwritten freely.
  for (int i = 0; i < count; ++i) {
    lifted[i] = -1;
    if (sources[i] < 0) continue;
    lifted[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, count);
    // One of our own standard descriptors that is closed stays closed in the child.
    if (lifted[i] < 0 && !(errno == EBADF && i < 3)) fail(errno);
  }
  // dup2() clears close-on-exec on the new descriptor, so the targets survive exec while the
  // lifted copies close.
  for (int i = 0; i < count; ++i) {
    if (lifted[i] < 0) continue;
    if (::dup2(lifted[i], i) < 0) fail(errno);
  }
  // Everything above the passed range closes at exec; the error pipe stays open until then.
  if (::syscall(SYS_close_range, static_cast<unsigned>(count), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback where close_range() is unavailable or does not know the flag: mark the descriptors
    // one by one, skipping numbers that are not open.
    for (int fd = count; fd < maxFd; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  // spawn() blocked the signals around fork, and the mask survives exec. Without this the program
  // would start with them blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

// write() on a pipe whose reader has gone raises SIGPIPE; keep it from ending us.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to remove. Otherwise the one raised by
  // this write is taken off with a zero timeout before the old mask returns, or it would be
  // delivered then.
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t r = ::write(fd, data, n);
  const int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls in between may change errno, and writeSome() decides by it.
  errno = e;
  return r;
}

}  // namespace

// The eventfd is non-blocking, so this returns at once. A failed write on a full counter loses
// nothing, because the descriptor is readable already.
void Child::Waker::operator()() const noexcept {
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

Result<std::unique_ptr<Child>> Child::spawn(const Command& c, const tasks::Context& ctx) {
  const std::string& program = c.program_;
  if (program.empty() || program.front() != '/')
    return Error("start " + program + ": program path must be absolute", &StartFailed);
  // Three standard descriptors and 60 extra files make 63, which fits the 64 slots of lifted in
  // childMain().
  if (c.extraFiles_.size() > 60) return Error("start " + program + ": too many extra files", &StartFailed);
  if (auto e = ctx.err()) return Wrap("start " + program, *e);

  std::vector<std::string> argStore;
  argStore.reserve(c.args_.size() + 1);
  argStore.push_back(program);
  argStore.insert(argStore.end(), c.args_.begin(), c.args_.end());
  // Pointers are taken only after argStore is complete, since a growing vector would move its
  // strings. The arrays are built before fork because allocating memory is not allowed in the
  // child.
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  // Tells whether the command sets this variable itself. The inherited entry is then left out, so
  // the child finds no older value under the same key.
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    return std::any_of(c.env_.begin(), c.env_.end(), [&](const auto& kv) { return kv.first == key; });
  };
  if (!c.cleanEnv_)
    for (char** e = environ; e && *e; ++e)
      if (!overridden(*e)) envStore.emplace_back(*e);
  for (const auto& [k, v] : c.env_) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto child = std::make_unique<Child>();
  child->program = program;
  child->ctx = ctx;
  child->group = c.ownGroup_;
  child->grace = c.interruptGrace_;
  child->waitDelay = c.waitDelay_;
  child->limit = c.outputLimit_;
  child->endAtLimit = c.endAtOutputLimit_;
  child->errorEnds = c.errorEnds_;
  child->maxLine = c.maxLine_;

  UniqueFd devNull;
  // With combined output, stderr follows stdout and its own setting does not count.
  const bool needNull = !c.stdin_ || c.stdout_ == Output::Discard || (!c.combine_ && c.stderr_ == Output::Discard);
  if (needNull) {
    devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) return startError(program, errno);
  }
  // Sources for descriptors 0, 1, 2, 3...; the child-side pipe ends close after fork.
  const int count = 3 + static_cast<int>(c.extraFiles_.size());
  std::vector<int> sources(static_cast<std::size_t>(count), -1);
  std::vector<UniqueFd> childEnds;

  if (c.stdin_) {
    auto p = makePipe(program);
    if (!p) return p.error();
    sources[0] = p->read.get();
    childEnds.push_back(std::move(p->read));
    child->inW = std::move(p->write);
    child->input = *c.stdin_;
    // With empty input the write end closes now, so the child reads end of file at once.
    if (child->input.empty()) child->inW.reset();
    else setNonBlocking(child->inW.get());
  } else {
    sources[0] = devNull.get();
  }
  // Returns the descriptor the child gets as its stdout or stderr. For a capture it also stores
  // the read end in parentEnd and keeps the write end open in childEnds until after fork.
  auto outputSource = [&](Output o, UniqueFd& parentEnd, int own) -> Result<int> {
    switch (o) {
      case Output::Discard: return devNull.get();
      case Output::Inherit: return own;
      case Output::Capture: {
        auto p = makePipe(program);
        if (!p) return p.error();
        int fd = p->write.get();
        childEnds.push_back(std::move(p->write));
        parentEnd = std::move(p->read);
        setNonBlocking(parentEnd.get());
        return fd;
      }
    }
    return -1;
  };
  auto outSrc = outputSource(c.stdout_, child->outR, 1);
  if (!outSrc) return outSrc.error();
  sources[1] = *outSrc;
  if (c.combine_) {
    // Both streams share one descriptor, so the error text arrives in out and errR stays closed.
    sources[2] = *outSrc;
  } else {
    auto errSrc = outputSource(c.stderr_, child->errR, 2);
    if (!errSrc) return errSrc.error();
    sources[2] = *errSrc;
  }
  for (std::size_t i = 0; i < c.extraFiles_.size(); ++i) sources[3 + i] = c.extraFiles_[i];

  auto errPipe = makePipe(program);
  if (!errPipe) return errPipe.error();
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return startError(program, errno);
  child->wake.reset(wakeFd);

  // Bounds the fallback loop in childMain(), so a huge or unlimited setting cannot make it run for
  // long.
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd <= 0 || maxFd > 65536) maxFd = 65536;

  const pid_t parent = ::getpid();
  // With signals blocked, a handler of this process cannot run in the child before childMain() has
  // reset the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0)
    childMain(program.c_str(), argv.data(), envp.data(), sources.data(), count, errPipe->write.get(), c.ownGroup_, c.deathSignal_, parent,
              static_cast<int>(maxFd));
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return startError(program, forkErr);

  child->pid = pid;
  // Set here as well, so a signal sent before the child runs setpgid still reaches the group.
  if (c.ownGroup_) ::setpgid(pid, pid);
  // The parent must drop its copies. While it holds a write end, neither the error pipe below nor
  // the capture pipes would reach end of file.
  errPipe->write.reset();
  childEnds.clear();
  devNull.reset();

  // A successful exec closes the error pipe and the read returns 0. A failure before it delivers a
  // whole int, the child's errno, and that child is reaped here.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe->read.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    child->reaped = true;  // nothing left for the destructor to kill
    return startError(program, childErr);
  }

  child->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto now = Clock::now();
  if (c.timeout_) child->deadline = now + *c.timeout_;
  // The earlier limit wins: a timeout of 30 s under a context with 10 s left ends after 10 s.
  if (auto d = ctx.deadline(); d && (!child->deadline || *d < *child->deadline)) child->deadline = *d;
  // This only ends the wait in poll(); checkStop() asks the context itself.
  child->onStop.emplace(ctx.token(), Waker{child->wake.get()});
  return child;
}

Child::~Child() {
  // The callback holds the bare eventfd number, so it goes before the descriptor closes.
  onStop.reset();
  // A child still running is killed without grace and waited for, so no zombie is left behind.
  if (pid > 0 && !reaped) {
    ::kill(group ? -pid : pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

void Child::requestCancel() {
  // The flag is set before the wake-up, so the round that follows finds it.
  cancelRequested.store(true);
  if (wake) Waker{wake.get()}();
}

void Child::sendSignal(int sig) {
  if (reaped) return;  // the pid may belong to someone else by now
  ::kill(group ? -pid : pid, sig);
}

// The first call that finds a reason records it and sends SIGINT, or SIGKILL when there is no
// grace. Later calls keep that reason and send SIGKILL once the grace has run out.
void Child::checkStop(Clock::time_point now) {
  if (stoppedBy == Stop::None) {
    if (cancelRequested.load() || ctx.canceled()) stoppedBy = Stop::Canceled;
    else if (deadline && now >= *deadline) stoppedBy = Stop::Deadline;
    else return;
    if (grace) {
      sendSignal(SIGINT);
      killAt = now + *grace;
    } else {
      sendSignal(SIGKILL);
      killed = true;
    }
    return;
  }
  if (killAt && !killed && !reaped && now >= *killAt) {
    sendSignal(SIGKILL);
    killed = true;
  }
}

void Child::tryReap() {
  if (reaped) return;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == 0) return;
    if (r < 0 && errno == EINTR) continue;
    // A failed wait also counts as reaped, but statusKnown stays false and outcome() then reports
    // neither an exit code nor a signal.
    reaped = true;
    statusKnown = r == pid;
    waitStatus = st;
    exitedAt = Clock::now();
    pidfd.reset();
    inW.reset();
    return;
  }
}

// Does one read of at most ChunkSize bytes. End of file and real errors both close the descriptor,
// which takes it out of the poll set.
Child::ReadResult Child::readSome(UniqueFd& fd, bool isOut) {
  char buf[ChunkSize];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ReadResult::Again;
  if (n <= 0) {
    fd.reset();
    return ReadResult::End;
  }
  std::string& dst = isOut ? out : err;
  const std::size_t got = static_cast<std::size_t>(n);
  if (isOut && lineMode) {
    dst.append(buf, got);
  } else if (!isOut && errorEnds > 0) {
    // Keeps the first and last errorEnds bytes. With errorEnds 100 and 250 bytes of error text,
    // err takes 100 and errTail 150, which outcome() cuts to the last 100. Trimming here only
    // above twice the size saves moving the tail on each read.
    const std::size_t head = std::min(got, err.size() < errorEnds ? errorEnds - err.size() : 0);
    err.append(buf, head);
    errTail.append(buf + head, got - head);
    if (errTail.size() > 2 * errorEnds) {
      errTail.erase(0, errTail.size() - errorEnds);
      errTruncated = true;
    }
  } else {
    // Bytes beyond the limit are read and dropped, so the child does not block on a full pipe.
    // With limit 10 and 8 bytes held, a read of 5 adds 2 and sets the truncated flag.
    const std::size_t room = dst.size() < limit ? limit - dst.size() : 0;
    dst.append(buf, std::min(room, got));
    if (got > room) (isOut ? outTruncated : errTruncated) = true;
    // The next checkStop() ends the child for this, with Stop::Canceled as the reason.
    if (got > room && isOut && endAtLimit) cancelRequested.store(true);
  }
  return ReadResult::Data;
}

void Child::writeSome() {
  std::size_t left = input.size() - inputOff;
  ssize_t n = writeWithoutSigpipe(inW.get(), input.data() + inputOff, std::min(left, ChunkSize));
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    inW.reset();  // the child stopped reading; the rest is dropped
    return;
  }
  inputOff += static_cast<std::size_t>(n);
  // Closing the pipe after the last byte tells the child that its input is over.
  if (inputOff == input.size()) inW.reset();
}

void Child::drainAndClose() {
  for (UniqueFd* fd : {&outR, &errR}) {
    // At most 32 reads of 64 KiB per pipe. An empty pipe ends the loop early, as the read would
    // block.
    for (std::size_t i = 0; *fd && i < FinalDrainCap / ChunkSize; ++i)
      if (readSome(*fd, fd == &outR) != ReadResult::Data) break;
    fd->reset();
  }
}

// One round: look for an exit or a stop, wait for the next event or time limit, then handle what
// is ready. The caller repeats it until finished().
void Child::pumpOnce() {
  auto now = Clock::now();
  if (!pidfd) tryReap();
  if (!reaped) checkStop(now);
  if (reaped) {
    inW.reset();
    // Whatever the child wrote is in the pipes already; only its own children could add
    // more, and they get no longer than the wait delay or the context.
    const bool ctxOver = cancelRequested.load() || ctx.canceled() || (deadline && now >= *deadline);
    // A child that ended by itself leaves its pipes open for up to waitDelay. With a delay of 2 s,
    // a grandchild holding stdout can add output for 2 s after the exit; a stop cuts that short.
    if (killed || stoppedBy != Stop::None || ctxOver || now >= exitedAt + waitDelay) {
      drainAndClose();
      return;
    }
  }
  if (finished()) return;

  pollfd fds[5];
  int nfds = 0;
  // Returns the slot in fds, or -1 for a closed descriptor, which the checks after poll() skip.
  auto add = [&](const UniqueFd& fd, short events) -> int {
    if (!fd) return -1;
    fds[nfds] = pollfd{fd.get(), events, 0};
    return nfds++;
  };
  const int iWake = stoppedBy == Stop::None && !cancelRequested.load() ? add(wake, POLLIN) : -1;
  const int iPid = add(pidfd, POLLIN);
  const int iOut = add(outR, POLLIN);
  const int iErr = add(errR, POLLIN);
  const int iIn = add(inW, POLLOUT);

  std::optional<Clock::time_point> wakeAt;
  auto consider = [&](Clock::time_point t) {
    if (!wakeAt || t < *wakeAt) wakeAt = t;
  };
  // Once a stop has begun the deadline no longer counts here; a past one would make poll() return
  // at once in each round of the grace period.
  if (stoppedBy == Stop::None && deadline) consider(*deadline);
  if (killAt && !killed && !reaped) consider(*killAt);
  if (reaped) {
    consider(exitedAt + waitDelay);
    if (deadline) consider(*deadline);
  }
  if (!reaped && !pidfd) consider(now + ReapPollInterval);
  int timeoutMs = -1;
  if (wakeAt) {
    // Rounded up, so 0.3 ms left waits 1 ms instead of spinning with a timeout of 0. The clamp
    // keeps the value inside an int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
    timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  }

  int r = ::poll(fds, static_cast<nfds_t>(nfds), timeoutMs);
  if (r <= 0) return;  // timed out, or interrupted: the next round looks again

  if (iWake >= 0 && fds[iWake].revents) {
    // Reading resets the counter, or poll() would keep reporting it.
    uint64_t v;
    ssize_t ignored = ::read(wake.get(), &v, sizeof v);
    (void)ignored;
  }
  // A hang-up counts as ready too, so what is left in the pipe is read before end of file closes
  // it.
  if (iOut >= 0 && fds[iOut].revents) readSome(outR, true);
  if (iErr >= 0 && fds[iErr].revents) readSome(errR, false);
  if (iIn >= 0 && fds[iIn].revents) {
    // The reader has gone, so the rest of the input has no destination.
    if (fds[iIn].revents & (POLLERR | POLLHUP)) inW.reset();
    else writeSome();
  }
  if (iPid >= 0 && fds[iPid].revents) tryReap();
}

// Moves the captured text out of the Child, so call it once, after the pump has finished.
Outcome Child::outcome() {
  Outcome o;
  if (statusKnown && WIFEXITED(waitStatus)) {
    o.exited = true;
    o.exitCode = WEXITSTATUS(waitStatus);
  } else if (statusKnown && WIFSIGNALED(waitStatus)) {
    o.signal = WTERMSIG(waitStatus);
  }
  o.stoppedBy = stoppedBy;
  o.out = std::move(out);
  if (errTail.size() > errorEnds && errorEnds > 0) {
    errTail.erase(0, errTail.size() - errorEnds);
    errTruncated = true;
  }
  o.err = std::move(err) + errTail;
  o.outTruncated = outTruncated;
  o.errTruncated = errTruncated;
  return o;
}

}  // namespace vorn::process
