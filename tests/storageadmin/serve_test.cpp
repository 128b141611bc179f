/*
 * Runs the storage administration request handler against fake programs and a temporary root,
 * checking the answer line and what was left behind. In most tests, exchange() puts a request on a
 * socket pair, calls Serve in the same thread and parses the single answer line, while the fake
 * systemctl and assignment tool record their calls. Approval codes come from the real IssueCode,
 * so the tests can also see when a code is used up. The peer tests replace the pair with a
 * listening socket and a forked client under another account. Deadlines are shortened per test so
 * that hanging programs and silent clients end quickly.
 */
#include "storageadmin/serve.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "storageadmin/codes.hpp"
#include "storageadmin/network_changes.hpp"
#include "support/temp_root.hpp"
#include "support/unix_listener.hpp"
#include "support/missing.hpp"

namespace vorn::storageadmin {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;

// A well-formed volume identifier; the tool is faked, so no such volume has to exist.
const char* const Uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

using testing::ReadLine;

// Each test gets its own root, fake programs, actions and deadlines, so codes and recorded calls
// never carry over from one test to another.
class ServeTest : public ::testing::Test {
 protected:
  // The assignment tool succeeds with one line of text unless a test replaces its body.
  ServeTest()
      : sys_(root_.system()),
        systemctl_(root_, paths::Systemctl),
        tool_(root_, paths::AssignStorage, "echo 'Recordings volume assigned.'") {
    // Only the parent of the install directory is created, so saving settings has to cope with the
    // directory itself being absent.
    std::filesystem::create_directories(root_.path(paths::RunDir));
    std::filesystem::create_directories(std::filesystem::path(root_.path(paths::InstallDir)).parent_path());
    // Two seconds is plenty for a shell script and keeps a hung one from holding up the run. The
    // other deadlines keep their defaults until a test changes them.
    deadlines_.action = 2s;
    deadlines_.updateCheck = 2s;
  }

  // One exchange over a connected pair; the request is not followed by a half-close.
  Result exchange(const std::string& request) {
    // fd[0] is the client's end and fd[1] the served end, passed to Serve as both input and
    // output.
    int fd[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    // The whole request is queued before Serve runs, because nothing reads at the same time; it
    // has to fit in the socket buffer.
    EXPECT_EQ(::write(fd[0], request.data(), request.size()), ssize_t(request.size()));
    Serve(sys_, fd[1], fd[1], actions_, deadlines_);
    ::close(fd[1]);
    const std::string line = ReadLine(fd[0]);
    // Exactly one answer line, nothing after it.
    char extra;
    // A read of 0 is end of file, which arrives only once every copy of the served end is closed.
    // That is why fd[1] is closed before this read.
    EXPECT_EQ(::read(fd[0], &extra, 1), 0) << "more output after the answer";
    ::close(fd[0]);
    // Keeps the raw line, newline included, for tests that compare exact bytes; the parsed Result
    // hides key order and omitted fields.
    last_ = line;
    Result r;
    EXPECT_TRUE(fromJson(json::Value::parse(line), r)) << line;
    return r;
  }

  // Issues a real code and cuts it out of the printed text. The text ends with the 24 characters
  // of the code and one newline, so the code starts 25 characters before the end.
  std::string issue() {
    std::ostringstream out;
    EXPECT_TRUE(IssueCode(sys_, "Storage", out));
    std::string s = out.str();
    return s.substr(s.size() - 25, 24);
  }

  // Builds a storage assignment request ending in a newline. The defaults suit tests that care
  // only about the code.
  std::string storage(const std::string& code, const std::string& role = "recordings",
                      const std::string& volume = Uuid) {
    return R"({"role":")" + role + R"(","volume":")" + volume + R"(","code":")" + code + "\"}\n";
  }

  // Must stay the first member: sys_ and both fake programs are built from it, and members are
  // initialised in order of declaration.
  testing::TempRoot root_;
  platform::System sys_;
  testing::FakeProgram systemctl_;
  testing::FakeProgram tool_;
  // Starts with no handlers, so optional actions are refused until a test fills them in.
  Actions actions_;
  Deadlines deadlines_;
  std::string last_;
};

// Covers text that is not JSON, two actions in one object, a code where none belongs, and a code
// of 23 characters instead of 24.
TEST_F(ServeTest, InvalidRequestsPerformAndConsumeNothing) {
  const std::string code = issue();
  const std::string requests[] = {
      "not json",
      R"({"wifi":{},"ipv4":{}})",
      R"({"openConsole":true,"clearRecordings":true})",
      R"({"clearRecordings":true,"code":")" + code + "\"}",
      storage(code.substr(0, 23)),
      // Valid shapes whose actions this helper does not offer.
      R"({"ensureUpdateTimers":true})",
      R"({"clearRecordings":true,"phoneApproved":true})",
      R"({"clipSettings":{"minutes":30}})",
  };
  for (const auto& req : requests) {
    const Result r = exchange(req);
    EXPECT_EQ(last_, "{\"message\":\"Invalid administration request.\",\"ok\":false}\n") << req;
  }
  // Neither program ran and the code file is still there, although two of the requests carried the
  // issued code or most of it.
  EXPECT_TRUE(systemctl_.calls().empty());
  EXPECT_TRUE(tool_.calls().empty());
  EXPECT_TRUE(root_.exists(paths::CodeFile));
}

