// The dashboard's administrative routes through the real helper process, started once per
// connection by a socket listener the way systemd starts it. Runs as root inside a private
// mount namespace with tmpfs over the helper's /run and state paths and fake system programs
// bound over the real ones, so nothing on the machine itself is touched.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/appliance_admin.hpp"
#include "http/request.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "storageadmin/codes.hpp"

extern char** environ;

namespace vorn::backend {
namespace {

namespace paths = platform::paths;
using namespace std::chrono_literals;
using storageadmin::Result;

// Its presence marks the inner run. Its value, the outer run's namespace id, lets the inner run
// prove that it is somewhere else.
const char* const InnerFlag = "VORN_APPLIANCE_ADMIN_E2E_NAMESPACE";
// This lies under /run, so it is created on the tmpfs mounted there and vanishes with the
// namespace.
const char* const Scratch = "/run/vorn-e2e";

// The link text, of the form mnt:[number], identifies a mount namespace: equal text means the same
// one. A failed read gives an empty string instead of throwing.
std::string mountNamespace() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/ns/mnt", ec).string();
}

// A missing file reads as empty text, so a log that was never written fails the comparison instead
// of throwing.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is flushed and closed before the chmod. A script still
// open for writing could not be executed.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

TEST(ApplianceAdminEndToEnd, RoutesThroughTheRealHelper) {
  if (std::getenv(InnerFlag)) GTEST_SKIP() << "this is the inner run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The test binary starts itself again under unshare, filtered to the inner test. Private
  // propagation keeps the inner mounts from spreading back, and the combined output carries the
  // inner run's notes on refused mounts.
  auto run = process::Command{"/usr/bin/unshare",
                              {"--mount", "--propagation", "private", self,
                               "--gtest_filter=ApplianceAdminEndToEnd.InsidePrivateMountNamespace"}}
                 .env(InnerFlag, mountNamespace())
                 .combineOutput()
                 .timeout(120s)
                 .run(tasks::Context::background());
  ASSERT_TRUE(run.ok()) << run.error().text();
  const std::string& out = run->out;
  // Only unshare's own complaint counts as a refusal; another non-zero exit goes on to the checks
  // below.
  if (!run->success() && out.find("unshare failed") != std::string::npos)
    GTEST_SKIP() << "mount namespaces are refused here: " << out;
  // A skipped test still exits with 0, so the skip has to be read from the output. A printed
  // failure takes precedence over it.
  if (out.find("[  SKIPPED ]") != std::string::npos && out.find("[  FAILED  ]") == std::string::npos)
    GTEST_SKIP() << "mounting is refused here:\n" << out;
  EXPECT_TRUE(run->success()) << out;
  // The exit status alone is not enough, because a filter that matches no test also succeeds.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Accepts on the helper's socket and starts one helper per connection with the connection
// as its standard input and output; or, when stalling, holds connections without answering.
class Listener {
 public:
  // The old socket file is removed first, since bind refuses an existing path. The thread starts
  // even when bind or listen failed; accept then fails at once and the loop ends, so callers must
  // check ok().
  Listener(std::vector<std::string> helper, bool stall) : helper_(std::move(helper)), stall_(stall) {
    const std::string path(paths::StorageSocket);
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed, which leaves the copied path terminated as long as it is shorter
    // than sun_path.
    std::memcpy(addr.sun_path, path.data(), path.size());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { loop(); });
  }
  // The shutdown wakes the blocked accept, whose failure ends the loop. Joining before the
  // descriptors are closed means nothing else uses fd_ or held_ by then, so neither needs a lock.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
    ::unlink(std::string(paths::StorageSocket).c_str());
  }
  bool ok() const { return ok_; }

 private:
  void loop() {
    for (;;) {
      // The close-on-exec flag keeps this descriptor out of the helper; the copies made on 0 and 1
      // below do not carry the flag and stay open there.
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (stall_) {
        held_.push_back(c);
        continue;
      }
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, c, 0);
      posix_spawn_file_actions_adddup2(&fa, c, 1);
      std::vector<char*> argv;
      // The pointers refer to the strings in helper_, which stay in place for the spawn, and a
      // null pointer ends the list.
      for (auto& a : helper_) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      // Waiting here serves one connection at a time; others queue in the listen backlog. The
      // client sees the end of the stream only when the helper has exited and this side's copy is
      // closed too.
      if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
      posix_spawn_file_actions_destroy(&fa);
      ::close(c);
    }
  }

  std::vector<std::string> helper_;
  bool stall_;
  bool ok_ = false;
  int fd_ = -1;
  std::thread thread_;
  // Filled by the loop's thread and read by the destructor after the join.
  std::vector<int> held_;
};

