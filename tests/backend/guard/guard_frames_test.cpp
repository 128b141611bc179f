/*
 * Checks how a camera picture is picked, accepted or refused and decoded to grey values, and how
 * the change between two such pictures is measured. The reading tests put pictures with a chosen
 * age into a camera's runtime directory, read a frame and look at what it holds, at the error, or
 * at the requests that arrived on the preview socket. The measuring test needs no files: it
 * compares 160 x 90 grey images held as strings, one byte a pixel.
 */
#include "backend/guard/guard_frames.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/guard/guard_test_frames.hpp"
#include "backend/live_fixture.hpp"
#include "support/test_images.hpp"

namespace vorn::backend {
namespace {

using namespace live_testing;
using namespace guard_testing;

// Members are destroyed in reverse order, so the socket goes before the runtime fixture whose
// camera directory holds its path.
struct FrameFixture {
  RuntimeFixture f;
  std::string dir;
  std::unique_ptr<PreviewSocket> socket;
  FrameFixture() {
    f.fixClock();
    dir = f.camera("front");
    socket = std::make_unique<PreviewSocket>(dir + "/preview.sock");
  }
  // The age is set relative to the fixture's own time, not the machine's, so a picture put with 1
  // s does not grow stale during a slow test.
  void put(const std::string& name, const std::string& bytes, std::chrono::seconds age = 1s) const {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    RuntimeFixture::setAge(dir + "/" + name, age, f.now);
  }
  Result<guardFrame> read() const { return readGuardFrame(f.sys, tasks::Context::background(), "front"); }
};

TEST(GuardFrames, ReadsTheGridFrameAfterAskingForAFreshOne) {
  FrameFixture x;
  const std::string luma = gradientLuma();
  // Both pictures are fresh and differ, so the gradient in the result proves that the sub-stream
  // picture wins over the main one.
  x.put("latest-sub.jpg", lumaJpeg(luma));
  x.put("latest.jpg", lumaJpeg(flatLuma(10)));
  auto frame = x.read();
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(x.socket->receive(), "grid-jpeg");
  EXPECT_EQ(frame->luma, luma) << "8 x 8 grey blocks at quality 100 decode exactly; (x, y) samples block (x, y)";
  EXPECT_EQ(*frame->jpeg, lumaJpeg(luma)) << "the bytes as read";

  // Without a fresh sub-stream picture the main one serves.
  x.put("latest-sub.jpg", lumaJpeg(luma), 6s);
  frame = x.read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->luma, flatLuma(10));
}

TEST(GuardFrames, NoFrameAsksForTheMainPictureAndFails) {
  FrameFixture x;
  auto frame = x.read();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "no current camera frame");
  EXPECT_EQ(x.socket->receive(), "grid-jpeg");
  EXPECT_EQ(x.socket->receive(), "main-jpeg");
}

TEST(GuardFrames, PicturesThatCountAsNoFrame) {
  // Noise does not compress: a 1000 x 1000 picture at quality 100 is well over 1 MiB.
  std::string noise(1000 * 1000 * 3, '\0');
  // The cast keeps bits 13 to 20 of the product. The bytes look random to the encoder yet are the
  // same on each run, so the picture's size is repeatable.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string oversized = testing::MakeJpegFromPixels(1000, 1000, noise, 100);
  ASSERT_GT(oversized.size(), MaxGuardFrameBytes);
  const std::string whole = lumaJpeg(gradientLuma());
  // The limits are tried from both sides: 2 x 2 passes and 1 x 1 does not, 4096 wide passes while
  // 5000 wide and 4097 high do not. The zeros appended to the 2 x 2 picture show that bytes after
  // the image data do no harm.
  struct Case {
    const char* name;
    std::string bytes;
    bool frame;
  } cases[] = {
      {"1 x 1", testing::MakeJpeg(1, 1, 90) + std::string(2000, '\0'), false},
      {"2 x 2", testing::MakeJpeg(2, 2, 90) + std::string(2000, '\0'), true},
      {"4096 wide", testing::MakeJpeg(4096, 8, 90), true},
      {"5000 wide", testing::MakeJpeg(5000, 8, 90), false},
      {"4097 high", testing::MakeJpeg(8, 4097, 90), false},
      {"over 1 MiB", oversized, false},
      {"truncated", whole.substr(0, whole.size() / 2), false},
      {"not a JPEG", testing::MakePng(64, 64) + std::string(2000, '\0'), false},
  };
  for (const Case& c : cases) {
    // A new fixture for each case leaves no main picture to fall back on, so the result depends on
    // the sub-stream picture alone.
    FrameFixture x;
    x.put("latest-sub.jpg", c.bytes);
    auto frame = x.read();
    EXPECT_EQ(bool(frame), c.frame) << c.name;
    if (!frame) {
      EXPECT_EQ(frame.error().text(), "no current camera frame") << c.name;
    }
  }
}

