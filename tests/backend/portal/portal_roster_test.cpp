/*
 * Runs a roster sync against a loopback portal and checks what ends up in the face store, in the
 * link's settings and in the log of requests the portal received. A test links the appliance,
 * scripts the portal's roster and photo answers, calls syncPendrixRoster directly and then reads
 * the results, so no background task is involved. The last test feeds the roster reader and the
 * photo check by hand, without any link.
 */
#include "backend/portal/portal_roster.hpp"

#include <memory>

#include "backend/ai/ai_stage.hpp"
#include "backend/portal/portal_queue.hpp"
#include "backend/users/addon_installer.hpp"
#include "platform/paths.hpp"
#include "portal_fixture.hpp"
#include "support/test_images.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::FakeProgram;
using vorn::testing::PortalStandIn;
namespace paths = platform::paths;

// A link to the stand-in with an AI stage whose "face" add-on is the fake program: it
// answers the embedding [1, 0] for every image and notes how often it ran.
struct Roster : PortalLinkFixture {
  AddonInstaller installer{AddonSettings{.sys = &sys, .stateDirectory = state}};
  // The program drains its input before answering, so the side that writes the image never meets a
  // closed pipe.
  FakeProgram face{root, paths::OnnxFace, "cat > /dev/null; echo '[1, 0]'"};
  std::shared_ptr<aiStage> ai;

  // The state is written before the stage is built, so the face add-on already counts as installed
  // whenever the stage looks. Both the installer and the fake program are declared ahead of the
  // stage and are therefore destroyed after it.
  Roster() {
    installer.writeState("face", "installed");
    ai = std::make_shared<aiStage>(aiSettings{.sys = &sys, .stateDirectory = state, .addons = InstalledAddons(installer)});
  }

  std::string photo(const std::string& path) const { return portal.base() + path; }
  // Takes the bare JSON objects, separated by commas. The count stays 1 however many people are
  // passed, and the tests rely on the sync not taking its result from it.
  void roster(const std::string& people) {
    portal.setRoster({200, R"({"tenant_id":"t1","count":1,"roster":[)" + people + "]}"});
  }
  std::vector<knownFace> faces() { return ai->store()->listKnownFaces(); }
};

// The roster has four people but the sync enrolls one. Ada's first photo is a 404 because no
// answer is set for it, her second gives a face and ends the search. Bob has text and an oversized
// picture, Eve has two addresses that yield no photo, and the last person has none at all. Such
// people are passed over without failing the sync.
TEST(PortalRoster, EachPersonIsEnrolledFromTheFirstPhotoThatGivesAFace) {
  Roster r;
  r.linkUp();
  r.portal.setPhoto("/photos/ada-2.jpg", {200, vorn::testing::MakeJpeg(64, 64), "image/jpeg"});
  r.portal.setPhoto("/photos/ada-3.jpg", {200, vorn::testing::MakeJpeg(64, 64), "image/jpeg"});
  r.portal.setPhoto("/photos/bob.txt", {200, "not a picture", "text/plain"});
  // One pixel wider than the widest picture UsableRosterPhoto accepts, so the photo is fetched but
  // goes no further.
  r.portal.setPhoto("/photos/huge.png", {200, vorn::testing::MakePng(4097, 8), "image/png"});
  r.roster(R"({"person_id":"p-ada","full_name":"Ada Lovelace","role":"student","department_or_class":"7B",)"
           R"("photo_urls":[")" + r.photo("/photos/ada-1.jpg") + R"(",")" + r.photo("/photos/ada-2.jpg") + R"(",")" +
           r.photo("/photos/ada-3.jpg") + R"("]},)"
           R"({"person_id":"p-bob","full_name":"Bob","photo_urls":[")" + r.photo("/photos/bob.txt") + R"(",")" +
           r.photo("/photos/huge.png") + R"("]},)"
           R"({"person_id":"p-eve","full_name":"Eve","photo_urls":["http://localhost:1/photos/eve.jpg",)"
           R"("file:///etc/passwd"]},)"
           R"({"person_id":"p-none","full_name":"No Photo","photo_urls":[]})");

  auto n = syncPendrixRoster(r.link, r.ai.get(), tasks::Context());
  ASSERT_TRUE(n) << n.error().text();
  // The result is the number of people enrolled, not the length of the roster.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(r.portal.count("GET", "/photos/ada-1.jpg"), 1) << "404 first";
  EXPECT_EQ(r.portal.count("GET", "/photos/ada-2.jpg"), 1);
  EXPECT_EQ(r.portal.count("GET", "/photos/ada-3.jpg"), 0) << "not fetched once a face was enrolled";
  EXPECT_EQ(r.face.calls().size(), 1u) << "neither text nor a picture past the caps reaches the face program";
  auto faces = r.faces();
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].personId, "p-ada");
  EXPECT_EQ(faces[0].name, "Ada Lovelace");
  EXPECT_EQ(faces[0].embedding, (std::vector<double>{1, 0}));
  for (const PortalStandIn::Call& c : r.portal.calls())
    if (c.path.starts_with("/photos/")) EXPECT_EQ(c.key, "") << "photo requests carry no portal key";

  PendrixConfig c = r.link.loadPendrixConfig();
  EXPECT_EQ(c.lastSyncAt, "2026-03-14T09:00:00Z");
  EXPECT_EQ(c.lastSyncCount, 1);
  EXPECT_EQ(c.lastError, "");

  // Again with a new name: the same person's face is replaced, not added.
  r.roster(R"({"person_id":"p-ada","full_name":"Ada King","photo_urls":[")" + r.photo("/photos/ada-3.jpg") + R"("]})");
  ASSERT_TRUE(syncPendrixRoster(r.link, r.ai.get(), tasks::Context()));
  // The store goes by person_id: p-ada comes back with another name and another photo, and the
  // list still has one entry.
  faces = r.faces();
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].name, "Ada King");
}

