// Each library's DEPS in its CMakeLists.txt say which of our libraries it may use; its
// includes say which it does use. The two must agree, so the layering the design notes draw
// is the one the build enforces: a header from a library not in DEPS is a reach past the
// layering, a library in DEPS whose headers nobody includes is a stale edge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_root.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

struct Library {
  std::string folder;              // below src/, "backend/cameras"
  std::set<std::string> deps;      // our libraries in DEPS, without "vorn::"
  std::set<std::string> includes;  // our libraries its files include, itself left out
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The vorn_library(...) call of a CMakeLists.txt: its name and the vorn:: names after DEPS.
bool readCall(const std::string& text, std::string& name, std::set<std::string>& deps) {
  const auto at = text.find("vorn_library(");
  if (at == std::string::npos) return false;
  const auto end = text.find(')', at);
  std::istringstream words(text.substr(at + 13, end - at - 13));
  std::string word;
  words >> name;
  bool inDeps = false;
  while (words >> word) {
    if (word == "DEPS" || word == "SOURCES") {
      inDeps = word == "DEPS";
    } else if (inDeps && word.rfind("vorn::", 0) == 0) {
      deps.insert(word.substr(6));
    }
  }
  return true;
}

// Every library under `src`, keyed by its name, with what its own files include.
std::map<std::string, Library> libraries(const fs::path& src) {
  std::map<std::string, Library> out;
  std::map<std::string, std::string> byFolder;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.path().filename() != "CMakeLists.txt") continue;
    std::string name;
    Library lib;
    if (!readCall(slurp(entry.path()), name, lib.deps)) continue;
    lib.folder = fs::relative(entry.path().parent_path(), src).generic_string();
    byFolder[lib.folder] = name;
    out[name] = std::move(lib);
  }
  for (auto& [name, lib] : out) {
    for (const auto& file : fs::directory_iterator(src / lib.folder)) {
      const auto ext = file.path().extension();
      if (ext != ".cpp" && ext != ".hpp") continue;
      std::istringstream lines(slurp(file.path()));
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#include \"", 0) != 0) continue;
        const std::string header = line.substr(10, line.find('"', 10) - 10);
        const auto slash = header.rfind('/');
        if (slash == std::string::npos) continue;
        const auto owner = byFolder.find(header.substr(0, slash));
        if (owner != byFolder.end() && owner->second != name) lib.includes.insert(owner->second);
      }
    }
  }
  return out;
}

// "name: includes x, not in DEPS" and "name: DEPS y, never included", one per finding.
std::vector<std::string> disagreements(const fs::path& src) {
  std::vector<std::string> out;
  for (const auto& [name, lib] : libraries(src)) {
    for (const auto& used : lib.includes)
      if (!lib.deps.count(used)) out.push_back(name + ": includes " + used + ", not in DEPS");
    for (const auto& dep : lib.deps)
      if (!lib.includes.count(dep)) out.push_back(name + ": DEPS " + dep + ", never included");
  }
  return out;
}

TEST(LibraryDeps, EachLibrarysDepsAreWhatItIncludes) {
  const auto found = disagreements(fs::path(VORN_SOURCE_DIR) / "src");
  std::ostringstream list;
  for (const auto& f : found) list << "\n  " << f;
  EXPECT_TRUE(found.empty()) << "DEPS and includes disagree:" << list.str();
}

TEST(LibraryDeps, TheCheckFindsAMissingAndAStaleDep) {
  testing::TempRoot root;
  const fs::path src = root.dir() / "src";
  fs::create_directories(src / "text");
  fs::create_directories(src / "files");
  fs::create_directories(src / "backend" / "live");
  std::ofstream(src / "text" / "CMakeLists.txt") << "vorn_library(text)\n";
  std::ofstream(src / "files" / "CMakeLists.txt") << "vorn_library(files DEPS vorn::errors)\n";
  std::ofstream(src / "backend" / "live" / "CMakeLists.txt")
      << "vorn_library(backend_live DEPS vorn::files\n  SQLiteCpp)\n";
  std::ofstream(src / "backend" / "live" / "frames.cpp")
      << "#include \"backend/live/frames.hpp\"\n#include \"text/ascii.hpp\"\n#include <vector>\n";
  const auto found = disagreements(src);
  const std::vector<std::string> want = {
      "backend_live: includes text, not in DEPS",
      "backend_live: DEPS files, never included",
      "files: DEPS errors, never included",
  };
  EXPECT_EQ(found, want);
}

}  // namespace
}  // namespace vorn
