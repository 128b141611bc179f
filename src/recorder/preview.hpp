#pragma once
// The live preview that keeps running while recording is paused, and the storage pause
// that ends by itself once the recordings volume is usable again.
#include <chrono>
#include <string>

#include "errors/error.hpp"
#include "recorder/environment.hpp"
#include "recorder/live_profile.hpp"
#include "tasks/context.hpp"

namespace vorn::recorder {

// The preview-only capture until it ends; always an error: "camera preview stopped (...)".
Status liveOnly(const tasks::Context& ctx, const Environment& env, const std::string& source, const std::string& live,
                const LiveProfile& profile);
// In direct live mode the direct workers keep the images: just wait for the context.
Status previewWhilePaused(const tasks::Context& ctx, const Environment& env, const std::string& source,
                          const std::string& live, bool direct, const LiveProfile& profile);
// Marks the pause in the live directory, previews, and re-checks the volume every 10 s;
// no error once the volume is usable again, else the preview's result.
Status previewUntilStorageReturns(const tasks::Context& ctx, const Environment& env, const std::string& camera,
                                  const std::string& source, const std::string& live, bool direct,
                                  const LiveProfile& profile);

}  // namespace vorn::recorder
