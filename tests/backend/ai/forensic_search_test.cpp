/*
 * The first half of these tests checks the vector maths: text and image embeddings must equal, bit
 * for bit, those a Python script works out, and colour naming, blob decoding and request parsing
 * are checked at their edges. The second half sends searches over HTTP to a test appliance whose
 * vault database is filled through a separate SQLite connection. A search there goes from request
 * body to filters, to rows, to scores and finally to an audit row, and the tests look at both the
 * answer and that audit row. The script's output is computed once and shared; each search test has
 * a fixture, and so an appliance, of its own.
 */
#include "backend/ai/forensic_search.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/appliance_dashboard.hpp"
#include "crypto/encoding.hpp"
#include "images/media_images.hpp"
#include "json/read.hpp"
#include "process/command.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {
namespace {

// Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 are equal as floats but
// differ here, as does a change in the last bit. memcpy reads the bits without breaking the
// aliasing rules.
std::vector<std::uint32_t> bitsOf(const ForensicVector& v) {
  std::vector<std::uint32_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) std::memcpy(&out[i], &v[i], 4);
  return out;
}

// Writes each float as four bytes, lowest first, whatever the machine's own order. 2.5f has the
// bits 0x40200000 and becomes 00 00 20 40.
std::string blobOf(const ForensicVector& v) {
  std::string out;
  for (float x : v) {
    std::uint32_t b;
    std::memcpy(&b, &x, 4);
    for (int i = 0; i < 4; ++i) out.push_back(char((b >> (8 * i)) & 0xff));
  }
  return out;
}

// The reference script's vectors, worked out on their own from the recipe.
const json::Value& golden() {
  // A static local runs the script at the first call only, and later tests in the same process
  // reuse the parsed result. If the script fails, the failure is reported in the test that called
  // first, and the others get a null value, which is why they assert that a key is there before
  // going on.
  static const json::Value v = [] {
    // The output holds whole vectors and pictures, hence the generous limit of 16 << 20 bytes, or
    // 16 MiB.
    auto run = process::Command("/usr/bin/python3", {VORN_SOURCE_DIR "/tests/backend/ai/forensic_vectors.py"})
                   .outputLimit(16 << 20)
                   .run(tasks::Context());
    EXPECT_TRUE(run && run->success()) << (run ? run->err : run.error().text());
    auto parsed = json::Parse(run ? run->out : "");
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : json::Value();
  }();
  return v;
}

TEST(ForensicVectors, TextVectorsMatchTheReference) {
  const json::Value& g = golden();
  ASSERT_TRUE(g.contains("texts"));
  for (const json::Value& c : g["texts"]) {
    const std::string query = c["query"], type = c["type"], color = c["color"];
    TextQueryVector v = buildTextQueryVector(query, type, color);
    EXPECT_EQ(bitsOf(v.vector), c["bits"].get<std::vector<std::uint32_t>>()) << query;
    EXPECT_EQ(v.detectedType, c["detectedType"].get<std::string>()) << query;
    EXPECT_EQ(v.detectedColor, c["detectedColor"].get<std::string>()) << query;
  }
}

