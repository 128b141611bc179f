#include "storageadmin/terminal_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "files/unique_fd.hpp"
#include "net/net.hpp"
#include "platform/paths.hpp"
#include "storageadmin/terminal_frames.hpp"

namespace vorn::storageadmin {
namespace {

using files::UniqueFd;
namespace paths = platform::paths;

constexpr char LoginEnvironment[] = "TERM=xterm-256color";
constexpr std::size_t InputChunk = 65536;
constexpr std::size_t OutputChunk = 16384;

struct Login {
  pid_t pid = -1;
  UniqueFd master;
  UniqueFd pidfd;  // may be missing on old kernels: the exit is then polled for
};

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void execLogin(int slave, int errFd, const char* program, char* const argv[],
                            char* const envp[]) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  int err = 0;
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0) {
    err = errno;
  } else {
    for (int fd = 0; fd <= 2 && err == 0; ++fd) {
      if (dup2(slave, fd) < 0) err = errno;
    }
  }
  if (err == 0) {
    // Nothing of ours but the terminal reaches the login program.
    (void)syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    execve(program, argv, envp);
    err = errno;
  }
  (void)!write(errFd, &err, sizeof err);
  _exit(127);
}

// A new pseudo-terminal pair, both ends closed on exec from the start, so no child of
// another thread keeps the terminal open past our hang-up.
Result<std::pair<UniqueFd, UniqueFd>> openTerminal() {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return SystemError("open a pseudo-terminal", errno);
  if (unlockpt(master.get()) != 0) return SystemError("unlock the pseudo-terminal", errno);
  UniqueFd slave(ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    char name[128];
    if (ptsname_r(master.get(), name, sizeof name) != 0)
      return SystemError("name the pseudo-terminal", errno);
    slave.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return SystemError(std::string("open ") + name, errno);
  }
  struct winsize size {};
  size.ws_col = InitialTerminalColumns;
  size.ws_row = InitialTerminalRows;
  if (ioctl(master.get(), TIOCSWINSZ, &size) != 0) return SystemError("size the pseudo-terminal", errno);
  return std::make_pair(std::move(master), std::move(slave));
}

