/*
 * Checks that opening the maintenance console starts the login unit first and switches consoles
 * second, and that a failure names the step it came from. A scripted systemctl plays the unit, and
 * a plain file stands in for the console device, so a switch ends in ENOTTY instead of moving a
 * real display. An inotify watch on that file tells whether a switch was tried. The last test asks
 * through Serve and expects a fixed sentence in the answer.
 */
#include "storageadmin/console.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/paths.hpp"
#include "process/command.hpp"
#include "storageadmin/serve.hpp"
#include "support/temp_root.hpp"
#include "tasks/context.hpp"
#include "support/missing.hpp"

namespace vorn::storageadmin {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;
using testing::FakeProgram;
using testing::TempRoot;

// Watches the stand-in console device for being opened: a switch always opens it first.
class OpenWatch {
 public:
  // The device file must exist by now, since inotify watches an existing path. IN_NONBLOCK lets
  // opened() return false at once when no event is queued.
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
  }
  ~OpenWatch() { close(fd_); }
  bool opened() const {
    alignas(inotify_event) char buf[4096];
    return read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
};

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() : sys_(root_.system()), systemctl_(root_, paths::Systemctl) {
    device_ = root_.write(paths::ConsoleDevice, "");
  }
  TempRoot root_;
  platform::System sys_;
  FakeProgram systemctl_;
  std::string device_;
};

TEST_F(ConsoleTest, FailedLoginUnitLeavesTheConsoleAlone) {
  struct Case {
    const char* name;
    const char* body;
    const char* expect;
  } cases[] = {
      {"unit fails", "echo 'Job for getty@tty2.service failed.'; exit 1",
       "start getty@tty2.service: exit status 1: Job for getty@tty2.service failed."},
      {"unit never comes up", "exec sleep 10", "start getty@tty2.service: context deadline exceeded"},
  };
  // With exec, sleep takes the shell's place, and its 10 s outlast the 300 ms limit, so the second
  // case ends by deadline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    systemctl_.setBody(c.body);
    OpenWatch watch(device_);
    auto st = openMaintenanceConsole(sys_, tasks::Context().withTimeout(300ms));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.expect);
    EXPECT_FALSE(watch.opened()) << "the console device was touched";
  }
  for (const auto& call : systemctl_.calls())
    EXPECT_EQ(call, (std::vector<std::string>{"start", "getty@tty2.service"}));
  // The loop above would pass on an empty list. The calls of both cases add up in one fake, hence
  // two.
  EXPECT_EQ(systemctl_.calls().size(), 2u);
}

TEST_F(ConsoleTest, StartedLoginUnitSwitchesToConsoleTwo) {
  OpenWatch watch(device_);
  // The stand-in device is a plain file, so the switch request itself is refused.
  auto st = openMaintenanceConsole(sys_, tasks::Context().withTimeout(5s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "activate console 2: Inappropriate ioctl for device");
  EXPECT_EQ(st.error().errnum(), ENOTTY);
  EXPECT_TRUE(watch.opened());
  EXPECT_EQ(systemctl_.callLines(), std::vector<std::string>{"start getty@tty2.service"});
}

TEST_F(ConsoleTest, SwitchFailuresCarryTheSystemError) {
  auto back = ReturnToDashboard(sys_);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), "activate console 1: Inappropriate ioctl for device");

  // Without the file the open itself fails, so the error names the path and not the console
  // number.
  std::filesystem::remove(device_);
  auto missing = activateConsole(sys_, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + device_ + ": No such file or directory");
  EXPECT_EQ(missing.error().errnum(), ENOENT);
}

TEST_F(ConsoleTest, HelperAnswersWithTheConsoleSentences) {
  Actions actions;
  actions.openConsole = [this](const tasks::Context& ctx) { return openMaintenanceConsole(sys_, ctx); };
  Deadlines deadlines;
  deadlines.console = 300ms;
  // One thread plays both ends: the short request waits in the socket buffer until Serve reads it.
  auto ask = [&] {
    int fd[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    const std::string request = "{\"openConsole\":true}\n";
    EXPECT_EQ(write(fd[0], request.data(), request.size()), ssize_t(request.size()));
    Serve(sys_, fd[1], fd[1], actions, deadlines);
    // The read loop below ends at end of file, which comes once this end is closed.
    close(fd[1]);
    std::string answer;
    char c;
    while (read(fd[0], &c, 1) == 1) answer += c;
    close(fd[0]);
    return answer;
  };
  if (geteuid() != 0) VORN_SKIP_MISSING() << "the helper serves only root peers";
  systemctl_.setBody("exit 1");
  const std::string failed = ask();
  EXPECT_NE(failed.find("\"Vorn OS could not open the maintenance console.\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("\"ok\":false"), std::string::npos) << failed;
}

}  // namespace
}  // namespace vorn::storageadmin
