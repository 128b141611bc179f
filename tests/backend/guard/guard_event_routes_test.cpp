/*
 * Runs the Guard incident routes over real HTTP: a server on a loopback port answers curl from a
 * state directory the test has filled. Incidents writes the state file and photos, then starts the
 * dashboard handler on them; the tests send requests and compare status, headers and body with
 * what was stored. They cover paging and cursors, refused arguments, single incidents and their
 * files, thumbnails, branded downloads and the recordings timeline. Files added later go straight
 * into the state directory, while the server is running.
 */
#include "backend/guard/guard_event_routes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/guard/guard_events.hpp"
#include "backend/guard/guard_store.hpp"
#include "backend/recordings/media_brand.hpp"
#include "backend/shell/router.hpp"
#include "crypto/random.hpp"
#include "http/server.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "support/curl.hpp"
#include "support/image_size.hpp"
#include "support/memory_files.hpp"
#include "support/missing.hpp"
#include "support/temp_root.hpp"
#include "support/test_images.hpp"
#include "support/time_scale.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using namespace std::chrono_literals;
using vorn::testing::curl;
using vorn::testing::CurlAnswer;
using vorn::testing::TempRoot;

constexpr std::int64_t FirstSequence = 5;  // earlier incidents have already gone
// Compared byte for byte, line feed included, so that every kind of missing incident or file gets
// the same answer.
constexpr const char* NotFound = "404 page not found\n";

std::string markPNG() {
  std::ifstream in(VORN_SOURCE_DIR "/dashboard/assets/vorn-mark.png", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A dashboard whose Guard state holds `count` incidents, every third of camera "yard", each
// with a photo; the store's sequence is 2 past the newest.
struct Incidents {
  // Declared first, as `sys` and `state` are initialised from it. The server comes later in the
  // struct and so is destroyed before the root and the `sys` its handler points to.
  TempRoot root;
  platform::System sys = root.system();
  std::string state = root.dir().string() + "/state";
  std::vector<guardEvent> events;
  // Same value as in the stored state, kept here so that tests can work out the cursor they
  // expect.
  std::int64_t sequence = 0;
  std::unique_ptr<http::Server> server;
  std::string base;

  // `stateText`, when not empty, is written in place of the encoded store, which is how a test
  // gets a damaged state file.
  explicit Incidents(int count, std::string_view stateText = {}) {
    guardStore store;
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < count; ++i) {
      guardEvent e;
      e.id = crypto::RandomText();
      e.sequence = FirstSequence + i;
      e.rule = "RULEAAAAAAAAAAAAAAAAAAAAAA";
      // Indexes 2, 5, 8 and so on are "yard": 60 incidents give 20 of them and 40 of "front".
      e.camera = i % 3 == 2 ? "yard" : "front";
      e.name = "Driveway";
      // Times rise with the sequence: of 60 incidents the first is an hour old and the last one
      // minute.
      e.at = now - std::chrono::minutes(count - i);
      e.kind = "motion";
      events.push_back(e);
      root.write("/state/guard/" + e.id + ".jpg", "photo " + e.id);
    }
    store.events = events;
    // The gap of 2 lets a test tell the store's sequence from the newest incident's: with 60
    // incidents the newest is 64 and the store says 66. An empty store takes 0, since there is no
    // last event to read.
    store.sequence = sequence = count ? events.back().sequence + 2 : 0;
    root.write("/state/guard/state.json", stateText.empty() ? json::Encode(store.toJson().value()) : stateText);
    auto ui = std::make_shared<testing::MemoryFiles>();
    ui->add("/assets/vorn-mark.png", markPNG());
    DashboardOptions o;
    o.sys = &sys;
    o.stateDirectory = state;
    o.runtimeDirectory = "/tmp/elsewhere";
    server = std::make_unique<http::Server>(HandlerWithPairing(ui, false, nullptr, o));
    // Port 0 lets the system choose a free port, so tests can run side by side; the address
    // returned carries the port chosen, and `base` is built from it.
    auto addr = server->listen("127.0.0.1:0");
    // An EXPECT, because googletest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(addr) << addr.error().text();
    base = "http://" + *addr;
  }
  ~Incidents() { server->shutdown(); }

  CurlAnswer get(const std::string& path, std::vector<std::string> headers = {}) const {
    std::vector<std::string> args;
    for (const std::string& h : headers) args.insert(args.end(), {"-H", h});
    args.push_back(base + path);
    return curl(args);
  }
  std::string file(const guardEvent& e, std::string_view suffix) const {
    // Goes through guardDirectory, while the writes above spell out "/state/guard/"; the two must
    // name the same directory.
    return guardDirectory(state) + "/" + e.id + std::string(suffix);
  }
  // The sequences of the answer's events, in answer order.
  static std::vector<std::int64_t> sequences(const json::Value& answer) {
    std::vector<std::int64_t> out;
    for (const auto& e : answer["events"]) out.push_back(e["sequence"].get<std::int64_t>());
    return out;
  }
};

// Both ends are included, and the sign of `step` sets the direction: range(64, 45, -1) gives 20
// numbers, from 64 down to 45. `step` must not be 0, as the loop would then never move on.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to, int step = 1) {
  std::vector<std::int64_t> out;
  for (std::int64_t s = from; step > 0 ? s <= to : s >= to; s += step) out.push_back(s);
  return out;
}