TEST(ForensicVectors, ImageVectorsAndCosinesMatchTheReference) {
  const json::Value& g = golden();
  ASSERT_TRUE(g.contains("images"));
  // The order is part of the contract with the script: text vectors first, then image vectors,
  // each in the script's own order. The a and b of each cosine are positions in this joined list,
  // so skipping or reordering an entry would compare the wrong pairs.
  std::vector<ForensicVector> all;
  for (const json::Value& c : g["texts"]) all.push_back(buildTextQueryVector(c["query"].get<std::string>(), c["type"].get<std::string>(), c["color"].get<std::string>()).vector);
  for (const json::Value& c : g["images"]) {
    auto png = crypto::Base64Decode(c["png"].get<std::string>());
    ASSERT_TRUE(png);
    auto image = computeImageEmbeddingAndColor(*png);
    ASSERT_TRUE(image) << c["dominant"];
    EXPECT_EQ(bitsOf(image->vector), c["bits"].get<std::vector<std::uint32_t>>()) << c["dominant"];
    EXPECT_EQ(image->dominantColor, c["dominant"].get<std::string>());
    // Past the 16 cells' histograms only the colour feature lands.
    int past = 0;
    // 384 values over 16 cells make 24 for each cell. Everything after them must be zero but for
    // at most two entries.
    for (std::size_t i = 384; i < ForensicVectorSize; ++i) past += image->vector[i] != 0;
    EXPECT_LE(past, 2);
    all.push_back(image->vector);
  }
  // The same red picture as a JPEG (the thumbnail maker's) keeps its colour.
  auto png = crypto::Base64Decode(g["images"][0]["png"].get<std::string>());
  // JPEG loses detail, so the vector can't be expected to match bit for bit; only the dominant
  // colour has to survive.
  auto jpeg = images::MakeThumbnail(images::MemoryRead(*png));
  ASSERT_TRUE(jpeg);
  ASSERT_TRUE(computeImageEmbeddingAndColor(*jpeg));
  EXPECT_EQ(computeImageEmbeddingAndColor(*jpeg)->dominantColor, "red");
  for (const json::Value& c : g["cosines"])
    EXPECT_EQ(cosineSimilarity512(all[c["a"].get<int>()], all[c["b"].get<int>()]), c["value"].get<double>())
        << c["a"] << " " << c["b"];
}

