#pragma once
// Recording one camera into clips of the configured length for as long as the context lives:
// ffmpeg's segment muxer copies the stream into partial files, each finished segment is
// published under its clip name, and a storage monitor watches the volume every 2 s.
#include <chrono>
#include <string>

#include "errors/error.hpp"
#include "recorder/environment.hpp"
#include "recorder/live_profile.hpp"
#include "tasks/context.hpp"

namespace vorn::recorder {

// No error only after a change of the clip length (every segment ffmpeg listed has been
// published by then). A failure of the recordings volume is a RecordingStorage error;
// every other end, the context's included, is a plain error. The `recording` marker is
// removed whenever it returns.
Status record(const tasks::Context& ctx, const Environment& env, const std::string& camera, const std::string& source,
              const std::string& live, std::chrono::nanoseconds retention, const LiveProfile& profile, bool direct);

// One recording pass of the recorder: record, and when the recordings volume fails while
// the pass is still live, log the pause and preview until the volume is usable again (no
// error then, so that the next pass records at once).
Status recordWithStorageGuard(const tasks::Context& ctx, const Environment& env, const std::string& camera,
                              const std::string& source, const std::string& live, std::chrono::nanoseconds retention,
                              const LiveProfile& profile, bool direct);

}  // namespace vorn::recorder