TEST(GuardEventRoutes, ListPagesAndCursors) {
  Incidents d(60);
  // 5 + 59 = 64, so the kept incidents are 5 to 64.
  const std::int64_t newest = FirstSequence + 59;
  struct Case {
    std::string query;
    // In the order expected. Without `after` the newest come first, 20 to a page unless `limit`
    // says otherwise; with `after` the oldest come first, at most 50 at once.
    std::vector<std::int64_t> sequences;
    // Without `after` this is the store's sequence, 66, whatever the page. With `after` it is the
    // last sequence sent, so `after=0` gives 5 to 54 and cursor 54; when nothing is newer, the
    // given number comes back, even one beyond the store's.
    std::int64_t cursor;
    // The value to pass as `before` for the next older page, itself excluded: the first page ends
    // at 45, and `before=45` goes on from 44. It is 0 when nothing older is kept, and with
    // `after`.
    std::int64_t nextBefore;
  } cases[] = {
      {"", range(newest, newest - 19, -1), d.sequence, newest - 19},
      {"?limit=50", range(newest, newest - 49, -1), d.sequence, newest - 49},
      {"?limit=5&before=" + std::to_string(newest - 19), range(newest - 20, newest - 24, -1), d.sequence, newest - 24},
      // The page that ends at the oldest kept incident has nowhere further to go.
      {"?limit=10&before=" + std::to_string(FirstSequence + 10), range(FirstSequence + 9, FirstSequence, -1), d.sequence, 0},
      {"?limit=10&before=" + std::to_string(FirstSequence + 11), range(FirstSequence + 10, FirstSequence + 1, -1),
       d.sequence, FirstSequence + 1},
      {"?before=1", {}, d.sequence, 0},
      {"?before=" + std::to_string(d.sequence + 100), range(newest, newest - 19, -1), d.sequence, newest - 19},
      {"?after=" + std::to_string(newest), {}, newest, 0},
      {"?after=" + std::to_string(d.sequence + 7), {}, d.sequence + 7, 0},
      {"?after=0", range(FirstSequence, FirstSequence + 49), FirstSequence + 49, 0},
      {"?after=" + std::to_string(newest - 3), range(newest - 2, newest), newest, 0},
      {"?after=%2B0", range(FirstSequence, FirstSequence + 49), FirstSequence + 49, 0},
      // With a cursor the page arguments are not looked at.
      {"?after=" + std::to_string(newest - 1) + "&limit=0&before=x", {newest}, newest, 0},
  };
  for (const Case& c : cases) {
    auto a = d.get("/api/guard/events" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json") << c.query;
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.query;
    auto v = json::Parse(a.body);
    ASSERT_TRUE(v) << c.query;
    EXPECT_EQ(Incidents::sequences(*v), c.sequences) << c.query;
    EXPECT_EQ((*v)["cursor"], c.cursor) << c.query;
    EXPECT_EQ((*v)["nextBefore"], c.nextBefore) << c.query;
    // The total and the camera counts cover all kept incidents, not just those on the page.
    EXPECT_EQ((*v)["total"], 60) << c.query;
    EXPECT_EQ(json::Encode((*v)["cameraCounts"]), R"({"front":40,"yard":20})") << c.query;
  }

  // The whole answer: keys in alphabetical order, each event as stored, a line feed.
  const guardEvent& last = d.events.back();
  // A cursor of 63 leaves a single event, which keeps the expected body short.
  auto a = d.get("/api/guard/events?after=" + std::to_string(newest - 1));
  EXPECT_EQ(a.body, R"({"cameraCounts":{"front":40,"yard":20},"cursor":)" + std::to_string(newest) + R"(,"events":[)" +
                        json::Encode(last.toJson().value()) + R"(],"nextBefore":0,"total":60})" + "\n");
}

TEST(GuardEventRoutes, BadListArgumentsAndNoMonitor) {
  Incidents d(3);
  const std::string cursor = R"({"message":"Invalid alert cursor."})" "\n";
  const std::string size = R"({"message":"Invalid event page size."})" "\n";
  const std::string page = R"({"message":"Invalid event page."})" "\n";
  // An empty `after` counts as given and is refused. In the last row both arguments are bad, and
  // the answer shows that the page size is judged before `before`.
  const std::pair<std::string, std::string> cases[] = {
      {"?after=-1", cursor}, {"?after=x", cursor},      {"?after=1.5", cursor},    {"?after=", cursor},
      {"?limit=51", size},   {"?limit=0", size},        {"?limit=ten", size},      {"?limit=-2", size},
      {"?before=0", page},   {"?before=-4", page},      {"?before=x", page},       {"?limit=51&before=0", size},
  };
  for (const auto& [query, answer] : cases) {
    auto a = d.get("/api/guard/events" + query);
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_EQ(a.body, answer) << query;
  }

  // A damaged state file: the list says so, an incident and its files are simply not found.
  Incidents broken(0, "{not json");
  auto a = broken.get("/api/guard/events");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"message":"Guard is unavailable."})" "\n");
  const std::string id = crypto::RandomText();
  for (const std::string& path : {"/api/guard/events/" + id, "/api/guard/events/" + id + "/photo"}) {
    auto b = broken.get(path);
    EXPECT_EQ(b.status, 404) << path;
    EXPECT_EQ(b.body, NotFound) << path;
  }
}

