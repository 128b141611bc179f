#pragma once
// The devices the owner chose to keep, saved in bound-video-devices.json in the dashboard's
// state directory. This is the read side: readers take no lock, since the file is only ever
// replaced by a rename.
#include <mutex>
#include <string>
#include <vector>

#include "discovery/camera.hpp"
#include "errors/error.hpp"
#include "json/value.hpp"

namespace vorn::discovery {

inline constexpr std::string_view BoundDevicesFile = "bound-video-devices.json";

// The records of a bound-devices file: a JSON array of records (null reads as none) with
// nothing but space after it; anything else is an error. Keys match without regard to case.
// Each record may carry the scan identity its device had when it was kept ("identity");
// a file written before it was kept reads with none.
Result<std::vector<Camera>> parseBoundDevices(std::string_view data);

// The file's form of the list: every record with its scan identity beside it. The identity
// is what proves that a device found later at another address is this one.
json::Value boundDevicesJson(const std::vector<Camera>& list);

// The bound-device set. A plain one (no preview, a directory) reads the file; in preview
// mode or without a directory the in-memory session list stands in for it.
struct boundNearby {
  std::string directory;
  bool preview = false;
  mutable std::mutex mu;
  std::vector<Camera> session;

  boundNearby() = default;
  boundNearby(std::string dir, bool preview) : directory(std::move(dir)), preview(preview) {}

  // The list: a missing file is an empty list; any other read failure, or content that is
  // not a JSON array of records, is an error. Keys match without regard to case.
  Result<std::vector<Camera>> load() const;
  // load() for a caller that already holds mu.
  Result<std::vector<Camera>> loadHeld() const;
};

}  // namespace vorn::discovery
