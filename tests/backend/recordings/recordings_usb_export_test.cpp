/*
 * Tests the export of a clip or photo to a USB drive through the HTTP routes, through the sending
 * client alone and through complete routers. In the fixture a POST passes the route's guard, is
 * branded, and goes over the storage socket to whatever listens there: realHelper() for the real
 * writing side, or a scripted listener for refusals and broken exchanges. The order on the socket
 * is one JSON request, a one-line answer, the file's bytes, then a final answer. Tests that end
 * with expectNothingLeft pass it the number of requests they made.
 */
#include "backend/recordings/recordings_usb_export.hpp"
#include "backend/shell/router.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "backend/recordings/media_brand.hpp"
#include "backend/recordings_fixture.hpp"
#include "exportusb/volumes.hpp"
#include "http/server.hpp"
#include "json/read.hpp"
#include "storageadmin/recording_export.hpp"
#include "storageadmin/serve.hpp"
#include "support/curl.hpp"
#include "support/image_size.hpp"
#include "support/memory_files.hpp"
#include "support/unix_listener.hpp"
#include "support/usb_drive.hpp"

namespace vorn::backend {
namespace {

using namespace recordings_testing;
using live_testing::Served;
using testing::curl;

const std::string Clip = "20260101T000000Z-RUNA-C-000001.mp4";

using testing::UsbDrive;
const std::string VolumeID = UsbDrive::id();

// The extra text goes in as raw JSON after the format, so it must begin with a comma: body("jpg",
// ",\"offset\":1.5") ends in "format":"jpg","offset":1.5}.
std::string body(std::string_view format, std::string_view extra = "") {
  return R"({"volume":")" + VolumeID + R"(","format":")" + std::string(format) + "\"" + std::string(extra) + "}";
}

// Gives the branding code its mark from the source tree. If the picture cannot be opened, an empty
// entry is added and nothing fails at this point.
void loadMark() {
  testing::MemoryFiles ui;
  std::ifstream in(VORN_SOURCE_DIR "/dashboard/assets/vorn-mark.png", std::ios::binary);
  ui.add("/assets/vorn-mark.png", std::string(std::istreambuf_iterator<char>(in), {}));
  configureMediaBrand(ui);
}

// The whole road: the dashboard's routes, the helper's own Serve on its socket, the export
// written to a tmpfs "USB drive" that the mount stand-in binds where the helper asks.
class UsbExport : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_VOLUME(v);
    v.realPrograms();
    loadMark();
    fs::create_directories(v.root.path(paths::RunDir));
    drive = std::make_unique<UsbDrive>(v.root, "exfat", "size=64m");
    // Comparing with the empty string puts the reason for a failed setup into the test output.
    ASSERT_EQ(drive->failure(), "");
    // Must be set before the client is handed to exportRecording below.
    client.sys = &v.sys;
    s.handle("GET /api/recordings/export/usb", recordingExportVolumes(v.sys));
    // Takes the access rule from the last of the product's export rows, so the guard is the real
    // one. A row added after the POST row would silently change which rule is tested here.
    s.handle("POST /api/recordings/{camera}/{clip}/export", GuardedRoute(RecordingExportRows().back().access, exportRecording(client, v.stateDir)));
    s.start();
  }

  // The helper as systemd would start it for each connection, in this process.
  void realHelper() {
    // Each connection gets its own actions, with only the export filled in. The socket serves as
    // both input and output of Serve.
    helper = std::make_unique<testing::UnixListener>(v.sys.path(paths::StorageSocket), [this](int fd) {
      storageadmin::Actions actions;
      actions.exportRecording = [this](storageadmin::HelperConnection& c, const storageadmin::RecordingExport& e) {
        return storageadmin::exportRecording(v.sys, c, e);
      };
      storageadmin::Serve(v.sys, fd, fd, actions);
    });
    ASSERT_TRUE(helper->ok());
  }

  // Sends the headers the guard and the type check expect, with the server's own address as
  // Origin. Extra arguments are curl options and go in before the URL.
  testing::CurlAnswer post(const std::string& json, std::vector<std::string> extra = {},
                           const std::string& clip = Clip) {
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "-H",
                                     "Origin: http://" + s.address(), "--data-binary", json};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(s.url("/api/recordings/door/" + clip + "/export"));
    return curl(args);
  }

  std::string saved(const std::string& name) const { return drive->folder() + "/" + name; }

  // Once every handler has returned, nothing of the export is left in the state directory.
  void expectNothingLeft(int handlers) {
    // curl can have its answer before the handler has returned and cleaned up, so this waits for
    // the handlers first, for up to 2000 times 5 ms, about 10 s. Refused requests count too.
    for (int i = 0; i < 2000 && s.finished() < handlers; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(s.finished(), handlers);
    for (const auto& e : fs::directory_iterator(v.stateDir)) ADD_FAILURE() << "left behind: " << e.path();
  }

  // Members are destroyed in reverse order: the helper goes first, then the server, and the volume
  // that they refer to goes last.
  RecordingsVolume v;
  std::unique_ptr<UsbDrive> drive;
  RecordingExportClient client;
  Served s;
  std::unique_ptr<testing::UnixListener> helper;
};

