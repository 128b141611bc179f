/*
 * Runs the AI event store on SQLite files in a temporary root: events go in through record and
 * come back through the query filters, faces are kept beside them, and matching compares an
 * embedding with those faces. The store takes its time from the fixture's clock, which tests move
 * forward to give rows different creation times. Two tests make the file by hand first, to check
 * how Open treats an older and a newer schema.
 */
#include "backend/ai/ai_event_store.hpp"

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlschema/schema_version.hpp"
#include "support/temp_root.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using vorn::testing::TempRoot;

// store is declared last and so released first, before root goes. A Store must not be copied or
// moved, because the clock holds its address.
struct Store {
  TempRoot root;
  platform::System sys = root.system();
  std::chrono::system_clock::time_point now = *timefmt::ParseRFC3339("2026-03-02T10:00:00Z");
  std::string path = (root.dir() / "state" / "guard-ai.sqlite").string();
  std::shared_ptr<aiEventStore> store;

  Store() {
    sys.setClock([this] { return now; });
    auto opened = aiEventStore::Open(sys, path);
    // ASSERT cannot be used in a constructor, so a failed open leaves store null and the tests
    // check it before they use it.
    EXPECT_TRUE(opened) << opened.error().text();
    if (opened) store = *opened;
  }
};

aiEventRecord rec(std::string id, std::string camera, std::string createdAt, std::string label = "person",
                  std::string plate = "") {
  aiEventRecord r;
  r.id = std::move(id);
  r.ruleId = "RULE";
  r.camera = std::move(camera);
  r.label = std::move(label);
  r.confidence = 0.75;
  r.x1 = 0.1, r.y1 = 0.2, r.x2 = 0.3, r.y2 = 0.4;
  r.plate = std::move(plate);
  r.retentionDays = 7;
  r.createdAt = std::move(createdAt);
  return r;
}

// "2026-03-01T00:MM:SSZ" for the i-th second, so text order is time order.
std::string at(int i) {
  // at(599) is "2026-03-01T00:09:59Z"; i has to stay below 86400, as the day does not move on.
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-03-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60, i % 60);
  return buf;
}

TEST(AIEventStore, RecordsAndAnswersInOrder) {
  Store s;
  ASSERT_TRUE(s.store);
  s.store->record(rec("A", "front", at(1), "car", "ABC123"));
  s.store->record(rec("B", "yard", at(2)));
  aiEventRecord defaults = rec("C", "front", "");
  defaults.retentionDays = 0;
  s.store->record(defaults);
  auto rows = s.store->query("", "", "", 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "C") << "an empty time is now, the newest";
  EXPECT_EQ(rows[0].createdAt, "2026-03-02T10:00:00Z");
  EXPECT_EQ(rows[0].retentionDays, 30);
  EXPECT_EQ(rows[1].id, "B");
  EXPECT_EQ(rows[2].id, "A");
  EXPECT_EQ(rows[2].plate, "ABC123");
  EXPECT_EQ(rows[2].retentionDays, 7);
  EXPECT_EQ(rows[2].x2, 0.3);
  EXPECT_EQ(aiEventJson(rows[2]).text(),
            R"({"id":"A","ruleId":"RULE","camera":"front","label":"car","confidence":0.75,"x1":0.1,"y1":0.2,)"
            R"("x2":0.3,"y2":0.4,"plate":"ABC123","retentionDays":7,"createdAt":"2026-03-01T00:00:01Z"})");
  EXPECT_EQ(aiEventJson(rows[1]).text().find("plate"), std::string::npos);

  // The same id replaces its row.
  s.store->record(rec("A", "front", at(3), "truck"));
  rows = s.store->query("", "", "", 10);
  ASSERT_EQ(rows.size(), 3u);
  // A now carries second 3, later than B's 2, so it moves from the last place to the middle.
  EXPECT_EQ(rows[1].id, "A");
  EXPECT_EQ(rows[1].label, "truck");
}

