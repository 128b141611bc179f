#pragma once
// The local media server's HTTP interface as a test sees it: PUT and DELETE on /api/streams
// are recorded and answered with a chosen status. The re-streams themselves come from a
// camera stand-in serving the stream names as paths.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.hpp"
#include <vector>

namespace vorn::testing {

class MediaServerStandin {
 public:
  struct Call {
    std::string method;
    std::string path;
    std::string name;  // decoded query parameters
    std::string src;
  };

  explicit MediaServerStandin(int status = 200) : status_(status) {}
  ~MediaServerStandin();

  bool start();
  const std::string& failure() const { return failure_; }
  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void setStatus(int status) { status_ = status; }
  std::vector<Call> calls() const;

 private:
  std::unique_ptr<http::Server> server_;
  std::string failure_;
  int port_ = 0;
  std::atomic<int> status_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace vorn::testing
