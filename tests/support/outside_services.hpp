#pragma once
// One loopback server standing in for every outside web service a test needs: each path
// (query included, or the path alone) gets a canned answer, and every request is logged.
// It listens on plain HTTP and on HTTPS with a fresh self-signed certificate for 127.0.0.1.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "support/temp_root.hpp"

namespace vorn::testing {

class OutsideServices {
 public:
  struct Answer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    bool chunked = false;  // sent without Content-Length
    std::string location;  // Location field, for redirects
  };
  struct Call {
    std::string method;
    std::string target;     // path and query as sent
    std::string userAgent;  // "" when none was sent
  };

  OutsideServices();
  ~OutsideServices();

  // "http://127.0.0.1:<port>" and "https://127.0.0.1:<port>".
  const std::string& http() const { return http_; }
  const std::string& https() const { return https_; }
  // PEM file to trust for https().
  std::string caFile() const { return cert_; }

  // Answers `target` ("/a/b?x=1" exactly, or "/a/b" for any query); unknown targets get 404.
  void answer(const std::string& target, Answer a);
  std::vector<Call> calls() const;
  // Calls whose target starts with `prefix`.
  int count(const std::string& prefix) const;
  // While held, answers wait (logged on arrival) until release() or the caller goes away.
  void hold();
  void release();
  // Waits up to `limit` until `n` calls starting with `prefix` have arrived.
  bool waitFor(const std::string& prefix, int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  TempRoot root_;
  std::string cert_, key_;
  std::unique_ptr<http::Server> server_;
  std::string http_, https_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Call> calls_;
  bool held_ = false;
  mutable std::condition_variable changed_;
};

}  // namespace vorn::testing
