/*
 * Checks how a camera address and a preview profile turn into the second stream's address and
 * ffmpeg's arguments. Addresses are parsed and matched against known path forms, which decide the
 * profile of the configured stream and, where one can be derived, the other stream. A profile then
 * supplies the scaling filter and the image file name that the argument builders put into the
 * command line. One test runs the real ffmpeg, so the filter is proved by picture size and not
 * only by its text.
 */
#include "recorder/stream_profiles.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "recorder/recordings_layout.hpp"
#include "process/command.hpp"
#include "support/image_size.hpp"
#include "support/temp_root.hpp"

namespace vorn::recorder {
namespace {

TEST(StreamProfiles, DerivesTheOtherStreamFromVendorPaths) {
  // Numbered paths end in two stream digits, 01 or 02, and these are swapped: 1202 becomes 1201,
  // while 103 has no partner. In the query form subtype 0 and 1 are swapped, and a missing subtype
  // counts as 0. Matching ignores case, but the replaced word comes out in lower case, as Sub
  // becomes main. A trailing slash is kept, and the rebuilt query puts channel before subtype
  // whatever the input order.
  struct Case {
    const char* source;
    const char* profile;    // file of the configured stream's profile
    const char* alternate;  // "" when none
  } cases[] = {
      {"rtsp://cam/Streaming/Channels/101", "latest.jpg", "rtsp://cam/Streaming/Channels/102"},
      {"rtsp://cam/Streaming/Channels/102", "latest-sub.jpg", "rtsp://cam/Streaming/Channels/101"},
      {"rtsp://cam/Streaming/Channels/1202/", "latest-sub.jpg", "rtsp://cam/Streaming/Channels/1201/"},
      {"rtsp://u:p@cam:8554/streaming/channels/301?x=1", "latest.jpg", "rtsp://u:p@cam:8554/streaming/channels/302?x=1"},
      {"rtsp://cam/Streaming/Channels/103", "latest.jpg", ""},
      {"rtsp://cam/Streaming/Channels/001", "latest.jpg", ""},
      {"rtsp://nvr/cam/realmonitor?channel=3&subtype=1", "latest-sub.jpg", "rtsp://nvr/cam/realmonitor?channel=3&subtype=0"},
      {"rtsp://nvr/cam/realmonitor?subtype=0&channel=3", "latest.jpg", "rtsp://nvr/cam/realmonitor?channel=3&subtype=1"},
      {"rtsp://nvr/CAM/RealMonitor?channel=1", "latest.jpg", "rtsp://nvr/CAM/RealMonitor?channel=1&subtype=1"},
      {"rtsp://nvr/cam/realmonitor?channel=3&subtype=2", "latest.jpg", ""},
      {"rtsp://cam/ch2/SUB", "latest-sub.jpg", "rtsp://cam/ch2/main"},
      {"rtsp://cam/ch1/main/", "latest.jpg", "rtsp://cam/ch1/sub/"},
      {"rtsp://cam/h264/ch1/main/av_stream", "latest.jpg", "rtsp://cam/h264/ch1/sub/av_stream"},
      {"rtsp://cam/H264/ch4/Sub/av_stream/", "latest-sub.jpg", "rtsp://cam/H264/ch4/main/av_stream/"},
      {"rtsp://cam/live", "latest.jpg", ""},
      {"rtsp://cam", "latest.jpg", ""},
  };
  for (const auto& c : cases) {
    auto u = url::Parse(c.source);
    ASSERT_TRUE(u.ok()) << c.source;
    auto p = streamProfiles(*u);
    EXPECT_EQ(p.profile.file, c.profile) << c.source;
    if (*c.alternate) {
      ASSERT_TRUE(p.alternate) << c.source;
      EXPECT_EQ(p.alternate->string(), c.alternate) << c.source;
      // Both streams may write previews to the same directory, so their file names must differ or
      // one would overwrite the other.
      EXPECT_NE(p.alternateProfile.file, p.profile.file) << c.source;
    } else {
      EXPECT_FALSE(p.alternate) << c.source;
      EXPECT_TRUE(p.alternateProfile.empty()) << c.source;
    }
  }
}

TEST(StreamProfiles, ChannelPatternsCaptureTheChannel) {
  std::string ch;
  // The last two digits name the stream, so 301 yields channel 3 and not 301.
  EXPECT_TRUE(RE2::PartialMatch("/Streaming/Channels/301", channelPath().re2(), &ch));
  EXPECT_EQ(ch, "3");
  EXPECT_TRUE(RE2::PartialMatch("/h264/ch12/sub/av_stream", legacyChannel().re2(), &ch));
  EXPECT_EQ(ch, "12");
}

TEST(LiveProfile, BuiltInProfilesAndFilters) {
  EXPECT_EQ(mainProfile().file, "latest.jpg");
  EXPECT_EQ(mainProfile().width, "1280");
  EXPECT_EQ(mainProfile().fps, 10);
  EXPECT_TRUE(mainProfile().widescreen);
  EXPECT_EQ(subProfile().file, "latest-sub.jpg");
  EXPECT_EQ(subProfile().width, "480");
  EXPECT_EQ(subProfile().fps, 8);
  EXPECT_TRUE(subProfile().widescreen);
  // A widescreen profile forces a 16:9 shape; the other kind uses dar, the input's own display
  // ratio, as the next profile shows. Halving, truncating and doubling keeps both sides even, and
  // max keeps them at 2 or more.
  EXPECT_EQ(mainProfile().videoFilter(),
            "fps=10,scale='max(2,trunc(min(ih*(16/9),1280)/2)*2)':'max(2,trunc(ow/(16/9)/2)*2)',setsar=1");
  LiveProfile keep{"x.jpg", "480", 8, false};
  EXPECT_EQ(keep.videoFilter(), "fps=8,scale='max(2,trunc(min(ih*(dar),480)/2)*2)':'max(2,trunc(ow/(dar)/2)*2)',setsar=1");
}

// The filter run by the real ffmpeg: a 640x480 picture becomes 852x478 with the main profile.
TEST(LiveProfile, FilterScalesAsTheProfileSays) {
  testing::TempRoot tmp;
  // Width is the input height times the ratio, capped by the profile, and height follows from the
  // rounded width. For 640x480, 480 * 16/9 = 853.3 becomes 852, then 852 / (16/9) = 479.25 becomes
  // 478. Without widescreen, 480 * 4/3 = 640 is capped to 480, which gives a height of 360.
  struct Case {
    LiveProfile profile;
    const char* input;
    const char* size;
  } cases[] = {
      {mainProfile(), "640x480", "852x478"},
      {mainProfile(), "1920x1080", "1280x720"},
      {subProfile(), "1920x1080", "480x270"},
      {LiveProfile{"x.jpg", "480", 8, false}, "640x480", "480x360"},
  };
  for (const auto& c : cases) {
    // All rows write to the same file and -y overwrites it, so the success check must come before
    // the size is read, or a stale picture could be measured.
    std::string out = (tmp.dir() / "out.png").string();
    auto made = process::Command("/usr/bin/ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                                     std::string("testsrc=size=") + c.input + ":rate=10", "-frames:v",
                                                     "1", "-vf", c.profile.videoFilter(), out})
                    .timeout(std::chrono::seconds(30))
                    .run(tasks::Context::background());
    ASSERT_TRUE(made && made->success()) << c.input;
    const auto [w, h] = vorn::testing::ImageSize(out);
    EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), c.size) << c.input << " " << c.profile.file;
  }
}