TEST_F(ServeTest, UpdateCheck) {
  Result r = exchange(R"({"checkUpdates":true})");
  EXPECT_EQ(r.message, "Automatic updates are not configured on this appliance.");
  EXPECT_FALSE(r.ok);
  // The feeds file alone is not enough; the public key must be present too before a check is
  // started.
  root_.write(paths::UpdateFeeds, "{}");
  // Key names are matched without regard to case: this gets the update answer, not the one for an
  // invalid request.
  r = exchange(R"({"CHECKUPDATES":true})");
  EXPECT_EQ(r.message, "Automatic updates are not configured on this appliance.");
  EXPECT_TRUE(systemctl_.calls().empty());

  root_.write(paths::UpdatePublicKey, "key");
  r = exchange(R"({"checkUpdates":true})");
  EXPECT_EQ(r.message, "Update check requested.");
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(systemctl_.callLines().size(), 1u);
  // With --no-block systemctl returns once the job is queued, so the answer does not wait for the
  // update itself.
  EXPECT_EQ(systemctl_.callLines()[0], "--no-block start korvel-vorn-update.service");

  systemctl_.setBody("exit 1");
  r = exchange(R"({"checkUpdates":true})");
  EXPECT_EQ(r.message, "Unable to start an update check.");
  EXPECT_FALSE(r.ok);

  deadlines_.updateCheck = 200ms;
  // The exec makes the sleep take over the script's process, so ending that process ends the sleep
  // as well. The 200 ms deadline against a 30 s sleep leaves a wide margin for the 10 s check
  // below.
  systemctl_.setBody("exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  r = exchange(R"({"checkUpdates":true})");
  EXPECT_EQ(r.message, "Unable to start an update check.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ServeTest, RestartNowNeedsNoCodeAndLeavesOneAlone) {
  const std::string code = issue();
  // A code sent with an immediate restart is accepted but not used up, so the code file must
  // survive.
  Result r = exchange(R"({"reboot":{"now":true},"code":")" + code + "\"}");
  EXPECT_EQ(r.message, "Restart requested.");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(systemctl_.callLines(), std::vector<std::string>{"--no-block reboot"});
  EXPECT_TRUE(root_.exists(paths::CodeFile));

  // An install holding its lock makes the restart fail with the helper's own sentence.
  const int fd = ::open(root_.path(paths::InstallLock).c_str(), O_RDWR | O_CREAT, 0600);
  // A flock belongs to the open file, not the process, so this lock blocks the helper even though
  // Serve runs in the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  r = exchange(R"({"reboot":{"now":true}})");
  ::close(fd);
  EXPECT_EQ(r.message, "Unable to reboot. Check whether an update is installing.");
  EXPECT_FALSE(r.ok);
  // Still the one call from the first restart: the lock is checked before systemctl is run.
  EXPECT_EQ(systemctl_.calls().size(), 1u);
}

TEST_F(ServeTest, RestartScheduleUsesTheCode) {
  // No code has been issued yet, so a well-formed one has nothing to match. The answer carries the
  // denied flag and nothing is saved.
  Result r = exchange(R"({"reboot":{"time":"03:30"},"code":"0123456789abcdef01234567"})");
  EXPECT_EQ(last_,
            "{\"message\":\"Approval code is invalid, expired, or already used.\",\"ok\":false,\"denied\":true}\n");
  EXPECT_FALSE(root_.exists(paths::RebootPolicyFile));

  std::string code = issue();
  r = exchange(R"({"reboot":{"time":"03:30"},"code":")" + code + "\"}");
  EXPECT_EQ(r.message, "Restart settings saved.");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(root_.read(paths::RebootPolicyFile), "{\"time\":\"03:30\"}\n");

  // An empty object turns the automatic restart off.
  code = issue();
  r = exchange(R"({"reboot":{},"code":")" + code + "\"}");
  EXPECT_EQ(r.message, "Restart settings saved.");
  // Switching off is stored as an empty time; the file is not removed.
  EXPECT_EQ(root_.read(paths::RebootPolicyFile), "{\"time\":\"\"}\n");

  // A failed save still used the code up.
  code = issue();
  // A plain file in place of the directory makes the save fail even for root, whom permissions
  // would not stop.
  std::filesystem::remove_all(root_.path(paths::InstallDir));
  root_.write(paths::InstallDir, "not a directory");
  r = exchange(R"({"reboot":{"time":"04:00"},"code":")" + code + "\"}");
  EXPECT_EQ(r.message, "Unable to save reboot settings.");
  EXPECT_FALSE(r.ok);
  // The code is spent before the save is tried, so a retry needs a new one.
  EXPECT_FALSE(root_.exists(paths::CodeFile));
}