TEST(AIEventStore, QueryFilters) {
  Store s;
  ASSERT_TRUE(s.store);
  s.store->record(rec("P", "front", at(1), "car", "ABC123"));
  s.store->record(rec("Q", "yard", at(2), "Person"));
  aiEventRecord face = rec("R", "gate", at(3));
  face.faceLabel = "Ada Lovelace";
  s.store->record(face);
  // Joins the ids in the order of the answer, so one string checks both which rows match and that
  // the newest comes first.
  const auto ids = [&](std::string_view camera, std::string_view label, std::string_view q) {
    std::string out;
    for (const auto& r : s.store->query(camera, label, q, 10)) out += r.id;
    return out;
  };
  EXPECT_EQ(ids("front", "", ""), "P");
  EXPECT_EQ(ids("Front", "", ""), "") << "the camera is compared exactly";
  EXPECT_EQ(ids("", "PERSON", ""), "RQ") << "the label in any case";
  EXPECT_EQ(ids("", "", " abc "), "P") << "the plate, trimmed and in any case";
  EXPECT_EQ(ids("", "", "lovelace"), "R");
  EXPECT_EQ(ids("", "", "yard"), "Q");
  EXPECT_EQ(ids("", "", "' OR 1=1 --"), "");
}

TEST(AIEventStore, QueryLimitsAndTheWindowOfTheNewest500) {
  Store s;
  ASSERT_TRUE(s.store);
  // The oldest 100 rows are of "front"; the newest 500 of "yard".
  for (int i = 0; i < 600; ++i) s.store->record(rec("E" + std::to_string(i), i < 100 ? "front" : "yard", at(i)));
  // A limit outside the accepted range falls back to 50 and is not clamped: 500 gives 50 rows,
  // while 200 below gives 200.
  for (int limit : {0, 500, -1}) EXPECT_EQ(s.store->query("", "", "", limit).size(), 50u) << limit;
  EXPECT_EQ(s.store->query("", "", "", 1).size(), 1u);
  EXPECT_EQ(s.store->query("", "", "", 200).size(), 200u);
  // The newest 500 rows are taken first, E100 to E599, and the camera is looked for only among
  // them.
  EXPECT_TRUE(s.store->query("front", "", "", 200).empty()) << "front's rows are older than the newest 500";
  EXPECT_EQ(s.store->query("yard", "", "", 200).front().id, "E599");
}

TEST(AIEventStore, SchemaVersionAndAnOlderFaceTable) {
  TempRoot root;
  const std::string path = (root.dir() / "guard-ai.sqlite").string();
  {
    // A file of a program that kept no version and made faces without a person id.
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The table has no person id column, and user_version stays at SQLite's 0; Open has to bring
    // both up to date without losing the row.
    db.exec("CREATE TABLE known_faces (id TEXT PRIMARY KEY, name TEXT NOT NULL, embedding_json TEXT NOT NULL, "
            "created_at TEXT NOT NULL);"
            "INSERT INTO known_faces VALUES ('OLD', 'Grace', '[1,0]', '2025-01-01T00:00:00Z');");
  }
  platform::System sys = root.system();
  auto store = aiEventStore::Open(sys, path);
  ASSERT_TRUE(store) << store.error().text();
  auto faces = (*store)->listKnownFaces();
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].name, "Grace");
  EXPECT_EQ(faces[0].personId, "");
  EXPECT_EQ(faces[0].embedding, (std::vector<double>{1, 0}));
  // Storing a person id shows that the column can be written as well as read after the upgrade.
  auto up = (*store)->upsertKnownFace("P-1", "Grace H", {0, 1});
  ASSERT_TRUE(up) << up.error().text();
  // Gives up the store before the file is opened a second time to read its version, which must
  // equal the number of schema steps.
  store->reset();

  SQLite::Database db(path, SQLite::OPEN_READONLY);
  EXPECT_EQ(*sqlschema::Version(db), int(AIStoreSchemaSteps().size()));
}

TEST(AIEventStore, NewerSchemaIsRefused) {
  TempRoot root;
  const std::string path = (root.dir() / "guard-ai.sqlite").string();
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA user_version = 99");
  }
  EXPECT_FALSE(aiEventStore::Open(root.system(), path));
}

TEST(AIEventStore, KnownFaces) {
  Store s;
  ASSERT_TRUE(s.store);
  auto first = s.store->addKnownFace("  Ada  ", {1, 2, 3});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->name, "Ada");
  EXPECT_EQ(first->id.size(), 26u);
  EXPECT_EQ(first->createdAt, "2026-03-02T10:00:00Z");
  // Without the hour both faces would have the same creation time, and it could not settle which
  // is newest.
  s.now += 1h;
  auto second = s.store->addKnownFace("Grace", {3, 2, 1});
  ASSERT_TRUE(second);
  auto faces = s.store->listKnownFaces();
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].name, "Grace") << "newest first";
  EXPECT_EQ(faces[1].embedding, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(faces[1].toJson().text(),
            R"({"id":")" + first->id + R"(","name":"Ada","embedding":[1,2,3],"createdAt":"2026-03-02T10:00:00Z"})");

  EXPECT_TRUE(s.store->deleteKnownFace(first->id));
  EXPECT_FALSE(s.store->deleteKnownFace(first->id));
  EXPECT_EQ(s.store->listKnownFaces().size(), 1u);
}

