#include "discovery/bound_devices.hpp"

#include <cctype>

#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"

namespace vorn::discovery {
namespace {

// 256 records of a few hundred bytes each; far more than that is not our file.
constexpr std::size_t MaxFileBytes = 8 << 20;

bool onlySpace(std::string_view s) {
  for (unsigned char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// A record of the file: the device as scanned and the identity it was kept with.
struct BoundRecord {
  Camera device;
  void fromJson(json::Fields& f) {
    device.fromJson(f);
    f.get("identity", device.identity);
  }
};

}  // namespace

json::Value boundDevicesJson(const std::vector<Camera>& list) {
  json::Value array = json::Value::array();
  for (const Camera& c : list) array.push_back(c.toJson().whenNotEmpty("identity", c.identity).value());
  return array;
}

Result<std::vector<Camera>> parseBoundDevices(std::string_view data) {
  std::size_t end = 0;
  auto value = json::ParseFirst(data, json::NoLimit, &end);
  if (!value) return value.error();
  if (!onlySpace(data.substr(end))) return Error("invalid character after top-level value", &json::ErrSyntax);
  std::vector<BoundRecord> records;
  if (Status s = json::Decode(*value, records, json::Mode::Lenient); !s.ok()) return s.error();
  // A JSON null decodes as no list at all, as an empty file of records would.
  std::vector<Camera> list;
  list.reserve(records.size());
  for (BoundRecord& r : records) list.push_back(std::move(r.device));
  return list;
}

Result<std::vector<Camera>> boundNearby::load() const {
  if (preview || directory.empty()) {
    std::lock_guard lock(mu);
    return session;
  }
  return loadHeld();
}

Result<std::vector<Camera>> boundNearby::loadHeld() const {
  if (preview || directory.empty()) return session;
  std::string path = directory + "/" + std::string(BoundDevicesFile);
  auto data = files::ReadFile(path, MaxFileBytes);
  if (!data) {
    if (data.error().is(files::NotFound)) return std::vector<Camera>{};
    return data.error();
  }
  auto list = parseBoundDevices(*data);
  if (!list) return Wrap("read " + path, list.error());
  return list;
}

}  // namespace vorn::discovery
