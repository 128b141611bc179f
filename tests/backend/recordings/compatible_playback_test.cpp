/*
 * Drives the playback and thumbnail routes end to end: a clip is put on a recordings volume, curl
 * asks a local server for it, and the answer is checked together with the runs of the media
 * programs. The first tests call the pure helpers for playlists, part names and probed durations
 * without a server. The fixture's tests share one server and one cache between the two routes; one
 * of them runs the real encoder, the others put scripts in its or the prober's place and count
 * their calls. Tests of waiting requests hold the script on a gate file, and they open it only
 * after the server's counters show the requests in place.
 */
#include "backend/recordings/compatible_playback.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "backend/recordings_fixture.hpp"
#include "backend/recordings/recordings_library.hpp"
#include "process/command.hpp"
#include "support/curl.hpp"
#include "support/time_scale.hpp"

namespace vorn::backend {
namespace {

using namespace recordings_testing;
using live_testing::Served;
using testing::curl;

const std::string Clip = "20260101T000000Z-RUNA-C-000001.mp4";

// Waits up to 20 s on the time scale for `done`; false when it never came.
template <class F>
bool eventually(F done) {
  // The limit is stretched by the time scale while the 10 ms poll is not, so a slow run gets more
  // tries rather than slower ones.
  auto until = std::chrono::steady_clock::now() + vorn::testing::scaled(20s);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so that a condition met during the final sleep still counts.
  return done();
}

// A part lasts six seconds and the last one takes the rest: 14.5 s gives 6, 6 and 2.5. A duration
// that divides evenly must not leave an empty part behind, so 6.0 s lists 0.ts alone.
TEST(PlaybackParts, PlaylistsListSixSecondParts) {
  struct Case {
    double seconds;
    std::vector<std::string> parts;
  } cases[] = {
      {6.0, {"#EXTINF:6.000000,", "0.ts"}},
      {6.5, {"#EXTINF:6.000000,", "0.ts", "#EXTINF:0.500000,", "1.ts"}},
      {14.5, {"#EXTINF:6.000000,", "0.ts", "#EXTINF:6.000000,", "1.ts", "#EXTINF:2.500000,", "2.ts"}},
  };
  const std::string head =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n";
  for (const Case& c : cases) {
    std::string want = head;
    for (const std::string& l : c.parts) want += l + "\n";
    EXPECT_EQ(playbackPlaylist(c.seconds), want + "#EXT-X-ENDLIST\n") << c.seconds;
  }
  // A full day is the longest duration accepted: 86400 / 6 = 14400 parts, numbered from 0, so
  // 14399.ts is the last name and 14400.ts must not appear.
  const std::string day = playbackPlaylist(86400);
  EXPECT_TRUE(day.ends_with("#EXTINF:6.000000,\n14399.ts\n#EXT-X-ENDLIST\n"));
  EXPECT_EQ(day.find("14400.ts"), std::string::npos);
}

// Each part has one accepted spelling, so leading zeros, signs, spaces and other letter cases are
// refused instead of being read as the same number. The eleven-digit name would overflow a 32-bit
// int and has to be refused, not wrapped into range.
TEST(PlaybackParts, OnlyCanonicalPartNamesUpToTheLastOfADay) {
  EXPECT_EQ(playbackPartNumber("0.ts"), 0);
  EXPECT_EQ(playbackPartNumber("7.ts"), 7);
  EXPECT_EQ(playbackPartNumber("14399.ts"), 14399);
  for (std::string bad : {"14400.ts", "00.ts", "07.ts", "+7.ts", "-1.ts", "7.TS", "7", ".ts", "7.ts.ts", "1e3.ts",
                          "99999999999.ts", " 7.ts", "index.m3u8"})
    EXPECT_FALSE(playbackPartNumber(bad)) << bad;
}

// The duration must be a JSON string that is a number from end to end; a bare 6 or "6s" fails. A
// negative number still parses here, because the range is judged later, by the playlist route.
TEST(PlaybackParts, ProbeDurations) {
  EXPECT_EQ(*parseProbeDuration(R"({"format":{"filename":"x","duration":"14.500000"}})"), 14.5);
  EXPECT_EQ(*parseProbeDuration(R"({"format":{"duration":"-1"}})"), -1.0);
  for (std::string bad : {R"({"format":{"duration":"N/A"}})", R"({"format":{}})", R"({"format":{"duration":6}})",
                          R"({"format":{"duration":""}})", R"({"format":{"duration":"6s"}})", "{}", "[]", "", "{"})
    EXPECT_FALSE(parseProbeDuration(bad).ok()) << bad;
}

// The server is declared last and therefore destroyed first, before the cache and the volume that
// its handlers were given.
class Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    s.handle("GET /api/recordings/{camera}/{clip}/thumbnail", recordingThumbnail(v.sys, cache));
    // Both routes get the same cache object, which the tests also hold to read its size.
    s.handle("GET /api/recordings/{camera}/{clip}/playback/{asset}", compatibleRecording(v.sys, cache));
    s.start();
  }
  // Extra curl options go before the URL. A client that gives up before an answer is seen by the
  // tests as status 0.
  testing::CurlAnswer get(const std::string& path, std::vector<std::string> extra = {}) {
    extra.push_back(s.url(path));
    return curl(extra);
  }
  std::string part(int n, const std::string& clip = Clip) { return "/api/recordings/door/" + clip + "/playback/" + std::to_string(n) + ".ts"; }
  RecordingsVolume v;
  std::shared_ptr<PlaybackCache> cache = std::make_shared<PlaybackCache>();
  Served s;
};