// What the dashboard's route answers for one body.
std::pair<int, Result> post(const ApplianceAdminClient& client, const std::string& kind, const std::string& body) {
  class Writer : public http::ResponseWriter {
   public:
    http::Headers& header() override { return h; }
    void writeHeader(int s) override {
      // The first status stays, as a response has only one. A handler that writes a body without a
      // status leaves 0 here.
      if (!status_) status_ = s;
    }
    Status write(std::string_view d) override {
      body += d;
      return {};
    }
    Status flush() override { return {}; }
    Status extendWriteDeadline(std::chrono::nanoseconds) override { return {}; }
    Status extendReadDeadline(std::chrono::nanoseconds) override { return {}; }
    vorn::Result<std::unique_ptr<http::Connection>> takeOver() override { return Error("no"); }
    int status() const override { return status_; }
    http::Headers h;
    std::string body;
    int status_ = 0;
  } w;
  http::Request r("POST", "/api/x");
  // Host, remote address and Origin all describe the same loopback dashboard, so the request looks
  // like one from its own page.
  r.setHost("127.0.0.1:8787");
  r.setRemoteAddr("127.0.0.1:40000");
  r.headers().set("Origin", "http://127.0.0.1:8787");
  r.headers().set("Content-Type", "application/json");
  r.setBody(body);
  applianceAdmin(client, kind, true)(w, r);
  // Whether decoding worked is not checked here; the callers' checks on the message and flags show
  // it.
  Result result;
  (void)storageadmin::fromJson(storageadmin::wire::Json::parse(w.body), result);
  return {w.status(), result};
}

// A mount for this namespace only; false (and a note) when the kernel refuses.
bool mountOrNote(const char* source, const char* target, const char* type, unsigned long flags) {
  // Callers skip on false instead of failing, since containers often forbid mounts even to root.
  if (::mount(source, target, type, flags, nullptr) == 0) return true;
  std::fprintf(stderr, "mount %s on %s: %s\n", source, target, std::strerror(errno));
  return false;
}

