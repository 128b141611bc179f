/*
 * Drives the cloud link through its HTTP handler against a local cloud service and checks that the
 * answers, the link's state in memory and cloud-storage.json agree. A POST carries either a setup
 * code, which enrolls the device and saves the license, or the backup switch; a GET reports what
 * is known about the plan. Tests that need another starting state write the file first and then
 * build a new CloudLink on it. The last test checks the upload rate and deadline arithmetic on its
 * own.
 */
#include "backend/cloud/vorn_cloud.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "backend/cloud/cloud_fixture.hpp"
#include "files/read_file.hpp"
#include "json/read.hpp"
#include "support/recording_writer.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

using namespace cloud_testing;
using vorn::testing::CloudStandIn;

// The stream is a temporary, so it is flushed and closed when the statement ends and the content
// can be read back right after the call.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

struct LinkTest : ::testing::Test {
  vorn::testing::TempRoot root;
  platform::System sys = root.system();
  std::string stateDir = (root.dir() / "state").string();
  // Held by pointer so that a test can drop the running link, change the state file and start
  // again on the same directory.
  std::unique_ptr<CloudLink> f;
  std::string stateFile() const { return stateDir + "/cloud-storage.json"; }
  json::Value status() { return json::Parse(f->call("GET").body).valueOr(json::Value()); }
  void SetUp() override {
    sys.setClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); });
    f = std::make_unique<CloudLink>(sys, stateDir);
  }
  // Counts both methods, because enroll is reached by POST and the plan query by GET, and a test
  // for silence has to rule out either.
  int serviceCalls(const std::string& endpoint) {
    return f->cloud.count("POST", "/api/v1/vorn-cloud/" + endpoint) + f->cloud.count("GET", "/api/v1/vorn-cloud/" + endpoint);
  }
};

TEST_F(LinkTest, UnlinkedShowsTheDefaultsThenThePlanAvailability) {
  f->cloud.setAvailable(false);
  auto link = f->link();
  ASSERT_TRUE(link);
  EXPECT_EQ(link, f->link()) << "one link per slot";
  f->nextPass(*link);
  auto s = status();
  EXPECT_FALSE(s.contains("licenseId"));
  // The default shown to the user matches the uploader's: CloudUploadRate(0, 0) below gives
  // 6,250,000 bytes a second, which is 50 Mbit/s.
  EXPECT_EQ(s["uploadMbps"], 50);
  EXPECT_EQ(s["available"], false);
  EXPECT_EQ(s["message"], "Cloud storage plans are currently unavailable.");
  EXPECT_EQ(f->cloud.calls().back().authorization, "") << "the availability query carries no token";

  f->cloud.setAvailable(true);
  f->nextPass(*link);
  EXPECT_EQ(status()["available"], true);
  EXPECT_FALSE(status().contains("message"));
}

TEST_F(LinkTest, LinksWithASetupCodeAndKeepsTheTokenPrivate) {
  f->cloud.addCode(CodeA, {.license = "lic-a", .name = "Cloud 1 TB"});
  auto link = f->link();
  // The code is padded with spaces and an escaped newline and still links. The enroll body checked
  // further down holds the bare code, so the padding is removed before the service sees it.
  auto a = f->linkWith("  " + CodeA + "\\n");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"licenseId":"lic-a"})" "\n");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");

  struct stat st {};
  ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = files::ReadFile(stateFile(), 4096);
  ASSERT_TRUE(saved);
  auto v = json::Parse(*saved);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  // The comparison covers order as well as names, so adding or moving a field in the saved file
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"license", "token", "enabled", "since"}));
  const std::string token = (*v)["token"];
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(f->cloud.tokenOf("lic-a"), token);
  EXPECT_EQ((*v)["since"], "2027-01-15T08:00:00Z");
  EXPECT_EQ((*v)["enabled"], true);

  auto calls = f->cloud.calls();
  auto enroll = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.path.ends_with("/enroll"); });
  ASSERT_NE(enroll, calls.end());
  auto body = json::Parse(enroll->body);
  EXPECT_EQ((*body)["fingerprint"], "SHA256:fingerprint-of-test");
  EXPECT_EQ((*body)["code"], CodeA);

  f->nextPass(*link);
  const std::string shown = f->call("GET").body;
  // Searches the raw answer instead of looking up a key, so the token is found whatever field it
  // might turn up in.
  EXPECT_EQ(shown.find(token), std::string::npos);
  auto s = status();
  EXPECT_EQ(s["licenseId"], "lic-a");
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["name"], "Cloud 1 TB");
  EXPECT_EQ(s["quotaBytes"], "1000000000000");
}