Result<Login> startLogin(const std::string& program) {
  auto terminal = openTerminal();
  if (!terminal) return terminal.error();
  UniqueFd master = std::move(terminal->first), slave = std::move(terminal->second);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return SystemError("start " + program, errno);
  UniqueFd errRead(pipeFds[0]), errWrite(pipeFds[1]);

  // Everything the child needs is made before the fork.
  std::string argv0(paths::Login);
  std::string env(LoginEnvironment);
  char* argv[] = {argv0.data(), nullptr};
  char* envp[] = {env.data(), nullptr};

  const pid_t pid = fork();
  if (pid < 0) return SystemError("start " + program, errno);
  if (pid == 0) execLogin(slave.get(), errWrite.get(), program.c_str(), argv, envp);

  slave.reset();
  errWrite.reset();
  int childErr = 0;
  ssize_t n;
  do {
    n = read(errRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == ssize_t(sizeof childErr)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return SystemError("start " + program + " on a terminal", childErr);
  }
  Login login;
  login.pid = pid;
  login.master = std::move(master);
  login.pidfd.reset(int(syscall(SYS_pidfd_open, pid, 0)));
  return login;
}

void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A write that reports a gone peer as EPIPE instead of raising SIGPIPE.
ssize_t writeQuietly(int fd, const char* p, std::size_t n) {
  ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w >= 0 || errno != ENOTSOCK) return w;
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  w = write(fd, p, n);
  const int e = errno;
  if (w < 0 && e == EPIPE) {
    struct timespec zero {};
    (void)sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return w;
}

bool retryable(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// Writes what it can of `pending` from `off`; false on a write error.
bool flush(int fd, const std::string& pending, std::size_t& off) {
  while (off < pending.size()) {
    const ssize_t w = writeQuietly(fd, pending.data() + off, pending.size() - off);
    if (w < 0) return retryable(errno);
    off += std::size_t(w);
  }
  return true;
}

// Moves frames from the connection to the terminal and output back until one side ends.
// Each direction holds at most one chunk in flight: while it waits to be written, its
// source is not read, so a stalled side slows the other instead of filling memory.
void pump(int input, int output, int master) {
  setNonBlocking(input);
  setNonBlocking(output);
  setNonBlocking(master);
  TerminalFrameReader frames;
  std::string toTerminal, toPeer;
  std::size_t toTerminalOff = 0, toPeerOff = 0;
  std::vector<char> buf(InputChunk);

  for (;;) {
    // Frames apply in order: the next one waits until the keys before it are written.
    while (toTerminalOff == toTerminal.size()) {
      TerminalFrame f;
      const auto next = frames.next(f);
      if (next == TerminalFrameReader::Next::NeedMore) break;
      if (next == TerminalFrameReader::Next::Invalid) return;
      if (f.kind == TerminalFrame::Kind::Keys) {
        toTerminal.assign(f.keys);
        toTerminalOff = 0;
        if (!flush(master, toTerminal, toTerminalOff)) return;
      } else {
        struct winsize size {};
        size.ws_col = f.columns;
        size.ws_row = f.rows;
        if (ioctl(master, TIOCSWINSZ, &size) != 0) return;
      }
    }
    const bool keysWaiting = toTerminalOff < toTerminal.size();
    const bool outputWaiting = toPeerOff < toPeer.size();

    net::Watch fds[3];
    int count = 0, inIdx = -1, masterIdx = -1, outIdx = -1;
    if (!keysWaiting) {
      inIdx = count;
      fds[count++] = {input, net::Readable};
    }
    const short masterEvents = short((outputWaiting ? 0 : net::Readable) | (keysWaiting ? net::Writable : 0));
    if (masterEvents != 0) {
      masterIdx = count;
      fds[count++] = {master, masterEvents};
    }
    if (outputWaiting) {
      outIdx = count;
      fds[count++] = {output, net::Writable};
    }
    if (!net::WaitAny(std::span<net::Watch>(fds, std::size_t(count)), tasks::Context::background())) return;

    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      const ssize_t n = read(input, buf.data(), buf.size());
      if (n == 0) return;  // the bridge closed the connection
      if (n < 0 && !retryable(errno)) return;
      if (n > 0) frames.feed(std::string_view(buf.data(), std::size_t(n)));
    }
    if (masterIdx >= 0 && fds[masterIdx].revents != 0) {
      if (keysWaiting && !flush(master, toTerminal, toTerminalOff)) return;
      if (!outputWaiting) {
        toPeer.resize(OutputChunk);
        const ssize_t n = read(master, toPeer.data(), toPeer.size());
        if (n < 0 && retryable(errno)) {
          toPeer.clear();
        } else if (n <= 0) {
          return;  // every holder of the terminal is gone: the user logged out
        } else {
          toPeer.resize(std::size_t(n));
          toPeerOff = 0;
          if (!flush(output, toPeer, toPeerOff)) return;
        }
      }
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      if (!flush(output, toPeer, toPeerOff)) return;
    }
    if (toPeerOff == toPeer.size()) {
      toPeer.clear();
      toPeerOff = 0;
    }
  }
}

// True when the child has exited (and may be reaped) within `grace`.
bool exitsWithin(const Login& login, std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (login.pidfd) {
      net::Watch exited{login.pidfd.get(), net::Readable};
      auto r = net::WaitAny(std::span<net::Watch>(&exited, 1), tasks::Context::background(),
                            std::max(left, std::chrono::milliseconds::zero()));
      return r && *r > 0;
    }
    siginfo_t info{};
    if (waitid(P_PID, id_t(login.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == login.pid)
      return true;
    if (left.count() <= 0) return false;
    usleep(20000);
  }
}

}  // namespace

Status ServeTerminal(const platform::System& sys, int input, int output, const TerminalOptions& options) {
  auto login = startLogin(sys.path(paths::Login));
  if (!login) return login.error();

  pump(input, output, login->master.get());

  // Closing our side hangs up the terminal: the login session gets SIGHUP.
  login->master.reset();
  if (!exitsWithin(*login, options.hangupGrace)) {
    if (kill(-login->pid, SIGKILL) != 0) (void)kill(login->pid, SIGKILL);
  }
  while (waitpid(login->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {};
}

}  // namespace vorn::storageadmin
