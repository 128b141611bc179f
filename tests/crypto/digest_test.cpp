#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "crypto/hmac.hpp"
#include "crypto/sha256.hpp"
#include "support/temp_root.hpp"

namespace vorn::crypto {
namespace {

TEST(Sha256, MatchesKnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  EXPECT_EQ(HexEncode(Sha256("abc")), Sha256Hex("abc"));
}

TEST(Sha1, MatchesKnownDigests) {
  EXPECT_EQ(HexEncode(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha256, StreamingEqualsOneShotAndStartsOverAfterFinish) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256Hasher h;
  for (std::size_t i = 0; i < text.size(); i += 7) h.update(std::string_view(text).substr(i, 7));
  EXPECT_EQ(h.size(), text.size());
  EXPECT_EQ(h.finishHex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(h.size(), 0u);
  h.update("abc");
  EXPECT_EQ(h.finishHex(), Sha256Hex("abc"));
}

TEST(Sha256, HashesAFileOnceWithItsSize) {
  testing::TempRoot root;
  std::string content(200 * 1024 + 3, 'x');
  content[1000] = '\0';
  const std::string path = root.write("/data/clip.mp4", content);
  auto d = Sha256File(path);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->hex, Sha256Hex(content));
  EXPECT_EQ(d->size, content.size());

  // From the descriptor's current offset.
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
  auto tail = Sha256Fd(fd);
  ::close(fd);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->hex, Sha256Hex(std::string_view(content).substr(3)));

  auto missing = Sha256File(root.path("/data/none.mp4"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().errnum(), ENOENT);
}

TEST(Hmac, MatchesRfc4231Vectors) {
  struct Case {
    std::string key, data, hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.hex) << c.data;
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"0123456789abcdef01234567", "0123456789abcdef01234567", true},
      {"0123456789abcdef01234567", "0123456789ABCDEF01234567", false},  // no case folding
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace vorn::crypto
