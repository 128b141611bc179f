// Heavy libraries and raw waits stay inside the facility made for them: a use anywhere
// else in src/ fails here, so the next piece of code lands on the facility instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

struct Rule {
  const char* text;                   // what may not appear
  std::vector<const char*> allowed;   // folders under src/ where it may
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = {
      {"RE2::", {"patterns"}},
      {"<re2/", {"patterns"}},
      {"nlohmann::", {"json"}},
      {"<nlohmann/", {"json"}},
      {"curl_", {"http"}},
      {"<curl/", {"http"}},
      // The net facility waits for application code; http and process run their own loops.
      // XML from outside is read by xml::Load, which refuses document type declarations.
      {"load_buffer(", {"xml"}},
      {"load_string(", {"xml"}},
      {"::poll(", {"net", "http", "process"}},
      {"<poll.h>", {"net", "http", "process"}},
  };
  return r;
}

// "path:line: text" for every use outside its facilities, in the sources under `src`.
std::vector<std::string> violations(const fs::path& src) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    const std::string folder = fs::relative(entry.path(), src).begin()->string();
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      for (const Rule& rule : rules()) {
        if (line.find(rule.text) == std::string::npos) continue;
        bool ok = false;
        for (const char* a : rule.allowed) ok = ok || folder == a;
        if (!ok) out.push_back(fs::relative(entry.path(), src).string() + ":" + std::to_string(n) + ": " + line);
      }
    }
  }
  return out;
}

TEST(Facilities, HeavyLibrariesAndRawWaitsStayInTheirFacilities) {
  const auto found = violations(fs::path(VORN_SOURCE_DIR) / "src");
  std::ostringstream list;
  for (const auto& v : found) list << "\n  " << v;
  EXPECT_TRUE(found.empty()) << "used outside its facility:" << list.str();
}

TEST(Facilities, TheCheckFindsAUseOutside) {
  testing::TempRoot root;
  const fs::path src = root.dir() / "src";
  fs::create_directories(src / "json");
  fs::create_directories(src / "backend" / "deep");
  std::ofstream(src / "json" / "value.hpp") << "using Value = nlohmann::ordered_json;\n";
  std::ofstream(src / "backend" / "deep" / "x.cpp") << "int a;\nint n = ::poll(fds, 1, -1);\n";
  std::ofstream(src / "backend" / "notes.txt") << "curl_easy_init\n";
  const auto found = violations(src);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], "backend/deep/x.cpp:2: int n = ::poll(fds, 1, -1);");
}

}  // namespace
}  // namespace vorn
