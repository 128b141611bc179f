#pragma once
// The business portal for tests, on a loopback HTTP server: it checks the key headers and
// the signature of every event with its own HMAC, can answer 500 to the next deliveries,
// hold one delivery until released, serve a roster with photos, and answer pairing-status
// requests from a script.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server.hpp"

namespace vorn::testing {

class PortalStandIn {
 public:
  struct Call {
    std::string method, path, body, key, tenant, signature, contentType;
  };
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
  };

  PortalStandIn(std::string apiKey, std::string secret);
  ~PortalStandIn();

  const std::string& base() const { return base_; }

  // The next n deliveries are answered 500.
  void failEvents(int n);
  // The n-th delivery from now waits until release() and is then refused (503), as by a
  // portal whose client went away; waitHeld() tells when it came.
  void holdEvent(int n);
  bool waitHeld(std::chrono::milliseconds limit);
  void release();

  void setRoster(Answer a);
  void setPhoto(const std::string& path, Answer a);
  // Pairing-status answers in order; the last one repeats.
  void setPairStatuses(std::vector<Answer> answers);

  std::vector<Call> calls() const;
  int count(const std::string& method, const std::string& path) const;
  // Accepted events (signature and key right, answered 2xx), in order of acceptance.
  std::vector<std::string> accepted() const;
  bool waitFor(const std::string& method, const std::string& path, int n,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  void serve(http::ResponseWriter& w, http::Request& r);

  const std::string apiKey_, secret_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::vector<std::string> accepted_;
  int failing_ = 0;
  int deliveries_ = 0;
  int holdAt_ = 0;
  bool held_ = false, released_ = false;
  Answer roster_{200, R"({"tenant_id":"t1","count":0,"roster":[]})"};
  std::map<std::string, Answer> photos_;
  std::vector<Answer> statuses_;
  std::size_t statusAt_ = 0;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

}  // namespace vorn::testing
