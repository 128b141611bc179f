#pragma once
// The names in a camera's live directory that the recorder writes and the dashboard reads:
// preview images, state markers, the device identity, the preview socket and its words,
// and the HLS outputs of direct live mode. Both sides include this one header.
#include <string_view>

namespace vorn::recorder {

// Preview images.
inline constexpr std::string_view MainPreviewFile = "latest.jpg";
inline constexpr std::string_view SubPreviewFile = "latest-sub.jpg";

// State markers: empty files whose presence, and for some their age, carries the state.
inline constexpr std::string_view RecordingMarker = "recording";
inline constexpr std::string_view StorageBlockedMarker = "recording-storage-blocked";
inline constexpr std::string_view PartialCleanupMarker = "partial-cleanup";
inline constexpr std::string_view NotInstalledMarker = "not-installed";
inline constexpr std::string_view VideoLossMarker = "video-loss";
inline constexpr std::string_view SingleStreamMarker = "single-stream";
inline constexpr std::string_view PreviewWidescreenMarker = "preview-widescreen";

// The camera's device identity, for grouping recorder channels.
inline constexpr std::string_view DeviceSourceFile = "device.json";

// The datagram socket of direct live mode and the words it takes.
inline constexpr std::string_view PreviewSocketFile = "preview.sock";
inline constexpr std::string_view GridJpegWord = "grid-jpeg";
inline constexpr std::string_view MainJpegWord = "main-jpeg";
inline constexpr std::string_view MainVideoWord = "main-video";

// HLS outputs of direct live mode: <prefix>.m3u8 and its segments.
inline constexpr std::string_view GridOutput = "grid";
inline constexpr std::string_view MainOutput = "main";
inline constexpr std::string_view GridPlaylistFile = "grid.m3u8";
inline constexpr std::string_view MainPlaylistFile = "main.m3u8";

}  // namespace vorn::recorder