TEST(GuardEventRoutes, OneIncidentAndItsFiles) {
  Incidents d(3);
  const guardEvent& e = d.events[1];
  auto one = d.get("/api/guard/events/" + e.id);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body, json::Encode(e.toJson().value()) + "\n");

  auto photo = d.get("/api/guard/events/" + e.id + "/photo");
  ASSERT_EQ(photo.status, 200);
  EXPECT_EQ(photo.body, "photo " + e.id);
  EXPECT_EQ(photo.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(photo.header("Cache-Control"), "private, no-store");
  EXPECT_EQ(photo.header("Content-Disposition"), "");
  const std::string modified = photo.header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // The server's own date sent back unchanged means the photo is not newer, so no body is due.
  EXPECT_EQ(d.get("/api/guard/events/" + e.id + "/photo", {"If-Modified-Since: " + modified}).status, 304);
  // Byte ranges include both ends, so 0-4 is five bytes: the word "photo" without the id after it.
  auto part = d.get("/api/guard/events/" + e.id + "/photo", {"Range: bytes=0-4"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "photo");

  // Different contents show that `clip` and `original` each serve their own file.
  d.root.write("/state/guard/" + e.id + ".mp4", "clip bytes");
  d.root.write("/state/guard/" + e.id + "-original.mp4", "original bytes");
  auto clip = d.get("/api/guard/events/" + e.id + "/clip");
  EXPECT_EQ(clip.body, "clip bytes");
  EXPECT_EQ(clip.header("Content-Type"), "video/mp4");
  auto original = d.get("/api/guard/events/" + e.id + "/original");
  EXPECT_EQ(original.body, "original bytes");
  EXPECT_EQ(original.header("Content-Type"), "video/mp4");
  EXPECT_EQ(original.header("Cache-Control"), "private, no-store");
  // Only "1" asks for a branded download.
  for (const char* word : {"true", "yes", "01"}) {
    auto plain = d.get("/api/guard/events/" + e.id + "/clip?download=" + word);
    EXPECT_EQ(plain.status, 200) << word;
    EXPECT_EQ(plain.body, "clip bytes") << word;
    EXPECT_EQ(plain.header("Content-Disposition"), "") << word;
  }

  // Everything that is not a kept incident's regular file.
  const guardEvent& other = d.events[2];
  // The incident exists, but its clip is a directory and its original a symbolic link. The link
  // leads to a real photo that is served under its own incident, so the 404 is due to the link
  // itself.
  fs::create_directory(d.file(other, GuardClipSuffix));
  fs::create_symlink(d.file(e, GuardPhotoSuffix), d.file(other, GuardOriginalSuffix));
  // As long as a real id, but in lower case.
  const std::string lower(26, 'a');
  // Made by the same generator as the real ids, so its form is right and it fails just because no
  // such incident is kept.
  const std::string unknown = crypto::RandomText();
  // The download and thumbnail forms are listed too, since they must answer a missing incident
  // with the same 404 as the plain file. Asset names are matched by case, so "Photo" is not
  // "photo", and the first incident never had a clip.
  const std::string missing[] = {
      "/api/guard/events/" + lower,
      "/api/guard/events/" + lower + "/photo",
      "/api/guard/events/" + lower + "/clip?download=1",
      "/api/guard/events/" + lower + "/photo?view=thumbnail",
      "/api/guard/events/" + unknown,
      "/api/guard/events/" + unknown + "/photo",
      "/api/guard/events/" + e.id + "/movie",
      "/api/guard/events/" + e.id + "/Photo",
      "/api/guard/events/" + d.events[0].id + "/clip",
      "/api/guard/events/" + other.id + "/clip",
      "/api/guard/events/" + other.id + "/original",
  };
  for (const std::string& path : missing) {
    auto a = d.get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, NotFound) << path;
  }
}

