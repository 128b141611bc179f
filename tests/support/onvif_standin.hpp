#pragma once
// A scripted ONVIF device for tests, on a loopback HTTP server: it checks the WS-Security
// PasswordDigest of every request (a wrong one gets a NotAuthorized fault), can put HTTP
// Digest in front (a 401 challenge, then a checked MD5 answer), and hands each checked
// request to the script, which answers with envelopes, faults or anything else.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"

namespace vorn::testing {

struct OnvifRequest {
  std::string path;
  std::string contentType;
  std::string action;     // local name of the Body's first element
  std::string ns;         // its namespace
  std::string username;   // as the security header carried it, unescaped
  std::string body;       // the envelope as received
  bool httpDigest = false;  // arrived with a checked Digest Authorization
};

struct OnvifAnswer {
  int status = 200;
  std::string body;
  std::string location;  // a Location header when not empty
};

class OnvifStandin {
 public:
  struct Options {
    std::string user = "admin";
    std::string password = "onvif-pass";
    bool httpDigest = false;  // ask for HTTP Digest before anything else
    // Where it listens; another address only from a thread inside a test's network namespace.
    std::string listen = "127.0.0.1:0";
  };
  using Script = std::function<OnvifAnswer(const OnvifRequest&)>;

  OnvifStandin(Options options, Script script);
  ~OnvifStandin();

  // http://address:port<path>
  std::string url(std::string_view path) const;
  std::vector<OnvifRequest> requests() const;
  int challenges() const;  // 401 Digest challenges sent

  // A SOAP 1.2 envelope around `body` with the prefixes tds, trt, tr2, tt and ter declared.
  static std::string envelope(std::string_view body);
  // A 200 answer with `response` (for example "<tds:GetServicesResponse>...") in the envelope.
  static OnvifAnswer ok(std::string_view response);
  // A fault whose Subcode Value reads `subcode` (for example "ter:NotAuthorized").
  static OnvifAnswer fault(std::string_view subcode, int status = 400);

 private:
  Options options_;
  Script script_;
  mutable std::mutex mu_;
  std::vector<OnvifRequest> requests_;
  int challenges_ = 0;
  std::string nonce_ = "a1b2c3d4e5f60718";
  std::unique_ptr<http::Server> server_;
  std::string address_;
};

}  // namespace vorn::testing
