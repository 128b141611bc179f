/*
 * Drives ServeTerminal as a remote terminal client would, with small shell scripts in place of the
 * login program. Session runs the server in its own thread on one end of a socket pair, while the
 * test sends framed keys and sizes on the other end and waits for patterns in the unframed output.
 * The tests cover starting the login, splitting and joining frames, refusing bad ones, and the
 * ways a session ends.
 */
#include "storageadmin/terminal_session.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::storageadmin {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Stands in for the login program: reports how it was started, then answers lines.
constexpr const char* EchoLogin = R"sh(#!/bin/sh
stty -echo
set -- $(cat /proc/$$/stat)
[ "$1" = "$6" ] && echo "leader=yes pid=$1"
printf 'env=%s\n' "$(tr '\0' ' ' < /proc/$$/environ)"
echo probe > /dev/tty && echo "ctty=yes"
echo "size=$(stty size)"
echo ready
while read -r line; do
  case "$line" in
    size) echo "size=$(stty size)";;
    logout) exit 3;;
    *) echo "got=$line";;
  esac
done
)sh";

// High byte first: 501 is 0x01F5 and becomes the bytes 01 F5.
std::string be16(unsigned v) {
  return {char(v >> 8), char(v & 0xff)};
}
// The length counts the type byte as well, so the six keys of "hello\n" give a length of 7.
std::string keys(std::string_view k) {
  return be16(unsigned(k.size() + 1)) + '\0' + std::string(k);
}
// The length is 5: one type byte and two bytes each for columns and rows. Columns come first here,
// while stty prints rows first, so size(100, 30) shows up as "30 100".
std::string size(unsigned columns, unsigned rows) {
  return be16(5) + '\x01' + be16(columns) + be16(rows);
}

// A session served on one end of a socket pair; the test speaks on the other.
class Session {
 public:
  // An empty script leaves the login program absent. The default grace of 30 s is longer than the
  // 10 s the tests wait, so a session that ends in time was ended by the hang-up and not by the
  // kill.
  explicit Session(std::string_view script, TerminalOptions options = {.hangupGrace = 30s}, int mode = 0755)
      : sys_(root_.system()) {
    if (!script.empty()) root_.write(paths::Login, script, mode);
    int fd[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    peer_ = fd[0];
    served_ = fd[1];
    done_ = std::async(std::launch::async,
                       [this, options] { return ServeTerminal(sys_, served_, served_, options); });
  }
  // Shutting the connection down lets the server thread finish; the descriptors are closed only
  // after it has, because it still uses served_. The future is no longer valid once endsWithin()
  // has taken the result.
  ~Session() {
    shutdown(peer_, SHUT_RDWR);
    if (done_.valid()) done_.wait();
    close(peer_);
    close(served_);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test program.
      const ssize_t n = ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << strerror(errno);
      bytes.remove_prefix(std::size_t(n));
    }
  }
  // Closes only the sending direction: the server sees end of input while its output can still be
  // read.
  void hangUp() { shutdown(peer_, SHUT_WR); }

  // Reads output until `pattern` matches what came so far (carriage returns dropped);
  // the output after the match is kept for the next wait.
  std::vector<std::string> waitFor(const std::string& pattern, std::chrono::milliseconds limit = 10s) {
    const std::regex re(pattern);
    const auto until = Clock::now() + limit;
    std::smatch m;
    while (!std::regex_search(seen_, m, re)) {
      if (!readMore(until)) {
        ADD_FAILURE() << "no " << pattern << " in: " << seen_;
        // Keeps the expected number of groups, so that callers can still index the result after a
        // failure.
        return std::vector<std::string>(re.mark_count() + 1);
      }
    }
    // The match points into seen_, so the groups are copied out before seen_ is replaced.
    std::vector<std::string> groups(m.begin(), m.end());
    seen_ = m.suffix();
    return groups;
  }
  // Everything before `text` (which is dropped with it).
  std::string before(std::string_view text, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    std::size_t at;
    // Searches everything gathered so far, since the text may be split between two reads.
    while ((at = seen_.find(text)) == std::string::npos) {
      if (!readMore(until)) {
        ADD_FAILURE() << "no " << text << " in " << seen_.size() << " bytes of output";
        return {};
      }
    }
    std::string head = seen_.substr(0, at);
    seen_.erase(0, at + text.size());
    return head;
  }