TEST_F(UsbExport, ListsDrivesThatCanTakeAnExport) {
  auto a = curl({s.url("/api/recordings/export/usb")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.body, R"([{"id":")" + VolumeID + R"(","name":"CLIPS","size":64000000}])" "\n");

  // A partition that is already mounted somewhere is not offered, and the answer is an empty list
  // with no error.
  drive->lsblk.setListing(UsbDrive::listing("exfat", R"("/media/elsewhere")"));
  EXPECT_EQ(curl({s.url("/api/recordings/export/usb")}).body, "[]\n");
  // A failing lsblk gives 503 and not an empty list, so "no drive" and "could not look" stay
  // distinct.
  drive->lsblk.setBody("exit 1");
  a = curl({s.url("/api/recordings/export/usb")});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "USB drives are temporarily unavailable.\n");
}

TEST_F(UsbExport, ClipAndPhotoArriveBrandedOnTheDrive) {
  v.realClip("door", Clip, {"h264", false, "640x480", 3});
  realHelper();

  auto a = post(body("mp4"));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.body, "{\"message\":\"Saved to Korvel Vorn OS/Korvel-01.mp4. You can remove the USB drive.\",\"ok\":true}\n");
  // Branded: brought to 16:9 at the same height.
  EXPECT_EQ(testing::ImageSize(saved("Korvel-01.mp4")), (std::pair<int, int>{852, 480}));

  // The key is in capitals on purpose: key names match in any case, while the format value does
  // not, as "MP4" is refused in the checks below.
  a = post(body("jpg", R"(,"OFFSET":1.5)"));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::Parse(a.body)->at("message"), "Saved to Korvel Vorn OS/Korvel-02.jpg. You can remove the USB drive.");
  std::ifstream photo(saved("Korvel-02.jpg"), std::ios::binary);
  std::string head(3, '\0');
  photo.read(head.data(), 3);
  EXPECT_EQ(head, "\xFF\xD8\xFF");
  // 480 times 16 / 9 is 853.3, and the width comes out as the even number 852. The photo gets the
  // same frame as the clip.
  EXPECT_EQ(testing::ImageSize(saved("Korvel-02.jpg")), (std::pair<int, int>{852, 480}));
  expectNothingLeft(2);
  // One mount and one unmount for each of the two exports, so the drive is not kept mounted
  // between them.
  EXPECT_EQ(drive->mount.calls().size(), 2u);
  EXPECT_EQ(drive->umount.calls().size(), 2u);
}

