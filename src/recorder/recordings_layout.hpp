#pragma once
// The recordings volume as the recorder lays it out:
//   <volume>/korvel-recordings/<camera>/capture-<ID>-<NNNNNN>.partial   segment being written
//   <volume>/korvel-recordings/<camera>/<time>-<ID>-C-<NNNNNN>.mp4      published clip
//   <volume>/korvel-recordings/.fifo-prune.lock                         prune lock
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "mounted/confined_root.hpp"
#include "patterns/pattern.hpp"
#include "platform/system.hpp"

namespace vorn::recorder {

using WallTime = std::chrono::system_clock::time_point;

// A camera's name: its recorder unit instance, recordings folder, runtime directory and the
// stem of its media server streams. The helper, the recorder and the dashboard share it.
inline constexpr std::string_view CameraNameExpression = "^[a-z0-9][a-z0-9-]{0,47}$";
const patterns::Pattern& cameraName();
// "^capture-[A-Z2-7]{26}-[0-9]{6,}\.partial$"
const patterns::Pattern& incompleteClip();
// "^[0-9]{8}T[0-9]{6}Z-[A-Z2-7]+-(C-)?[0-9]{6,}\.mp4$"
const patterns::Pattern& completedClip();

// The same tests as the two clip patterns, written out: a volume's folders hold hundreds of
// thousands of entries, and this test runs on every one before anything else.
bool isCompletedClipName(std::string_view name);
bool isIncompleteClipName(std::string_view name);
// `pattern`'s full match, through the written-out test for the two clip patterns.
bool matchesName(const patterns::Pattern& pattern, std::string_view name);

inline constexpr std::string_view RecordingsFolder = "korvel-recordings";
inline constexpr std::string_view PruneLockName = ".fifo-prune.lock";

// A fresh capture identifier: 26 base32 characters from the cryptographic source.
std::string newCaptureID();
// "20060102T150405Z" in UTC, to the second.
std::string clipTimeStamp(WallTime t);
// <time>-<ID>-C-<NNNNNN>.mp4 for the segment `partial` ("capture-<ID>-<NNNNNN>.partial").
std::string clipName(WallTime start, std::string_view id, std::string_view partial, std::string_view prefix);
// "capture-<ID>-%06d.partial" for segment n.
std::string partialName(std::string_view prefix, uint64_t n);

// "capture-<ID>-%06d.partial": the segment muxer's name pattern.
std::string segmentPattern(std::string_view prefix);
// Segments are fragmented MP4, one fragment per key frame, each flushed as it is written:
// what reached the disk before a crash or a full disk still plays.
inline constexpr std::string_view FragmentedMp4Options = "movflags=+frag_keyframe+empty_moov+default_base_moof:flush_packets=1";
// The segment muxer's output (fragmented as above): stream copy of the first video stream, 16:9, clips of
// `seconds` (decimal text), timestamps from zero, the CSV list on standard output, files
// named by `pattern`.
std::vector<std::string> segmentOutputArgs(std::string_view seconds, std::string_view pattern);

// The camera's clip directory on the mounted recordings volume, created (0750) when missing.
Result<mounted::Root> openCameraStorage(const platform::System& sys, const std::string& camera);

}  // namespace vorn::recorder
