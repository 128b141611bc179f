#pragma once
// The PPE rules of the portal link: per camera, zone and shift, the protective equipment that
// workers must wear. Kept in `pendrix_ppe_rules` of the link's store and listed; nothing in
// this program evaluates them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "http/handler.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"

namespace SQLite {
class Database;
}

namespace vorn::backend {

class pendrixLink;

struct PendrixPPERule {
  std::string id;  // 26 characters of random text when the caller gives none
  std::string cameraName;
  std::string zoneName;
  std::string shiftName;
  std::optional<std::vector<std::string>> requiredPpe;  // null when missing

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

// The largest rule body the route reads.
inline constexpr std::size_t MaxPPERuleBody = 64 << 10;

// A posted rule (unknown keys ignored); false when the body does not decode or its camera is
// blank. The names are kept as sent.
bool readPPERule(std::string_view body, PendrixPPERule& out);

// Every rule in the store's own order; a row that can't be read is skipped, a failed query
// gives none.
std::vector<PendrixPPERule> listPPERules(SQLite::Database& db);
// Inserts the rule, or replaces the names and equipment of the rule with its id.
Status savePPERule(SQLite::Database& db, const PendrixPPERule& rule);

// GET lists the rules; POST saves one and answers it as stored.
http::Handler pendrixPPERulesHandler(pendrixLink& link);

}  // namespace vorn::backend