TEST_F(UsbExport, ChecksComeBeforeTheClipIsOpened) {
  // The clip does not exist: a request that passes every check answers 404.
  struct Case {
    const char* what;
    std::vector<std::string> args;  // replacing the usual headers when set
    std::string json;
    int status;
    // Empty when only the status matters. Every 400 is compared with one common text in the loop.
    std::string answer;
  };
  const std::string origin = "Origin: http://" + s.address();
  // The photo offset range includes its end: 86400 passes and reaches the 404, while 86400.5 and
  // -1 are refused. For a clip the offset may be negative or null but not text. Unknown keys are
  // accepted, so the "too long" row is refused for its 1100 bytes of padding and not for the key.
  const std::vector<Case> cases = {
      {"no Origin", {"-H", "Content-Type: application/json"}, body("mp4"), 403, "Open Recordings on the local appliance.\n"},
      {"other Origin", {"-H", "Content-Type: application/json", "-H", "Origin: http://evil.example"}, body("mp4"), 403,
       "Open Recordings on the local appliance.\n"},
      {"JSON with parameters", {"-H", "Content-Type: application/json; charset=utf-8", "-H", origin}, body("mp4"), 415,
       "Expected an export request.\n"},
      {"format in capitals", {}, body("MP4"), 400, ""},
      {"photo without offset", {}, body("jpg"), 400, ""},
      {"photo with null offset", {}, body("jpg", R"(,"offset":null)"), 400, ""},
      {"photo past a day", {}, body("jpg", R"(,"offset":86400.5)"), 400, ""},
      {"photo before the start", {}, body("jpg", R"(,"offset":-1)"), 400, ""},
      {"volume in capitals", {}, R"({"volume":")" + std::string(64, 'A') + R"(","format":"mp4"})", 400, ""},
      {"offset as text", {}, body("mp4", R"(,"offset":"5")"), 400, ""},
      {"not JSON", {}, "volume=x", 400, ""},
      {"too long", {}, body("mp4", ",\"pad\":\"" + std::string(1100, 'x') + "\""), 400, ""},
      {"photo at the last second of a day", {}, body("jpg", R"(,"offset":86400)"), 404, ""},
      {"clip from a negative offset", {}, body("mp4", R"(,"offset":-5)"), 404, ""},
      {"clip with null offset and unknown keys", {}, body("mp4", R"(,"offset":null,"other":1)"), 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CurlAnswer a;
    if (c.args.empty()) {
      a = post(c.json);
    } else {
      std::vector<std::string> args = {"-X", "POST", "--data-binary", c.json};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back(s.url("/api/recordings/door/" + Clip + "/export"));
      a = curl(args);
    }
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) EXPECT_EQ(a.body, "Select a USB drive and a clip or photo to export.\n");
    if (!c.answer.empty()) EXPECT_EQ(a.body, c.answer);
  }
}

// What a stand-in helper saw of one exchange.
struct ScriptedHelper {
  // Written on the listener's thread and read by the test, hence the atomics.
  std::atomic<long> bytesAfterRequest{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> sawEnd{false};
};

// The request exactly as it came; bytes read past it go to `extra`.
std::string readRequestValue(int fd, std::string& extra) {
  // Collects everything read from the socket. The parser may read past the end of the value and
  // reports that surplus in extra, so cutting its length off the end leaves the request alone: 120
  // bytes read with 20 in extra gives the first 100. A failed read gives an empty string.
  std::string raw;
  json::ReadSome source = [&](char* buf, std::size_t n) -> vorn::Result<std::size_t> {
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0) return SystemError("read", errno);
    raw.append(buf, std::size_t(got));
    return std::size_t(got);
  };
  if (!json::ReadFirst(source, 1 << 20, &extra)) return {};
  return raw.substr(0, raw.size() - extra.size());
}