TEST_F(ServeTest, StorageAssignmentAnswers) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    const char* message;
  };
  // Success follows the exit status and the message follows the tool's output, trimmed at both
  // ends and taken from standard error too. Without output, a fixed sentence for the outcome is
  // used; death by a signal counts as failure.
  const Case cases[] = {
      {"success with text", "printf '  Recordings volume assigned.\\n\\n'", true, "Recordings volume assigned."},
      {"failure with text", "echo 'Volume is busy.' >&2; exit 3", false, "Volume is busy."},
      {"failure without text", "exit 3", false, "Storage assignment failed. Check the appliance logs."},
      {"success without text", "exit 0", true, "Storage assignment completed."},
      {"killed by a signal", "kill -9 $$", false, "Storage assignment failed. Check the appliance logs."},
  };
  for (const auto& c : cases) {
    tool_.setBody(c.body);
    // Every attempt spends its code, so each case issues a new one.
    const Result r = exchange(storage(issue(), "media"));
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_FALSE(r.denied) << c.name;
  }
  ASSERT_FALSE(tool_.calls().empty());
  // The tool receives the role and the volume as separate arguments and never sees the code.
  EXPECT_EQ(tool_.calls().back(), (std::vector<std::string>{"media", Uuid}));
}

TEST_F(ServeTest, FailedAssignmentStillUsesTheCode) {
  tool_.setBody("exit 1");
  const std::string code = issue();
  EXPECT_FALSE(exchange(storage(code)).ok);
  tool_.setBody("echo done");
  // The same code is refused the second time although the first assignment failed. The call count
  // stays at 1 because the refusal comes before the tool is started.
  const Result again = exchange(storage(code));
  EXPECT_TRUE(again.denied);
  EXPECT_EQ(tool_.calls().size(), 1u);
  // A wrong code leaves the right one usable.
  const std::string fresh = issue();
  EXPECT_TRUE(exchange(storage("ffffffffffffffffffffffff")).denied);
  EXPECT_TRUE(exchange(storage(fresh)).ok);
}

