/*
 * Keeps the AI events and the known faces in one SQLite file, and scores a face embedding against
 * the stored ones. Opening runs in a fixed order: create the file, connect, upgrade the schema,
 * add the person column, and only then hand out a store. Every later statement runs on that one
 * connection under the mutex, and an SQLite exception ends as an empty list, false, a lost record
 * or an error. Embeddings are stored as JSON text, so matching a face loads them all and compares
 * them in memory.
 */
#include "backend/ai/ai_event_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "backend/guard/guard_rules.hpp"
#include "crypto/random.hpp"
#include "json/encode.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

// A statement that meets another connection's lock retries for up to 5000 milliseconds before it
// fails as busy.
constexpr const char* ConnectionSettings = "PRAGMA busy_timeout=5000;";

// Version 1: the AI events and the known faces. A file made before versions were kept has
// these tables already; IF NOT EXISTS keeps them.
constexpr const char* Version1 = R"sql(
CREATE TABLE IF NOT EXISTS ai_events (
  id TEXT PRIMARY KEY,
  rule_id TEXT NOT NULL,
  camera TEXT NOT NULL,
  label TEXT NOT NULL,
  confidence REAL NOT NULL,
  x1 REAL NOT NULL,
  y1 REAL NOT NULL,
  x2 REAL NOT NULL,
  y2 REAL NOT NULL,
  plate TEXT NOT NULL DEFAULT '',
  face_label TEXT NOT NULL DEFAULT '',
  retention_days INTEGER NOT NULL DEFAULT 30,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ai_events_created_at ON ai_events(created_at);
CREATE TABLE IF NOT EXISTS known_faces (
  id TEXT PRIMARY KEY,
  person_id TEXT DEFAULT '',
  name TEXT NOT NULL,
  embedding_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

constexpr sqlschema::Step Steps[] = {{Version1}};

// The window is cut before the filters run: a matching event that is the 501st newest is not
// found, even when the answer has room left.
constexpr int QueryWindow = 500;
constexpr int DefaultRetentionDays = 30;

const ErrorKind AIStoreFailed{"AI store failed"};

// A known_faces table of a file made before faces had a person id gets the column.
void addPersonColumn(SQLite::Database& db) {
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so the table's columns are read first; field 1 of
  // each table_info row is the column's name. Adding a column that exists would throw and make
  // Open fail, which is why the loop returns as soon as it sees it.
  SQLite::Statement columns(db, "PRAGMA table_info(known_faces)");
  while (columns.executeStep())
    if (columns.getColumn(1).getString() == "person_id") return;
  db.exec("ALTER TABLE known_faces ADD COLUMN person_id TEXT DEFAULT ''");
}

std::string embeddingText(const std::vector<double>& e) { return json::Encode(json::ToValue(e)); }

// Text that does not parse or decode gives an empty vector. cosineSimilarity scores that 0, below
// the 0.45 threshold, so the face stays listed but can't be matched.
std::vector<double> embeddingOf(const std::string& text) {
  std::vector<double> out;
  auto v = json::Parse(text);
  if (!v || !json::Decode(*v, out, json::Mode::Lenient)) return {};
  return out;
}

std::string lower(std::string_view s) { return text::Lower(s); }

}  // namespace

std::span<const sqlschema::Step> AIStoreSchemaSteps() { return Steps; }

json::Object aiEventJson(const aiEventRecord& r) {
  return json::Object()
      .always("id", r.id)
      .always("ruleId", r.ruleId)
      .always("camera", r.camera)
      .always("label", r.label)
      .always("confidence", r.confidence)
      .always("x1", r.x1)
      .always("y1", r.y1)
      .always("x2", r.x2)
      .always("y2", r.y2)
      .whenNotEmpty("plate", r.plate)
      .whenNotEmpty("faceLabel", r.faceLabel)
      .always("retentionDays", r.retentionDays)
      .always("createdAt", r.createdAt);
}

json::Object knownFace::toJson() const {
  return json::Object()
      .always("id", id)
      .whenNotEmpty("personId", personId)
      .always("name", name)
      .whenNotEmpty("embedding", embedding)
      .always("createdAt", createdAt);
}

std::string aiStorePath(const platform::System& sys, std::string_view stateDirectory) {
  std::string dir(text::Trim(stateDirectory));
  if (dir.empty()) dir = sys.path(platform::paths::DefaultStateDir);
  return (std::filesystem::path(dir) / "guard-ai.sqlite").string();
}

aiEventStore::aiEventStore(const platform::System& sys, std::unique_ptr<SQLite::Database> db)
    : sys_(sys), db_(std::move(db)) {}
aiEventStore::~aiEventStore() = default;

// The file is created with mode 0600 before SQLite opens it, because SQLite would create a missing
// one with its own wider default mode. The flags hold no O_TRUNC, so an existing database keeps
// its content and its mode.
Result<std::shared_ptr<aiEventStore>> aiEventStore::Open(const platform::System& sys, const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // Makes the last directory level only. The result is ignored because the directory usually
  // exists already; a missing parent shows up as a failure to open the database below.
  if (!dir.empty()) (void)::mkdir(dir.c_str(), 0755);
  // Known faces are biometric data: a new file is private to the dashboard's account.
  if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->exec(ConnectionSettings);
  } catch (const SQLite::Exception& e) {
    return Error("open AI store", Error(e.what(), &AIStoreFailed));
  }
  // Must come before addPersonColumn, which needs the known_faces table to exist. In a new file
  // the table already has the column and that step changes nothing.
  if (auto up = sqlschema::Upgrade(*db, Steps); !up) return Error("open AI store", up.error());
  try {
    addPersonColumn(*db);
  } catch (const SQLite::Exception& e) {
    return Error("open AI store", Error(e.what(), &AIStoreFailed));
  }
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<aiEventStore>(new aiEventStore(sys, std::move(db)));
}

