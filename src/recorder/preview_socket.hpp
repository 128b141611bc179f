#pragma once
// The datagram socket on which the dashboard asks a direct-live recorder for video and
// images. A request stays live for a while after it arrives; the socket reader only stamps
// the demand clocks, and the workers read them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "files/unique_fd.hpp"
#include "tasks/context.hpp"

namespace vorn::recorder {

// Time of the last request as nanoseconds since the Unix epoch; 0 = never.
using DemandClock = std::atomic<int64_t>;

struct DemandClocks {
  DemandClock mainVideo{0};
  DemandClock gridImage{0};
  DemandClock mainImage{0};
};

enum class PreviewWord { None, GridJpeg, MainJpeg, MainVideo };

// Exactly "grid-jpeg", "main-jpeg" or "main-video", nothing before or after; else None.
PreviewWord previewWord(std::string_view datagram);
void stampDemand(PreviewWord word, DemandClocks& clocks, int64_t nowNanos);
int64_t wallNanos();

// A Unix datagram socket at `path` (an old one removed first), mode 0660.
Result<files::UniqueFd> listenPreviewSocket(const std::string& path);

// Reads datagrams until `ctx` ends or the socket fails; each read waits at most
// `readDeadline`. `wake` (an eventfd, or -1) ends the wait early.
void readPreviewRequests(const tasks::Context& ctx, int socket, int wake, DemandClocks& clocks,
                         std::chrono::milliseconds readDeadline);

}  // namespace vorn::recorder