// The cases share one link and no sync has succeeded yet, so lastSyncAt has to stay empty through
// all three failures. The success that follows enrolls nobody, yet it still sets the time and
// empties the error.
TEST(PortalRoster, FailuresAreKeptForTheSettingsPageAndASuccessClearsThem) {
  Roster r;
  r.linkUp();
  struct Case {
    PortalStandIn::Answer answer;
    std::string lastError;
  };
  const Case cases[] = {
      {{401, R"({"error":"unauthorized"})"}, "Roster sync HTTP 401 Unauthorized"},
      {{503, "down"}, "Roster sync HTTP 503 Service Unavailable"},
      {{200, "[not a roster"}, ""},
  };
  for (const Case& c : cases) {
    r.portal.setRoster(c.answer);
    auto n = syncPendrixRoster(r.link, r.ai.get(), tasks::Context());
    EXPECT_FALSE(n) << c.answer.body;
    const std::string kept = r.link.loadPendrixConfig().lastError;
    // An HTTP failure has a fixed text. For a 200 answer that can't be decoded the wording belongs
    // to the JSON reader, so the test asks only that something was kept.
    if (!c.lastError.empty()) EXPECT_EQ(kept, c.lastError);
    else EXPECT_NE(kept, "") << "the decoding error's text";
    EXPECT_EQ(r.link.loadPendrixConfig().lastSyncAt, "");
  }
  r.roster(R"({"person_id":"p1","full_name":"Nobody","photo_urls":[]})");
  auto n = syncPendrixRoster(r.link, r.ai.get(), tasks::Context());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  PendrixConfig c = r.link.loadPendrixConfig();
  EXPECT_EQ(c.lastError, "");
  EXPECT_EQ(c.lastSyncCount, 0);
  EXPECT_EQ(c.lastSyncAt, "2026-03-14T09:00:00Z");

  // A key the portal refuses: the wrong key goes out and 401 comes back.
  PendrixConfig wrong = c;
  wrong.apiKey = "pk_other";
  ASSERT_TRUE(r.link.savePendrixConfig(wrong));
  EXPECT_FALSE(syncPendrixRoster(r.link, r.ai.get(), tasks::Context()));
  EXPECT_EQ(r.link.loadPendrixConfig().lastError, "Roster sync HTTP 401 Unauthorized");
}

// The enabled switch holds back event delivery but not a sync that is called directly. The event
// is queued while the link is still on, so there is a row that the flush could have sent.
TEST(PortalRoster, ALinkThatIsOffStillSyncsButDeliversNothing) {
  Roster r;
  r.linkUp();
  ASSERT_TRUE(EnqueuePendrixEvent(r.link, PendrixEventPayload{.event_type = "table_status_changed"}));
  ASSERT_TRUE(r.link.updatePendrixConfig([](PendrixConfig& c) { c.enabled = false; }));
  r.portal.setPhoto("/p.jpg", {200, vorn::testing::MakeJpeg(32, 32), "image/jpeg"});
  r.roster(R"({"person_id":"p1","full_name":"Grace","photo_urls":[")" + r.photo("/p.jpg") + R"("]})");
  auto n = syncPendrixRoster(r.link, r.ai.get(), tasks::Context());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(flushPendrixQueueOnce(r.link, tasks::Context()), 0);
  EXPECT_EQ(r.portal.count("POST", "/api/v1/korvel/events"), 0);
  EXPECT_EQ(r.rows().size(), 1u) << "kept for when the link is on again";

  // Without an AI stage the sync succeeds with nobody enrolled.
  n = syncPendrixRoster(r.link, nullptr, tasks::Context());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST(PortalRoster, TheReaderTakesOnlyARosterObject) {
  // Unknown keys are ignored at both levels, and a count of 2 beside a list of one person is
  // accepted.
  auto ok = ReadPendrixRoster(R"({"tenant_id":"t","count":2,"roster":[{"person_id":"a","full_name":"A",)"
                              R"("photo_urls":["u"],"extra":1}],"more":true})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->roster.size(), 1u);
  EXPECT_EQ(ok->roster[0].photo_urls, std::vector<std::string>{"u"});
  // In order: no input, an array at the top, a roster that is an object, a person that is a
  // number, a count that is a string, and a cut-off literal. A wrong type in a known field fails
  // the whole read instead of being skipped.
  for (std::string_view bad : {"", "[]", "{\"roster\":{}}", "{\"roster\":[1]}", "{\"count\":\"two\"}", "nul"})
    EXPECT_FALSE(ReadPendrixRoster(bad)) << bad;
  EXPECT_TRUE(UsableRosterPhoto(vorn::testing::MakeJpeg(16, 16)));
  // The width limit is inclusive: 4096 passes and 4097 does not.
  EXPECT_TRUE(UsableRosterPhoto(vorn::testing::MakePng(4096, 4)));
  EXPECT_FALSE(UsableRosterPhoto(vorn::testing::MakePng(4097, 4)));
  EXPECT_FALSE(UsableRosterPhoto("GIF89a"));
}

}  // namespace
}  // namespace vorn::backend