TEST(CaptureArguments, InputPreviewAndSegmentListsInOrder) {
  using V = std::vector<std::string>;
  // ffmpeg applies options to the next file named, so these must all stand before -i to affect the
  // input. The timeout is in microseconds, making 8 s.
  EXPECT_EQ(cameraInputArgs("rtsp://cam/live"),
            (V{"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-filter_threads", "1", "-rtsp_transport", "tcp",
               "-allowed_media_types", "video", "-timeout", "8000000", "-threads", "1", "-f", "rtsp", "-i",
               "rtsp://cam/live"}));
  // With -update the same image is overwritten for each frame, and atomic writing renames a
  // finished file into place, so a reader does not see half a picture.
  EXPECT_EQ(previewOutputArgs("/run/korvel-vorn-camera-a", subProfile()),
            (V{"-map", "0:v:0", "-an", "-vf",
               "fps=8,scale='max(2,trunc(min(ih*(16/9),480)/2)*2)':'max(2,trunc(ow/(16/9)/2)*2)',setsar=1", "-c:v", "mjpeg", "-q:v", "6", "-threads", "1",
               "-f", "image2", "-update", "1", "-atomic_writing", "1", "/run/korvel-vorn-camera-a/latest-sub.jpg"}));
  // The video is copied, not encoded again, so cuts fall on key frames. Fragmented MP4 lets a
  // segment play while it is still being written, and resetting timestamps makes each one start
  // near zero. The csv list goes to standard output, where the reader learns of each finished
  // segment.
  EXPECT_EQ(segmentOutputArgs("600", segmentPattern("capture-ABC")),
            (V{"-map", "0:v:0", "-an", "-c:v", "copy", "-aspect", "16:9", "-f", "segment", "-segment_format", "mp4",
               "-segment_format_options", "movflags=+frag_keyframe+empty_moov+default_base_moof:flush_packets=1",
               "-segment_time", "600", "-reset_timestamps", "1", "-segment_list_type", "csv", "-segment_list", "pipe:1",
               "capture-ABC-%06d.partial"}));
  // Input first, then the caller's outputs, then the preview image.
  EXPECT_EQ(cameraArgs("rtsp://s", {"-o1", "-o2"}, "/live", mainProfile()),
            (V{"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-filter_threads", "1", "-rtsp_transport", "tcp",
               "-allowed_media_types", "video", "-timeout", "8000000", "-threads", "1", "-f", "rtsp", "-i", "rtsp://s",
               "-o1", "-o2", "-map", "0:v:0", "-an", "-vf",
               "fps=10,scale='max(2,trunc(min(ih*(16/9),1280)/2)*2)':'max(2,trunc(ow/(16/9)/2)*2)',setsar=1", "-c:v",
               "mjpeg", "-q:v", "6", "-threads", "1", "-f", "image2", "-update", "1", "-atomic_writing", "1",
               "/live/latest.jpg"}));
}

}  // namespace
}  // namespace vorn::recorder
