#include "backend/portal/portal_link.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "backend/portal/portal_store.hpp"
#include "files/read_file.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::TempRoot;

struct Link {
  TempRoot root;
  platform::System sys = root.system();
  std::string state = (root.dir() / "state").string();
  pendrixLink link{PendrixSettings{.sys = &sys, .stateDirectory = state}};

  std::string configPath() const { return state + "/pendrix-bridge.json"; }
};

TEST(PortalLink, MissingFileReadsAsDefaults) {
  Link l;
  PendrixConfig c = l.link.loadPendrixConfig();
  EXPECT_EQ(c, PendrixConfig{});
  EXPECT_EQ(c.toJson().text(),
            R"({"enabled":false,"pendrixUrl":"","tenantId":"","apiKey":"","hmacSecret":"","syncIntervalMinutes":30,)"
            R"("lastSyncCount":0,"queuedEvents":0})");
}

}  // namespace
}  // namespace vorn::backend