TEST_F(ServeTest, PhoneApprovedSystemDiskSkipsTheCode) {
  // Here --system-disk stands in for a volume identifier and phoneApproved for the code; both
  // reach the expected tool arguments without issue() being called.
  const Result r = exchange(R"({"role":"recordings","volume":"--system-disk","phoneApproved":true})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(tool_.calls().back(), (std::vector<std::string>{"recordings", "--system-disk"}));
}

TEST_F(ServeTest, ToolPastItsDeadlineIsKilled) {
  // The tool would sleep for 30 s, so an answer within 10 s shows that the 300 ms deadline ended
  // it.
  deadlines_.action = 300ms;
  tool_.setBody("exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  const Result r = exchange(storage(issue()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Assignment timed out. Check the Storage status before retrying.");
}

TEST_F(ServeTest, ChildrenNeverSeeTheConnection) {
  // The tool reports what its standard streams are; a socket there would be the client's.
  tool_.setBody("for n in 0 1 2; do printf '%s ' \"$(readlink /proc/$$/fd/$n)\"; done; cat; echo stray");
  // The extra bytes follow the request's newline on the same connection. If the tool had inherited
  // it, its cat would print them into the message.
  const Result r = exchange(storage(issue()) + R"({"trailing":"bytes"})");
  EXPECT_TRUE(r.ok);
  EXPECT_NE(r.message.find("/dev/null"), std::string::npos) << r.message;
  EXPECT_EQ(r.message.find("socket:"), std::string::npos) << r.message;
  EXPECT_EQ(r.message.find("trailing"), std::string::npos) << r.message;
}

TEST_F(ServeTest, OfferedActionsGetTheirSentences) {
  // The error's own text stays out of the answer; the client gets a fixed sentence instead.
  actions_.ensureUpdateTimers = [] { return Status(Error("timer unit: disk full")); };
  Result r = exchange(R"({"ensureUpdateTimers":true})");
  EXPECT_EQ(r.message, "Unable to enable one or more appliance services.");
  EXPECT_FALSE(r.ok);
  actions_.ensureUpdateTimers = [] { return Status(); };
  r = exchange(R"({"ensureUpdateTimers":true})");
  EXPECT_EQ(r.message, "Appliance timers and terminal are enabled.");
  EXPECT_TRUE(r.ok);

  std::optional<tasks::Clock::duration> left;
  actions_.openConsole = [&](const tasks::Context& ctx) {
    // Asks for up to an hour and gets what the console deadline leaves: at most 5 s, and more than
    // 4 s because the action runs at once.
    left = ctx.remaining(1h);
    return Status(Error("no console"));
  };
  r = exchange(R"({"openConsole":true})");
  EXPECT_EQ(r.message, "Vorn OS could not open the maintenance console.");
  ASSERT_TRUE(left);
  EXPECT_LE(*left, 5s);
  EXPECT_GT(*left, 4s);

  // Phone-approved clearing runs without a code, under the action deadline.
  bool cleared = false;
  actions_.clearRecordings = [&](const tasks::Context& ctx) {
    cleared = ctx.deadline().has_value();
    // A Result returned by this action is passed to the client with its own message, unlike the
    // Status actions above.
    return Result{{}, {}, "Recordings cleared.", true, false};
  };
  r = exchange(R"({"clearRecordings":true,"phoneApproved":true})");
  EXPECT_TRUE(cleared);
  EXPECT_EQ(r.message, "Recordings cleared.");
}

TEST_F(ServeTest, NetworkChangesNeedNoCodeAndReachTheirActions) {
  // Registers the real network handlers; without them the requests below would be refused as not
  // offered.
  AddNetworkActions(actions_, sys_);
  // No such adapter here: the join stops before NetworkManager is asked anything.
  Result wifi = exchange(R"({"wifi":{"interface":"wlan0","ssid":"Home","password":"12345678"}})");
  EXPECT_EQ(wifi.message, "The selected Wi-Fi adapter is unavailable.");
  EXPECT_FALSE(wifi.ok);
  EXPECT_FALSE(wifi.denied);
  // Without nmcli the adapter's connection cannot be confirmed.
  Result ipv4 = exchange(R"({"ipv4":{"interface":"eth0","profile":")" + std::string(Uuid) + R"(","mode":"dynamic"}})");
  EXPECT_EQ(ipv4.message, "The active connection changed. Reopen IP settings and try again.");
  // A code makes either invalid.
  Result coded = exchange(R"({"wifi":{"interface":"wlan0","ssid":"Home","password":"12345678"},"code":"0123456789abcdef01234567"})");
  EXPECT_EQ(coded.message, "Invalid administration request.");
}

TEST_F(ServeTest, SilentOrUnfinishedRequestIsRefusedAfterTheReadTime) {
  deadlines_.request = 300ms;
  // An empty request, and one that lacks its last closing brace.
  for (const std::string request : {"", "{\"reboot\":{\"now\":true}"}) {
    // The client keeps its end open and never finishes: only the read time ends the wait.
    EXPECT_EQ(exchange(request).message, "Invalid administration request.") << request;
  }
  // The unfinished restart request was not acted on, although its only missing character is the
  // final brace.
  EXPECT_TRUE(systemctl_.calls().empty());
}

// Pins the default deadlines, which the other tests partly override and so would not notice
// changing.
TEST(ServeDeadlinesTest, RealValues) {
  const Deadlines d;
  EXPECT_EQ(d.request, 5s);
  EXPECT_EQ(d.reconcile, 35s);
  EXPECT_EQ(d.console, 5s);
  EXPECT_EQ(d.updateCheck, 8s);
  EXPECT_EQ(d.action, 38s);
}

// The peer check over a real listening socket, with the client in a child process that
// runs under another account.
class PeerTest : public ServeTest {
 protected:
  // The identity the child takes on; groups holds the supplementary groups, apart from the primary
  // gid.
  struct Client {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
  };

  // Runs the request from a child with the given credentials; returns the answer line.
  std::string askAs(const Client& who, const std::string& request) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract name: no file-system permissions stand in the way of the other account.
    const std::string name = "vorn-peer-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    // The first byte of sun_path stays zero, which marks an abstract name on Linux.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // An abstract name has no terminator, so the length must be exact: for the 21 characters of
    // vorn-peer-test-1234-0 it is 2 + 1 + 21 = 24.
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    // Carries the answer line back from the child, whose memory the parent cannot see.
    int result[2];
    EXPECT_EQ(::pipe(result), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Groups go first and the user last, since giving up root ends the right to change the
      // groups. The child leaves through _exit with a different status for each failed step,
      // without running the test program's own cleanup.
      if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
          ::setresuid(who.uid, who.uid, who.uid) != 0)
        ::_exit(2);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(3);
      if (::write(s, request.data(), request.size()) != ssize_t(request.size())) ::_exit(4);
      const std::string line = ReadLine(s);
      (void)!::write(result[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(result[1]);
    // A child that fails before connecting must not leave the accept waiting for ever.
    pollfd ready{listener, POLLIN, 0};
    // The connection is ready as soon as the child connects, even before accept. After 20 s
    // without one, conn is -1 and Serve is skipped.
    const int conn = ::poll(&ready, 1, 20000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    EXPECT_GE(conn, 0) << "the client never connected";
    if (conn >= 0) Serve(sys_, conn, conn, actions_, deadlines_);
    // The pipe is read to its end, which comes when the child exits; the parent's own write end
    // has to be closed by then.
    std::string line;
    char buf[512];
    ssize_t n;
    while ((n = ::read(result[0], buf, sizeof buf)) > 0) line.append(buf, size_t(n));
    ::close(result[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client status " << status;
    // The client has written everything: what is still queued was never read.
    int queued = 0;
    // Counts the bytes still queued, so it must come before the connection is closed.
    EXPECT_EQ(::ioctl(conn, FIONREAD, &queued), 0);
    unread_ = size_t(queued);
    ::close(conn);
    ::close(listener);
    return line;
  }

  int counter_ = 0;
  size_t unread_ = 0;
};

TEST_F(PeerTest, OnlyRootAndTheStorageGroupMayAsk) {
  if (::geteuid() != 0) VORN_SKIP_MISSING() << "needs root to run a client under other accounts";
  // Gives the storage group the number 4242, which the clients below carry or lack.
  root_.write(paths::GroupFile, "root:x:0:\nvorn-storage:x:4242:korvel\nnogroup:x:65534:\n");
  const std::string restart = R"({"reboot":{"now":true}})";
  const std::string denied = "{\"message\":\"This account may not administer the appliance.\",\"ok\":false,\"denied\":true}\n";

  EXPECT_EQ(askAs({65534, 65534, {}}, restart), denied);
  EXPECT_EQ(askAs({65534, 65534, {65534}}, restart), denied);
  EXPECT_TRUE(systemctl_.calls().empty());

  const std::string accepted = "{\"message\":\"Restart requested.\",\"ok\":true}\n";
  EXPECT_EQ(askAs({65534, 65534, {100, 4242}}, restart), accepted);  // supplementary member
  EXPECT_EQ(askAs({65534, 4242, {}}, restart), accepted);            // primary group
  EXPECT_EQ(askAs({0, 0, {}}, restart), accepted);
  // One restart for each of the three accepted clients and none for the refused ones.
  EXPECT_EQ(systemctl_.calls().size(), 3u);

  // Without the group in the account database nobody but root gets through.
  root_.write(paths::GroupFile, "root:x:0:\n");
  // Carrying 4242 no longer helps once the file has no vorn-storage entry to give that number a
  // meaning.
  EXPECT_EQ(askAs({65534, 4242, {4242}}, restart), denied);
}

TEST_F(PeerTest, RefusedPeerIsAnsweredAfterAShortRead) {
  if (::geteuid() != 0) VORN_SKIP_MISSING() << "needs root to run a client under other accounts";
  root_.write(paths::GroupFile, "root:x:0:\nvorn-storage:x:4242:\n");
  deadlines_.request = 60s;  // far longer than the test may take
  // A request that never ends, much longer than a refused peer gets read.
  const std::string endless = R"({"reboot":{"now":true},"role":")" + std::string(64 << 10, 'a');
  EXPECT_EQ(askAs({65534, 65534, {}}, endless),
            "{\"message\":\"This account may not administer the appliance.\",\"ok\":false,\"denied\":true}\n");
  // The request is 31 + 65536 = 65567 bytes, and a refused peer may have at most RefusedReadBytes
  // of them read.
  EXPECT_GE(unread_, endless.size() - RefusedReadBytes);
  EXPECT_TRUE(systemctl_.calls().empty());
}

}  // namespace
}  // namespace vorn::storageadmin
