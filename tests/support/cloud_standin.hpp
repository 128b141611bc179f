#pragma once
// The maker's cloud for tests, on one loopback HTTPS server whose certificate (from a test
// CA) names the service's real host names: the account API (enroll, backup, status, push),
// the Guard event intake and the object store that presigned uploads go to (PUT with
// If-None-Match "*": 412 when the object exists). settings() points a client at it through
// the connect-to seam, so addresses keep their exact form (https, no port).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloudservice/service.hpp"
#include "http/server.hpp"
#include "support/test_ca.hpp"

namespace vorn::testing {

class CloudStandIn {
 public:
  static constexpr const char* UploadHost = "clips.objects.korvelvorn.com";
  static constexpr const char* SiteHost = "www.korvelvorn.com";  // the maker's web site (Guard intake)

  struct Account {
    std::string license;
    std::string name = "Cloud 1 TB";
    bool active = true;
    std::int64_t uploadMbps = 1000;
    std::string quotaBytes = "1000000000000";
    std::string message;
  };
  struct Call {
    std::string method, host, path, query, authorization, body;
  };
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::string location;  // a Location header when set
  };
  // Sees every request before the stand-in's own rules; an answer replaces them.
  using Intercept = std::function<std::optional<Answer>(const Call&)>;
  struct Object {
    std::uint64_t bytes = 0;
    std::string sha256;  // hex
  };

  CloudStandIn();
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  // The service's default hosts, this server's CA, and every connection sent to loopback.
  cloudservice::Settings settings() const;
  const std::string& caFile() const { return ca_.caFile(); }

  // enroll with `code` links the token it carries to `account`.
  void addCode(const std::string& code, Account account);
  // Replaces the account of that license (plan, limit, message).
  void setAccount(Account account);
  // What GET status answers as `available`.
  void setAvailable(bool available);
  // The upload limit reservations hand out (0: none given).
  void setReserveMbps(std::int64_t mbps);
  void intercept(Intercept f);
  // An object already in the store (not known to the service as backed up).
  void putObject(const std::string& key, Object o);

  std::vector<Call> calls() const;
  // Calls of `method` whose path starts with `prefix`.
  int count(const std::string& method, const std::string& prefix) const;
  // Waits until count(method, prefix) reaches n.
  bool waitFor(const std::string& method, const std::string& prefix, int n,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Objects by key "/<license>/<camera>/<name>".
  std::map<std::string, Object> objects() const;
  // Clips the service confirmed, as "<license>/<camera>/<name>".
  std::set<std::string> committed() const;
  // The token enroll last linked to `license` ("" when none).
  std::string tokenOf(const std::string& license) const;

 private:
  void serve(http::ResponseWriter& w, http::Request& r);
  Answer api(const Call& c, const std::string& endpoint);
  void store(http::ResponseWriter& w, http::Request& r, const Call& c);

  TestCA ca_;
  std::unique_ptr<http::Server> server_;
  std::string address_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, Account> codes_;     // code -> account
  std::map<std::string, Account> accounts_;  // license -> account
  std::map<std::string, std::string> tokens_;  // token -> license
  std::map<std::string, Object> objects_;
  std::set<std::string> committed_;
  std::vector<Call> calls_;
  Intercept intercept_;
  bool available_ = true;
  std::int64_t reserveMbps_ = 0;
};

}  // namespace vorn::testing