TEST_F(Playback, RealClipsPlayAsBaselineH264PartsAndThumbnails) {
  VORN_REQUIRE_VOLUME(v);
  v.realPrograms();
  int i = 0;
  for (ClipKind kind : {ClipKind{"hevc", false, "640x360", 8}, ClipKind{"hevc", true, "640x360", 8},
                        ClipKind{"h264", true, "320x180", 2}}) {
    ++i;
    // The counter goes into both the time and the sequence number, so each kind is a clip of its
    // own and cannot be answered with parts made from the one before.
    const std::string name = "20260101T00000" + std::to_string(i) + "Z-RUNA-C-00000" + std::to_string(i) + ".mp4";
    v.realClip("door", name, kind);
    auto list = get("/api/recordings/door/" + name + "/playback/index.m3u8");
    ASSERT_EQ(list.status, 200) << kind.key() << list.body;
    EXPECT_EQ(list.header("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(list.header("Cache-Control"), "no-store");
    // Eight seconds split into 6 + 2, so there is a second part; the two-second clip has 0.ts
    // alone, which is why the part asked for below depends on the length.
    if (kind.seconds == 8) EXPECT_NE(list.body.find("\n1.ts\n"), std::string::npos) << list.body;

    auto ts = get(part(kind.seconds == 8 ? 1 : 0, name));
    ASSERT_EQ(ts.status, 200) << kind.key() << ts.body;
    EXPECT_EQ(ts.header("Content-Type"), "video/mp2t");
    EXPECT_EQ(ts.header("Cache-Control"), "private, max-age=3600");
    ASSERT_FALSE(ts.body.empty());
    // Each transport stream packet starts with 0x47, so a first byte of any other value means the
    // body is not a stream cut at a packet boundary.
    EXPECT_EQ(ts.body[0], 0x47) << "MPEG-TS sync byte";
    testing::TempRoot out;
    const std::string file = out.write("/part.ts", ts.body);
    auto probe = process::Command("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                       "stream=codec_name,profile,width,height:format=start_time",
                                                       "-of", "default=noprint_wrappers=1", file})
                     .timeout(20s)
                     .run(tasks::Context());
    ASSERT_TRUE(probe && probe->success());
    EXPECT_NE(probe->out.find("codec_name=h264"), std::string::npos) << probe->out;
    EXPECT_NE(probe->out.find("Baseline"), std::string::npos) << probe->out;
    // Parts keep their place on the clip's timeline. If part 1 started again at zero, a player
    // would see time jump back between two parts, as the playlist marks no discontinuity.
    if (kind.seconds == 8) EXPECT_NE(probe->out.find("start_time=6."), std::string::npos) << "part 1 starts at 6 s: " << probe->out;

    auto jpg = get("/api/recordings/door/" + name + "/thumbnail");
    ASSERT_EQ(jpg.status, 200) << kind.key() << jpg.body;
    EXPECT_EQ(jpg.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(jpg.header("Cache-Control"), "private, max-age=86400, immutable");
    // FF D8 is the marker that opens a JPEG file.
    EXPECT_EQ(jpg.body.substr(0, 2), "\xff\xd8");
  }
}

TEST_F(Playback, DurationsOutsideOneDayOrUnknownAreRefused) {
  VORN_REQUIRE_VOLUME(v);
  // The script prints a file that lies beside it, so the loop can change the probed duration
  // without replacing the program.
  testing::FakeProgram probe(v.root, paths::Ffprobe, "cat \"$(dirname \"$0\")/answer\"");
  v.clip("door", Clip, 64);
  const std::string answer = v.root.path("/usr/bin/answer");
  // Refusals come from two places: "N/A" does not parse, while 0, -3 and 86400.5 are numbers
  // outside the range. The answer is the same for each, as it is for inf and nan.
  for (std::string d : {"0", "-3", "N/A", "86400.5", "inf", "nan"}) {
    v.root.write("/usr/bin/answer", "{\"format\":{\"duration\":\"" + d + "\"}}");
    auto a = get("/api/recordings/door/" + Clip + "/playback/index.m3u8");
    EXPECT_EQ(a.status, 422) << d;
    EXPECT_EQ(a.body, "Recording duration is unavailable.\n") << d;
  }
  v.root.write("/usr/bin/answer", "{\"format\":{\"duration\":\"14.5\"}}");
  auto a = get("/api/recordings/door/" + Clip + "/playback/index.m3u8");
  EXPECT_EQ(a.body, playbackPlaylist(14.5));
  // The prober gets the clip as an open descriptor, not as a path, and with data references off a
  // crafted clip cannot make it open other files.
  EXPECT_EQ(probe.callLines().back(), "-v error -f mov -enable_drefs 0 -show_entries format=duration -of json /proc/self/fd/3");
  for (std::string asset : {"INDEX.M3U8", "index.m3u", "01.ts", "+1.ts", "14400.ts", "1.TS"})
    EXPECT_EQ(get("/api/recordings/door/" + Clip + "/playback/" + asset).status, 404) << asset;
  EXPECT_EQ(get("/api/recordings/door/20260101T000000Z-RUNA-C-000009.mp4/playback/index.m3u8").status, 404);
}

TEST_F(Playback, PartsAreEncodedOnceAndTwelveAreKept) {
  VORN_REQUIRE_VOLUME(v);
  // A stand-in encoder that writes "G" and its start second.
  testing::FakeProgram ffmpeg(v.root, paths::Ffmpeg, "printf 'G%s' \"$8\"");
  const std::string path = v.clip("door", Clip, 64);
  auto encodes = [&] { return ffmpeg.calls().size(); };
  EXPECT_EQ(get(part(3)).body, "G18");
  EXPECT_EQ(get(part(3)).body, "G18");
  EXPECT_EQ(encodes(), 1u) << "the second request is served from the cache";
  auto range = get(part(3), {"-r", "1-2"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "18");
  // The keyframe interval follows from the part length: 15 frames a second for 6 s make 90 frames.
  // The start second appears twice, as the seek and as the timestamp offset; changing one alone
  // would misplace the part.
  EXPECT_EQ(ffmpeg.callLines()[0],
            "-hide_banner -loglevel error -nostdin -threads 2 -ss 18 -f mov -enable_drefs 0 -i /proc/self/fd/3 -t 6 "
            "-map 0:v:0 -an -vf fps=15,scale='trunc(min(iw,1280)/2)*2':'trunc(ow*9/16/2)*2',setsar=1 -c:v libx264 "
            "-threads 2 -preset ultrafast -crf 23 -profile:v baseline -pix_fmt yuv420p -bf 0 -g 90 -maxrate 1500k "
            "-bufsize 3000k -output_ts_offset 18 -muxdelay 0 -muxpreload 0 -f mpegts pipe:1");

  // Twelve new parts fill the cache and push out part 3, which makes 1 + 12 = 13 runs. Asking for
  // part 3 again is run 14, while part 111 (111 * 6 = 666 s) is still held.
  for (int n = 100; n < 112; ++n) EXPECT_EQ(get(part(n)).status, 200);
  EXPECT_EQ(cache->size(), 12u);
  EXPECT_EQ(encodes(), 13u);
  EXPECT_EQ(get(part(3)).body, "G18");
  EXPECT_EQ(encodes(), 14u) << "the oldest part was evicted";
  EXPECT_EQ(get(part(111)).body, "G666");
  EXPECT_EQ(encodes(), 14u);

  // A clip replaced by one of another size never gets the old clip's part.
  v.clip("door", Clip, 65);
  EXPECT_EQ(get(part(111)).status, 200);
  EXPECT_EQ(encodes(), 15u);
  // Same size, another time.
  live_testing::RuntimeFixture::setAge(path, 0s, WallClock::now() + 1h);
  EXPECT_EQ(get(part(111)).status, 200);
  EXPECT_EQ(encodes(), 16u);
}

TEST_F(Playback, OversizedAndFailedPartsAreRefusedAndNotCached) {
  VORN_REQUIRE_VOLUME(v);
  // Three MiB of output is more than a part may hold.
  testing::FakeProgram ffmpeg(v.root, paths::Ffmpeg, "head -c 3145728 /dev/zero");
  v.clip("door", Clip, 64);
  for (int i = 0; i < 2; ++i) {
    auto a = get(part(0));
    EXPECT_EQ(a.status, 422);
    EXPECT_EQ(a.body, "Compatible playback could not start. Try again.\n");
  }
  EXPECT_EQ(ffmpeg.calls().size(), 2u) << "failures are not cached";
  ffmpeg.setBody("exit 0");
  EXPECT_EQ(get(part(0)).status, 422) << "an empty part";
  // Output alone does not make a part: the byte written before the failing exit is dropped.
  ffmpeg.setBody("printf G; exit 1");
  EXPECT_EQ(get(part(0)).status, 422) << "a failed encoder";
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(Playback, TwoThumbnailsAtOnceAndALeavingClientNeverStartsOne) {
  VORN_REQUIRE_VOLUME(v);
  const std::string go = v.root.path("/go");
  testing::FakeProgram ffmpeg(v.root, paths::Ffmpeg,
                              "while [ ! -e " + go + " ]; do sleep 0.02; done; printf '\\377\\330jpeg'");
  v.clip("door", Clip, 64);
  const std::string url = "/api/recordings/door/" + Clip + "/thumbnail";
  auto first = std::async(std::launch::async, [&] { return get(url); });
  auto second = std::async(std::launch::async, [&] { return get(url); });
  // With both scripts held at the gate, the two thumbnail slots are taken, so whatever comes next
  // has to wait.
  ASSERT_TRUE(eventually([&] { return ffmpeg.calls().size() == 2; }));
  // A third request waits for a slot; its client gives up meanwhile.
  auto third = get(url, {"--max-time", "1"});
  EXPECT_EQ(third.status, 0);
  ASSERT_TRUE(eventually([&] { return s.finished() == 1; })) << "the waiting handler ended with its client";
  auto fourth = std::async(std::launch::async, [&] { return get(url); });
  // Three handlers running with two program calls proves that the fourth request is waiting.
  // Opening the gate earlier could let it start without having waited at all.
  ASSERT_TRUE(eventually([&] { return s.running() == 3; }));
  EXPECT_EQ(ffmpeg.calls().size(), 2u);
  v.root.write("/go", "");
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  auto last = fourth.get();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, "\xff\xd8jpeg");
  EXPECT_EQ(ffmpeg.calls().size(), 3u) << "the departed client's request never ran the grabber";

  // The same clip runs the program again and fails, so a thumbnail made earlier is not kept on the
  // server.
  ffmpeg.setBody("exit 1");
  auto failed = get(url);
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.body, "Thumbnail unavailable.\n");
  EXPECT_EQ(failed.header("Cache-Control"), "no-store");
  // The arguments, from this call alone (concurrent calls may interleave in the log).
  EXPECT_EQ(ffmpeg.callLines().back(),
            "-hide_banner -loglevel error -nostdin -threads 2 -ss 0.000 -f mov -enable_drefs 0 -i /proc/self/fd/3 "
            "-map 0:v:0 -frames:v 1 -vf scale=320:180,setsar=1 -threads 1 -f image2pipe -c:v mjpeg -q:v 2 pipe:1");
}

TEST_F(Playback, AClientLeavingWhileWaitingForTheEncoderNeverStartsIt) {
  VORN_REQUIRE_VOLUME(v);
  const std::string go = v.root.path("/go");
  testing::FakeProgram ffmpeg(v.root, paths::Ffmpeg, "while [ ! -e " + go + " ]; do sleep 0.02; done; printf 'G%s' \"$8\"");
  v.clip("door", Clip, 64);
  auto first = std::async(std::launch::async, [&] { return get(part(1)); });
  // One encoding fills the only encoder slot, so the request for part 2 can do nothing but wait
  // until its client leaves.
  ASSERT_TRUE(eventually([&] { return ffmpeg.calls().size() == 1; }));
  EXPECT_EQ(get(part(2), {"--max-time", "1"}).status, 0);
  ASSERT_TRUE(eventually([&] { return s.finished() == 1; }));
  // A request for the part being made waits and is then served from the cache.
  auto same = std::async(std::launch::async, [&] { return get(part(1)); });
  // The second request must be in its handler before the gate opens; later it would be a plain
  // cache hit and prove nothing about waiting.
  ASSERT_TRUE(eventually([&] { return s.running() == 2; }));
  v.root.write("/go", "");
  EXPECT_EQ(first.get().body, "G6");
  EXPECT_EQ(same.get().body, "G6");
  // One run in total covers both claims: part 2 was never encoded, and the waiting request for
  // part 1 did not encode it again.
  EXPECT_EQ(ffmpeg.calls().size(), 1u);
}

}  // namespace
}  // namespace vorn::backend
