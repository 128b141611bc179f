#pragma once
// A scripted RTSP peer on loopback for what the GStreamer stand-in cannot do: Basic logins,
// odd challenges, refusals, broken status lines, SDP without video, sessions that end early.
// Each request (read up to its empty line) is handed to the script, whose text is sent back
// as it stands; nullopt closes the connection. Connections are served one after another.
//
//   ScriptedRtsp peer([](const RtspRequest& r) -> std::optional<std::string> {
//     return "RTSP/1.0 404 Not Found\r\nCSeq: " + r.cseq + "\r\n\r\n";
//   });
//   diagnoseRTSP(ctx, peer.url("/stream", "admin", "pw"));
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::testing {

struct RtspRequest {
  std::string text;           // the request as received, its empty line included
  std::string method;         // first word of the request line
  std::string cseq;           // the CSeq value, "" when absent
  std::string authorization;  // the Authorization value, "" when absent
  int index = 0;              // 0 for the first request of its connection
};

class ScriptedRtsp {
 public:
  using Script = std::function<std::optional<std::string>(const RtspRequest&)>;

  // Listens on `address` (an IPv4 address of this network namespace) and `port`, a free
  // one when 0.
  explicit ScriptedRtsp(Script script, std::string address = "127.0.0.1", int port = 0);
  ~ScriptedRtsp();
  ScriptedRtsp(const ScriptedRtsp&) = delete;
  ScriptedRtsp& operator=(const ScriptedRtsp&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // rtsp://[user:password@]address:port<path>
  std::string url(std::string_view path, std::string_view user = "", std::string_view password = "") const;
  // Every request received so far, in order.
  std::vector<RtspRequest> requests() const;

  // A reply with a status line, CSeq, the extra header lines (each ending "\r\n") and a body
  // with its Content-Length.
  static std::string reply(const RtspRequest& r, std::string_view statusLine, std::string_view headers = "",
                           std::string_view body = "");
  // SDP with one video (H.264) or one audio media line.
  static std::string sdp(bool video);

 private:
  void serve();
  void serveConnection(int fd);

  Script script_;
  std::string address_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  int connFd_ = -1;
  bool stopping_ = false;
  std::vector<RtspRequest> requests_;
  std::thread thread_;
};

}  // namespace vorn::testing
