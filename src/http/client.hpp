#pragma once
// Outgoing HTTP: one call sends one request and reads its answer under the caller's
// context (its deadline and stop token both end the transfer), with caps on the answer,
// no redirects unless asked and the platform's TLS trust unless a CA file is given.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "http/headers.hpp"
#include "tasks/context.hpp"

namespace vorn::http {

// Kinds of client errors; a deadline or a cancellation carries tasks::DeadlineExceeded or
// tasks::Canceled instead.
extern const ErrorKind RequestInvalid;      // the request could not be built (URL, header, option)
extern const ErrorKind ConnectFailed;       // name lookup, TCP connection or its time-out
extern const ErrorKind TlsFailed;           // handshake or certificate refused
extern const ErrorKind TransferFailed;      // the exchange broke after the connection was made
extern const ErrorKind ResponseTooLarge;    // the answer's body passed its cap (Overflow::Fail)
extern const ErrorKind ResponseHeadersTooLarge;  // the answer's header block passed its cap
extern const ErrorKind RequestBodyFailed;   // the request body could not be opened or read

// Reads a request body in pieces. read() returns the number of bytes placed in `buf`
// (0 at the end) or an error, which ends the transfer.
class RequestBodyReader {
 public:
  virtual ~RequestBodyReader() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t size) = 0;
};

// A request body: nothing, bytes held in memory, or a stream opened afresh each time the
// body has to go out (a digest challenge or a 307/308 redirect sends it again).
class RequestBody {
 public:
  using Opener = std::function<Result<std::unique_ptr<RequestBodyReader>>()>;

  RequestBody() = default;
  static RequestBody bytes(std::string data);
  // `length` is sent as Content-Length; without it the body goes out chunked.
  static RequestBody stream(Opener open, std::optional<std::uint64_t> length);

  bool present() const { return kind_ != Kind::None; }
  bool isStream() const { return kind_ == Kind::Stream; }
  const std::string& data() const { return data_; }
  const Opener& opener() const { return open_; }
  std::optional<std::uint64_t> length() const;

 private:
  enum class Kind { None, Bytes, Stream };
  Kind kind_ = Kind::None;
  std::string data_;
  Opener open_;
  std::optional<std::uint64_t> length_;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  RequestBody body;
};

enum class TlsVersion { Tls12, Tls13 };

struct Credentials {
  std::string username;
  std::string password;
};

// What to do with an answer body longer than its cap.
enum class Overflow {
  Fail,      // the call fails with ResponseTooLarge
  Truncate,  // the first `maxBodyBytes` are kept, the rest is dropped and `truncated` set
};

struct ClientOptions {
  // Limit of the TCP (and TLS) connection set-up; zero leaves it to the context.
  std::chrono::milliseconds connectTimeout{0};
  // Limit of the whole exchange, body included; zero leaves it to the context.
  std::chrono::milliseconds timeout{0};
  // 0: a redirect answer is the answer. Otherwise the most redirects followed.
  int maxRedirects = 0;
  // Cap of one answer's header block (status line and fields).
  std::size_t maxHeaderBytes = 64 * 1024;
  // Cap of the answer body kept in memory or passed to a sink.
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
  Overflow overflow = Overflow::Fail;

  // PEM file of the certificate authorities to trust; empty: the platform's trust store.
  std::string caFile;
  // Skips certificate and host name checks. Only for tests that say so explicitly.
  bool insecureSkipVerifyForTests = false;
  TlsVersion minTls = TlsVersion::Tls12;

  // HTTP Digest authentication (MD5 or SHA-256, qop auth): the first request goes out
  // whole and without credentials; a 401 with a Digest challenge is answered once by
  // sending the same request again with credentials (a streamed body is opened afresh).
  // The password never goes out in the clear: a Basic-only challenge stays a 401.
  std::optional<Credentials> digest;

  // Sends the request over this Unix socket instead of TCP; the URL still names the host.
  std::string unixSocket;
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries (an empty HOST or PORT matches any): the
  // connection goes there while the URL, Host and TLS name stay as written. A test seam.
  std::vector<std::string> connectTo;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;       // empty when a sink took the body
  bool truncated = false; // Overflow::Truncate dropped bytes past the cap
};

// Receives the answer body in pieces instead of keeping it; an error ends the transfer
// and becomes the call's error.
using ResponseSink = std::function<Status(std::string_view chunk)>;
// Sees the status and header fields of the answer before its first body byte reaches the
// sink (an answer without a body never calls it); an error ends the transfer.
using ResponseStart = std::function<Status(int status, const Headers& headers)>;

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  const ClientOptions& options() const { return options_; }

  // Sends the request and reads the whole answer (up to the cap). Any HTTP status is an
  // answer; only a failure to build, send or read, a cap or the context is an error.
  Result<ClientResponse> send(const tasks::Context& ctx, const ClientRequest& request) const;
  // The same, with the body handed to `sink` as it arrives.
  Result<ClientResponse> send(const tasks::Context& ctx, const ClientRequest& request, const ResponseSink& sink) const;
  // The same, with `start` called before the body is handed on.
  Result<ClientResponse> send(const tasks::Context& ctx, const ClientRequest& request, const ResponseStart& start,
                              const ResponseSink& sink) const;

  Result<ClientResponse> get(const tasks::Context& ctx, std::string url, Headers headers = {}) const;

 private:
  // One exchange; `authorization` adds that field, `holdChallenge` keeps a 401's body
  // out of the sink while it may still be answered.
  Result<ClientResponse> perform(const tasks::Context& ctx, std::optional<tasks::Clock::time_point> deadline,
                                 const ClientRequest& request, const std::string* authorization,
                                 const ResponseStart& start, const ResponseSink& sink, bool holdChallenge) const;

  ClientOptions options_;
};

}  // namespace vorn::http
