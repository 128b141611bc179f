/*
 * Checks the read-only file tree that is compiled into the program, using a fixture folder,
 * hand-made records and the real assets. Embedded contents are compared with the source files on
 * disk, so these tests need the source folder at run time. Lookups go through open, list and sub,
 * which share one path rule: a malformed path is refused as invalid, while a well-formed one that
 * leads nowhere is reported as missing.
 */
#include "embed/tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "embedded/assets.hpp"
#include "embedded/fixture.hpp"

namespace vorn::embed {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged. Inserting an empty file sets the stream's fail bit, but
// str() still returns an empty string, as empty.bin needs.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const fs::path Fixture = fs::path(VORN_SOURCE_DIR) / "tests/embed/fixture";

// Directories get a trailing slash so that one comparison checks name and type. A failed listing
// gives an empty vector, the same as an empty directory.
std::vector<std::string> names(const Result<std::vector<File>>& r) {
  std::vector<std::string> out;
  if (r.ok())
    for (const auto& f : *r) out.push_back(f.name + (f.isDir ? "/" : ""));
  return out;
}

// Covers names with spaces, binary data, an empty file and deep folders. site/vendor/lib.js comes
// from loose/lib.js, so the path in the tree need not match the path on disk.
TEST(EmbedTree, HoldsTheFilesByteForByte) {
  Tree t = embedded::fixture();
  struct Case {
    const char* path;
    fs::path source;
  } cases[] = {
      {"site/index.html", Fixture / "site/index.html"},
      {"site/css/app.css", Fixture / "site/css/app.css"},
      {"site/with space.txt", Fixture / "site/with space.txt"},
      {"site/img/blob.bin", Fixture / "site/img/blob.bin"},
      {"site/img/empty.bin", Fixture / "site/img/empty.bin"},
      {"site/deep/a/b/c.txt", Fixture / "site/deep/a/b/c.txt"},
      {"site/vendor/lib.js", Fixture / "loose/lib.js"},
      {"os/rootfs/etc/screen/x.conf", Fixture / "os/rootfs/etc/screen/x.conf"},
  };
  for (const auto& c : cases) {
    Result<File> f = t.open(c.path);
    ASSERT_TRUE(f.ok()) << c.path << ": " << f.error().text();
    EXPECT_FALSE(f->isDir);
    EXPECT_EQ(f->data, readFile(c.source)) << c.path;
    EXPECT_EQ(f->name, fs::path(c.path).filename().string());
  }
  EXPECT_EQ(t.open("site/img/blob.bin")->size(), 768u);
}

// Files and folders are sorted together by name. A leading dot or underscore hides an entry at any
// level, and a hidden folder hides its contents: one.txt is an ordinary name but is left out with
// _drafts.
TEST(EmbedTree, ListsDirectoriesSortedAndLeavesOutHiddenNames) {
  Tree t = embedded::fixture();
  EXPECT_EQ(names(t.list(".")), (std::vector<std::string>{"os/", "site/"}));
  EXPECT_EQ(names(t.list("site")),
            (std::vector<std::string>{"css/", "deep/", "img/", "index.html", "vendor/", "with space.txt"}));
  EXPECT_EQ(names(t.list("site/img")), (std::vector<std::string>{"blob.bin", "empty.bin"}));
  for (const char* hidden : {"site/.hidden", "site/_draft.txt", "site/.private/entry", "site/_drafts/one.txt"})
    EXPECT_TRUE(t.open(hidden).error().is(ErrNotExist)) << hidden;
  EXPECT_TRUE(t.isDir("site/deep/a"));
  EXPECT_TRUE(t.isDir("."));
  EXPECT_FALSE(t.isDir("site/index.html"));
  EXPECT_FALSE(t.isDir("nowhere"));
  Result<File> dir = t.open("site/css");
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->isDir);
  EXPECT_EQ(dir->size(), 0u);
}

