#include "exportusb/lsblk.hpp"

#include <gtest/gtest.h>

#include "json/read.hpp"
#include "process/command.hpp"
#include "support/fake_lsblk.hpp"
#include "support/missing.hpp"

namespace vorn::exportusb {
namespace {

using testing::FakeLsblk;
using testing::TempRoot;

// Two requests make three calls: one refused, its retry, then one that skips the option from the
// start. Both requests share sys.
TEST(Lsblk, OlderLsblkIsAskedAgainWithoutTheOptionAndRemembered) {
  TempRoot root;
  FakeLsblk lsblk(root, false);
  lsblk.setListing(R"({"blockdevices":[{"name":"sda"}]})");
  auto sys = root.system();
  auto first = RunLsblk(sys, tasks::Context(), "NAME");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, R"({"blockdevices":[{"name":"sda"}]})");
  auto second = RunLsblk(sys, tasks::Context(), "NAME,PATH");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(lsblk.program().callLines(),
            (std::vector<std::string>{"--json --bytes --tree --properties-by udev,none --output NAME",
                                      "--json --bytes --tree --output NAME",
                                      "--json --bytes --tree --output NAME,PATH"}));
}

TEST(Lsblk, NewerLsblkKeepsTheOption) {
  TempRoot root;
  FakeLsblk lsblk(root, true);
  auto sys = root.system();
  ASSERT_TRUE(RunLsblk(sys, tasks::Context(), "NAME"));
  ASSERT_TRUE(RunLsblk(sys, tasks::Context(), "NAME"));
  for (const auto& line : lsblk.program().callLines()) EXPECT_NE(line.find("--properties-by udev,none"), std::string::npos);
}

TEST(Lsblk, OtherFailuresAreNotRetried) {
  TempRoot root;
  FakeLsblk lsblk(root);
  // This failure is not about the option, so a second call could not help and the exit error is
  // returned.
  lsblk.setBody("echo 'lsblk: failed to access sysfs directory' >&2; exit 1");
  auto r = RunLsblk(root.system(), tasks::Context(), "NAME");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(process::ExitFailure)) << r.error().text();
  EXPECT_EQ(lsblk.program().callLines().size(), 1u);
}

TEST(Lsblk, HangingLsblkIsKilledAfterThreeSeconds) {
  TempRoot root;
  FakeLsblk lsblk(root);
  // exec replaces the shell, so the process that gets killed is the sleep itself.
  lsblk.setBody("exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto r = RunLsblk(root.system(), tasks::Context(), "NAME");
  ASSERT_FALSE(r);
  // The context passed in has no deadline, so the limit comes from RunLsblk.
  EXPECT_TRUE(r.error().is(tasks::DeadlineExceeded)) << r.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

// No fake is installed in this root, so the failure comes before any exit code exists.
TEST(Lsblk, MissingLsblkFailsToStart) {
  TempRoot root;
  auto r = RunLsblk(root.system(), tasks::Context(), "NAME");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(process::StartFailed)) << r.error().text();
}

// The machine's own lsblk (util-linux 2.38 on Debian 12 does not know the option).
TEST(Lsblk, RealLsblkAnswersJson) {
  if (::access("/usr/bin/lsblk", X_OK) != 0) VORN_SKIP_MISSING() << "no lsblk here";
  auto r = RunLsblk(platform::System::production(), tasks::Context(), "NAME,PATH,TYPE,SIZE,MOUNTPOINTS,RO");
  ASSERT_TRUE(r) << r.error().text();
  auto v = json::ParseFirst(*r);
  ASSERT_TRUE(v) << *r;
  EXPECT_TRUE(v->contains("blockdevices")) << *r;
}

}  // namespace
}  // namespace vorn::exportusb
