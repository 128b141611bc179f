#pragma once
// A DVR's ISAPI video-input endpoint for tests: GET /ISAPI/System/Video/inputs/channels
// behind an HTTP digest login (MD5, qop auth), answering each channel's `resDesc` as the
// test sets it, or a chosen status instead.
//
//   IsapiStandin dvr;                      // 127.0.0.1, a free port
//   ASSERT_TRUE(dvr.start()) << dvr.failure();
//   dvr.setResDesc(1, "NO VIDEO");
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.hpp"

namespace vorn::testing {

class IsapiStandin {
 public:
  struct Options {
    std::string user = "admin";
    std::string password = "camera-pass";
    std::string listen = "127.0.0.1:0";
  };

  IsapiStandin() : IsapiStandin(Options{}) {}
  explicit IsapiStandin(Options options);
  ~IsapiStandin();

  bool start();
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }

  // The channel list answered (channel 1 "1920*1080P25" to begin with).
  void setResDesc(int channel, std::string resDesc);
  // A status other than 0 is answered to logged-in requests instead of the list.
  void setStatus(int status) { status_ = status; }
  // A raw body answered with 200 instead of the list (empty: the list).
  void setBody(std::string body);

  int requests() const { return requests_; }        // every request, challenges included
  int answered() const { return answered_; }        // requests that passed the login
  std::string lastTarget() const;

 private:
  Options options_;
  std::unique_ptr<http::Server> server_;
  std::string failure_;
  int port_ = 0;
  std::atomic<int> status_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> answered_{0};
  mutable std::mutex mu_;
  std::map<int, std::string> channels_;
  std::string body_;
  std::string lastTarget_;
  std::string nonce_;
};

// MD5 in lower-case hex.
std::string Md5Hex(const std::string& data);

}  // namespace vorn::testing
