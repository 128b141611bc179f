/*
 * Tests two ways of making a directory. `EnsurePrivateDirectory` insists on mode 0700 and corrects
 * an existing directory, while `MakeDirectory` leaves the mode of an existing one alone. Both
 * create missing parents only when their last argument asks for it, and both refuse a regular file
 * in the way.
 */
#include "files/directories.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace vorn::files {
namespace {

namespace fs = std::filesystem;
using vorn::testing::TempRoot;

// `lstat` reports on the path itself, so a link would not be mistaken for its target.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PrivateDirectory, CreatesAndRepairsMode) {
  TempRoot root;
  const fs::path d = root.dir() / "a" / "b";
  EXPECT_FALSE(EnsurePrivateDirectory(d.string()));  // parent missing
  ASSERT_TRUE(EnsurePrivateDirectory(d.string(), true));
  EXPECT_EQ(modeOf(d), 0700u);
  EXPECT_EQ(modeOf(d.parent_path()), 0700u);
  ::chmod(d.c_str(), 0755);
  // The directory was just loosened to 0755, and the second call must bring it back to 0700.
  ASSERT_TRUE(EnsurePrivateDirectory(d.string()));
  EXPECT_EQ(modeOf(d), 0700u);
}

// Following the link would change the mode of a directory elsewhere, so the call has to fail
// before it touches the mode.
TEST(PrivateDirectory, RefusesLinksAndFiles) {
  TempRoot root;
  const fs::path real = root.dir() / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0755);
  const fs::path link = root.dir() / "link";
  fs::create_directory_symlink(real, link);
  EXPECT_FALSE(EnsurePrivateDirectory(link.string()));
  EXPECT_EQ(modeOf(real), 0755u);  // the link's target is left alone
  root.write("/file", "x");
  EXPECT_FALSE(EnsurePrivateDirectory(root.path("/file")));
}

TEST(MakeDirectory, KeepsExistingModeAndMakesParents) {
  TempRoot root;
  const fs::path d = root.dir() / "x" / "y" / "z";
  ASSERT_TRUE(MakeDirectory(d.string(), 0750, true));
  EXPECT_TRUE(fs::is_directory(d));
  ::chmod(d.c_str(), 0711);
  // The call asks for 0750 but must succeed and leave 0711 in place.
  ASSERT_TRUE(MakeDirectory(d.string(), 0750));
  EXPECT_EQ(modeOf(d), 0711u);
  root.write("/x/file", "");
  EXPECT_FALSE(MakeDirectory(root.path("/x/file"), 0750));
}

}  // namespace
}  // namespace vorn::files