TEST_F(UsbExport, HelperRefusalMeansNoByteIsSent) {
  v.realClip("door", Clip, {"h264", false, "320x180", 1});
  ScriptedHelper h;
  std::string request;
  testing::UnixListener listener(v.sys.path(paths::StorageSocket), [&](int fd) {
    std::string extra;
    // Written on the listener's thread without a lock, so the test looks at it only after
    // listener.stop().
    request = readRequestValue(fd, extra);
    const std::string no = "{\"message\":\"That USB drive is no longer available. Reconnect it and try again.\",\"ok\":false}\n";
    (void)!::write(fd, no.data(), no.size());
    // Anything the dashboard sends now would show up before its end of the stream.
    char buf[4096];
    // Bytes the parser had already taken past the request count as well, otherwise file data sent
    // too early could go unnoticed.
    long n, total = long(extra.size());
    while ((n = ::read(fd, buf, sizeof buf)) > 0) total += n;
    h.bytesAfterRequest = total;
  });
  ASSERT_TRUE(listener.ok());
  auto a = post(body("mp4"));
  // The helper's refusal reaches the browser word for word, with status 409.
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "{\"message\":\"That USB drive is no longer available. Reconnect it and try again.\",\"ok\":false}\n");
  listener.stop();
  EXPECT_EQ(h.bytesAfterRequest.load(), 0);
  // One JSON value with nothing after it, the outer keys always written and empty.
  const std::string start = R"({"role":"","volume":"","code":"","exportRecording":{"volume":")" + VolumeID +
                            R"(","format":"mp4","bytes":)";
  ASSERT_EQ(request.substr(0, start.size()), start) << request;
  // What follows the prefix is the byte count, and stol stops at the closing brace. A count above
  // 1000 shows that the size of a real file was announced.
  EXPECT_GT(std::stol(request.substr(start.size())), 1000);
  EXPECT_EQ(request.substr(request.size() - 2), "}}");
  expectNothingLeft(1);
}