TEST(ApplianceAdminEndToEnd, InsidePrivateMountNamespace) {
  const char* outer = std::getenv(InnerFlag);
  if (!outer) GTEST_SKIP() << "runs only when started inside its own mount namespace";
  // Never mount anything in the namespace we were started from.
  ASSERT_NE(mountNamespace(), outer) << "not in a private mount namespace";
  // This comes before the first mount: under shared propagation the tmpfs mounts below would also
  // appear outside.
  if (!mountOrNote("none", "/", nullptr, MS_REC | MS_PRIVATE)) GTEST_SKIP() << "mount propagation refused";
  for (const char* dir : {"/run", "/var/lib", "/usr/local/bin"})
    if (!mountOrNote("tmpfs", dir, "tmpfs", 0)) GTEST_SKIP() << "tmpfs mounts refused";
  // The folders can be made only now, because the new tmpfs mounts start out empty.
  std::filesystem::create_directories(Scratch);
  std::filesystem::create_directories(std::string(paths::InstallDir));

  const std::string systemctlLog = std::string(Scratch) + "/systemctl.log";
  const std::string toolLog = std::string(Scratch) + "/tool.log";
  const std::string toolBody = std::string(Scratch) + "/tool-body";
  // The fake appends its arguments as one line per call, so comparing the whole log also checks
  // how often it ran.
  writeText(std::string(Scratch) + "/systemctl", "#!/bin/sh\necho \"$*\" >> " + systemctlLog + "\n", 0755);
  if (!mountOrNote((std::string(Scratch) + "/systemctl").c_str(), std::string(paths::Systemctl).c_str(), nullptr,
                   MS_BIND))
    GTEST_SKIP() << "bind mounts refused";
  // The script sources its body from a second file, so a test changes the tool's behaviour by
  // rewriting that file alone. An exit in the body ends the whole script.
  writeText(std::string(paths::AssignStorage),
            "#!/bin/sh\necho \"$*\" >> " + toolLog + "\n. " + toolBody + "\n", 0755);
  writeText(toolBody, "echo 'Recordings volume assigned.'\n");

  // The helper: the product's own sub-command when the entry point dispatches it, else the
  // role alone.
  std::vector<std::string> helper = {VORN_EXECUTABLE, "storage-helper"};
  {
    // The probe lives in its own block because the next listener binds the same socket path.
    Listener probe(helper, false);
    ASSERT_TRUE(probe.ok());
    ApplianceAdminClient client;
    client.exchangeTimeout = 5s;
    storageadmin::Request empty;
    empty.reboot = storageadmin::RebootRequest{false, "03:00"};  // refused before anything runs
    const auto [status, result] = executeApplianceAdmin(client, empty);
    // A helper that serves the role refuses this request with exactly this message; a different
    // answer means the executable does not.
    if (result.message != "Invalid administration request.") {
      helper = {std::string(VORN_BINARY_DIR) + "/tests/storageadmin/storageadmin_helper_program"};
      ASSERT_TRUE(std::filesystem::exists(helper[0])) << "build storageadmin_helper_program first";
      std::printf("the entry point does not dispatch storage-helper yet; using the role alone\n");
    }
  }

  ApplianceAdminClient client;  // the production seam, inside this namespace
  {
    Listener listener(helper, false);
    ASSERT_TRUE(listener.ok());

    auto [status, result] = post(client, "reboot", R"({"reboot":{"now":true}})");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(result.message, "Restart requested.");
    EXPECT_EQ(readText(systemctlLog), "--no-block reboot\n");

    const std::string uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    auto storage = [&](const std::string& code) {
      return post(client, "storage", R"({"role":"media","volume":")" + uuid + R"(","code":")" + code + "\"}");
    };
    // This code has the right length but was never issued.
    std::tie(status, result) = storage("0123456789abcdef01234567");
    EXPECT_EQ(status, 403);
    EXPECT_TRUE(result.denied);

    std::ostringstream printed;
    ASSERT_TRUE(storageadmin::IssueCode(platform::System::production(), "Storage", printed));
    // The code is the 24 characters before the last one: of 100 printed characters, positions 75
    // to 98 are taken and 99 is left out.
    const std::string code = printed.str().substr(printed.str().size() - 25, 24);
    // A failing tool's standard error becomes the message of the 409 answer.
    writeText(toolBody, "echo 'The volume is in use.' >&2\nexit 4\n");
    std::tie(status, result) = storage(code);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(result.message, "The volume is in use.");
    std::tie(status, result) = storage(code);  // used up by the failed attempt
    EXPECT_EQ(status, 403);

    std::ostringstream again;
    ASSERT_TRUE(storageadmin::IssueCode(platform::System::production(), "Storage", again));
    writeText(toolBody, "echo 'Media volume assigned.'\n");
    std::tie(status, result) = storage(again.str().substr(again.str().size() - 25, 24));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(result.message, "Media volume assigned.");
    // Four storage requests give two lines, so the two answered with 403 never reached the tool.
    EXPECT_EQ(readText(toolLog), "media " + uuid + "\nmedia " + uuid + "\n");
  }

  // No socket at all, then a helper that never answers.
  auto [status, result] = post(client, "reboot", R"({"reboot":{"now":true}})");
  // The listener's destructor has removed the socket by now.
  EXPECT_EQ(status, 503);
  EXPECT_EQ(result.message, "Appliance administration is unavailable.");
  {
    Listener stalled(helper, true);
    ApplianceAdminClient impatient;
    // A short limit keeps the wait for the stalled helper brief.
    impatient.exchangeTimeout = 300ms;
    std::tie(status, result) = post(impatient, "reboot", R"({"reboot":{"now":true}})");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(result.message,
              "Appliance administration did not respond. Check whether the change was applied before retrying.");
  }
  // Still the single line of the first restart: neither failed exchange ran systemctl.
  EXPECT_EQ(readText(systemctlLog), "--no-block reboot\n");
}

}  // namespace
}  // namespace vorn::backend
