#pragma once
// One HTTP request as a handler sees it. The body, the stop token and the context belong to
// the exchange: they are valid while the handler runs. A handler may copy the request (for
// example to change its Host for an inner router); copies read the same body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "http/headers.hpp"
#include "tasks/context.hpp"

namespace vorn::http {

// "http: request body too large": the body passed the limit set with limitBody().
extern const ErrorKind RequestBodyTooLarge;

// Where a request's body comes from; the server supplies one per exchange.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // At most n bytes; 0 at the end of the body.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Called when the body passed its limit: the connection is not reused.
  virtual void tooLarge() {}
};

class Request {
 public:
  Request() = default;
  // A request built by hand (tests, internal redirects): target is "/path?query".
  Request(std::string method, std::string_view target);

  const std::string& method() const { return method_; }
  // The request target exactly as sent ("/a%20b?x=1").
  const std::string& target() const { return target_; }
  // The decoded path ("/a b").
  const std::string& path() const { return path_; }
  // The path in escaped form: as sent when that is a valid encoding of path(), otherwise
  // path() escaped.
  const std::string& escapedPath() const { return escapedPath_; }
  // The query without "?", undecoded.
  const std::string& rawQuery() const { return rawQuery_; }
  // The first value of the query parameter `key`, decoded ("" when absent).
  std::string query(std::string_view key) const;
  bool hasQuery(std::string_view key) const;
  std::vector<std::string> queryValues(std::string_view key) const;

  // "HTTP/1.1" is 11, "HTTP/1.0" is 10.
  int version() const { return version_; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  std::string_view header(std::string_view name) const { return headers_.get(name); }
  // The Host the client asked for (the header, or the authority of an absolute target).
  const std::string& host() const { return host_; }
  // The peer as "ip:port" ("[::1]:5000" for IPv6); "@" for a Unix-socket peer.
  const std::string& remoteAddr() const { return remoteAddr_; }
  bool tls() const { return tls_; }
  // Declared body length; -1 when unknown (chunked), 0 when there is no body.
  std::int64_t contentLength() const { return contentLength_; }

  // The value of the wildcard `name` of the matched route ("" when there is none).
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string_view name, std::string_view value);

  // Reads at most n bytes of the body; 0 at its end. After limitBody(max), reading past
  // max bytes fails with RequestBodyTooLarge and the connection is closed after the answer.
  Result<std::size_t> read(char* buf, std::size_t n);
  void limitBody(std::int64_t max);
  // The whole body, under the limit set with limitBody().
  Result<std::string> readAll();
  // At most n bytes of the body; the rest is left unread (not an error).
  Result<std::string> readAtMost(std::size_t n);

  // Fires when the client goes away, when the server shuts down and when the handler returns.
  std::stop_token stopToken() const { return stop_; }
  // A context on stopToken() without a deadline, made on first use.
  const tasks::Context& context() const;

  // Values an outer handler attaches for inner ones (who the caller is); "" when unset.
  // Never taken from the wire.
  std::string_view attribute(std::string_view key) const;
  void setAttribute(std::string_view key, std::string value);

  // For wrappers that present a request differently to an inner handler.
  void setMethod(std::string m) { method_ = std::move(m); }
  void setHost(std::string h) { host_ = std::move(h); }
  void setRemoteAddr(std::string a) { remoteAddr_ = std::move(a); }
  // Sets path() and escapedPath() (escapedPath empty: computed from path).
  void setPath(std::string path, std::string escapedPath = {});
  void setRawQuery(std::string q) { rawQuery_ = std::move(q); }
  void setTls(bool t) { tls_ = t; }
  void setBody(std::string body);  // a body held in memory (tests, replays)
  void setStopToken(std::stop_token t) { stop_ = std::move(t); context_.reset(); }

  // Used by the server.
  void resetForServer();
  void attachBody(BodySource* source, std::int64_t contentLength);
  bool setTargetFromWire(std::string_view target);  // false: not a valid request target
  void setVersion(int v) { version_ = v; }
  const std::vector<std::pair<std::string, std::string>>& pathValues() const { return pathValues_; }
  void clearPathValues() { pathValues_.clear(); }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string escapedPath_;
  std::string rawQuery_;
  std::string host_;
  std::string remoteAddr_;
  int version_ = 11;
  bool tls_ = false;
  Headers headers_;
  std::int64_t contentLength_ = 0;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::vector<std::pair<std::string, std::string>> attributes_;

  BodySource* body_ = nullptr;
  std::shared_ptr<BodySource> ownedBody_;
  std::int64_t limit_ = -1;  // bytes left under limitBody(); -1 without a limit
  bool overLimit_ = false;

  std::stop_token stop_;
  mutable std::optional<tasks::Context> context_;
};

}  // namespace vorn::http
