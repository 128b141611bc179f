#pragma once
// A scripted ONVIF device for tests, on a loopback HTTP server: it checks the WS-Security
// PasswordDigest of every request (a wrong one gets a NotAuthorized fault), can put HTTP
// Digest in front (a 401 challenge, then a checked MD5 answer), and hands each checked
// request to the script, which answers with envelopes, faults or anything else.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "support/temp_root.hpp"

namespace vorn::testing {

struct OnvifRequest {
  std::string path;
  std::string contentType;
  std::string action;     // local name of the Body's first element
  std::string ns;         // its namespace
  std::string username;   // as the security header carried it, unescaped
  std::string body;       // the envelope as received
  std::string content;    // the operation element's content exactly as sent (Set* checks)
  bool httpDigest = false;  // arrived with a checked Digest Authorization
};

struct OnvifAnswer {
  int status = 200;
  std::string body;
  std::string location;  // a Location header when not empty
};

// One firmware upload as the device received it (the body is hashed, never kept).
struct OnvifUpload {
  std::string contentType;
  std::string contentLength;
  std::uint64_t bytes = 0;
  std::string sha256;       // hex of the body
  bool httpDigest = false;  // carried a checked Digest Authorization
};

class OnvifStandin {
 public:
  struct Options {
    std::string user = "admin";
    std::string password = "onvif-pass";
    bool httpDigest = false;  // ask for HTTP Digest before anything else
    // Where it listens; another address only from a thread inside a test's network namespace.
    std::string listen = "127.0.0.1:0";
    bool tls = false;         // also serve HTTPS with a fresh certificate for 127.0.0.1
    // The firmware upload address (POST, any body): answered with uploadStatus; with
    // uploadDigest a first attempt without a valid Digest answer gets a 401 challenge.
    std::string uploadPath = "/upload";
    int uploadStatus = 200;
    bool uploadDigest = false;
  };
  using Script = std::function<OnvifAnswer(const OnvifRequest&)>;

  OnvifStandin(Options options, Script script);
  ~OnvifStandin();

  // http://address:port<path>
  std::string url(std::string_view path) const;
  // https://127.0.0.1:port<path> (Options::tls) and the PEM file that trusts it.
  std::string secureUrl(std::string_view path) const;
  const std::string& caFile() const { return cert_; }
  std::vector<OnvifRequest> requests() const;
  // The actions asked so far, in order.
  std::vector<std::string> actions() const;
  // The upload attempts whose body arrived whole, in order.
  std::vector<OnvifUpload> uploads() const;
  int challenges() const;  // 401 Digest challenges sent
  // Waits up to `limit` until `n` requests for `action` arrived.
  bool waitFor(std::string_view action, std::size_t n,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // A SOAP 1.2 envelope around `body` with the prefixes tds, trt, tr2, tt and ter declared.
  static std::string envelope(std::string_view body);
  // A 200 answer with `response` (for example "<tds:GetServicesResponse>...") in the envelope.
  static OnvifAnswer ok(std::string_view response);
  // A fault whose Subcode Value reads `subcode` (for example "ter:NotAuthorized").
  static OnvifAnswer fault(std::string_view subcode, int status = 400);

 private:
  bool digestAnswered(const http::Request& r) const;
  void challenge(http::ResponseWriter& w);
  void upload(http::ResponseWriter& w, http::Request& r);

  Options options_;
  Script script_;
  mutable std::mutex mu_;
  std::vector<OnvifRequest> requests_;
  std::vector<OnvifUpload> uploads_;
  mutable std::condition_variable arrived_;
  int challenges_ = 0;
  std::unique_ptr<TempRoot> certDir_;
  std::string cert_;
  std::string secureAddress_;
  std::string nonce_ = "a1b2c3d4e5f60718";
  std::unique_ptr<http::Server> server_;
  std::string address_;
};

}  // namespace vorn::testing
