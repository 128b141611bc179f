#pragma once
// The AI event store, guard-ai.sqlite: one row per Guard incident the detector confirmed,
// and the known faces the owner enrolled or the portal's roster brought. One connection,
// one statement at a time under the store's mutex; rows are never deleted by the system.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/guard/guard_ai.hpp"
#include "errors/error.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"
#include "sqlschema/schema_version.hpp"

namespace SQLite {
class Database;
}

namespace vorn::backend {

// The store's schema, oldest step first.
std::span<const sqlschema::Step> AIStoreSchemaSteps();

// The record as the routes answer it: `plate` and `faceLabel` left out when empty.
json::Object aiEventJson(const aiEventRecord& r);

struct knownFace {
  std::string id;
  std::string personId;  // the portal's; empty for a face enrolled on the appliance
  std::string name;
  std::vector<double> embedding;
  std::string createdAt;

  json::Object toJson() const;
};

// The database file: "guard-ai.sqlite" in the trimmed state directory, else in the default one.
std::string aiStorePath(const platform::System& sys, std::string_view stateDirectory);

class aiEventStore {
 public:
  // Opens (creating, with its directory) the file and brings its schema up to date; `sys`
  // gives the times of new rows.
  static Result<std::shared_ptr<aiEventStore>> Open(const platform::System& sys, const std::string& path);
  ~aiEventStore();
  aiEventStore(const aiEventStore&) = delete;
  aiEventStore& operator=(const aiEventStore&) = delete;

  // Inserts or replaces the record; an empty time is now, a retention of 0 or less is 30 days.
  // A failure loses the record.
  void record(const aiEventRecord& r);
  // Among the newest 500 rows, newest first: those of `camera` (exactly), of `label` (in any
  // case) and whose label, plate, face label and camera hold `q` (in any case); at most
  // `limit` when that is 1..200, else 50. Empty when the query fails.
  std::vector<aiEventRecord> query(std::string_view camera, std::string_view label, std::string_view q, int limit);

  // A new face enrolled on the appliance.
  Result<knownFace> addKnownFace(std::string_view name, const std::vector<double>& embedding);
  // The face of the portal's person `personId`: the row already enrolled under it keeps its
  // id, person and creation time and gets the new name and embedding.
  Result<knownFace> upsertKnownFace(std::string_view personId, std::string_view name, const std::vector<double>& embedding);
  // Every face, newest first; unreadable rows left out, an undecodable embedding left empty.
  std::vector<knownFace> listKnownFaces();
  // True when a row was removed.
  bool deleteKnownFace(std::string_view id);

 private:
  aiEventStore(const platform::System& sys, std::unique_ptr<SQLite::Database> db);
  std::string now() const;

  const platform::System sys_;
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
};

// The name and person id of the best known face for `embedding`: a face must reach a
// similarity of 0.45, and among equal scores the older face wins; "Unknown Stranger" and
// no person id when none does.
struct faceMatch {
  std::string name;
  std::string personId;
};
faceMatch matchFaceDetailed(aiEventStore& store, const std::vector<double>& embedding);
// 0 when either is empty or all zero, or their lengths differ.
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);

inline constexpr std::string_view UnknownStranger = "Unknown Stranger";
inline constexpr double FaceMatchThreshold = 0.45;

}  // namespace vorn::backend