// Cut to whole seconds, so rows written within one second share a created_at; listKnownFaces needs
// its second sort key, rowid, for that reason.
std::string aiEventStore::now() const {
  return timefmt::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(sys_.now()));
}

void aiEventStore::record(const aiEventRecord& r) {
  std::lock_guard lock(mu_);
  try {
    SQLite::Statement insert(*db_,
                             "INSERT OR REPLACE INTO ai_events (id, rule_id, camera, label, confidence, x1, y1, x2, y2, "
                             "plate, face_label, retention_days, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // Bind positions count from 1 and getColumn positions from 0: the plate is bound at 10 here
    // and read at 9 in query. A new column has to shift both sets of numbers.
    insert.bind(1, r.id);
    insert.bind(2, r.ruleId);
    insert.bind(3, r.camera);
    insert.bind(4, r.label);
    insert.bind(5, r.confidence);
    insert.bind(6, r.x1);
    insert.bind(7, r.y1);
    insert.bind(8, r.x2);
    insert.bind(9, r.y2);
    insert.bind(10, r.plate);
    insert.bind(11, r.faceLabel);
    insert.bind(12, r.retentionDays > 0 ? r.retentionDays : DefaultRetentionDays);
    insert.bind(13, r.createdAt.empty() ? now() : r.createdAt);
    insert.exec();
  } catch (const SQLite::Exception&) {
    // Lost, as the store promises: an incident never waits for its AI row.
  }
}

std::vector<aiEventRecord> aiEventStore::query(std::string_view camera, std::string_view label, std::string_view q,
                                               int limit) {
  // An out-of-range limit falls to 50 and not to the nearest bound: 200 gives 200, but 201 and 0
  // both give 50.
  const std::size_t most = limit >= 1 && limit <= 200 ? std::size_t(limit) : 50;
  const std::string needle = lower(guardTrimName(q));
  std::vector<aiEventRecord> out;
  std::lock_guard lock(mu_);
  try {
    SQLite::Statement rows(*db_,
                           "SELECT id, rule_id, camera, label, confidence, x1, y1, x2, y2, plate, face_label, "
                           "retention_days, created_at FROM ai_events ORDER BY created_at DESC LIMIT ?");
    rows.bind(1, QueryWindow);
    // The size is tested first, so no further row is fetched once enough have matched.
    while (out.size() < most && rows.executeStep()) {
      aiEventRecord r;
      // A column that can't be read costs only its own row. An exception from stepping the
      // statement goes to the outer handler instead, which drops the rows gathered so far.
      try {
        r.id = rows.getColumn(0).getString();
        r.ruleId = rows.getColumn(1).getString();
        r.camera = rows.getColumn(2).getString();
        r.label = rows.getColumn(3).getString();
        r.confidence = rows.getColumn(4).getDouble();
        r.x1 = rows.getColumn(5).getDouble();
        r.y1 = rows.getColumn(6).getDouble();
        r.x2 = rows.getColumn(7).getDouble();
        r.y2 = rows.getColumn(8).getDouble();
        r.plate = rows.getColumn(9).getString();
        r.faceLabel = rows.getColumn(10).getString();
        r.retentionDays = rows.getColumn(11).getInt();
        r.createdAt = rows.getColumn(12).getString();
      } catch (const SQLite::Exception&) {
        continue;
      }
      if (!camera.empty() && r.camera != camera) continue;
      if (!label.empty() && !text::EqualFold(r.label, label)) continue;
      // The four fields are joined by spaces before the search, so a needle may span neighbours:
      // "car ab1" finds label "car" with plate "AB1".
      if (!needle.empty() &&
          lower(r.label + " " + r.plate + " " + r.faceLabel + " " + r.camera).find(needle) == std::string::npos)
        continue;
      out.push_back(std::move(r));
    }
  } catch (const SQLite::Exception&) {
    return {};
  }
  return out;
}

// Each call inserts a row under a new random id, so enrolling the same name twice gives two faces,
// and both take part in matching.
Result<knownFace> aiEventStore::addKnownFace(std::string_view name, const std::vector<double>& embedding) {
  knownFace face{crypto::RandomText(), "", guardTrimName(name), embedding, now()};
  std::lock_guard lock(mu_);
  try {
    SQLite::Statement insert(*db_,
                             "INSERT INTO known_faces (id, person_id, name, embedding_json, created_at) VALUES (?, '', ?, ?, ?)");
    insert.bind(1, face.id);
    insert.bind(2, face.name);
    insert.bind(3, embeddingText(embedding));
    insert.bind(4, face.createdAt);
    insert.exec();
  } catch (const SQLite::Exception& e) {
    return Error("save known face", Error(e.what(), &AIStoreFailed));
  }
  return face;
}

Result<knownFace> aiEventStore::upsertKnownFace(std::string_view personId, std::string_view name,
                                                const std::vector<double>& embedding) {
  // The random id and the current time are only the values for a new row; both are replaced below
  // when the person is already enrolled.
  knownFace face{crypto::RandomText(), guardTrimName(personId), guardTrimName(name), embedding, now()};
  std::lock_guard lock(mu_);
  try {
    // Faces enrolled on the appliance all have an empty person_id. Looking up an empty one would
    // pick one of them and overwrite it, so an empty personId goes straight to a new row.
    if (!face.personId.empty()) {
      SQLite::Statement existing(*db_, "SELECT id FROM known_faces WHERE person_id = ? LIMIT 1");
      existing.bind(1, face.personId);
      // Taking over the found id is what makes the INSERT below conflict and become an UPDATE.
      // Lookup and upsert run under one lock, so another thread using this store can't add the
      // same person in between.
      if (existing.executeStep()) face.id = existing.getColumn(0).getString();
    }
    // The answer carries what the row holds after the statement: an existing row keeps its
    // person and creation time.
    SQLite::Statement upsert(*db_,
                             "INSERT INTO known_faces (id, person_id, name, embedding_json, created_at) VALUES (?, ?, ?, ?, ?) "
                             "ON CONFLICT(id) DO UPDATE SET name = excluded.name, embedding_json = excluded.embedding_json "
                             "RETURNING COALESCE(person_id, ''), created_at");
    upsert.bind(1, face.id);
    upsert.bind(2, face.personId);
    upsert.bind(3, face.name);
    upsert.bind(4, embeddingText(embedding));
    upsert.bind(5, face.createdAt);
    if (!upsert.executeStep()) return Error("save known face: no row", &AIStoreFailed);
    face.personId = upsert.getColumn(0).getString();
    face.createdAt = upsert.getColumn(1).getString();
    // Steps the statement to its end: outside a transaction SQLite commits when the statement
    // completes, and a failure at that point still reaches the handler below.
    while (upsert.executeStep()) {
    }
  } catch (const SQLite::Exception& e) {
    return Error("save known face", Error(e.what(), &AIStoreFailed));
  }
  return face;
}

std::vector<knownFace> aiEventStore::listKnownFaces() {
  std::vector<knownFace> out;
  std::lock_guard lock(mu_);
  try {
    // Rows of the same second come newest first too.
    SQLite::Statement rows(*db_,
                           "SELECT id, COALESCE(person_id, ''), name, embedding_json, created_at FROM known_faces "
                           "ORDER BY created_at DESC, rowid DESC");
    while (rows.executeStep()) {
      knownFace f;
      try {
        f.id = rows.getColumn(0).getString();
        f.personId = rows.getColumn(1).getString();
        f.name = rows.getColumn(2).getString();
        f.embedding = embeddingOf(rows.getColumn(3).getString());
        f.createdAt = rows.getColumn(4).getString();
      } catch (const SQLite::Exception&) {
        continue;
      }
      out.push_back(std::move(f));
    }
  } catch (const SQLite::Exception&) {
    return {};
  }
  return out;
}

bool aiEventStore::deleteKnownFace(std::string_view id) {
  std::lock_guard lock(mu_);
  try {
    SQLite::Statement del(*db_, "DELETE FROM known_faces WHERE id = ?");
    del.bind(1, std::string(id));
    // The count of deleted rows is 0 for an unknown id. A database failure gives false as well, so
    // a caller can't tell the two apart.
    return del.exec() > 0;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// The dot product divided by the product of the lengths, from -1 to 1, so only direction counts.
// For {3, 4} and {6, 8}: dot 50, na 25, nb 100, and 50 / (5 * 10) = 1.
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // A vector of zeros has no direction, and the division below would be 0 / 0.
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

faceMatch matchFaceDetailed(aiEventStore& store, const std::vector<double>& embedding) {
  faceMatch best{std::string(UnknownStranger), ""};
  // Starting at the threshold lets one comparison test both the minimum and the best so far.
  // Scores of 0.44, 0.50 and 0.47 skip the first, take the second and raise the bar to 0.50, which
  // the third misses.
  double score = FaceMatchThreshold;
  // Newest first, and a later face of the same score replaces the earlier: the oldest wins.
  for (const knownFace& face : store.listKnownFaces()) {
    const double s = cosineSimilarity(embedding, face.embedding);
    if (s >= score) {
      best = {face.name, face.personId};
      score = s;
    }
  }
  return best;
}

}  // namespace vorn::backend