// Several rows sit close to a limit between names. (51,0,0) is black and (52,0,0) is red, so a
// single step in one channel decides, and a changed comparison such as < for <= would show up
// here.
TEST(ForensicVectors, PixelColours) {
  const struct {
    unsigned r, g, b;
    std::string_view name;
  } cases[] = {
      {200, 60, 50, "red"},   {200, 160, 50, "yellow"}, {60, 60, 60, "silver"}, {220, 220, 220, "white"},
      {30, 30, 30, "black"},  {51, 0, 0, "black"},      {52, 0, 0, "red"},      {160, 150, 90, "yellow"},
      {40, 120, 40, "green"}, {40, 60, 200, "blue"},    {100, 100, 125, "silver"}, {196, 196, 170, "white"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyRGBColor(c.r, c.g, c.b), c.name) << c.r << "," << c.g << "," << c.b;
}

TEST(ForensicVectors, StoredEmbeddingsAndCosineEdges) {
  // The braces matter: they set every element to zero, where a plain local array of floats would
  // hold indeterminate values.
  ForensicVector ones{};
  ones.fill(1.0f);
  // Short blobs read as zeros past their end; bytes past 2048 are ignored.
  ForensicVector first{};
  first[0] = 2.5f;
  // Six bytes are one whole float and half of the next. The first four, 00 00 20 40, give 2.5; the
  // cut second value must read as zero, like all those after it.
  EXPECT_EQ(DecodeForensicEmbedding(blobOf(first).substr(0, 6)), first);
  EXPECT_EQ(DecodeForensicEmbedding(blobOf(ones) + "extra bytes"), ones);
  EXPECT_EQ(DecodeForensicEmbedding(""), ForensicVector{});
  // A zero vector has length 0, so the usual division by the lengths would give NaN. The score has
  // to be a plain 0.
  EXPECT_EQ(cosineSimilarity512(ones, ForensicVector{}), 0);
  ForensicVector negative = ones;
  for (float& x : negative) x = -x;
  EXPECT_EQ(cosineSimilarity512(ones, negative), 0) << "clamped to 0";
  EXPECT_DOUBLE_EQ(cosineSimilarity512(ones, ones), 1);
  ForensicVector broken = ones;
  // One NaN spoils the whole sum. It must end as 0, since NaN compares false with everything and
  // would upset an ordering by score.
  broken[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(cosineSimilarity512(ones, broken), 0);
}

TEST(ForensicVectors, ReferenceImagesOutsideTheCapsAreNeverDecoded) {
  // A PNG header claiming 5000 x 10, and one of 4096 x 8000: refused from the header alone.
  const auto header = [](std::uint32_t w, std::uint32_t h) {
    // The explicit length keeps the zero bytes, at which a plain C string would end. The 16 bytes
    // are the PNG signature, the chunk length 13 and the name IHDR; width and height follow,
    // highest byte first as PNG wants them.
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (std::uint32_t v : {w, h})
      for (int i = 3; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xff));
    // Nine bytes close the header chunk: bit depth 8, colour type 2 (RGB), three zero settings,
    // and four zero bytes where the checksum belongs.
    s += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
    return s;
  };
  EXPECT_FALSE(computeImageEmbeddingAndColor(header(5000, 10)));
  EXPECT_FALSE(computeImageEmbeddingAndColor(header(4096, 8000)));
  EXPECT_FALSE(computeImageEmbeddingAndColor(header(10, 10))) << "no image data";
  EXPECT_FALSE(computeImageEmbeddingAndColor("GIF89a"));
  EXPECT_FALSE(computeImageEmbeddingAndColor(""));
  // A real PNG cut short fails rather than scoring half a picture.
  auto png = crypto::Base64Decode(golden()["images"][1]["png"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_FALSE(computeImageEmbeddingAndColor(png->substr(0, png->size() / 2)));
}

TEST(ForensicVectors, RequestBodyAndImageText) {
  // Three leniencies in one body: the key's case does not matter, unknown fields are skipped, and
  // text after the closing brace is ignored.
  auto req = ParseSemanticSearchBody(R"({"QUERY":"red","limit":7,"other":[1,2]} trailing)");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->query, "red");
  EXPECT_EQ(req->limit, 7);
  // Wrong types are refused rather than converted: a limit must be a whole number and not a
  // string, and a query must be a string. A body that is empty, an array or cut off fails as well.
  for (std::string_view bad : {"", "[]", "{\"limit\":\"7\"}", "{\"limit\":2.5}", "{\"query\":5}", "{\"query\":"})
    EXPECT_FALSE(ParseSemanticSearchBody(bad)) << bad;
  // Everything up to the comma of the data URL is dropped and blanks around the rest are trimmed,
  // so this and the bare form below give the same bytes. Missing padding, as in "aGk", is an
  // error.
  EXPECT_EQ(ReferenceImageBytes("data:image/png;base64, aGk= "), "hi");
  EXPECT_EQ(ReferenceImageBytes("aGk="), "hi");
  EXPECT_FALSE(ReferenceImageBytes("data:image/png;base64,a*k="));
  EXPECT_FALSE(ReferenceImageBytes("aGk"));
}

// The appliance dashboard with rows in its vault's forensic_detections.
struct Search : ::testing::Test {
  testing::ApplianceDashboard d;

  // Opening the vault first creates the database. add() opens the file for reading and writing but
  // without the create flag, so it would throw if there were no file yet.
  void SetUp() override { ASSERT_TRUE(d.services->vault->open()); }

  SQLite::Database db() const { return SQLite::Database(d.vaultPath, SQLite::OPEN_READWRITE); }

  // Rows get ids 1, 2, 3 and so on in the order they are added, and the tests name rows by those
  // ids. Inserting a new row between others therefore shifts the expected results.
  void add(const std::string& camera, const std::string& occurredAt, const std::string& type, const std::string& color,
           const std::string& embedding, const std::string& trajectory = "[]") {
    SQLite::Database file = db();
    SQLite::Statement q(file,
                        "INSERT INTO forensic_detections(camera, clip_name, occurred_at, object_type, dominant_color, "
                        "confidence, embedding, trajectory_json, thumbnail_url) VALUES(?, ?, ?, ?, ?, 0.9, ?, ?, '')");
    q.bind(1, camera);
    q.bind(2, "clip-" + occurredAt + ".mp4");
    q.bind(3, occurredAt);
    q.bind(4, type);
    q.bind(5, color);
    // Binding a pointer with a length stores a blob, so the many zero bytes inside an embedding
    // are kept.
    q.bind(6, embedding.data(), int(embedding.size()));
    q.bind(7, trajectory);
    q.exec();
  }

  // Without a cookie the request counts as the built-in admin, as the audit test shows; a cookie
  // from signedIn makes it that user's.
  http::ClientResponse search(const std::string& body, const std::string& cookie = "") const {
    return d.call("POST", "/api/search/semantic", body, cookie);
  }
  // Only for searches that should succeed: another status fails the test. The body is cut to 200
  // characters in the message because a photo search carries a whole picture.
  json::Value answer(const std::string& body) const {
    auto a = search(body);
    EXPECT_EQ(a.status, 200) << body.substr(0, 200) << " " << a.body;
    auto v = json::Parse(a.body);
    return v ? *v : json::Value();
  }
  // Keeps the order of the matches, so comparing these lists checks the ranking as well as the
  // filtering.
  std::vector<std::int64_t> ids(const json::Value& v) const {
    std::vector<std::int64_t> out;
    for (const json::Value& m : v["matches"]) out.push_back(m["id"].get<std::int64_t>());
    return out;
  }
  // The log comes newest first and the filter keeps that order, so front() is the latest entry for
  // the action.
  std::vector<AuditLogEntry> audit(std::string_view action) const {
    auto rows = d.services->vault->listAuditLogs(500);
    EXPECT_TRUE(rows);
    std::vector<AuditLogEntry> out;
    for (auto& row : rows ? *rows : std::vector<AuditLogEntry>{})
      if (row.action == action) out.push_back(row);
    return out;
  }
  // Creates the user, signs in and returns the cookie's name=value part up to the first semicolon,
  // which is the form a Cookie header takes. The name goes into JSON unescaped, so it must be
  // plain text.
  std::string signedIn(const std::string& name, const std::string& role) const {
    EXPECT_EQ(d.call("POST", "/api/rbac/users",
                     R"({"username":")" + name + R"(","role":")" + role + R"(","password":"pass word 1"})").status,
              200);
    auto in = d.call("POST", "/api/rbac/login", R"({"username":")" + name + R"(","password":"pass word 1"})");
    for (std::string_view c : in.headers.values("Set-Cookie"))
      if (c.rfind("korvel_vorn_user=", 0) == 0) return std::string(c.substr(0, c.find(';')));
    ADD_FAILURE() << "no sign-in cookie";
    return "";
  }
};

TEST_F(Search, WordsPickFiltersAndBonuses) {
  // Rows 1, 2, 3 and 5 store the query's own vector, so their cosine is 1 and only the filters can
  // keep them out. Rows 4 and 6 have an empty embedding, so whatever they score comes from
  // bonuses.
  const ForensicVector redPickup = buildTextQueryVector("red pickup", "", "").vector;
  add("gate", "2026-03-01T10:00:00Z", "vehicle", "red", blobOf(redPickup));                       // 1
  add("gate", "2026-03-01T11:00:00Z", "vehicle", "blue", blobOf(redPickup));                      // 2
  add("yard", "2026-03-01T12:00:00Z", "person", "red", blobOf(redPickup));                        // 3
  add("yard", "2026-03-01T13:00:00Z", "vehicle", "red", "", R"([{"t":1,"x":0.5,"y":0.25}])");     // 4
  add("ALL", "2026-03-01T14:00:00Z", "car", "red", blobOf(redPickup), "not json");                // 5
  add("gate", "2026-03-01T15:00:00Z", "all", "all", "", "null");                                  // 6

  // The words become filters: row 2 drops out as blue, row 3 as a person, row 5 because its type
  // is "car", and row 6 because "all" in a row is no wildcard.
  json::Value v = answer(R"({"query":"Red pickup!"})");
  EXPECT_EQ(v["parsedType"], "vehicle");
  EXPECT_EQ(v["parsedColor"], "red");
  EXPECT_EQ(ids(v), (std::vector<std::int64_t>{1, 4}));
  EXPECT_EQ(v["matches"][0]["similarity"], 1.0) << "1 + both bonuses, capped";
  // A matching type and a matching colour add 0.15 each, so row 4 gets 0 + 0.15 + 0.15 = 0.3,
  // while row 1 would reach 1.3 and is held at 1.
  EXPECT_EQ(v["matches"][1]["similarity"], 0.3) << "an empty vector scores only its bonuses";
  // Counts the rows left after filtering, not the six in the table.
  EXPECT_EQ(v["totalScanned"], 2);
  // Comparing the dumped text fixes field names, their order and number formatting together, which
  // comparing single fields would not.
  EXPECT_EQ(v["matches"][1].dump(),
            R"({"id":4,"camera":"yard","clipName":"clip-2026-03-01T13:00:00Z.mp4","occurredAt":"2026-03-01T13:00:00Z",)"
            R"("objectType":"vehicle","dominantColor":"red","confidence":0.9,"similarity":0.3,)"
            R"("trajectory":[{"t":1,"x":0.5,"y":0.25}],"thumbnailUrl":""})");
  EXPECT_EQ(std::vector<std::string>({"matches", "parsedColor", "parsedType", "totalScanned"}),
            [&] { std::vector<std::string> k; for (auto& [key, _] : v.items()) k.push_back(key); return k; }());

  // An explicit type is taken as it is: "car" is not "vehicle".
  v = answer(R"({"query":"red pickup","objectType":" CAR "})");
  EXPECT_EQ(v["parsedType"], "car");
  EXPECT_EQ(ids(v), std::vector<std::int64_t>{5});
  // Row 5 stores "not json" as its trajectory. Text that can't be parsed is sent as null and does
  // not fail the search.
  EXPECT_TRUE(v["matches"][0]["trajectory"].is_null());

  // "all" filters nothing and gives a bonus only to a literal "all"; camera "ALL" is a name.
  v = answer(R"({"objectType":"All","color":"all","camera":"all"})");
  EXPECT_EQ(ids(v), (std::vector<std::int64_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(v["matches"][0]["similarity"], 0.3);
  EXPECT_TRUE(v["matches"][0]["trajectory"].is_null());
  // Blanks are trimmed but the case is kept: lowercase "all" above meant every camera, while "ALL"
  // finds only the camera of that name.
  EXPECT_EQ(ids(answer(R"({"camera":" ALL "})")), std::vector<std::int64_t>{5});

  // Times compare as text, both ends included.
  EXPECT_EQ(ids(answer(R"({"from":"2026-03-01T11:00:00Z","to":" 2026-03-01T13:00:00Z "})")),
            (std::vector<std::int64_t>{4, 3, 2}));

  // No words, no filters: every score is 0 and the newest comes first.
  v = answer("{}");
  EXPECT_EQ(ids(v), (std::vector<std::int64_t>{6, 5, 4, 3, 2, 1}));
  for (const json::Value& m : v["matches"]) EXPECT_EQ(m["similarity"], 0.0);
  EXPECT_EQ(v["parsedColor"], "");
  EXPECT_EQ(v["parsedType"], "");
}

TEST_F(Search, LimitsAndTies) {
  {
    SQLite::Database file = db();
    SQLite::Transaction t(file);
    // Ids start at 1, so row i has id i + 1. Odd i gets second 01, which gives the even ids the
    // later time: 65 rows at each of the two times.
    for (int i = 0; i < 130; ++i)
      file.exec("INSERT INTO forensic_detections(camera, clip_name, occurred_at, object_type, dominant_color, confidence, "
                "embedding) VALUES('gate', 'c.mp4', '2026-03-01T10:00:" + std::string(i % 2 ? "01" : "00") +
                "Z', 'person', 'red', 0.5, x'')");
    // Without this the transaction would roll back when it goes out of scope. The block also
    // closes the connection before the searches start.
    t.commit();
  }
  // A limit outside 1 to 100 falls back to 25 and is not moved to the nearest bound: 101 gives 25
  // rows, not 100.
  const struct {
    std::string limit;
    std::size_t count;
  } cases[] = {{"0", 25}, {"-5", 25}, {"101", 25}, {"100", 100}, {"1", 1}, {"7", 7}};
  for (const auto& c : cases) {
    json::Value v = answer(R"({"limit":)" + c.limit + "}");
    EXPECT_EQ(v["matches"].size(), c.count) << c.limit;
    // All 130 rows match, yet totalScanned equals the number returned, so it can't be read as the
    // total of matching rows in the vault.
    EXPECT_EQ(v["totalScanned"], c.count) << c.limit;
  }
  // Equal scores: later first, then the database's order (newest first, ties by rowid).
  std::vector<std::int64_t> got = ids(answer(R"({"limit":100})"));
  for (std::size_t i = 0; i < 65; ++i) EXPECT_EQ(got[i] % 2, 0) << "the :01 rows (even ids) come first";
  auto direct = d.services->vault->open();
  ASSERT_TRUE(direct);
  // 500 is more than the 130 rows, so this is the vault's full order. The search's 100 must be its
  // first 100, which means that ranking by score may not shuffle rows with equal scores.
  auto rows = (*direct)->forensicDetections({.limit = 500});
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> stored;
  for (auto& r : *rows) stored.push_back(r.id);
  EXPECT_EQ(got, std::vector<std::int64_t>(stored.begin(), stored.begin() + 100));
}

TEST_F(Search, OutsideTextNeverBecomesSQL) {
  add("gate", "2026-03-01T10:00:00Z", "vehicle", "red", "");
  add("yard", "2026-03-01T11:00:00Z", "person", "blue", "");
  // Takes the schema, the detection rows and the users with their password hashes as one text, so
  // a dropped table, a changed camera or a deleted user would each make the two snapshots differ.
  const auto snapshot = [&] {
    SQLite::Database file = db();
    std::string out;
    SQLite::Statement q(file, "SELECT name, sql FROM sqlite_master ORDER BY name");
    while (q.executeStep()) out += q.getColumn(0).getString() + ":" + q.getColumn(1).getString() + "\n";
    SQLite::Statement rows(file, "SELECT id, camera, object_type, dominant_color FROM forensic_detections ORDER BY id");
    while (rows.executeStep())
      out += rows.getColumn(0).getString() + rows.getColumn(1).getString() + rows.getColumn(2).getString() +
             rows.getColumn(3).getString() + "\n";
    SQLite::Statement users(file, "SELECT username, role, password_hash FROM rbac_users ORDER BY username");
    while (users.executeStep()) out += users.getColumn(0).getString() + users.getColumn(1).getString() + users.getColumn(2).getString() + "\n";
    return out;
  };
  const std::string before = snapshot();
  const std::string attacks[] = {
      R"({"camera":"gate' OR '1'='1"})",
      R"({"camera":"x'; DROP TABLE forensic_detections; --"})",
      R"({"from":"9' OR 1=1 --"})",
      R"({"to":"2026' UNION SELECT 1,2,3,4,5,6,7,8,9,10 --"})",
      R"({"objectType":"vehicle\" OR \"a\"=\"a"})",
      R"({"color":"red'); DELETE FROM rbac_users; --"})",
      R"({"query":"red car'); UPDATE forensic_detections SET camera='x'; --"})",
  };
  for (const std::string& body : attacks) {
    json::Value v = answer(body);
    // These filters match no row when taken as plain text. For the "to" case, 2026- sorts after
    // 2026' because a hyphen has a higher code than an apostrophe, so both rows lie past the end.
    // The query case is left out because its words rightly find a row.
    if (body.find("query") == std::string::npos) EXPECT_EQ(v["matches"].size(), 0u) << body;
  }
  // The words are only words: they still ask for a red car.
  json::Value words = answer(attacks[6]);
  EXPECT_EQ(words["parsedColor"], "red");
  EXPECT_EQ(words["parsedType"], "vehicle");
  EXPECT_EQ(ids(words), std::vector<std::int64_t>{1});
  EXPECT_EQ(snapshot(), before);
  // Seven bodies in the loop plus the repeat of the last one make eight audit rows, so odd input
  // is logged like any other.
  EXPECT_EQ(audit("semantic_search").size(), std::size(attacks) + 1);
  // Quotes in a filter are compared as text, not cut out.
  add("it's", "2026-03-01T12:00:00Z", "person", "blue", "");
  EXPECT_EQ(ids(answer(R"({"camera":"it's"})")), std::vector<std::int64_t>{3});
}

TEST_F(Search, AuditRowAndRoles) {
  add("gate", "2026-03-01T10:00:00Z", "vehicle", "red", "");
  json::Value v = answer(R"({"query":"  red car ","camera":" gate ","limit":3})");
  ASSERT_EQ(v["matches"].size(), 1u);
  auto rows = audit("semantic_search");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, "admin");
  EXPECT_EQ(rows[0].role, "ADMIN");
  // The audit keeps the camera and the query as they were sent, blanks included, although the
  // search itself trims the camera. Colour and type are the ones worked out from the words.
  EXPECT_EQ(rows[0].target, " gate ");
  EXPECT_EQ(rows[0].detailsJson, R"({"color":"red","hasImage":false,"matchCount":1,"objectType":"vehicle","query":"  red car "})");
  EXPECT_EQ(rows[0].sha256Hash, "");

  // An investigator may search, under their own name; a guard may not, and that is recorded.
  const std::string investigator = signedIn("ivy", "INVESTIGATOR");
  EXPECT_EQ(search("{}", investigator).status, 200);
  // Read straight after ivy's search, so the newest entry has to be hers and not the admin's
  // earlier one.
  EXPECT_EQ(audit("semantic_search").front().actor, "ivy");
  EXPECT_EQ(audit("semantic_search").front().role, "INVESTIGATOR");
  const std::string guard = signedIn("gus", "GUARD_VIEW");
  auto refused = search(R"({"query":"red"})", guard);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden: insufficient role permissions (GUARD_VIEW).\n");
  auto denied = audit("access_denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].actor, "gus");
  EXPECT_EQ(denied[0].target, "/api/search/semantic");
  // The admin's search and ivy's make two; the refused one is logged only as access_denied.
  EXPECT_EQ(audit("semantic_search").size(), 2u);

  // Another site's page in the kiosk browser cannot search (nor write the audit log).
  http::ClientRequest req;
  // search() has no parameter for the Origin header, so this request is put together by hand.
  req.method = "POST";
  req.url = "http://" + d.host + "/api/search/semantic";
  req.body = http::RequestBody::bytes("{}");
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Origin", "http://evil.example");
  auto a = http::Client().send(tasks::Context(), req);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 403);
  EXPECT_EQ(a->body, "Open forensic search on the local appliance.\n");
  EXPECT_EQ(audit("semantic_search").size(), 2u);
}

TEST_F(Search, PhotoSearch) {
  const json::Value& red = golden()["images"][0];
  const std::string png = red["png"].get<std::string>();
  add("gate", "2026-03-01T10:00:00Z", "vehicle", "red", "");
  add("gate", "2026-03-01T11:00:00Z", "vehicle", "white", "");
  auto image = computeImageEmbeddingAndColor(*crypto::Base64Decode(png));
  ASSERT_TRUE(image);
  // This row holds the photo's own vector but the earliest time, so it can come first only through
  // its score.
  add("yard", "2026-03-01T09:00:00Z", "person", "red", blobOf(image->vector));

  // The photo's dominant colour becomes the filter; the words are not used.
  json::Value v = answer(R"({"query":"white van","imageBase64":"data:image/png;base64,)" + png + R"("})");
  // Had the words "white van" been used, they would have asked for white. Red, together with the
  // empty type, shows that the photo alone decides.
  EXPECT_EQ(v["parsedColor"], "red");
  EXPECT_EQ(v["parsedType"], "");
  EXPECT_EQ(ids(v), (std::vector<std::int64_t>{3, 1}));
  EXPECT_EQ(v["matches"][0]["similarity"], 1.0);
  // Row 1 has an empty vector and gets just the colour bonus of 0.15; no type is asked for, so
  // there is no second bonus.
  EXPECT_EQ(v["matches"][1]["similarity"], 0.15);
  // An explicit colour stays.
  v = answer(R"({"imageBase64":")" + png + R"(","color":"White"})");
  // The explicit colour is lowercased before it is compared and takes the place of the photo's
  // red, which leaves row 2.
  EXPECT_EQ(v["parsedColor"], "white");
  EXPECT_EQ(ids(v), std::vector<std::int64_t>{2});
  auto row = audit("semantic_search").front();
  EXPECT_EQ(row.detailsJson, R"({"color":"white","hasImage":true,"matchCount":1,"objectType":"","query":""})");
}

TEST_F(Search, Failures) {
  // The filler alone is as long as the limit, so the JSON around it puts the body 12 bytes over.
  // It would be a valid query otherwise.
  const std::string tooLarge = std::string(R"({"query":")") + std::string(MaxSemanticSearchBody, 'a') + "\"}";
  // The width bytes 13 88 are 5000 and the height is 10, the same size as in the cap test above.
  // The 29 bytes are signature, length, name and 13 header bytes, with nothing after them.
  const std::string huge = crypto::Base64Encode(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x13\x88\0\0\0\x0a\x08\x02\0\0\0", 29));
  const struct {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"not json", 400, "Invalid search request\n"},
      {R"({"limit":"5"})", 400, "Invalid search request\n"},
      {tooLarge, 400, "Invalid search request\n"},
      {R"({"imageBase64":"data:image/png;base64,@@@"})", 400, "Invalid reference image encoding\n"},
      {R"({"imageBase64":")" + crypto::Base64Encode("GIF89a....") + R"("})", 400,
       "Could not decode reference image (JPEG/PNG supported)\n"},
      {R"({"imageBase64":")" + huge + R"("})", 400, "Could not decode reference image (JPEG/PNG supported)\n"},
  };
  // The texts tell the steps apart: a body that can't be read, an image that isn't base64, and
  // bytes that decode but aren't a usable picture.
  for (const auto& c : cases) {
    auto a = search(c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 100);
    EXPECT_EQ(a.body, c.text) << c.body.substr(0, 100);
  }
  // A blank image falls back to the words.
  EXPECT_EQ(search(R"({"imageBase64":"  "})").status, 200);
  EXPECT_EQ(audit("semantic_search").size(), 1u) << "failures write no audit row";

  // A row from outside whose confidence is no number cannot be read.
  db().exec("INSERT INTO forensic_detections(camera, clip_name, occurred_at, object_type, dominant_color, confidence, "
            "embedding) VALUES('gate', 'c.mp4', '2026-03-01T10:00:00Z', 'person', 'red', 'high', x'')");
  auto a = search("{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Failed reading detection\n");
  // The colour filter keeps the red row from being read at all, so a row that can't be read fails
  // only the searches that reach it.
  EXPECT_EQ(search(R"({"color":"blue"})").status, 200) << "other rows are still found";

  // The table goes only after the row checks, since nothing can be searched from here on. A query
  // that can't run has its own text, apart from a row that can't be read and a database that can't
  // be opened.
  db().exec("DROP TABLE forensic_detections");
  a = search("{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Search query failed\n");

  // The vault's path taken by a directory: no database.
  d.restart([&](ServicesSettings& s) { s.vault.dbPathSetting = d.root.dir().string(); });
  a = search("{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Forensic database unavailable\n");
}

}  // namespace
}  // namespace vorn::backend
