// The embedding rule in a real build: a small project embeds a folder, then a file is
// edited and another added, and each build must show the new content.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// status is the raw value from pclose, so 0 means a clean exit but an exit code of 1 reads as 256.
// It stays -1 when the command could not be started.
struct Outcome {
  int status;
  std::string output;
};

Outcome run(const std::string& command) {
  Outcome r{-1, {}};
  // stderr joins stdout so that a failed assertion can print the tool's error messages.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class EmbedBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal pointer.
    char tmpl[] = "/tmp/vorn-embed-build-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string src = VORN_SOURCE_DIR;
    // FILES takes pairs: the file extra/one.txt is embedded under the path data/mapped/one.txt.
    // DIRS embeds a folder under its own name.
    write(dir_ / "CMakeLists.txt",
          "cmake_minimum_required(VERSION 3.25)\n"
          "project(embedcheck LANGUAGES C CXX ASM)\n"
          "set(CMAKE_CXX_STANDARD 20)\n"
          "add_library(vorn_embed STATIC " + src + "/src/embed/tree.cpp " + src + "/src/errors/error.cpp)\n"
          "target_include_directories(vorn_embed PUBLIC " + src + "/src)\n"
          "add_library(vorn::embed ALIAS vorn_embed)\n"
          "include(" + src + "/cmake/embed.cmake)\n"
          "vorn_embed(TARGET files NAME tree DIRS data FILES extra/one.txt data/mapped/one.txt)\n"
          "add_executable(show show.cpp)\n"
          "target_link_libraries(show files)\n");
    // Prints path=content; for each file in listing order, so one string comparison covers names,
    // contents and order.
    write(dir_ / "show.cpp",
          "#include <cstdio>\n#include \"embedded/tree.hpp\"\n"
          "void walk(const vorn::embed::Tree& t, const std::string& d) {\n"
          "  auto entries = t.list(d);\n"
          "  for (const auto& f : *entries) {\n"
          "    std::string p = d == \".\" ? f.name : d + \"/\" + f.name;\n"
          "    if (f.isDir) walk(t, p); else std::printf(\"%s=%.*s;\", p.c_str(), int(f.data.size()), f.data.data());\n"
          "  }\n}\n"
          "int main() { walk(vorn::embedded::tree(), \".\"); }\n");
    write(dir_ / "data/a.txt", "first");
    write(dir_ / "extra/one.txt", "mapped");
  }
  void TearDown() override {
    // dir_ is still empty if mkdtemp failed, and then there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Outcome build() {
    const std::string b = (dir_ / "build").string();
    // CMake is called directly just once. Later builds run ninja alone, so noticing added or
    // removed files is left to the generated rules.
    if (!fs::exists(dir_ / "build")) {
      Outcome c = run("cmake -S " + dir_.string() + " -B " + b + " -G Ninja");
      if (c.status != 0) return c;
    }
    return run("ninja -C " + b);
  }
  std::string show() { return run((dir_ / "build/show").string()).output; }

  fs::path dir_;
};

TEST_F(EmbedBuild, RebuildsWhenFilesChangeOrAppear) {
  Outcome r = build();
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(show(), "data/a.txt=first;data/mapped/one.txt=mapped;");

  // With nothing touched, ninja must find no work; a rule that always reran would pass the content
  // checks but fail here.
  r = build();
  EXPECT_NE(r.output.find("no work to do"), std::string::npos) << r.output;

  write(dir_ / "data/a.txt", "edited");  // same size: only the content tells
  write(dir_ / "extra/one.txt", "remapped");
  ASSERT_EQ(build().status, 0);
  EXPECT_EQ(show(), "data/a.txt=edited;data/mapped/one.txt=remapped;");

  // The new file sits in a new subfolder, and the dot file beside it must stay out of the tree.
  write(dir_ / "data/sub/b.txt", "new");
  write(dir_ / "data/.skip", "hidden");
  ASSERT_EQ(build().status, 0);
  EXPECT_EQ(show(), "data/a.txt=edited;data/mapped/one.txt=remapped;data/sub/b.txt=new;");

  // A deleted source must vanish from the tree without breaking the build.
  fs::remove(dir_ / "data/a.txt");
  ASSERT_EQ(build().status, 0);
  EXPECT_EQ(show(), "data/mapped/one.txt=remapped;data/sub/b.txt=new;");
}

}  // namespace