TEST(AIEventStore, RosterUpsertKeepsTheRowOfThePerson) {
  Store s;
  ASSERT_TRUE(s.store);
  // The spaces around the person id are dropped, which lets the second upsert with "P-7" find this
  // row. That one changes the name and embedding but keeps the id and creation time, though the
  // clock is a day later.
  auto made = s.store->upsertKnownFace(" P-7 ", "Ada", {1, 0});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->personId, "P-7");
  s.now += 24h;
  auto again = s.store->upsertKnownFace("P-7", "Ada King", {0, 1});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, made->id);
  EXPECT_EQ(again->createdAt, made->createdAt) << "the creation time the row keeps";
  auto faces = s.store->listKnownFaces();
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].name, "Ada King");
  EXPECT_EQ(faces[0].embedding, (std::vector<double>{0, 1}));
  EXPECT_EQ(faces[0].createdAt, made->createdAt);
  EXPECT_NE(faces[0].toJson().text().find(R"("personId":"P-7","name":"Ada King")"), std::string::npos);

  // Without a person id every upsert is a new face.
  ASSERT_TRUE(s.store->upsertKnownFace("", "Visitor", {1, 1}));
  ASSERT_TRUE(s.store->upsertKnownFace("", "Visitor", {1, 1}));
  EXPECT_EQ(s.store->listKnownFaces().size(), 3u);
}

TEST(AIFaces, CosineSimilarity) {
  struct Case {
    std::vector<double> a, b;
    double want;
  };
  // Empty vectors, unequal lengths and a zero vector give 0, where the formula would be undefined
  // or divide by zero. The last pair is (12 + 12) / (5 * 5).
  const std::vector<Case> cases = {
      {{1, 0}, {1, 0}, 1},       {{1, 0}, {0, 1}, 0},   {{1, 0}, {-2, 0}, -1}, {{}, {}, 0},
      {{1, 0}, {1, 0, 0}, 0},    {{0, 0}, {1, 0}, 0},   {{3, 4}, {4, 3}, 24.0 / 25},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(cosineSimilarity(c.a, c.b), c.want);
}

TEST(AIFaces, MatchReachesTheThresholdAndTiesGoToTheOlder) {
  Store s;
  ASSERT_TRUE(s.store);
  const std::vector<double> probe = {1, 0, 0, 0, 0};
  // 9 / |(9, 17, 5, 2, 1)| = 9 / 20: exactly the threshold.
  const std::vector<double> atThreshold = {9, 17, 5, 2, 1};
  // This must be exact: a quotient just under 0.45 would turn the check for reaching the threshold
  // into one for missing it.
  ASSERT_EQ(cosineSimilarity(probe, atThreshold), 0.45);
  EXPECT_EQ(matchFaceDetailed(*s.store, probe).name, "Unknown Stranger") << "no known faces";

  ASSERT_TRUE(s.store->upsertKnownFace("P-1", "Threshold", atThreshold));
  s.now += 1s;
  // 8 / sqrt(383) is about 0.409, under 0.45, so this face cannot match the probe.
  ASSERT_TRUE(s.store->addKnownFace("Below", {8, 17, 5, 2, 1}));
  auto m = matchFaceDetailed(*s.store, probe);
  EXPECT_EQ(m.name, "Threshold");
  EXPECT_EQ(m.personId, "P-1");

  s.now += 1s;
  ASSERT_TRUE(s.store->addKnownFace("Older twin", {0, 1, 0, 0, 0}));
  s.now += 1s;
  ASSERT_TRUE(s.store->addKnownFace("Newer twin", {0, 1, 0, 0, 0}));
  // Both twins score 1, ahead of "Threshold" at 17 / 20 = 0.85 and "Below" at about 0.87.
  // listKnownFaces gives the newest first, so keeping the first of equal scores in that order
  // would pick the newer twin.
  m = matchFaceDetailed(*s.store, {0, 1, 0, 0, 0});
  EXPECT_EQ(m.name, "Older twin");
  EXPECT_EQ(m.personId, "");
}

}  // namespace
}  // namespace vorn::backend
