/*
 * Exercises Root, a handle on a directory whose operations take relative names and must not reach
 * outside it, against a real temporary tree. SetUp builds an inside and an outside directory
 * joined by links, and picks the resolver from the test parameter before the root is opened. The
 * tests cover refused names, ordinary file work, links, renames, tree removal and nested roots.
 * The last one runs a second thread that changes the path while names are being resolved.
 */
#include "mounted/confined_root.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace vorn::mounted {
namespace {
namespace fs = std::filesystem;

// Every case runs through openat2 and through the element-by-element walk.
class ConfinedRoot : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The resolver switch lives outside the fixture, so it is set before OpenConfined runs and put
    // back to false in TearDown; a walk setting left behind would carry over into later tests.
    detail::setWalkOnlyForTesting(GetParam());
    inside = tmp.dir() / "root";
    outside = tmp.dir() / "outside";
    fs::create_directories(inside / "sub");
    fs::create_directories(outside);
    tmp.write("/outside/secret", "secret");
    tmp.write("/root/sub/file", "inside");
    fs::create_symlink(outside, inside / "out");                 // absolute link leaving the root
    fs::create_symlink("../outside/secret", inside / "up");      // relative link leaving it
    fs::create_symlink("sub", inside / "sublink");               // link staying inside
    auto r = OpenConfined(inside.string());
    ASSERT_TRUE(r.ok()) << r.error().text();
    root = std::move(*r);
  }
  void TearDown() override { detail::setWalkOnlyForTesting(false); }

  testing::TempRoot tmp;
  fs::path inside, outside;
  Root root;
};

// The rule is stricter than "ends up inside": "sub/.." names the root itself and "sublink/file"
// leads to a file inside, yet both are refused, because a ".." or a link on the way is enough.
// Empty elements are refused as well, which covers "sub//file", "sub/file/" and the empty name.
TEST_P(ConfinedRoot, RefusesNamesThatLeaveOrAreNotRelative) {
  struct Case {
    const char* name;
  } cases[] = {
      {"../outside/secret"}, {"sub/../../outside/secret"}, {".."}, {"sub/.."},
      {"/etc/passwd"},       {""},                         {"sub//file"}, {"sub/file/"},
      {"out/secret"},        {"up"},                       {"out"},       {"sublink/file"},
  };
  for (const auto& c : cases) {
    auto h = root.open(c.name, O_RDONLY);
    EXPECT_FALSE(h.ok()) << "opened '" << c.name << "'";
  }
}

