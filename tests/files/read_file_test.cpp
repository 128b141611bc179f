/*
 * Compares the two bounded reads on one ten-byte file: `ReadFile` fails when the file exceeds its
 * limit, while `ReadFilePrefix` returns the part that fits.
 */
#include "files/read_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "files/error_kinds.hpp"
#include "support/temp_root.hpp"

namespace vorn::files {
namespace {

TEST(ReadFile, WholeFilesWithinTheLimitAndPrefixes) {
  testing::TempRoot root;
  const std::string path = root.path("/f");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the first read.
  std::ofstream(path) << "0123456789";

  EXPECT_EQ(*ReadFile(path, 10), "0123456789");  // exactly at the limit
  // Ten bytes against a limit of nine is an error, not a shortened result.
  auto over = ReadFile(path, 9);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().is(TooLarge));

  EXPECT_EQ(*ReadFilePrefix(path, 4), "0123");  // a longer file is no error
  EXPECT_EQ(*ReadFilePrefix(path, 100), "0123456789");
  for (auto r : {ReadFile(root.path("/missing"), 10), ReadFilePrefix(root.path("/missing"), 10)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(NotFound));
  }
}

}  // namespace
}  // namespace vorn::files
