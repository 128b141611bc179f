// The backup loop against the cloud stand-in, over a real tmpfs recordings volume in this
// binary's private mount namespace, with fragmented clips as the recorder writes them.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "backend/cloud/cloud_backups.hpp"
#include "backend/cloud/cloud_fixture.hpp"
#include "backend/recordings_fixture.hpp"
#include "crypto/sha256.hpp"
#include "files/read_file.hpp"
#include "json/read.hpp"
#include "recorder/recordings_layout.hpp"

namespace vorn::backend {
namespace {

using namespace cloud_testing;
using namespace recordings_testing;
using vorn::testing::CloudStandIn;

// A fixed present for the volume's clock, so that file times can be set exactly at, before or
// after the moment of linking.
const WallClock::time_point T(std::chrono::seconds(1'800'000'000));
const std::string Id = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The n-th clip of a run, ten minutes apart from a day before T.
std::string clipName(int n) {
  // Six digits and the closing null fit in 16 bytes. For n = 2 the stamp is 23 hours 40 minutes
  // before T and the name ends in "-C-000002.mp4". Tests that take the last entry of a sorted set
  // rely on these names sorting by age.
  char seq[16];
  std::snprintf(seq, sizeof seq, "%06d", n);
  return recorder::clipTimeStamp(T - std::chrono::hours(24) + n * std::chrono::minutes(10)) + "-" + Id + "-C-" + seq + ".mp4";
}

void setTime(const std::string& path, WallClock::time_point at) { live_testing::RuntimeFixture::setAge(path, 0s, at); }

struct CloudBackup : ::testing::Test {
  RecordingsVolume vol{true, "size=512m"};
  std::unique_ptr<CloudLink> f;
  std::shared_ptr<vornCloud> link;
  const ClipKind kind{"h264", true};

  void SetUp() override {
    VORN_REQUIRE_VOLUME(vol);
    // The clock is set before the link exists, so the link's starting time is T as well.
    vol.sys.setClock([] { return T; });
    f = std::make_unique<CloudLink>(vol.sys, vol.stateDir);
    link = f->link();
    f->cloud.addCode(CodeA, {.license = "lic-a"});
  }
  // GoogleTest runs this even when SetUp stops early; resetting null pointers does nothing. The
  // shared link is let go before the fixture it came from.
  void TearDown() override {
    link.reset();
    f.reset();
  }
  // Links and lets the pass the link woke run out, so the next pass is the test's own.
  void linked() {
    ASSERT_EQ(f->linkWith(CodeA).status, 200);
    f->nextPass(*link);
  }
  // A recorder clip (real fragmented MP4) of `camera`, written after the link's since.
  std::string clip(const std::string& camera, const std::string& name) {
    std::string path = vol.realClip(camera, name, kind);
    // An hour past T puts the clip clearly after the start of the link.
    setTime(path, T + std::chrono::hours(1));
    return path;
  }
  // A body that does not parse becomes an empty object and so an empty message, which fails a
  // comparison instead of throwing.
  std::string message() { return json::Parse(f->call("GET").body).valueOr(json::Value::object()).value("message", ""); }
  // Reads the backup database from disk on each call, so it shows what was really stored and not
  // what the link holds in memory. A failed read gives an empty set.
  std::set<std::string> rows(const std::string& camera) {
    auto db = CloudBackups::Open(vol.stateDir + "/cloud-recordings.sqlite");
    EXPECT_TRUE(db);
    auto names = (*db)->names("lic-a", camera);
    return names ? *names : std::set<std::string>{};
  }
  // Keeps the order in which the reservations arrived. Commits go to the same path, so the action
  // in the body tells them apart.
  std::vector<std::string> reserved() {
    std::vector<std::string> out;
    for (const auto& c : f->cloud.calls()) {
      if (c.method != "POST" || !c.path.ends_with("/backup")) continue;
      auto body = json::Parse(c.body);
      if (body && (*body)["action"] == "reserve") out.push_back((*body)["camera"].get<std::string>() + "/" + (*body)["name"].get<std::string>());
    }
    return out;
  }
  static std::string sha(const std::string& path) { return crypto::Sha256Hex(files::ReadFile(path, 1 << 26).valueOr("")); }
};

TEST_F(CloudBackup, BacksUpCompletedClipsOnceOldestFirst) {
  linked();
  // The second clip is written before the first, so the order of creation cannot pass for the
  // order of age.
  const std::string a = clip("front", clipName(2)), b = clip("front", clipName(1)), c = clip("yard", clipName(0));
  const std::string atSince = vol.clip("front", clipName(3), 1);
  // The limit is inclusive: a file time of exactly T is backed up, one second earlier is not. The
  // stamps in all these names lie before T, so the file's time decides and not its name.
  setTime(atSince, T);
  const std::string before = vol.clip("front", clipName(4), 1);
  setTime(before, T - 1s);
  // Sizes at the edge: 0 and one past 512 MiB are never candidates; 512 MiB is.
  for (auto [n, size] : {std::pair{5, off_t(0)}, {6, off_t(536'870'912)}, {7, off_t(536'870'913)}}) {
    const std::string p = vol.cameraDir("front") + "/" + clipName(n);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    // Growing the file by truncation leaves it sparse, so sizes of 512 MiB fit on a volume limited
    // to that size.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    setTime(p, T + 1h);
  }
  // Not clips: a segment still being written, a folder and a link with clip names, another name.
  vol.clip("front", "capture-" + Id + "-000009.partial", 10);
  std::filesystem::create_directory(vol.cameraDir("front") + "/" + clipName(10));
  // The link points at a good clip, so only its being a link can rule it out.
  std::filesystem::create_symlink(a, vol.cameraDir("front") + "/" + clipName(11));
  vol.clip("front", "notes.txt", 10);
  // The 512 MiB clip is already stored: the service says so without an upload.
  const std::string big = clipName(6);
  f->cloud.intercept([big](const CloudStandIn::Call& call) -> std::optional<CloudStandIn::Answer> {
    if (call.method == "POST" && call.body.find(big) != std::string::npos && call.body.find("reserve") != std::string::npos)
      return CloudStandIn::Answer{200, R"({"ready":true})", ""};
    return std::nullopt;
  });

  f->nextPass(*link);
  EXPECT_EQ(message(), "Completed recordings backed up.");
  // Within a camera the order follows the names: clip 3 has the oldest file time, yet comes after
  // 1 and 2. Cameras are taken one after another, so the yard's clip 0 comes last although its
  // stamp is the earliest.
  EXPECT_EQ(reserved(), (std::vector<std::string>{"front/" + clipName(1), "front/" + clipName(2), "front/" + clipName(3),
                                                  "front/" + big, "yard/" + clipName(0)}));
  auto objects = f->cloud.objects();
  // Five reservations leave four objects, because the clip reported as ready is never uploaded. It
  // still gets a row below, which keeps it from being reserved again.
  EXPECT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects["/lic-a/front/" + clipName(2)].sha256, sha(a));
  EXPECT_EQ(objects["/lic-a/front/" + clipName(1)].sha256, sha(b));
  EXPECT_EQ(objects["/lic-a/yard/" + clipName(0)].sha256, sha(c));
  EXPECT_EQ(objects["/lic-a/front/" + clipName(3)].bytes, 1u);
  EXPECT_EQ(rows("front"), (std::set<std::string>{clipName(1), clipName(2), clipName(3), big}));
  EXPECT_EQ(rows("yard"), (std::set<std::string>{clipName(0)}));
  for (const auto& call : f->cloud.calls())
    if (call.method == "PUT") EXPECT_EQ(call.host, CloudStandIn::UploadHost);

  const std::size_t reserves = reserved().size();
  f->nextPass(*link);
  EXPECT_EQ(reserved().size(), reserves) << "a recorded clip is never sent again";
  EXPECT_EQ(message(), "Waiting for new recordings.");
}

TEST_F(CloudBackup, ThreeHundredPendingClipsGoUp120PerPass) {
  linked();
  // One real clip is copied 300 times; the names alone make the copies distinct.
  const std::string source = madeClip(kind);
  for (int n = 0; n < 300; ++n) {
    const std::string p = vol.cameraDir("front") + "/" + clipName(n);
    std::filesystem::copy_file(source, p);
    setTime(p, T + 1h);
  }
  auto committed = [&] { return f->cloud.committed().size(); };
  f->nextPass(*link);
  // A pass stops after 120 clips: 0 to 119 now, 120 to 239 next, and the remaining 60 in the
  // third.
  EXPECT_EQ(committed(), 120u);
  std::set<std::string> first = rows("front");
  ASSERT_EQ(first.size(), 120u);
  EXPECT_EQ(*first.rbegin(), clipName(119)) << "the oldest first";
  f->nextPass(*link);
  EXPECT_EQ(committed(), 240u);
  EXPECT_EQ(*rows("front").rbegin(), clipName(239));
  f->nextPass(*link);
  EXPECT_EQ(committed(), 300u);
  EXPECT_EQ(message(), "Completed recordings backed up.");
}

TEST_F(CloudBackup, AnObjectThatExistsIsCommittedLikeANewOne) {
  linked();
  const std::string p = clip("front", clipName(1));
  const auto size = std::filesystem::file_size(p);
  // The object has the clip's size, but a text that is no digest stands in place of its hash.
  f->cloud.putObject("/lic-a/front/" + clipName(1), {size, "whatever"});
  f->nextPass(*link);
  // The upload is still tried once, and finding the object there does not keep the clip from being
  // committed and recorded.
  EXPECT_EQ(f->cloud.count("PUT", "/"), 1);
  EXPECT_EQ(f->cloud.committed(), (std::set<std::string>{"lic-a/front/" + clipName(1)}));
  EXPECT_EQ(rows("front"), (std::set<std::string>{clipName(1)}));
  EXPECT_EQ(message(), "Completed recordings backed up.");
}

TEST_F(CloudBackup, RefusedAddressesAndAnswersStopTheCamera) {
  linked();
  // Two clips wait, so an upload count of at most one shows that the second was not tried after
  // the first failed.
  clip("front", clipName(1));
  clip("front", clipName(2));
  const std::string retry = "A backup could not finish. Vorn OS will retry.";
  struct Case {
    std::string what;
    CloudStandIn::Intercept hook;
    std::string message;
    int puts;
  };
  // The address is captured by value because the returned hook outlives this call.
  auto reserveWith = [](std::string url) {
    return [url](const CloudStandIn::Call& c) -> std::optional<CloudStandIn::Answer> {
      if (c.method == "POST" && c.body.find("reserve") != std::string::npos)
        return CloudStandIn::Answer{200, R"({"ready":false,"uploadUrl":")" + url + R"("})", ""};
      return std::nullopt;
    };
  };
  const std::string host = CloudStandIn::UploadHost;
  // The first six cases give an unacceptable upload address, so nothing is sent. The host without
  // a label boundary runs extra letters straight into the name, which a bare suffix comparison
  // would accept. A conflict also stops before the upload but has its own message. The last three
  // fail after one upload has been tried.
  std::vector<Case> cases = {
      {"port", reserveWith("https://" + host + ":443/x?X-Amz-Signature=a"), retry, 0},
      {"user information", reserveWith("https://me@" + host + "/x?X-Amz-Signature=a"), retry, 0},
      {"plain http", reserveWith("http://" + host + "/x?X-Amz-Signature=a"), retry, 0},
      {"another host", reserveWith("https://cloud.korvelvorn.com/x?X-Amz-Signature=a"), retry, 0},
      {"no label boundary", reserveWith("https://evilobjects.korvelvorn.com/x?X-Amz-Signature=a"), retry, 0},
      {"no signature", reserveWith("https://" + host + "/x?X-Amz-Credential=a"), retry, 0},
      {"reservation conflict",
       [](const CloudStandIn::Call& c) -> std::optional<CloudStandIn::Answer> {
         if (c.method == "POST" && c.body.find("reserve") != std::string::npos) return CloudStandIn::Answer{409, "{}", ""};
         return std::nullopt;
       },
       "Cloud storage quota or recording reservation needs attention.", 0},
      {"redirected upload",
       [host](const CloudStandIn::Call& c) -> std::optional<CloudStandIn::Answer> {
         // The new address has the right host and a signature, so it is the redirect itself that
         // is refused. Following it would raise the count to two.
         if (c.method == "PUT") return CloudStandIn::Answer{307, "", "https://" + host + "/elsewhere?X-Amz-Signature=b"};
         return std::nullopt;
       },
       retry, 1},
      {"upload refused",
       [](const CloudStandIn::Call& c) -> std::optional<CloudStandIn::Answer> {
         if (c.method == "PUT") return CloudStandIn::Answer{403, "", ""};
         return std::nullopt;
       },
       retry, 1},
      {"commit not confirmed",
       [](const CloudStandIn::Call& c) -> std::optional<CloudStandIn::Answer> {
         // A commit answered with status 200 counts only if the body says ready; otherwise no row
         // is written.
         if (c.method == "POST" && c.body.find("commit") != std::string::npos) return CloudStandIn::Answer{200, R"({"ready":false})", ""};
         return std::nullopt;
       },
       retry, 1},
  };
  for (const Case& c : cases) {
    f->cloud.intercept(c.hook);
    const int putsBefore = f->cloud.count("PUT", "/");
    f->nextPass(*link);
    EXPECT_EQ(message(), c.message) << c.what;
    EXPECT_EQ(f->cloud.count("PUT", "/") - putsBefore, c.puts) << c.what << ": the camera stops at its first clip";
    // No row also means the clip stays pending, which the next case needs in order to have
    // something to send.
    EXPECT_TRUE(rows("front").empty()) << c.what;
    f->cloud.putObject("/lic-a/front/" + clipName(1), {0, ""});  // harmless: bytes never match a commit
  }
}

TEST_F(CloudBackup, PausingCancelsTheUploadAndTheClipIsSentLater) {
  // Registers the code again before linking, to slow the account down enough for a pause to land
  // in the middle of the upload.
  f->cloud.addCode(CodeA, {.license = "lic-a", .uploadMbps = 1});  // 125,000 bytes a second
  linked();
  const std::string p = vol.clip("front", clipName(1), 4'000'000);  // 32 s at that rate
  setTime(p, T + 1h);
  // The wait for the pass blocks, so it runs on its own thread while this one pauses the backup.
  auto pass = std::async(std::launch::async, [&] { return link->passAfterNow(vorn::testing::scaled(std::chrono::milliseconds(Wait))); });
  // Without this wait the pause could come before the upload began, and the test would prove
  // nothing about cancelling.
  ASSERT_TRUE(f->cloud.waitFor("PUT", "/", 1)) << "the upload did not start";
  ASSERT_EQ(f->setEnabled(false).status, 200);
  // A cancelled pass still ends and reports as finished within the wait.
  EXPECT_TRUE(pass.get());
  EXPECT_TRUE(f->cloud.objects().empty());
  EXPECT_TRUE(f->cloud.committed().empty());
  EXPECT_TRUE(rows("front").empty());

  // At 1000 Mbps the same 4,000,000 bytes take about 0.03 seconds. The account is changed in
  // place, as the link already exists.
  f->cloud.setAccount({.license = "lic-a", .uploadMbps = 1000});
  ASSERT_EQ(f->setEnabled(true).status, 200);
  f->nextPass(*link);
  EXPECT_EQ(rows("front"), (std::set<std::string>{clipName(1)}));
  EXPECT_EQ(f->cloud.objects()["/lic-a/front/" + clipName(1)].sha256, sha(p));
}

TEST_F(CloudBackup, StatusOfTheAccountAndTheVolume) {
  linked();
  EXPECT_EQ(message(), "Waiting for completed recordings.");
  // An existing but empty folder changes the message from the one given after linking.
  std::filesystem::create_directories(vol.recordings());
  f->nextPass(*link);
  EXPECT_EQ(message(), "Waiting for new recordings.");
  // The folder has to go first, since a plain file cannot be created under a name that a folder
  // holds.
  std::filesystem::remove_all(vol.recordings());
  {
    std::ofstream(vol.recordings()) << "not a folder";
  }
  f->nextPass(*link);
  EXPECT_EQ(message(), "Recording directory is unavailable.");
  ASSERT_TRUE(vol.volume->unmount());
  f->nextPass(*link);
  EXPECT_EQ(message(), "Recording storage is unavailable.");

  // The volume is still unmounted here, yet the message is about the plan: the account is checked
  // before the storage.
  f->cloud.setAccount({.license = "lic-a", .active = false});
  f->nextPass(*link);
  EXPECT_EQ(message(), "Select an active storage plan in your Korvel account.");
  f->cloud.intercept([](const CloudStandIn::Call& c) -> std::optional<CloudStandIn::Answer> {
    // The answer is active but names another license, so it must not be taken for this device's
    // account.
    if (c.method == "GET") return CloudStandIn::Answer{200, R"({"licenseId":"lic-other","active":true})", ""};
    return std::nullopt;
  });
  f->nextPass(*link);
  EXPECT_EQ(message(), "Cloud license status is unavailable.");
  auto s = json::Parse(f->call("GET").body).valueOr(json::Value::object());
  EXPECT_EQ(s["uploadMbps"], 50);
  EXPECT_EQ(s["available"], false);
  // The link keeps its own license id and does not adopt the one in the refused answer.
  EXPECT_EQ(s["licenseId"], "lic-a");
}

}  // namespace
}  // namespace vorn::backend
