#pragma once
// An RTSP camera stand-in for tests: Debian's GStreamer RTSP server (rtsp_camera.py) serving
// H.264 test video on loopback, on camera-style paths, behind a digest login.
//
//   RtspCamera cam;
//   ASSERT_TRUE(cam.start()) << cam.failure();
//   record(cam.url("/Streaming/channels/101"));
//   cam.dropClients();   // the stream is cut, the camera stays reachable
//   cam.stop();          // the camera goes away; start() brings it back on the same port
//   cam.freeze();        // the camera stalls with its connections open
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorn::testing {

class RtspCamera {
 public:
  struct Options {
    std::string user = "admin";
    std::string password = "camera-pass";  // empty: no login
    // The first path carries the main stream, later ones a half-size sub stream.
    std::vector<std::string> paths = {"/Streaming/channels/101", "/Streaming/channels/102"};
    int width = 640;
    int height = 360;
    int fps = 10;
    // GStreamer's videotestsrc pattern; "snow" makes a camera-like bitrate.
    std::string pattern = "ball";
    // Where it listens: loopback on a free port unless told; `netns` is the path of a
    // network namespace (/run/netns/<name>) the server runs in.
    std::string address = "127.0.0.1";
    int port = 0;
    std::string netns;
  };

  RtspCamera() : RtspCamera(Options{}) {}
  explicit RtspCamera(Options options);
  ~RtspCamera();
  RtspCamera(const RtspCamera&) = delete;
  RtspCamera& operator=(const RtspCamera&) = delete;

  // Starts the server and waits until it listens (up to 15 s). The first start takes a
  // free loopback port; later starts reuse it, which only a private network namespace
  // (support/private_network.hpp) keeps safe: elsewhere another program may have taken
  // the port meanwhile, and a restart is refused. False with failure() set when it cannot.
  bool start();
  // The camera freezes (SIGSTOP): connections stay open, but no data flow until thaw().
  void freeze();
  void thaw();
  // Kills the server: open connections break and new ones are refused.
  void stop();
  // Ends every open session; the server goes on accepting new ones.
  void dropClients();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  // rtsp://user:password@127.0.0.1:port<path>, without the login when `withLogin` is false.
  std::string url(std::string_view path, bool withLogin = true) const;
  const std::string& failure() const { return failure_; }
  const Options& options() const { return options_; }

 private:
  Options options_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string failure_;
};

}  // namespace vorn::testing
