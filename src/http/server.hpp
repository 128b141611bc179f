#pragma once
// The HTTP/1.1 server: plain, TLS (1.3 only) and Unix-socket listeners, one thread per
// connection under a connection cap, per-server time-outs with the usual meanings:
//   readHeaderTimeout  from the start of a request until its headers are read;
//   readTimeout        from the start of a request until its body is read;
//   writeTimeout       from the end of the request headers until the answer is written
//                      (a handler may move it with ResponseWriter::extendWriteDeadline);
//   idleTimeout        between requests of a kept-alive connection (readTimeout when 0);
//   handshakeTimeout   from accepting a TLS connection until its handshake is done (the
//                      shortest of the read and write time-outs when 0).
// Zero means no limit. A request's stop token fires when its client goes away, when the
// handler returns and when the server shuts down.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "files/unique_fd.hpp"
#include "http/handler.hpp"

namespace vorn::http {

struct ServerOptions {
  std::chrono::nanoseconds readHeaderTimeout{0};
  std::chrono::nanoseconds readTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
  std::chrono::nanoseconds idleTimeout{0};
  // Request line and headers together; larger requests get 431.
  std::size_t maxHeaderBytes = 1 << 20;
  std::chrono::nanoseconds handshakeTimeout{0};
  // Connections served at once. At the cap, a new client makes room: the longest-idle
  // kept-alive connection ends, else the oldest one that has not finished a request.
  int maxConnections = 1024;
  // Connections from one peer address that have not yet finished a request (handshake and
  // headers); a further one is closed at once. Zero: no such cap.
  int maxUnfinishedPerPeer = 0;
};

// One certificate (leaf first, then any chain) and its private key, PEM encoded.
struct TlsConfig {
  std::string certificatePem;
  std::string privateKeyPem;
  static Result<TlsConfig> fromFiles(const std::string& certificateFile, const std::string& keyFile);
};

// A bound, listening TCP socket that no server serves yet, so its owner learns the port the
// system chose before building what serves it (serveListener, serveListenerTls).
struct TcpListener {
  files::UniqueFd fd;
  std::string address;  // the bound address ("192.0.2.10:40311")
};
// Binds "host:port" as listen() does.
Result<TcpListener> ListenTcp(std::string_view address);

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // shutdown()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("127.0.0.1:0", "[::1]:8787", ":8080") and accepts at once.
  // Returns the bound address ("127.0.0.1:40311").
  Result<std::string> listen(std::string_view address);
  Result<std::string> listenTls(std::string_view address, const TlsConfig& tls);
  // Serves a Unix stream socket at `path` (an old socket file there is replaced).
  Status listenUnix(const std::string& path);
  // Serves an already listening socket; the server owns it from now on.
  Status serveListener(int fd);
  Status serveListenerTls(int fd, const TlsConfig& tls);

  // Bound addresses, in the order of the listen calls.
  std::vector<std::string> addresses() const;

  // Blocks until shutdown() or until a listener fails; returns that failure (ok after a
  // shutdown).
  Status wait();
  // Stops accepting, closes idle connections, gives running handlers up to `grace` to end,
  // then fires their stop tokens and closes their connections, and joins every thread.
  // Safe to call more than once and from any thread except a handler's.
  void shutdown(std::chrono::nanoseconds grace = std::chrono::nanoseconds{0});

  // Connections being served right now.
  int activeConnections() const;
  // The largest read buffer a connection has grown since the server started (bytes beyond the
  // first allocation); it never passes maxHeaderBytes and a small margin.
  std::size_t largestReadBuffer() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::http
