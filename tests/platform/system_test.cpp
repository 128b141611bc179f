/*
 * Checks that production paths stay as they are, that a rooted system puts its directory in front,
 * and that a fake program records its calls.
 */
#include "platform/paths.hpp"
#include "platform/system.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace vorn::platform {
namespace {

TEST(System, ProductionUsesRealPathsAndIgnoresEnvironment) {
  ::setenv("VORN_ROOT", "/tmp/elsewhere", 1);
  EXPECT_EQ(System::production().path(paths::StorageSocket), "/run/korvel-vorn-storage.sock");
  EXPECT_TRUE(System::production().isProduction());
  ::unsetenv("VORN_ROOT");
}

TEST(System, RootedPathsStayBelowTheRoot) {
  // The root's trailing slash must not double the one that starts the path.
  System s = System::rootedAt("/tmp/r/");
  EXPECT_EQ(s.path(paths::Systemctl), "/tmp/r/usr/bin/systemctl");
  EXPECT_FALSE(s.isProduction());
}

TEST(FakeProgram, RecordsArgumentsOfEachCall) {
  testing::TempRoot root;
  testing::FakeProgram systemctl(root, paths::Systemctl, "echo out; exit 3");
  // The shell removes the quotes, so the name with a space arrives as one argument, and the
  // redirection is not recorded.
  std::string cmd = systemctl.path() + " enable --now 'korvel-vorn-record@a b.service' >/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 3);
  ASSERT_EQ(systemctl.calls().size(), 1u);
  EXPECT_EQ(systemctl.calls()[0], (std::vector<std::string>{"enable", "--now", "korvel-vorn-record@a b.service"}));
}

}  // namespace
}  // namespace vorn::platform
