// A direct-video camera "door" as the appliance runs it, for the browser tests: the RTSP
// camera stand-in, the recorder's direct live in the camera's runtime directory, and the
// dashboard's own frame and video routes on a loopback port. Prints the routes' address
// ("127.0.0.1:<port>") once they listen and runs until its standard input closes.
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "backend/live/live_frames.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "platform/paths.hpp"
#include "recorder/direct_live.hpp"
#include "recorder/stream_profiles.hpp"
#include "support/rtsp_camera.hpp"
#include "support/temp_root.hpp"

using namespace vorn;

int main() {
  testing::TempRoot root;
  const platform::System sys = root.system();
  std::filesystem::create_directories(std::filesystem::path(root.path(platform::paths::Ffmpeg)).parent_path());
  std::filesystem::create_symlink("/usr/bin/ffmpeg", root.path(platform::paths::Ffmpeg));
  const std::string live = root.path(std::string(platform::paths::CameraRuntimePrefix) + "door");
  std::filesystem::create_directories(live);

  testing::RtspCamera camera;
  if (!camera.start()) {
    std::cerr << camera.failure() << "\n";
    return 1;
  }
  auto address = url::Parse(camera.url("/Streaming/channels/101"));
  if (!address) return 1;
  const auto streams = recorder::streamProfiles(*address);
  const recorder::Environment env{sys};
  auto stopLive = recorder::startDirectLive(tasks::Context::background(), env, live, streams.alternate,
                                            recorder::PreviewSource{address->string(), streams.profile},
                                            streams.alternateProfile);
  if (!stopLive) {
    std::cerr << stopLive.error().text() << "\n";
    return 1;
  }

  http::Router router;
  router.handle("GET /api/cameras/{camera}/frame", backend::liveCameraFrame(sys, {}));
  router.handle("GET /api/cameras/{camera}/video/{asset}", backend::liveVideoAsset(sys, {}));
  http::Server server([&](http::ResponseWriter& w, http::Request& r) { router.serve(w, r); });
  auto bound = server.listen("127.0.0.1:0");
  if (!bound) {
    std::cerr << bound.error().text() << "\n";
    (*stopLive)();
    return 1;
  }
  std::cout << *bound << std::endl;

  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.shutdown();
  (*stopLive)();
  camera.stop();
  return 0;
}