  // The session's result, when it ends within `limit`.
  std::optional<Status> endsWithin(std::chrono::milliseconds limit) {
    if (done_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    // Takes the result out of the future, so call this no more once it has returned one. An empty
    // optional means the session is still running.
    return done_.get();
  }

  testing::TempRoot root_;

 private:
  // Takes a point in time, not a duration, so repeated calls share one limit. Returns false at the
  // limit, on an error and at end of output.
  bool readMore(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{peer_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
    char buf[65536];
    const ssize_t n = read(peer_, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      // The terminal normally sends a newline as carriage return and newline; the patterns expect
      // the newline alone.
      if (buf[i] != '\r') seen_ += buf[i];
    }
    return true;
  }

  platform::System sys_;
  int peer_ = -1, served_ = -1;
  std::future<Status> done_;
  std::string seen_;
};

bool processGone(pid_t pid) {
  // Signal 0 only tests for existence. An ended process that nobody has waited for still exists,
  // so true also means it was reaped.
  return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(TerminalSession, StartsLoginAsSessionLeaderOnItsOwnTerminal) {
  Session s(EchoLogin);
  auto leader = s.waitFor(R"(leader=yes pid=(\d+)\n)");
  // The line ends right after TERM, so it is the last variable, and the first as it follows "env="
  // directly: the login inherits nothing else.
  s.waitFor("env=TERM=xterm-256color \n");
  s.waitFor("ctty=yes\n");
  s.waitFor("size=24 80\n");
  s.waitFor("ready\n");
  const pid_t pid = std::stoi(leader[1]);

  // Closing the connection at the prompt hangs the login up.
  s.hangUp();
  auto ended = s.endsWithin(10s);
  ASSERT_TRUE(ended) << "the session outlived its connection";
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(processGone(pid));
}

TEST(TerminalSession, PassesKeysAndWindowSizesAcrossFrameBoundaries) {
  Session s(EchoLogin);
  s.waitFor("ready\n");

  // One frame a byte at a time, then several frames in one write.
  for (char c : keys("hello\n")) s.send(std::string(1, c));
  s.waitFor("got=hello\n");
  // The size must be applied before the keys that follow it, and the keys of two frames must join
  // into the one line "ab".
  s.send(size(100, 30) + keys("size\n") + keys("a") + keys("b\n"));
  s.waitFor("size=30 100\n");
  s.waitFor("got=ab\n");

  // A long line spans several reads; the output comes back raw and whole.
  const std::string line(3000, 'x');
  s.send(keys(line + "\n"));
  s.waitFor("got=" + line + "\n");

  // Logging out closes the terminal, which ends the session whatever the exit status.
  s.send(keys("logout\n"));
  auto ended = s.endsWithin(10s);
  ASSERT_TRUE(ended);
  // The script exits with 3, yet the session's status is a success.
  EXPECT_TRUE(*ended);
}

// Accepted sizes run from 1 to 500 columns and 1 to 200 rows, tested at both limits and one step
// beyond. A bad frame ends the session, but with a successful status.
TEST(TerminalSession, FrameRules) {
  struct Case {
    const char* name;
    std::string frame;
    bool accepted;
    const char* size;  // what stty reports afterwards, for an accepted size
  } cases[] = {
      {"keys frame without keys", be16(1) + '\0', false, nullptr},
      {"length 0", be16(0), false, nullptr},
      {"501 columns", size(501, 24), false, nullptr},
      {"0 rows", size(80, 0), false, nullptr},
      {"0 columns", size(0, 24), false, nullptr},
      {"201 rows", size(80, 201), false, nullptr},
      {"size frame of length 6", be16(6) + '\x01' + be16(80) + be16(24) + 'x', false, nullptr},
      {"unknown type", be16(2) + '\x02' + 'x', false, nullptr},
      {"500 by 200", size(500, 200), true, "size=200 500\n"},
      {"1 by 1", size(1, 1), true, "size=1 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(EchoLogin);
    s.waitFor("ready\n");
    s.send(c.frame);
    if (c.accepted) {
      s.send(keys("size\n"));
      s.waitFor(c.size);
      // A wait of 0 ms only looks: the session must still be running after an accepted size.
      EXPECT_FALSE(s.endsWithin(0ms));
    } else {
      // The hang-up ends it, long before the kill would.
      auto ended = s.endsWithin(10s);
      ASSERT_TRUE(ended);
      EXPECT_TRUE(*ended);
    }
  }
}

TEST(TerminalSession, LoginIgnoringTheHangupIsKilledAfterTheGrace) {
  constexpr auto grace = 400ms;
  Session s("#!/bin/sh\ntrap '' HUP\necho \"pid=$$\"\nwhile :; do sleep 1; done\n", {.hangupGrace = grace});
  // The script prints its pid after setting the trap, so the hang-up cannot arrive before it is
  // ignored.
  const pid_t pid = std::stoi(s.waitFor(R"(pid=(\d+)\n)")[1]);
  // Taken before the hang-up, so the measured time cannot come out shorter than the grace.
  const auto start = Clock::now();
  s.hangUp();
  auto ended = s.endsWithin(10s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_GE(Clock::now() - start, grace) << "killed before its grace";
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(TerminalHangupGrace, 3s);
}

TEST(TerminalSession, OutputIsCopiedRaw) {
  // Raw mode stops the terminal from altering output. The final read keeps the script, and with it
  // the terminal, open while the 200000 bytes are collected.
  Session s("#!/bin/sh\nstty raw -echo\nhead -c 200000 /dev/zero | tr '\\0' 'a'\necho end\nread x\n");
  EXPECT_EQ(s.before("end"), std::string(200000, 'a'));
}

TEST(TerminalSession, LoginThatCannotStartIsAnError) {
  struct Case {
    const char* script;
    int mode;
    const char* expect;
  } cases[] = {
      {"", 0755, "No such file or directory"},
      {"#!/bin/sh\n", 0644, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    Session s(c.script, {}, c.mode);
    auto ended = s.endsWithin(10s);
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_NE(ended->error().text().find(c.expect), std::string::npos) << ended->error().text();
  }
}

}  // namespace
}  // namespace vorn::storageadmin