TEST_F(LinkTest, RefusesMalformedCodesBeforeAnyServiceCall) {
  auto link = f->link();
  // A code has 43 characters from a limited alphabet. The first two are one short and one long;
  // the next two have the right length but end in a character that is not accepted. The last ends
  // in a letter that takes two bytes in UTF-8.
  for (const std::string& code : {std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "+",
                                  std::string(42, 'a') + "=", std::string(42, 'a') + "é"}) {
    auto a = f->linkWith(code);
    EXPECT_EQ(a.status, 400) << code;
    EXPECT_EQ(a.body, R"({"error":"Enter the setup code from your Vorn OS license."})" "\n");
  }
  EXPECT_EQ(serviceCalls("enroll"), 0);
  EXPECT_EQ(serviceCalls("backup"), 0);
}

TEST_F(LinkTest, RefusesBodiesThatAreNotOneChange) {
  auto link = f->link();
  const std::string bad = R"({"error":"Enter a setup code or select whether to back up recordings."})" "\n";
  struct Case {
    std::string body, contentType = "application/json";
  };
  // A valid body has exactly one of code, a non-empty string, or enabled, a boolean, with no other
  // key and the content type exactly application/json. These cases break that in different ways
  // and all get the same sentence.
  for (const Case& c : std::vector<Case>{{"{}"},
                                         {R"({"code":""})"},
                                         {R"({"code":")" + CodeA + R"(","enabled":true})"},
                                         {R"({"enabled":"yes"})"},
                                         {R"({"enabled":true,"other":1})"},
                                         {R"({"code":7})"},
                                         {"[]"},
                                         {R"({"enabled":true})", "application/json; charset=utf-8"},
                                         {R"({"enabled":true})", "text/plain"},
                                         {R"({"enabled":true,"pad":")" + std::string(1100, 'x') + R"("})"}}) {
    auto a = f->call("POST", c.body, true, c.contentType);
    EXPECT_EQ(a.status, 400) << c.body << " " << c.contentType;
    EXPECT_EQ(a.body, bad);
  }
  EXPECT_EQ(serviceCalls("enroll"), 0);
}

TEST_F(LinkTest, EnrollRefusalsPlansAndFailedPlanQueries) {
  f->cloud.addCode(CodeA, {.license = "lic-a", .active = false});
  auto link = f->link();
  auto unknown = f->linkWith(CodeB);
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body, R"({"error":"Could not link Vorn Cloud. Check the code and internet connection."})" "\n");

  auto inactive = f->linkWith(CodeA);
  EXPECT_EQ(inactive.status, 402);
  EXPECT_EQ(inactive.body,
            R"({"error":"You haven't subscribed to any Cloud Storage plan yet. Please subscribe to a Cloud Storage plan first."})" "\n");
  // The code was known to the service, but the plan came back inactive, so the link is refused
  // before the state file is written.
  EXPECT_FALSE(std::filesystem::exists(stateFile())) << "nothing is saved";

  // A plan query that fails does not stop the link.
  f->cloud.intercept([](const CloudStandIn::Call& c) -> std::optional<CloudStandIn::Answer> {
    // Only the plan query fails; enrolling still works. The same inactive license that was refused
    // with 402 now links, because a refusal needs a definite answer that the plan is inactive, and
    // a 503 gives none.
    if (c.method == "GET" && c.path.ends_with("/backup")) return CloudStandIn::Answer{503, "{}", ""};
    return std::nullopt;
  });
  EXPECT_EQ(f->linkWith(CodeA).status, 200);
  EXPECT_EQ(link->state().license, "lic-a");
}

