#include "updates/reboot.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/temp_root.hpp"
#include "support/time_zone.hpp"
#include "updates/install_state.hpp"
#include "updates/reboot_policy.hpp"
#include "support/missing.hpp"

namespace vorn::updates {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

// Local time two hours east of UTC, so a mix-up with UTC shows.
class ZoneFixture : public ::testing::Test {
 protected:
  // A local wall-clock time on 2024-03-<day>.
  static TimePoint local(int day, int hour, int minute, int second = 0) {
    struct tm tm {};
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
  }

 private:
  testing::ScopedTimeZone zone_{"UTC-02"};
};

class RebootTest : public ZoneFixture {
 protected:
  RebootTest() : sys_(root_.system()), systemctl_(root_, paths::Systemctl) {
    sys_.setClock([this] { return now_; });
    root_.write(paths::BootIdFile, "boot-1\n");
    // The install directory's parent exists on the appliance; the directory itself need not.
    std::filesystem::create_directories(std::filesystem::path(root_.path(paths::InstallDir)).parent_path());
  }
  void installed(TimePoint at, bool pending = false, std::string boot = "boot-1") {
    std::filesystem::create_directories(root_.path(paths::InstallDir));
    ASSERT_TRUE(WriteState(root_.path(paths::InstallStateFile), InstallState{3, pending, boot, at}));
  }
  void policy(const std::string& time) { ASSERT_TRUE(SaveRebootPolicy(sys_, time)); }
  Status reboot(bool scheduled) { return Reboot(sys_, tasks::Context::background().withTimeout(5s), scheduled); }
  size_t restarts() const { return systemctl_.calls().size(); }

