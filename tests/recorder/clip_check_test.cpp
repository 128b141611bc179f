/*
 * Hands clip bytes to checkClip through an in-memory read callback and compares verdict, reason
 * and length with a table of whole, cut and meaningless inputs. For a clip found playable, the
 * first playableEnd bytes are also written out and probed, so the scan is held against ffprobe as
 * well. The last check goes through checkClipFile with a real descriptor.
 */
#include "recorder/clip_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "recorder_fixture.hpp"

namespace vorn::recorder {
namespace {
using namespace testing;

std::string readAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The callback works like pread: up to n bytes from offset at, fewer near the end, 0 at or past
// it. That first test also keeps the unsigned bytes.size() - at from wrapping.
ClipCheck checkBytes(const std::string& bytes) {
  return checkClip(bytes.size(), [&](void* buf, size_t n, uint64_t at) -> long {
    if (at >= bytes.size()) return 0;
    size_t k = std::min(n, size_t(bytes.size() - at));
    std::memcpy(buf, bytes.data() + at, k);
    return long(k);
  });
}

// Real ffmpeg clips, whole and cut short the way a crash or a full disk cuts them, against
// what the scan says and what ffprobe makes of the trimmed file.
TEST(ClipCheck, PlayableOnlyWithVideoAPlayerCanReach) {
  vorn::testing::TempRoot tmp;
  const std::string plain = (tmp.dir() / "plain.mp4").string(), frag = (tmp.dir() / "frag.mp4").string();
  ASSERT_TRUE(makeClip(plain, 3, false));
  ASSERT_TRUE(makeClip(frag, 3, true));
  const std::string p = readAll(plain), f = readAll(frag);
  // For a clip under 200 bytes, f.size() - 200 below would wrap and the "cut" would keep
  // everything.
  ASSERT_GT(f.size(), 4000u);

  // Losing 200 bytes costs the whole last fragment, so 3 s become about 2; the cut at 5/12 leaves
  // about 1. A box starts with a four-byte size before its type, so find("moof") - 4 is where the
  // first fragment begins and everything before it is header.
  struct Case {
    const char* name;
    std::string bytes;
    bool playable;
    const char* reason;
    double seconds;  // about; -1: not checked
    bool trimmed;
  } cases[] = {
      {"plain, whole", p, true, "", 3.0, false},
      {"plain without its moov", p.substr(0, p.size() / 2), false, "no moov box (the file was not finished)", -1, false},
      {"fragmented, whole", f, true, "", 3.0, false},
      {"fragmented, cut in its last fragment", f.substr(0, f.size() - 200), true, "", 2.0, true},
      {"fragmented, cut in its second fragment", f.substr(0, f.size() * 5 / 12), true, "", 1.0, true},
      {"fragmented header only", f.substr(0, f.find("moof") - 4), false, "no complete video fragment", -1, false},
      {"empty", "", false, "the file is empty", -1, false},
      {"text", std::string("data"), false, "no moov box (the file was not finished)", -1, false},
      {"box sizes of zero", std::string(64, '\0'), false, "no moov box (the file was not finished)", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClipCheck got = checkBytes(c.bytes);
    EXPECT_EQ(got.playable, c.playable);
    EXPECT_EQ(got.reason, c.reason);
    if (c.seconds >= 0) EXPECT_NEAR(got.seconds, c.seconds, 0.15);
    if (!got.playable) continue;
    EXPECT_EQ(got.playableEnd < c.bytes.size(), c.trimmed);
    // What the scan keeps is what ffprobe reads to its end.
    const std::string kept = (tmp.dir() / "kept.mp4").string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // probe() opens it.
    std::ofstream(kept, std::ios::binary) << c.bytes.substr(0, got.playableEnd);
    auto j = probe(kept);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["streams"][0].value("codec_name", ""), "h264");
    EXPECT_NEAR(probeDuration(j), got.seconds, 0.15);
  }

  int fd = ::open(frag.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(checkClipFile(fd).playable);
  ::close(fd);
}

}  // namespace
}  // namespace vorn::recorder
