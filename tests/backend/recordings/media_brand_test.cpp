/*
 * Checks the export step that scales a recording or a still to 16:9 and draws a logo and caption
 * on it, from the encoder's argument list to the files left on disk. The fixture gives brandMedia
 * a working directory and the source as an open descriptor; the result owns an output file, which
 * the tests probe and then release. The mark is set separately through configureMediaBrand, which
 * has to come before an export that should succeed. One result can be held at a time, so a test
 * lets go of it before expecting another.
 */
#include "backend/recordings/media_brand.hpp"

#include <fcntl.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "backend/recordings_fixture.hpp"
#include "files/read_file.hpp"
#include "process/command.hpp"
#include "support/memory_files.hpp"

namespace vorn::backend {
namespace {

using namespace recordings_testing;

std::string sourceFile(const char* rel) {
  // The limit is 1 MiB. A failed read is recorded with EXPECT, since the fatal ASSERT macros
  // cannot be used in a function that returns a value, and the caller goes on with an empty
  // string.
  auto bytes = files::ReadFile(std::string(VORN_SOURCE_DIR) + "/" + rel, 1 << 20);
  EXPECT_TRUE(bytes.ok()) << rel;
  return bytes ? *bytes : std::string();
}

void configureRealMark() {
  testing::MemoryFiles ui;
  ui.add("/assets/vorn-mark.png", sourceFile("dashboard/assets/vorn-mark.png"));
  configureMediaBrand(ui);
}

// "codec,width,height" of the first video stream of an open file.
std::string probe(int fd) {
  // The file handed over with extraFile is descriptor 3 in the child, hence the /proc/self/fd/3
  // input. ffprobe prints the fields in its own order, not in the order asked for.
  auto run = process::Command("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                    "stream=width,height,codec_name", "-of", "csv=p=0", "/proc/self/fd/3"})
                 .extraFile(fd)
                 .timeout(std::chrono::seconds(20))
                 .run(tasks::Context());
  EXPECT_TRUE(run && run->success());
  return run ? run->out : std::string();
}

std::vector<std::string> stateFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class Branding : public ::testing::Test {
 protected:
  RecordingsVolume v{false};
  BrandWork work{&v.sys, v.stateDir};
  // The leading :: is needed: inside the class a plain open would name this method itself.
  files::UniqueFd open(const std::string& path) { return files::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
  void SetUp() override { v.realPrograms(); }
};

TEST_F(Branding, EncoderArgumentsByKind) {
  const std::string font = v.sys.path(paths::CaptionFont);
  // Descriptor 3 is the source and 4 the logo. The width is halved, truncated and doubled to stay
  // even, as yuv420p needs with libx264. The caption starts at x=90: 16 of margin, 64 of logo and
  // a gap of 10.
  auto video = brandArguments(v.sys, false, 0, true, "/s/.brand-export-1.mp4");
  std::string joined;
  for (const auto& a : video) joined += a + "|";
  EXPECT_EQ(joined,
            "-y|-nostdin|-hide_banner|-loglevel|error|-threads|2|-filter_complex_threads|1|-f|mov|-enable_drefs|0|"
            "-i|/proc/self/fd/3|-i|/proc/self/fd/4|-filter_complex|[1:v]scale=64:-1[logo];[0:v]scale=trunc(ih*16/9/2)*2:ih,"
            "setsar=1[base];[base][logo]overlay=16:16:format=auto,drawtext=fontfile=" + font +
                ":text='korvel vorn':fontsize=h/36:fontcolor=white:shadowcolor=black:shadowx=1:shadowy=1:x=90:y=24[out]|"
                "-map|[out]|-an|-c:v|libx264|-threads|2|-preset|veryfast|-crf|22|-pix_fmt|yuv420p|-movflags|+faststart|"
                "-f|mp4|/s/.brand-export-1.mp4|");
  // Nine shared arguments come first, so index 9 is where the input options begin: the seek, the
  // MOV options or, with neither, the input itself.
  auto photo = brandArguments(v.sys, true, 12.5, false, "/s/o.jpg");
  EXPECT_EQ(photo[9], "-ss");
  EXPECT_EQ(photo[10], "12.500");
  EXPECT_EQ(photo[11], "-i") << "no MOV options for a source not named .mp4";
  EXPECT_EQ(std::vector<std::string>(photo.end() - 9, photo.end()),
            (std::vector<std::string>{"-frames:v", "1", "-c:v", "mjpeg", "-q:v", "2", "-f", "image2", "/s/o.jpg"}));
  EXPECT_EQ(brandArguments(v.sys, true, -1, true, "o")[9], "-f") << "no seek for an offset not above 0";
}

TEST_F(Branding, WithoutTheMarkNothingIsBranded) {
  auto clip = open(madeClip({"h264", false}));
  // The mark does not travel in work, so leaving out configureRealMark() is what makes this export
  // fail.
  auto r = brandMedia(tasks::Context(), work, clip.get(), "a.mp4", false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Korvel branding is unavailable");
}

TEST_F(Branding, PicturesComeOutSixteenByNineAndPlainFilesAreLeftBehindNowhere) {
  configureRealMark();
  struct Case {
    ClipKind kind;
    bool photo;
    std::string expect;
  } cases[] = {
      {{"h264", false, "1280x960"}, false, "h264,1706,960\n"},
      {{"hevc", true, "1920x1080"}, false, "h264,1920,1080\n"},
      {{"h264", true, "640x480"}, true, "mjpeg,852,480\n"},
  };
  // Widths follow the source height: 960*16/9 is 1706.67, half of it truncates to 853, and doubled
  // that gives 1706. In the same way 480 gives 852, while 1080 gives exactly 1920.
  for (const Case& c : cases) {
    auto clip = open(madeClip(c.kind));
    auto r = brandMedia(tasks::Context(), work, clip.get(), "clip.mp4", c.photo, 0);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(probe(r->fd()), c.expect) << c.kind.key();
    auto names = stateFiles(v.stateDir);
    // A count of one also proves that no temporary logo file stays beside the output.
    ASSERT_EQ(names.size(), 1u) << "only the output while it is held";
    EXPECT_TRUE(names[0].starts_with(".brand-export-")) << names[0];
    EXPECT_TRUE(names[0].ends_with(c.photo ? ".jpg" : ".mp4")) << names[0];
    EXPECT_EQ(fs::status(v.stateDir + "/" + names[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    r->release();
    EXPECT_TRUE(stateFiles(v.stateDir).empty());
  }
}

TEST_F(Branding, ASecondBrandedFileIsRefusedUntilTheFirstIsReleased) {
  configureRealMark();
  auto clip = open(madeClip({"h264", false}));
  auto first = brandMedia(tasks::Context(), work, clip.get(), "a.mp4", true, 0);
  ASSERT_TRUE(first) << first.error().text();
  auto second = brandMedia(tasks::Context(), work, clip.get(), "a.mp4", true, 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Another export is being prepared. Try again shortly");
  { BrandedMedia moved = std::move(*first); }  // released with its owner
  // The moved-to object has ended its life here while first still exists, so a moved-from result
  // must not keep the slot.
  EXPECT_TRUE(brandMedia(tasks::Context(), work, clip.get(), "a.mp4", true, 0));
}

TEST_F(Branding, JpegSourcesAreReadAsTheEncoderDetects) {
  configureRealMark();
  const std::string jpeg = v.root.write("/src/photo.jpg", sourceFile("dashboard/assets/sample-cameras.jpg"));
  auto src = open(jpeg);
  auto r = brandMedia(tasks::Context(), work, src.get(), "photo.jpg", true, 0);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(probe(r->fd()).starts_with("mjpeg,"));
  r->release();
  // The same bytes under an upper-case ".MP4" name are not read as MOV either.
  auto again = brandMedia(tasks::Context(), work, src.get(), "photo.MP4", true, 0);
  EXPECT_TRUE(again) << again.error().text();
}

TEST_F(Branding, FailuresLeaveNothingAndFreeTheSlot) {
  configureRealMark();
  auto junk = open(v.root.write("/src/junk.mp4", std::string(4096, 'x')));
  auto r = brandMedia(tasks::Context(), work, junk.get(), "junk.mp4", false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Could not prepare the branded export. Check camera media and free space");
  EXPECT_TRUE(stateFiles(v.stateDir).empty());
  auto clip = open(madeClip({"h264", false}));
  // The result is a temporary that dies within this statement, so the next call meets the missing
  // directory and not a busy slot.
  EXPECT_TRUE(brandMedia(tasks::Context(), work, clip.get(), "a.mp4", true, 0)) << "the slot was freed";

  auto none = brandMedia(tasks::Context(), BrandWork{&v.sys, ""}, clip.get(), "a.mp4", true, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Export working space is unavailable");
}

TEST_F(Branding, TooLittleWorkingSpaceIsRefusedBeforeAnyFileIsMade) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  configureRealMark();
  // Mounted over the state directory, so the free space brandMedia finds there is at most 64 MiB.
  testing::Tmpfs small(v.stateDir, "size=64m");
  ASSERT_EQ(small.failure(), "");
  auto clip = open(madeClip({"h264", false}));
  auto r = brandMedia(tasks::Context(), work, clip.get(), "a.mp4", false, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Not enough free working space for a branded export");
  EXPECT_TRUE(stateFiles(v.stateDir).empty());
}

TEST_F(Branding, LeftoversOfAnInterruptedExportAreRemovedAtStart) {
  for (std::string name : {".brand-export-123.mp4", ".brand-export-9.jpg", ".brand-logo-77.png"}) v.root.write("/state/" + name, "x");
  for (std::string name : {".brand-export-1.txt", "live_layout.json", ".brand-notes"}) v.root.write("/state/" + name, "x");
  // A directory whose name matches the pattern must survive, as must files with another ending or
  // without the full prefix.
  fs::create_directories(v.stateDir + "/.brand-export-5.mp4");
  removeBrandLeftovers(v.stateDir);
  auto names = stateFiles(v.stateDir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".brand-export-1.txt", ".brand-export-5.mp4", ".brand-notes", "live_layout.json"}));
}

}  // namespace
}  // namespace vorn::backend