  testing::TempRoot root_;
  platform::System sys_;
  testing::FakeProgram systemctl_;
  TimePoint now_ = local(10, 12, 0);
};

TEST_F(ZoneFixture, PolicyTimesAreValidated) {
  const std::pair<const char*, bool> cases[] = {{"", true},       {"00:00", true}, {"23:59", true}, {"24:00", false},
                                                {"7:30", false},  {"07:60", false}, {"07:30 ", false}, {"0730", false}};
  for (const auto& [time, ok] : cases) EXPECT_EQ(RebootPolicy{time}.Valid(), ok) << time;
}

TEST_F(ZoneFixture, DueWindowAndNextRestart) {
  const InstallState atTwo{3, false, "b", local(10, 2, 0)};
  const RebootPolicy three{"03:00"};
  struct Case {
    const char* name;
    TimePoint now;
    bool due;
    std::optional<TimePoint> next;
  };
  const Case cases[] = {
      {"before the time", local(10, 2, 30), false, local(10, 3, 0)},
      {"at the time", local(10, 3, 0), true, local(10, 3, 0)},
      {"inside the window", local(10, 3, 4, 59), true, local(10, 3, 0)},
      {"window closed", local(10, 3, 5), false, local(11, 3, 0)},
      {"later that day", local(10, 22, 0), false, local(11, 3, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(three.due(c.now, "b", atTwo), c.due) << c.name;
    EXPECT_EQ(three.NextRestart(c.now, "b", atTwo), c.next) << c.name;
  }

  // Installed after today's time: nothing today, tomorrow's window instead.
  const InstallState atFour{3, false, "b", local(10, 4, 0)};
  EXPECT_FALSE(three.due(local(10, 4, 1), "b", atFour));
  EXPECT_EQ(three.NextRestart(local(10, 4, 1), "b", atFour), local(11, 3, 0));
  EXPECT_TRUE(three.due(local(11, 3, 2), "b", atFour));

  // Midnight: an install late in the evening restarts at the next midnight.
  const RebootPolicy midnight{"00:00"};
  const InstallState late{3, false, "b", local(10, 23, 58)};
  EXPECT_EQ(midnight.NextRestart(local(10, 23, 59), "b", late), local(11, 0, 0));
  EXPECT_TRUE(midnight.due(local(11, 0, 2), "b", late));
  EXPECT_FALSE(midnight.due(local(11, 0, 5), "b", late));
  EXPECT_EQ(midnight.NextRestart(local(11, 0, 5), "b", late), local(12, 0, 0));

  // Another boot, a pending state, no install or an empty policy: nothing comes.
  EXPECT_EQ(three.NextRestart(local(10, 2, 30), "other", atTwo), std::nullopt);
  EXPECT_FALSE(three.due(local(10, 3, 1), "other", atTwo));
  InstallState pending = atTwo;
  pending.pending = true;
  EXPECT_EQ(three.NextRestart(local(10, 2, 30), "b", pending), std::nullopt);
  EXPECT_EQ(three.NextRestart(local(10, 2, 30), "b", InstallState{}), std::nullopt);
  EXPECT_EQ(RebootPolicy{""}.NextRestart(local(10, 2, 30), "b", atTwo), std::nullopt);
  EXPECT_FALSE(RebootPolicy{""}.due(local(10, 3, 1), "b", atTwo));
}

TEST_F(RebootTest, PolicyFileReadAndSaved) {
  EXPECT_EQ(*ReadRebootPolicy(sys_), "00:00");  // no file: midnight
  policy("03:00");
  EXPECT_EQ(root_.read(paths::RebootPolicyFile), "{\"time\":\"03:00\"}\n");
  struct stat st;
  ASSERT_EQ(::stat(root_.path(paths::RebootPolicyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  policy("");
  EXPECT_EQ(*ReadRebootPolicy(sys_), "");

  auto bad = SaveRebootPolicy(sys_, "24:00");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(InvalidRebootSchedule));
  EXPECT_EQ(*ReadRebootPolicy(sys_), "");  // unchanged

  root_.write(paths::RebootPolicyFile, R"({"TIME":"07:60"})");
  auto invalid = ReadRebootPolicy(sys_);
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(invalid.error().is(InvalidRebootSchedule));
  for (const char* wrong : {R"({"time":5})", R"({"Time":["03:00"]})", R"("03:00")", "[]"}) {
    root_.write(paths::RebootPolicyFile, wrong);
    EXPECT_FALSE(ReadRebootPolicy(sys_).ok()) << wrong;
  }
  root_.write(paths::RebootPolicyFile, R"({"other":1,"time":null})");
  EXPECT_EQ(*ReadRebootPolicy(sys_), "");
  root_.write(paths::RebootPolicyFile, R"({"time":)");
  EXPECT_FALSE(ReadRebootPolicy(sys_).ok());
  // Only the first value within 1024 bytes counts.
  root_.write(paths::RebootPolicyFile, R"({"time":"05:15"} trailing)" + std::string(2000, ' '));
  EXPECT_EQ(*ReadRebootPolicy(sys_), "05:15");
  root_.write(paths::RebootPolicyFile, R"({"x":")" + std::string(1100, 'a') + R"(","time":"05:15"})");
  EXPECT_FALSE(ReadRebootPolicy(sys_).ok());
}

TEST_F(RebootTest, ScheduledRestartsOnlyInsideItsWindow) {
  installed(local(10, 2, 0));
  policy("03:00");
  now_ = local(10, 3, 2);
  ASSERT_TRUE(reboot(true));
  ASSERT_EQ(restarts(), 1u);
  EXPECT_EQ(systemctl_.callLines()[0], "--no-block reboot");

  now_ = local(10, 3, 5);
  ASSERT_TRUE(reboot(true));
  EXPECT_EQ(restarts(), 1u);

  // The next boot has another id: no restart is due any more.
  root_.write(paths::BootIdFile, "boot-2\n");
  now_ = local(11, 3, 1);
  ASSERT_TRUE(reboot(true));
  EXPECT_EQ(restarts(), 1u);
}

TEST_F(RebootTest, ScheduledWithoutInstallOrWithBrokenPolicy) {
  now_ = local(10, 0, 1);
  ASSERT_TRUE(reboot(true));  // no install state at all
  installed(local(9, 12, 0));
  root_.write(paths::RebootPolicyFile, "{broken");
  EXPECT_FALSE(reboot(true));
  EXPECT_EQ(restarts(), 0u);
}

TEST_F(RebootTest, HeldInstallLock) {
  installed(local(10, 2, 0));
  policy("03:00");
  now_ = local(10, 3, 1);
  const int fd = ::open(root_.path(paths::InstallLock).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto manual = reboot(false);
  ASSERT_FALSE(manual.ok());
  EXPECT_EQ(manual.error().text(), "software update in progress");
  EXPECT_TRUE(reboot(true));
  EXPECT_EQ(restarts(), 0u);
  ::close(fd);
  EXPECT_TRUE(reboot(true));
  EXPECT_EQ(restarts(), 1u);
}

TEST_F(RebootTest, ManualRestart) {
  // No install ever done: the restart proceeds, and the lock file is private.
  ASSERT_TRUE(reboot(false));
  EXPECT_EQ(restarts(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(root_.path(paths::InstallLock).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  installed(local(10, 2, 0), true);
  auto pending = reboot(false);
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().text(), "software update in progress");

  root_.write(paths::InstallStateFile, "{\"pending\":");
  EXPECT_FALSE(reboot(false));

  installed(local(10, 2, 0));
  systemctl_.setBody("exit 1");
  EXPECT_FALSE(reboot(false));  // the command's failure is the answer
  EXPECT_EQ(restarts(), 2u);
}

TEST_F(RebootTest, RequiresRoot) {
  if (::geteuid() != 0) VORN_SKIP_MISSING() << "needs root to drop to another user";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    auto st = Reboot(sys_, tasks::Context::background(), false);
    ::_exit(!st.ok() && st.error().text() == "reboot requires appliance administrator privileges" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(restarts(), 0u);
}

}  // namespace
}  // namespace vorn::updates