// Paths in a subtree start at its own root, so the old prefix no longer resolves. A path with ".."
// is refused as invalid instead of being looked up, which keeps a subtree from reaching its
// parent.
TEST(EmbedTree, SubTreesSeeTheirOwnRoot) {
  Tree t = embedded::fixture();
  Result<Tree> site = t.sub("site");
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(site->open("index.html")->data, readFile(Fixture / "site/index.html"));
  EXPECT_EQ(names(site->list(".")), names(t.list("site")));
  EXPECT_TRUE(site->open("site/index.html").error().is(ErrNotExist));
  EXPECT_TRUE(site->open("../os/rootfs/etc/screen/x.conf").error().is(ErrInvalid));
  Result<Tree> img = site->sub("img");
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->open("blob.bin")->size(), 768u);
  EXPECT_TRUE(site->sub(".").ok());
  Result<Tree> rootfs = t.sub("os/rootfs");
  ASSERT_TRUE(rootfs.ok());
  EXPECT_TRUE(rootfs->open("etc/screen/x.conf").ok());
  // Like fs.Sub, a missing directory is only found out on use.
  Result<Tree> missing = t.sub("missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->open(".").error().is(ErrNotExist));
}

// A path is names joined by single slashes, with "." alone standing for the root. sub checks this
// form at once, although it accepts a well-formed path that does not exist.
TEST(EmbedTree, RefusesInvalidPaths) {
  Tree t = embedded::fixture();
  for (const char* bad : {"", "/site", "site/", "site//index.html", "./site", "site/./index.html", "site/..", ".."}) {
    EXPECT_FALSE(Tree::validPath(bad)) << bad;
    EXPECT_TRUE(t.open(bad).error().is(ErrInvalid)) << bad;
    EXPECT_FALSE(t.sub(bad).ok()) << bad;
    EXPECT_FALSE(t.list(bad).ok()) << bad;
  }
  EXPECT_EQ(t.open("site/missing.txt").error().text(), "open site/missing.txt: file does not exist");
  EXPECT_TRUE(t.list("site/index.html").error().is(ErrNotDir));
}

// Each record is a path with begin and end pointers, the end exclusive, so data + 2 gives "xy".
// Null pointers make a directory, which is why empty shows a slash. Missing parents a and a/b are
// created, and the record with an invalid path is left out.
TEST(EmbedTree, TablesMakeParentDirectories) {
  static const unsigned char data[] = {'x', 'y'};
  const Record records[] = {{"a/b/c.txt", data, data + 2}, {"a/empty", nullptr, nullptr}, {"../bad", data, data + 1}};
  Tree t = Tree::fromRecords(records);
  EXPECT_EQ(names(t.list(".")), std::vector<std::string>{"a/"});
  EXPECT_EQ(names(t.list("a")), (std::vector<std::string>{"b/", "empty/"}));
  EXPECT_EQ(t.open("a/b/c.txt")->data, "xy");
  EXPECT_EQ(names(Tree().list(".")), std::vector<std::string>{});
}

// The program's own tree holds the dashboard and kiosk folders under their source paths.
void walk(const Tree& t, const std::string& dir, std::vector<std::string>& files) {
  auto entries = t.list(dir);
  // A fatal assertion needs a function returning void, hence the output parameter. It leaves just
  // this level of the recursion.
  ASSERT_TRUE(entries.ok()) << dir;
  for (const File& f : *entries) {
    std::string p = dir == "." ? f.name : dir + "/" + f.name;
    if (f.isDir) walk(t, p, files);
    else files.push_back(p);
  }
}

TEST(EmbedTree, AssetsComeFromTheSourceFolders) {
  Tree assets = embedded::assets();
  EXPECT_EQ(names(assets.list(".")), (std::vector<std::string>{"dashboard/", "os/"}));
  Result<Tree> dashboard = assets.sub("dashboard");
  ASSERT_TRUE(dashboard.ok());
  EXPECT_TRUE(dashboard->isDir("."));
  EXPECT_TRUE(assets.isDir("os/rootfs"));
  std::vector<std::string> files;
  walk(assets, ".", files);
  const std::string vendor = VORN_VENDOR_PATHS;
  for (const auto& f : files) {
    // The list ends each path with a newline; searching with it included stops lib.js from
    // matching the start of lib.json.
    bool fromNodeModules = vendor.find(f + "\n") != std::string::npos;
    EXPECT_TRUE(fromNodeModules || fs::exists(fs::path(VORN_SOURCE_DIR) / f)) << f;
    EXPECT_EQ(f.find("/."), std::string::npos) << f;
  }
}

}  // namespace
}  // namespace vorn::embed
