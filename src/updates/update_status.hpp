#pragma once
// The updater's status records: what the last update check and the last backend
// installation ended with, as the updater leaves them in its status files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "json/object.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::updates {

struct StagedRelease {
  std::string component;
  std::string channel;
  std::uint64_t sequence = 0;
  std::uint64_t size = 0;
  std::string source;  // "downloaded" or "cached"
  std::string sha256;

  void fromJson(json::Fields& f);
  json::Object toJson() const;
};

// One status file; `at` keeps the offset it was written in.
struct UpdateStatus {
  std::string result;
  timefmt::ZonedTime at;
  std::vector<StagedRelease> releases;

  json::Object toJson() const;
};

// The results an updater writes; any other one is not a status.
bool AcceptedUpdateResult(std::string_view result);

// The status in the file at `path`: one JSON value from its first 8192 bytes. Nothing when
// the file cannot be read or decoded, `at` is missing or zero, or the result is not accepted.
std::optional<UpdateStatus> ReadUpdateStatus(const std::string& path);
// The same on the file's first bytes.
std::optional<UpdateStatus> DecodeUpdateStatus(std::string_view text);

}  // namespace vorn::updates