TEST_F(UsbExport, HelperAbsentOrBrokenExchange) {
  v.realClip("door", Clip, {"h264", false, "320x180", 1});
  // Nothing listens on the socket yet, so the export fails before any byte could reach a drive.
  // The message differs from the one below, where the transfer had begun.
  auto a = post(body("mp4"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "{\"message\":\"USB export is unavailable.\",\"ok\":false}\n");

  // A helper that asks for the file and then goes away.
  testing::UnixListener listener(v.sys.path(paths::StorageSocket), [&](int fd) {
    std::string extra;
    (void)readRequestValue(fd, extra);
    const std::string go = "{\"message\":\"\",\"ok\":true}\n";
    (void)!::write(fd, go.data(), go.size());
    // Takes at most 100 bytes of the file and returns without a final answer. Data may have
    // reached the drive by then, so the expected message asks for the drive to be checked.
    char buf[100];
    (void)!::read(fd, buf, sizeof buf);
  });
  ASSERT_TRUE(listener.ok());
  a = post(body("mp4"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "{\"message\":\"USB export did not complete. Check the USB drive before retrying.\",\"ok\":false}\n");
  expectNothingLeft(2);
}

TEST_F(UsbExport, LeavingClientClosesTheHelperConnectionAndASecondExportIsRefused) {
  v.realClip("door", Clip, {"h264", false, "320x180", 1});
  ScriptedHelper h;
  testing::UnixListener listener(v.sys.path(paths::StorageSocket), [&](int fd) {
    std::string extra;
    (void)readRequestValue(fd, extra);
    // Set once the request has been read. The request carries the size of the finished file, so
    // preparation is over and the second export is refused during the transfer itself.
    h.connected = true;
    const std::string go = "{\"message\":\"\",\"ok\":true}\n";
    (void)!::write(fd, go.data(), go.size());
    // Takes the file but never answers: only the dashboard can end this.
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    h.sawEnd = true;
  });
  ASSERT_TRUE(listener.ok());
  // curl leaves after 4 s. Within that time the first export must reach the helper and the second
  // must get its refusal.
  auto first = std::async(std::launch::async, [&] { return post(body("mp4"), {"--max-time", "4"}); });
  for (int i = 0; i < 2000 && !h.connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(h.connected.load());
  // While the first holds the branding slot, a second one is refused at once.
  const auto second = post(body("mp4"));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "Another export is being prepared. Try again shortly\n");
  EXPECT_EQ(first.get().status, 0);  // curl gave up and left
  // The helper's read loop ends only when the connection closes, so this waits up to about 10 s
  // for the handler to notice that its client has gone.
  for (int i = 0; i < 2000 && !h.sawEnd; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(h.sawEnd.load());
  listener.stop();
  // The abandoned export and the refused one both count as finished handlers.
  expectNothingLeft(2);
}

TEST(UsbExportClient, ShortSourceHalfClosesSoTheHelperCanStillAnswer) {
  testing::TempRoot root;
  const platform::System sys = root.system();
  const std::string file = root.write("/source", "0123456789");
  // Starts at -1, so a listener that never ran is not mistaken for one that received no bytes.
  std::atomic<long> received{-1};
  testing::UnixListener listener(sys.path(paths::StorageSocket), [&](int fd) {
    std::string extra;
    (void)readRequestValue(fd, extra);
    const std::string go = "{\"message\":\"\",\"ok\":true}\n";
    (void)!::write(fd, go.data(), go.size());
    // The end of the stream comes only from the dashboard's half-close.
    char buf[4096];
    // Again includes what the parser read past the request, so the total is exact.
    long n, total = long(extra.size());
    while ((n = ::read(fd, buf, sizeof buf)) > 0) total += n;
    received = total;
    const std::string no = "{\"message\":\"Could not save the export. Check the USB drive and try again.\",\"ok\":false}\n";
    (void)!::write(fd, no.data(), no.size());
  });
  ASSERT_TRUE(listener.ok());
  RecordingExportClient client;
  client.sys = &sys;
  const int source = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  // Announces 20 bytes from a source that holds only 10. The caller opens and closes the
  // descriptor itself.
  const auto r = sendRecordingExport(tasks::Context(), client, VolumeID, "mp4", 20, source);
  ::close(source);
  // The helper's own answer must come back. Had the client closed the whole connection at the
  // short read, this text could not have been received.
  EXPECT_EQ(r.message, "Could not save the export. Check the USB drive and try again.");
  EXPECT_FALSE(r.ok);
  listener.stop();
  // All 10 bytes that existed were sent, with no padding up to the announced 20.
  EXPECT_EQ(received.load(), 10);
}

TEST(UsbExportRoutes, OnlyTheKiosksRouterInApplianceModeHasThem) {
  RecordingsVolume v(false);
  auto files = std::make_shared<testing::MemoryFiles>();
  files->add("/index.html", "<!doctype html>");
  DashboardOptions options;
  options.sys = &v.sys;
  options.stateDirectory = v.stateDir;
  struct Case {
    const char* what;
    bool preview, bridge;
    int volumes, exportStatus;
  };
  // On the appliance both routes exist: 503 is the volume list's own failure answer, and 403 is
  // the guard refusing a POST without an Origin. In preview and behind the desktop bridge the
  // volume list answers 404.
  for (const Case& c : {Case{"appliance", false, false, 503, 403}, Case{"preview", true, false, 404, 404},
                        Case{"desktop bridge", false, true, 404, 404}}) {
    SCOPED_TRACE(c.what);
    http::Server server(c.bridge ? HandlerForDesktopBridge(files, c.preview, nullptr, options)
                                 : HandlerWithPairing(files, c.preview, nullptr, options));
    auto addr = server.listen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    EXPECT_EQ(curl({"http://" + *addr + "/api/recordings/export/usb"}).status, c.volumes);
    auto a = curl({"-X", "POST", "--data-binary", "{}", "http://" + *addr + "/api/recordings/door/" + Clip + "/export"});
    // Where the route should be absent, the POST is judged by the guard's text not appearing. On
    // the appliance the guard's status shows that the request reached the route.
    if (c.exportStatus == 404) EXPECT_NE(a.body, "Open Recordings on the local appliance.\n");
    else EXPECT_EQ(a.status, c.exportStatus);
    server.shutdown();
  }
}

}  // namespace
}  // namespace vorn::backend