TEST(GuardEventRoutes, Thumbnails) {
  Incidents d(2);
  const guardEvent& e = d.events[0];
  d.root.write("/state/guard/" + e.id + ".jpg", testing::MakeJpeg(1280, 720));
  auto a = d.get("/api/guard/events/" + e.id + "/photo?view=thumbnail");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(a.header("Cache-Control"), "private, no-store");
  const std::string out = d.root.write("/thumb.jpg", a.body);
  // Scaled by 3/8 with the shape kept: 1280 becomes 480 and 720 becomes 270.
  EXPECT_EQ(testing::ImageSize(out), std::make_pair(480, 270));

  // The other photo holds no picture.
  auto broken = d.get("/api/guard/events/" + d.events[1].id + "/photo?view=thumbnail");
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(broken.body, "Photo unavailable\n");
}

TEST(GuardEventRoutes, DownloadIsBrandedAndTheCopyGoes) {
  if (::access(std::string(paths::Ffmpeg).c_str(), X_OK) != 0) VORN_SKIP_MISSING() << "ffmpeg is not installed";
  Incidents d(1);
  // The handler works with a `sys` rooted in the temporary directory, so the installed programs
  // and the font are linked in under the same paths there.
  for (auto p : {paths::Ffmpeg, paths::Ffprobe, paths::Nice, paths::CaptionFont}) {
    fs::path at = d.root.path(p);
    fs::create_directories(at.parent_path());
    fs::create_symlink(std::string(p), at);
  }
  const guardEvent& e = d.events[0];
  const std::string photo = testing::MakeJpeg(640, 360);
  d.root.write("/state/guard/" + e.id + ".jpg", photo);
  // One second of test picture at 5 frames a second, the same size as the photo, so both assets
  // can share the size check below.
  const std::string cmd = std::string(paths::Ffmpeg) +
                          " -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=640x360:rate=5 -t 1 "
                          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -f mp4 " + d.file(e, GuardClipSuffix);
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  struct Case {
    std::string asset;
    // The name in the state directory, and also the end of the name offered to the browser.
    std::string filename;
    std::string type;
  } cases[] = {
      {"photo", e.id + ".jpg", "image/jpeg"},
      {"clip", e.id + ".mp4", "video/mp4"},
  };
  for (const Case& c : cases) {
    auto a = d.get("/api/guard/events/" + e.id + "/" + c.asset + "?download=1");
    ASSERT_EQ(a.status, 200) << c.asset << " " << a.body;
    EXPECT_EQ(a.header("Content-Disposition"), "attachment; filename=\"Korvel-Vorn-" + c.filename + "\"");
    EXPECT_EQ(a.header("Content-Type"), c.type);
    EXPECT_EQ(a.header("Cache-Control"), "private, no-store");
    const std::string out = d.root.write("/download-" + c.filename, a.body);
    EXPECT_EQ(testing::ImageSize(out), std::make_pair(640, 360)) << c.asset;
    // The size must stay as it was while the bytes differ from the stored file, so serving the
    // original unbranded would fail here.
    EXPECT_NE(a.body, c.asset == "photo" ? photo : d.root.read("/state/guard/" + c.filename)) << "branded";
  }
  // The branded copy is removed once served, which may be just after the last byte.
  const auto until = std::chrono::steady_clock::now() + testing::scaled(10s);
  // Counts the names in the state directory that begin with ".brand-"; the rfind from position 0
  // matches at the start of the name only.
  auto brandFiles = [&] {
    int n = 0;
    for (const auto& f : fs::directory_iterator(d.state))
      if (f.path().filename().string().rfind(".brand-", 0) == 0) ++n;
    return n;
  };
  while (brandFiles() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(brandFiles(), 0);

  // While another branded file exists, branding fails at once and says why.
  int src = ::open(d.file(e, GuardPhotoSuffix).c_str(), O_RDONLY | O_CLOEXEC);
  // `held` lives to the end of the test, so its branded file is still there when the request below
  // is made. It is declared after `d` and therefore goes before the temporary root does.
  auto held = brandMedia(tasks::Context(), BrandWork{&d.sys, d.state}, src, e.id + ".jpg", true, 0);
  ::close(src);
  ASSERT_TRUE(held) << held.error().text();
  auto busy = d.get("/api/guard/events/" + e.id + "/photo?download=1");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "Another export is being prepared. Try again shortly\n");
}

TEST(GuardEventRoutes, TheTimelineReadsTheIncidents) {
  // Of four incidents only index 2 is of camera "yard", so the filtered timeline must hold that
  // one marker and the unfiltered one all four.
  Incidents d(4);
  auto a = d.get("/api/recordings/timeline?camera=yard");
  ASSERT_EQ(a.status, 200);
  auto v = json::Parse(a.body);
  ASSERT_TRUE(v);
  ASSERT_EQ((*v)["markers"].size(), 1u) << a.body;
  EXPECT_EQ(json::Encode((*v)["markers"][0]).find(d.events[2].id) != std::string::npos, true) << a.body;
  auto all = json::Parse(d.get("/api/recordings/timeline").body);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["markers"].size(), 4u);
}

}  // namespace
}  // namespace vorn::backend