TEST_F(LinkTest, RelinkingKeepsTheTokenAndMovesSinceOnlyForAnotherAccount) {
  f->cloud.addCode(CodeA, {.license = "lic-a"});
  f->cloud.addCode(CodeB, {.license = "lic-b"});
  auto link = f->link();
  ASSERT_EQ(f->linkWith(CodeA).status, 200);
  const vornCloudState first = link->state();

  sys.setClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'600)); });
  // Switching off first makes the later check of enabled meaningful: linking again turns the
  // backup back on, even for the same account.
  ASSERT_EQ(f->setEnabled(false).status, 200);
  ASSERT_EQ(f->linkWith(CodeA).status, 200);
  EXPECT_EQ(link->state().since, first.since) << "same account keeps since";
  EXPECT_TRUE(link->state().enabled);

  ASSERT_EQ(f->linkWith(CodeB).status, 200);
  const vornCloudState second = link->state();
  EXPECT_EQ(second.token, first.token);
  EXPECT_EQ(second.license, "lic-b");
  // The clock moved on by 600 seconds, so 08:00:00 becomes 08:10:00. The other account gets the
  // new time while the device token stays the same.
  EXPECT_EQ(second.since, "2027-01-15T08:10:00Z");
  EXPECT_TRUE(second.enabled);
  EXPECT_EQ(f->cloud.tokenOf("lic-b"), first.token);
}

TEST_F(LinkTest, TheBackupSwitch) {
  auto link = f->link();
  auto unlinked = f->setEnabled(true);
  EXPECT_EQ(unlinked.status, 409);
  EXPECT_EQ(unlinked.body, R"({"error":"Link an Vorn OS license first."})" "\n");
  // The running link goes before the file is replaced, so the new one starts from the written
  // state and not from anything held in memory.
  f.reset();

  // A linked state without since: switching on stamps it, later switches keep it.
  writeFile(stateFile(), R"({"license":"lic-a","token":")" + std::string(43, 't') + R"(","enabled":false,"since":""})");
  f = std::make_unique<CloudLink>(sys, stateDir);
  link = f->link();
  auto on = f->setEnabled(true);
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, R"({"enabled":true})" "\n");
  EXPECT_EQ(link->state().since, "2027-01-15T08:00:00Z");
  // A much later clock: had switching on stamped since again, the check below would see a
  // different time. An existing value is kept through off and on.
  sys.setClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000)); });
  EXPECT_EQ(f->setEnabled(false).body, R"({"enabled":false})" "\n");
  EXPECT_EQ(f->setEnabled(true).status, 200);
  EXPECT_EQ(link->state().since, "2027-01-15T08:00:00Z");
  EXPECT_EQ(ReadCloudState(stateDir), link->state());

  // A save that fails changes nothing.
  std::filesystem::remove(stateFile());
  // A directory in the file's place makes the save fail. The switch was on and off was asked for,
  // so enabled still being true shows that memory changes only once the save has succeeded.
  std::filesystem::create_directory(stateFile());
  auto failed = f->setEnabled(false);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, R"({"error":"Could not save the cloud backup setting."})" "\n");
  EXPECT_TRUE(link->state().enabled);
}

TEST_F(LinkTest, ALinkThatCannotBeSavedIsRefused) {
  f->cloud.addCode(CodeA, {.license = "lic-a"});
  auto link = f->link();
  // The blocking directory is made after the link has opened, so enrolling goes through and only
  // the local save fails. The license in memory stays empty.
  std::filesystem::create_directory(stateFile());
  auto a = f->linkWith(CodeA);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"error":"Could not save the license locally. Generate a reconnection code and try again."})" "\n");
  EXPECT_EQ(link->state().license, "");
}