TEST(GuardFrames, LinksAndMarkersCountAsNoFrame) {
  FrameFixture x;
  const std::string elsewhere = x.f.root.dir().string() + "/elsewhere.jpg";
  // The target is a good picture and 1 s old, so neither its content nor its age can explain the
  // refusal.
  std::ofstream(elsewhere, std::ios::binary) << lumaJpeg(gradientLuma());
  RuntimeFixture::setAge(elsewhere, 1s, x.f.now);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (x.dir + "/latest-sub.jpg").c_str()), 0);
  EXPECT_FALSE(x.read()) << "a link in the runtime directory is never followed";

  // The link has to go first: put() opens the path for writing and would otherwise write through
  // it into elsewhere.jpg, leaving the link in place.
  std::filesystem::remove(x.dir + "/latest-sub.jpg");
  x.put("latest-sub.jpg", lumaJpeg(gradientLuma()));
  // Shows that the picture is accepted without markers, so the failures below come from the
  // markers. Each marker is removed again to test the next one alone.
  ASSERT_TRUE(x.read());
  for (const char* marker : {"not-installed", "video-loss"}) {
    x.f.file(x.dir + "/" + marker);
    EXPECT_FALSE(x.read()) << marker;
    std::filesystem::remove(x.dir + "/" + marker);
  }
}

// A zone over the left half: columns 0..79 of every row.
const guardZone LeftHalf{0, 0, 0.5, 1, {}};

TEST(GuardFrames, ChangeMeasures) {
  const std::string base = flatLuma(100);
  // 400 pixels inside the left half change; the mean shift over the whole image stays 0.
  const auto block = [&](int d) { return withBlock(base, 0, 0, 40, 10, 100 + d); };
  // The outline reaches 0.1 past the picture on three sides, which keeps border pixels clearly
  // inside the mask.
  const guardMask leftMask{"M", "front", "all", {{-0.1, -0.1}, {0.5, -0.1}, {0.5, 1.1}, {-0.1, 1.1}}};
  // Results are whole percentages of the zone's 80 x 90 = 7200 pixels: 400 * 100 / 7200 gives 5. A
  // uniform step from 100 to 160 is taken out as the mean shift and counts as 0.
  struct Case {
    const char* name;
    std::string current;
    guardZone zone;
    std::vector<guardMask> masks;
    int rectangle;  // guardDifference
    int masked;     // guardDifferenceMasked
  } cases[] = {
      {"difference of 24 is no change", block(24), LeftHalf, {}, 0, 0},
      {"difference of 25 is", block(25), LeftHalf, {}, 400 * 100 / 7200, 400 * 100 / 7200},
      {"negative 25 too", block(-25), LeftHalf, {}, 400 * 100 / 7200, 400 * 100 / 7200},
      {"uniform brightness step", flatLuma(160), LeftHalf, {}, 0, 0},
      {"step plus a change", withBlock(flatLuma(160), 0, 0, 40, 10, 230), LeftHalf, {}, 400 * 100 / 7200,
       400 * 100 / 7200},
      {"zone covered by a mask", block(80), LeftHalf, {leftMask}, 400 * 100 / 7200, 0},
      {"every pixel masked", block(80), LeftHalf, {{"M", "front", "all", {{-1, -1}, {2, -1}, {2, 2}, {-1, 2}}}}, 400 * 100 / 7200,
       0},
      {"mask of 2 points masks nothing", block(80), LeftHalf, {{"M", "front", "", {{0, 0}, {1, 1}}}}, 400 * 100 / 7200,
       400 * 100 / 7200},
      {"change outside the zone", withBlock(base, 100, 0, 40, 10, 200), LeftHalf, {}, 0, 0},
      // The polygon (a triangle away from the block) is the alert area; the rectangle arms.
      {"polygon zone", block(80), {0, 0, 0.5, 1, {{0.3, 0.5}, {0.5, 0.5}, {0.4, 0.9}}}, {}, 400 * 100 / 7200, 0},
      {"lengths differ", block(80).substr(1), LeftHalf, {}, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guardDifference(base, c.current, c.zone), c.rectangle) << c.name;
    EXPECT_EQ(guardDifferenceMasked(base, c.current, c.zone, c.masks), c.masked) << c.name;
  }

  // The masked pixels are out of the shift too: a bright mask area leaves the rest unshifted.
  const std::string maskBright = withBlock(withBlock(base, 80, 0, 80, 90, 250), 0, 0, 40, 10, 130);
  const guardMask rightMask{"M", "front", "", {{0.5, -0.1}, {1.1, -0.1}, {1.1, 1.1}, {0.5, 1.1}}};
  // With the masked half left out, the shift is 400 * 30 / 7200, about 1, and the block still
  // differs by more than 25. Were that half counted, the shift would be about 75 and the whole
  // zone would seem changed.
  EXPECT_EQ(guardDifferenceMasked(base, maskBright, LeftHalf, {rightMask}), 400 * 100 / 7200);

  // The rectangle's columns run from trunc(x * 160) to ceil((x + w) * 160).
  const std::string column = withBlock(base, 79, 0, 1, 90, 200);
  // trunc(0.49 * 160) is 78 and ceil(0.495 * 160) is 80, an end that is not included. One of the
  // two columns changed, hence 50.
  EXPECT_EQ(guardDifference(base, column, {0.49, 0, 0.005, 1, {}}), 50) << "columns 78 and 79";
  EXPECT_EQ(guardDifference(base, column, {0.5, 0, 0.5, 1, {}}), 0) << "columns 80..159";
}

}  // namespace
}  // namespace vorn::backend
