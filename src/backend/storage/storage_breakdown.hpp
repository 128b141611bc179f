#pragma once
// How the appliance's space divides between the system with its reserve, the AI models,
// the recordings and the space still free for them, and how many days the recordings loop
// is expected to hold. The reserve follows the recorder's own rule so the figures agree
// with what the recorder keeps.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/handler.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

using WallTime = std::chrono::system_clock::time_point;

struct StorageBreakdown {
  std::string Mode = "appliance";
  bool SharedDisk = false;
  bool LoopActive = true;
  std::uint64_t TotalBytes = 0;
  std::uint64_t OSAndModelsUsedBytes = 0;
  std::uint64_t AIModelsUsedBytes = 0;
  std::uint64_t OSAndModelsReserveBytes = 0;
  std::uint64_t AIModelsHeadroomBytes = 0;
  std::uint64_t RecordingsUsedBytes = 0;
  std::uint64_t RecordingsAvailableBytes = 0;
  std::uint64_t RecordingsPoolBytes = 0;
  std::int64_t RecordingsClipCount = 0;
  std::string OldestClipAt;
  bool LoopRotating = false;
  double EstimatedRetentionDays = 0;
  std::string RetentionStatus;
  json::Object toJson() const;
};

inline constexpr std::uint64_t AIModelsHeadroom = 4294967296ULL;  // 4 GiB

// Never fails: what cannot be measured counts as zero.
StorageBreakdown computeStorageBreakdown(const platform::System& sys, bool preview);

struct RetentionEstimate {
  bool loopFull = false;
  double days = 0;
  std::string text;
};
RetentionEstimate computeRetentionEstimate(WallTime now, std::optional<WallTime> oldest, std::uint64_t used,
                                           std::uint64_t available, std::uint64_t pool);

struct RecordingsSummary {
  std::uint64_t bytes = 0;
  std::int64_t clips = 0;
  std::optional<WallTime> oldest;
};
// The clips (*.mp4) under <mount>/korvel-recordings/<camera>/; links and partial segments skipped.
RecordingsSummary scanRecordingsSummary(const std::string& recordingsMount);
// Regular files under `folder`, links never followed; errors skip what they hide.
std::uint64_t dirSizeBytes(const std::string& folder);
// "20060102T150405Z" as a UTC time, checked field by field.
std::optional<WallTime> parseClipTime(std::string_view text);

// GET /api/storage/breakdown.
http::Handler storageBreakdownHandler(const platform::System& sys, bool preview);

}  // namespace vorn::backend