TEST_F(LinkTest, ChangesComeOnlyFromTheApplianceItself) {
  auto link = f->link();
  auto a = f->call("POST", R"({"enabled":true})", /*asPage=*/false);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"error":"Open Storage on the local Vorn appliance."})" "\n");
  EXPECT_EQ(f->call("GET", "", false).status, 200) << "reading needs no Origin";
}

TEST_F(LinkTest, NoLinkWithoutTheLanSideOrAState) {
  VornCloudSlot fresh(VornCloudSettings{&sys, f->cloud.settings()});
  EXPECT_FALSE(fresh.newVornCloud("", "fp"));
  EXPECT_FALSE(fresh.newVornCloud(stateDir, ""));
  EXPECT_FALSE(fresh.newVornCloud((root.dir() / "missing" / "dir").string(), "fp")) << "no database there";
  // The same slot succeeds after three failed attempts, so a failure leaves nothing behind that
  // blocks a later link.
  EXPECT_TRUE(fresh.newVornCloud(stateDir, "fp"));

  DashboardOptions o;
  o.sys = &sys;
  o.stateDirectory = stateDir;
  o.cloud = f->slot;
  o.services = f->routerState->options.services;
  // The slot is present and working, but this router state is built with null in its last two
  // arguments. The handler then answers 503 instead of using the slot.
  RouterState withoutPairs(o, false, nullptr, nullptr);
  auto handler = CloudRows().front().make(withoutPairs);
  vorn::testing::RecordingWriter w;
  http::Request r("GET", "/api/storage/cloud");
  handler(w, r);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body, R"({"error":"Cloud storage is available on an installed Vorn appliance."})" "\n");
}

TEST_F(LinkTest, ThePhoneReadsTheLicenseAfresh) {
  auto read = [](const std::string& dir) {
    vorn::testing::RecordingWriter w;
    http::Request r("GET", "/vorn-cloud");
    vornCloudLicenseLink(dir)(w, r);
    EXPECT_EQ(w.status(), 200);
    return w.body;
  };
  EXPECT_EQ(read(stateDir), R"({"licenseId":""})" "\n");
  EXPECT_EQ(read(""), R"({"licenseId":""})" "\n");
  // An unreadable file is reported as an empty license with status 200, the same as no file or no
  // directory. The handler is given only the directory, so the next write shows up without any
  // link being told.
  writeFile(stateFile(), "not json");
  EXPECT_EQ(read(stateDir), R"({"licenseId":""})" "\n");
  writeFile(stateFile(), R"({"license":"lic-z","token":"x","enabled":true,"since":""})");
  EXPECT_EQ(read(stateDir), R"({"licenseId":"lic-z"})" "\n");
}

TEST(CloudUploadRate, ChoosesAndBoundsTheRate) {
  struct Case {
    std::int64_t reservation, account;
    std::uint64_t bytesPerSecond;
  };
  // A positive reservation wins over the account's rate, and if neither is positive 50 Mbit/s
  // applies; the result is capped at 1000 Mbit/s. One Mbit/s is 125,000 bytes a second, so a
  // reservation of 7 beside an account of 50 gives 875,000, and an account of 5000 is cut to
  // 125,000,000.
  for (const Case& c : std::vector<Case>{{0, 0, 6'250'000},
                                         {0, 5000, 125'000'000},
                                         {0, 1, 125'000},
                                         {-3, -1, 6'250'000},
                                         {7, 50, 875'000},
                                         {2000, 50, 125'000'000},
                                         {0, 20, 2'500'000}})
    EXPECT_EQ(CloudUploadRate(c.reservation, c.account), c.bytesPerSecond) << c.reservation << " " << c.account;
  // The deadline is 90 seconds plus the transfer time at the given rate: 100,000,000 / 6,250,000 =
  // 16, so 106. An empty upload still gets the 90.
  EXPECT_EQ(CloudUploadDeadline(100'000'000, 6'250'000), std::chrono::seconds(106));
  EXPECT_EQ(CloudUploadDeadline(0, 6'250'000), std::chrono::seconds(90));
}

}  // namespace
}  // namespace vorn::backend
