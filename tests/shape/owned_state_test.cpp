// The dashboard's state belongs to the services object main builds and hands to every router,
// and every thread is joined by its owner: a process-wide singleton accessor or a static map of
// shared objects in backend/, a function-local static made with `new` (left to leak so that
// detached threads survive the static destructors), or a detached thread anywhere in src/
// fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

struct Rule {
  const char* word;  // a line without it cannot match (std::regex is slow)
  std::regex pattern;
  const char* under;  // the folder of src/ it holds for
  const char* why;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = {
      {"detach", std::regex(R"(\.detach\s*\(\s*\))"), "", "a detached thread: give it an owner that joins it (tasks::Group)"},
      {"process", std::regex(R"(\bstatic\b[^;(]*\bprocess\s*\(\s*\))"), "backend",
       "a process-wide singleton: put the object in backend::Services"},
      {"new", std::regex(R"(\bstatic\b[^;(]*=\s*new\b)"), "", "a leaked static: give it an owner"},
      {"map", std::regex(R"(\bstatic\s+std::(unordered_)?map<[^;]*shared_ptr)"), "backend",
       "a static table of shared objects: put the object in backend::Services"},
  };
  return r;
}

std::vector<std::string> violations(const fs::path& src) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    const fs::path rel = fs::relative(entry.path(), src);
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
      for (const Rule& rule : rules()) {
        if (*rule.under && rel.begin()->string() != rule.under) continue;
        if (line.find(rule.word) == std::string::npos) continue;
        if (std::regex_search(line, rule.pattern))
          out.push_back(rel.string() + ":" + std::to_string(n) + ": " + rule.why);
      }
  }
  return out;
}

TEST(OwnedState, NoSingletonsLeakedStaticsOrDetachedThreads) {
  const auto found = violations(fs::path(VORN_SOURCE_DIR) / "src");
  std::ostringstream list;
  for (const auto& v : found) list << "\n  " << v;
  EXPECT_TRUE(found.empty()) << list.str();
}

TEST(OwnedState, TheCheckFindsEachKind) {
  testing::TempRoot root;
  const fs::path src = root.dir() / "src";
  fs::create_directories(src / "backend" / "live");
  fs::create_directories(src / "http");
  std::ofstream(src / "backend" / "live" / "weather.hpp") << "class W {\n public:\n  static W& process();\n};\n";
  std::ofstream(src / "backend" / "live" / "weather.cpp")
      << "W& W::process() {\n  static W* w = new W();\n  return *w;\n}\n"
      << "void f() { std::thread([] {}).detach(); }\n"
      << "M& g(std::string_view d) {\n  static std::map<std::string, std::shared_ptr<M>, std::less<>> all;\n"
      << "  static const std::map<std::string, int> names = {};\n  return *all[std::string(d)];\n}\n";
  // Elsewhere a process() of an object is no singleton and a joined thread is fine; a
  // constant table is fine anywhere.
  std::ofstream(src / "http" / "server.cpp") << "static int process();\nvoid g(std::thread& t) { t.join(); }\n";
  const auto found = violations(src);
  ASSERT_EQ(found.size(), 4u);
  std::vector<std::string> lines;
  for (const auto& f : found) lines.push_back(f.substr(0, f.find(": ")));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"backend/live/weather.cpp:2", "backend/live/weather.cpp:5",
                                             "backend/live/weather.cpp:7", "backend/live/weather.hpp:3"}));
}

}  // namespace
}  // namespace vorn
