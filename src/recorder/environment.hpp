#pragma once
// What a recorder's work needs beside its arguments: the platform seam and the intervals,
// which tests shorten so that clip boundaries and pauses happen in seconds.
#include <chrono>

#include "platform/system.hpp"

namespace vorn::recorder {

struct Timing {
  std::chrono::milliseconds clipMinute{60000};                // one minute of the clip length setting
  std::chrono::milliseconds monitorInterval{2000};            // storage monitor and heartbeat
  std::chrono::milliseconds housekeepingInterval{3600000};    // partial cleanup and retention while recording
  std::chrono::milliseconds storageRecheck{10000};            // volume re-check during a storage pause
  std::chrono::milliseconds interruptGrace{4000};             // SIGINT to SIGKILL of a preview capture
  // SIGINT to SIGKILL of a recording capture: longer than ffmpeg's 8 s input time-out, so
  // a capture stopped while its camera stalls still closes and lists its segment.
  std::chrono::milliseconds recordingGrace{10000};
};

struct Environment {
  const platform::System& sys;
  Timing timing{};
};

}  // namespace vorn::recorder
