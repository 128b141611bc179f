// The remote-screen kiosk files put right from the executable's own copies, against fake
// systemd-tmpfiles, systemctl and apt-get in a temporary root; and the kiosk script itself,
// run in session mode with a fake health check and a fake cage.
#include "main/remote_screen.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "embedded/assets.hpp"
#include "main/bundles.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "support/tar_archive.hpp"
#include "support/temp_root.hpp"
#include "support/time_scale.hpp"

namespace vorn::main {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using namespace std::chrono_literals;
using vorn::testing::FakeProgram;
using vorn::testing::TempRoot;

std::string embedded(std::string_view target) {
  auto f = embedded::assets().open("os/rootfs" + std::string(target));
  EXPECT_TRUE(f.ok()) << target;
  return f ? std::string(f->data) : std::string();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct Kiosk {
  TempRoot root;
  platform::System sys = root.system();
  FakeProgram labwc{root, paths::Labwc};
  FakeProgram wayvnc{root, paths::Wayvnc};
  FakeProgram tmpfiles{root, paths::SystemdTmpfiles};
  FakeProgram systemctl{root, paths::Systemctl};
  std::string error(std::string_view bundle = screenBundle) {
    Status st = ensureRemoteScreen(sys, embedded::assets(), bundle);
    return st ? "ok" : st.error().text();
  }
};

const std::pair<std::string_view, mode_t> Files[] = {
    {paths::KioskScript, 0755},
    {paths::ScreenCompositorConfig, 0644},
    {paths::ScreenServerConfig, 0644},
    {paths::ScreenTmpfiles, 0644},
};

TEST(RemoteScreen, FirstRunInstallsTheFilesAndRestartsTheKioskOnce) {
  Kiosk k;
  ASSERT_EQ(k.error(), "ok");
  for (auto [target, mode] : Files) {
    EXPECT_EQ(k.root.read(target), embedded(target)) << target;
    EXPECT_EQ(modeOf(k.root.path(target)), mode) << target;
  }
  EXPECT_EQ(embedded(paths::ScreenTmpfiles), "d /run/korvel-vorn-screen 2750 vorn-kiosk vorn-storage -\n");
  EXPECT_EQ(embedded(paths::ScreenServerConfig), "enable_auth=false\n");
  const std::string tmpfilesCall = "--create " + k.root.path(paths::ScreenTmpfiles);
  EXPECT_EQ(k.tmpfiles.callLines(), std::vector<std::string>{tmpfilesCall});
  EXPECT_EQ(k.systemctl.callLines(), std::vector<std::string>{"restart greetd.service"});

  // Nothing changed: only the runtime directory is made again.
  ASSERT_EQ(k.error(), "ok");
  EXPECT_EQ(k.tmpfiles.callLines(), (std::vector<std::string>{tmpfilesCall, tmpfilesCall}));
  EXPECT_EQ(k.systemctl.callLines().size(), 1u);
}

TEST(RemoteScreen, AHandEditedScriptIsReplacedNotRewritten) {
  Kiosk k;
  ASSERT_EQ(k.error(), "ok");
  const std::string script = k.root.path(paths::KioskScript);
  k.root.write(paths::KioskScript, "#!/bin/sh\nexec my-own-browser\n", 0700);
  // A shell running the old script reads on from its open file, which must stay as it was.
  int running = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  ASSERT_EQ(k.error(), "ok");
  EXPECT_EQ(k.root.read(paths::KioskScript), embedded(paths::KioskScript));
  EXPECT_EQ(modeOf(script), 0700u);  // an existing file keeps its mode
  char buf[64] = {};
  EXPECT_GT(::pread(running, buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, "#!/bin/sh\nexec my-own-browser\n");
  ::close(running);
  EXPECT_EQ(k.systemctl.callLines().size(), 2u);
  for (auto& e : fs::directory_iterator(fs::path(script).parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".korvel-vorn-")) << e.path();
}

TEST(RemoteScreen, MissingPackagesComeFromTheBundleOrNothingIsWritten) {
  Kiosk k;
  fs::remove(k.root.path(paths::Wayvnc));
  EXPECT_EQ(k.error(), "the remote screen package bundle is unavailable in this Vorn OS release");
  for (auto [target, mode] : Files) EXPECT_FALSE(k.root.exists(target)) << target;
  EXPECT_TRUE(k.tmpfiles.calls().empty());
  EXPECT_TRUE(k.systemctl.calls().empty());

  // With a bundle the two packages are installed, then the files follow.
  fs::create_directories(k.root.path(paths::VarTmp));
  FakeProgram apt(k.root, paths::AptGet);
  const std::string bundle = vorn::testing::TarGz({{"Packages.gz", AE_IFREG, "i"}, {"wayvnc_0.8_amd64.deb", AE_IFREG, "w"}});
  ASSERT_EQ(k.error(bundle), "ok");
  ASSERT_EQ(apt.calls().size(), 2u);
  const auto install = apt.calls()[1];
  EXPECT_EQ(std::vector<std::string>(install.end() - 2, install.end()), (std::vector<std::string>{"labwc", "wayvnc"}));
  EXPECT_EQ(k.root.read(paths::KioskScript), embedded(paths::KioskScript));
  EXPECT_EQ(k.systemctl.callLines(), std::vector<std::string>{"restart greetd.service"});
}

TEST(RemoteScreen, ToolFailuresAreReturnedAndGreetdIsLeftRunning) {
  Kiosk k;
  k.tmpfiles.setBody("exit 1");
  EXPECT_EQ(k.error(), "exit status 1");
  EXPECT_EQ(k.root.read(paths::KioskScript), embedded(paths::KioskScript));  // written before the failure
  EXPECT_TRUE(k.systemctl.calls().empty());

  k.tmpfiles.setBody("exit 0");
  k.systemctl.setBody("exit 4");
  k.root.write(paths::ScreenServerConfig, "enable_auth=true\n");
  EXPECT_EQ(k.error(), "exit status 4");
}

// The kiosk script in session mode on a machine without labwc: it waits for the dashboard's
// health answer, then shows the browser through cage, and starts it again when it ends.
TEST(KioskScript, WaitsForTheDashboardThenFallsBackToCage) {
  if (fs::exists(paths::Labwc)) GTEST_SKIP() << "this machine has labwc; the cage branch is not reachable";
  TempRoot root;
  const std::string bin = root.path("/bin");
  const std::string script = root.write("/kiosk", embedded(paths::KioskScript), 0755);
  const std::string healthCalls = root.path("/health-calls");
  const std::string cageCalls = root.path("/cage-calls");
  // The health check fails three times, then answers.
  root.write("/bin/curl",
             "#!/bin/sh\necho \"$*\" >> " + healthCalls + "\n[ \"$(wc -l < " + healthCalls + ")\" -gt 3 ]\n", 0755);
  root.write("/bin/cage", "#!/bin/sh\necho \"$(wc -l < " + healthCalls + ") $*\" >> " + cageCalls + "\nexit 1\n", 0755);
  auto kiosk = process::Command{"/bin/sh", {script}}
                   .env("PATH", bin + ":/usr/bin:/bin")
                   .ownProcessGroup()
                   .stdoutTo(process::Output::Discard)
                   .stderrTo(process::Output::Discard);
  auto [ctx, stop] = tasks::Context().withCancel();
  std::jthread runner([&, ctx = ctx] { (void)kiosk.run(ctx); });

  const std::string browser =
      "-s -- chromium --kiosk --ozone-platform=wayland --no-first-run --no-default-browser-check --noerrdialogs "
      "--disable-session-crashed-bubble --disable-features=Translate --disable-gpu --disable-gpu-compositing "
      "http://127.0.0.1:8787/";
  std::vector<std::string> lines;
  const auto until = std::chrono::steady_clock::now() + vorn::testing::scaled(30s);
  while (lines.size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    lines.clear();
    std::ifstream in(cageCalls);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  stop.request_stop();
  runner.join();
  ASSERT_GE(lines.size(), 2u);
  // The browser came only after the fourth health check, and again after the failed cage.
  EXPECT_EQ(lines[0], "4 " + browser);
  EXPECT_EQ(lines[1], "5 " + browser);
  std::ifstream in(healthCalls);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "-fsS -o /dev/null --max-time 2 http://127.0.0.1:8787/api/health");
}

}  // namespace
}  // namespace vorn::main
