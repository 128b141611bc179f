#include "updates/update_status.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace vorn::updates {
namespace {

using vorn::testing::TempRoot;

TEST(UpdateStatus, ReadsOnlyAcceptedCompleteStatuses) {
  TempRoot root;
  struct Case {
    const char* name;
    std::string content;
    bool present;
  };
  const Case cases[] = {
      {"verified with a release",
       R"({"result":"verified","at":"2026-01-01T09:00:00+02:00","releases":[{"component":"backend","channel":"stable","sequence":12,"size":100,"source":"downloaded","sha256":"ab"}]} trailing)",
       true},
      {"pending is not a result", R"({"result":"pending","at":"2026-01-01T09:00:00Z"})", false},
      {"zero time", R"({"result":"failed","at":"0001-01-01T00:00:00Z"})", false},
      {"no time", R"({"result":"failed"})", false},
      {"bad time", R"({"result":"failed","at":"yesterday"})", false},
      {"wrong type", R"({"result":"failed","at":"2026-01-01T09:00:00Z","releases":{}})", false},
      {"not JSON", "result=failed", false},
      {"past 8192 bytes", R"({"result":"failed","at":"2026-01-01T09:00:00Z","x":")" + std::string(9000, 'x') + "\"}", false},
  };
  for (const auto& c : cases) {
    const auto path = root.write("/status.json", c.content);
    EXPECT_EQ(ReadUpdateStatus(path).has_value(), c.present) << c.name;
  }
  const auto path = root.write("/status.json", cases[0].content);
  EXPECT_EQ(ReadUpdateStatus(path)->toJson().text(),
            R"({"result":"verified","at":"2026-01-01T09:00:00+02:00","releases":[{"component":"backend","channel":"stable","sequence":12,"size":100,"source":"downloaded","sha256":"ab"}]})");
  EXPECT_FALSE(ReadUpdateStatus(root.path("/absent.json")));
}

}  // namespace
}  // namespace vorn::updates