TEST_P(ConfinedRoot, OpensCreatesAndListsInside) {
  auto f = root.open("sub/file", O_RDONLY);
  ASSERT_TRUE(f.ok()) << f.error().text();
  char buf[16] = {};
  EXPECT_EQ(::read(f->get(), buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "inside");

  ASSERT_TRUE(root.mkdir("made", 0750).ok());
  EXPECT_TRUE(fs::is_directory(inside / "made"));
  EXPECT_FALSE(root.mkdir("made", 0750).ok());
  auto c = root.create("made/new", 0640);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_FALSE(root.create("made/new", 0640).ok()) << "create must refuse an existing name";

  // With "new" from above, "made" now holds 301 entries. Asking for 128 at a time gives batches of
  // 128, 128 and 45, so the names must carry over from one next() call to the following one.
  for (int i = 0; i < 300; i++) ASSERT_TRUE(root.create("made/f" + std::to_string(i), 0600).ok());
  auto l = root.list("made");
  ASSERT_TRUE(l.ok());
  std::set<std::string> seen;
  size_t batches = 0;
  while (true) {
    auto b = l->next(128);
    ASSERT_TRUE(b.ok());
    // An empty batch is the end mark, not an error, so it is tested before the batch is counted.
    if (b->empty()) break;
    EXPECT_LE(b->size(), 128u);
    batches++;
    for (auto& e : *b) {
      EXPECT_EQ(e.type, DT_REG);
      seen.insert(e.name);
    }
  }
  // The set would hide a name returned twice, but the count still proves that none was lost.
  EXPECT_EQ(seen.size(), 301u);
  EXPECT_EQ(batches, 3u);
}

TEST_P(ConfinedRoot, LinksAreSeenButNeverFollowed) {
  // lstat describes the link itself, so a link as the last element is fine here, whereas one in
  // the middle of a name is refused on the next line but one.
  auto st = root.lstat("out");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_FALSE(root.lstat("out/secret").ok());
  EXPECT_FALSE(root.openRoot("out").ok());
  EXPECT_FALSE(root.mkdir("out/x", 0700).ok());
  EXPECT_FALSE(root.create("out/x", 0600).ok());
  EXPECT_FALSE(fs::exists(outside / "x"));

  // Removing a link removes the link, not what it points at.
  ASSERT_TRUE(root.unlink("up").ok());
  EXPECT_TRUE(fs::exists(outside / "secret"));
  // symlink_status looks at the link itself; a plain exists(path) would follow it and answer for
  // the target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(inside / "up")));
}

TEST_P(ConfinedRoot, RenamesAndRemovesTreesWithoutCrossingLinks) {
  ASSERT_TRUE(root.rename("sub/file", "moved").ok());
  EXPECT_TRUE(fs::exists(inside / "moved"));
  // Both the climb through ".." and the way through a link are tried as destinations, since rename
  // has a second name that needs the same confinement as the first.
  EXPECT_FALSE(root.rename("moved", "../escaped").ok());
  EXPECT_FALSE(root.rename("moved", "out/escaped").ok());
  EXPECT_FALSE(fs::exists(outside / "escaped"));

  fs::create_directories(inside / "tree/a/b");
  tmp.write("/root/tree/a/b/c", "x");
  // The link sits in the middle of the tree to be removed, so removeAll has to delete it as an
  // entry; descending into it would take outside/secret along.
  fs::create_symlink(outside, inside / "tree/a/link");
  ASSERT_TRUE(root.removeAll("tree").ok());
  EXPECT_FALSE(fs::exists(inside / "tree"));
  EXPECT_TRUE(fs::exists(outside / "secret")) << "removeAll followed a link";
  EXPECT_TRUE(root.removeAll("tree").ok()) << "a missing tree is not an error";
  EXPECT_FALSE(root.removeAll("../outside").ok());
  EXPECT_TRUE(fs::exists(outside));
}

// "out" and "up" do exist one level above, and the parent root can lstat such links, so the
// refusals come from the confinement of the sub-root and not from absent names.
TEST_P(ConfinedRoot, SubRootIsConfinedToItself) {
  auto sub = root.openRoot("sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(sub->open("file", O_RDONLY).ok());
  EXPECT_FALSE(sub->open("../out", O_RDONLY).ok());
  EXPECT_FALSE(sub->lstat("../up").ok());
}

// The race the walk exists for: between two steps of a name, a small thread keeps swapping
// a directory on the way with a link to the same layout outside. Every open either fails or
// stays inside; nothing is read or created outside.
TEST_P(ConfinedRoot, ADirectorySwappedForALinkMidWalkIsNeverCrossed) {
  fs::create_directories(inside / "a/b");
  tmp.write("/root/a/b/file", "inside");
  fs::create_directories(outside / "b");
  tmp.write("/outside/b/file", "secret");
  // The link has the same layout behind it as the real "b", so a resolver that crossed it would
  // succeed and read "secret" instead of failing by accident.
  fs::create_symlink(outside / "b", inside / "a/swap");
  const std::string dir = (inside / "a").string();

  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    // Renaming relative to this descriptor keeps the swapper working on the same directory without
    // resolving its path again.
    const int a = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool exchange = true;
    while (!done) {
      // "b" and "swap" trade places in one step: a directory one moment, a link the next.
      if (exchange && ::syscall(SYS_renameat2, a, "b", a, "swap", RENAME_EXCHANGE) == 0) {
        ++swaps;
        continue;
      }
      // A file system without the exchange: three renames, "b" briefly missing in between.
      exchange = false;
      if (::renameat(a, "b", a, "held") == 0 && ::renameat(a, "swap", a, "b") == 0 && ::renameat(a, "held", a, "swap") == 0)
        ++swaps;
    }
    ::close(a);
  });
  int inner = 0, refused = 0, leaked = 0, created = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Runs until both outcomes were seen 200 times, or for 20 seconds at most, so a machine with
  // unlucky timing still finishes and is judged by the checks below.
  for (int i = 0; (inner < 200 || refused < 200) && std::chrono::steady_clock::now() < until; ++i) {
    auto f = root.open("a/b/file", O_RDONLY);
    if (f.ok()) {
      char buf[16] = {};
      const ssize_t n = ::read(f->get(), buf, sizeof buf);
      // A failed read gives n = -1, which is turned into an empty string here and so counts as
      // leaked rather than passing unnoticed.
      if (std::string(buf, n > 0 ? size_t(n) : 0) == "inside") ++inner;
      else ++leaked;
    } else {
      ++refused;
    }
    // The counter makes the name new in each round, so a refusal cannot come from a file that an
    // earlier round created.
    if (root.create("a/b/new-" + std::to_string(i), 0600).ok()) ++created;
    (void)root.lstat("a/b/file");
  }
  done = true;
  swapper.join();

  EXPECT_EQ(leaked, 0) << "read through the link";
  // Checked after the swapper has joined. A create that had gone through the link would have left
  // a "new-N" file here.
  for (const auto& e : fs::directory_iterator(outside / "b")) EXPECT_EQ(e.path().filename(), "file") << "created outside";
  EXPECT_EQ(tmp.read("/outside/b/file"), "secret");
  // Both outcomes were seen, so the swap really happened between the steps.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(inner, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(created, 0);
}

// The parameter is the value handed to setWalkOnlyForTesting: false runs as "Openat2", true as
// "Walk".
INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedRoot, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace vorn::mounted
