#pragma once
// The http library is compiled with this; Asio code in the same program must agree, or
// the linker mixes two layouts of the same templates. Include this header first.
#ifndef BOOST_ASIO_NO_DEPRECATED
#define BOOST_ASIO_NO_DEPRECATED
#endif
// Loopback servers and a throw-away certificate authority for the client tests: a TCP
// listener on 127.0.0.1 port 0 that hands each connection to a handler on its own
// thread, helpers that speak HTTP over any Beast stream, and TLS files made with openssl.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_root.hpp"

namespace vorn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using HttpRequest = bhttp::request<bhttp::string_body>;
using HttpResponse = bhttp::response<bhttp::string_body>;

class LoopbackServer {
 public:
  using OnSocket = std::function<void(tcp::socket&)>;

  explicit LoopbackServer(OnSocket onSocket) : onSocket_(std::move(onSocket)), acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackServer() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (int fd : wakers_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    acceptThread_.join();
    for (auto& t : threads_) t.join();
    for (int fd : wakers_) ::close(fd);
  }

  unsigned short port() const { return port_; }
  std::string url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return connections_; }

  // Blocks a handler until the server stops (a peer that never answers).
  void waitStop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      std::lock_guard lock(mu_);
      if (stopping_ || ec) return;
      ++connections_;
      // A duplicate descriptor of our own wakes the session at stop, whatever it did with its socket.
      wakers_.push_back(::dup(s.native_handle()));
      sockets_.push_back(std::move(s));
      tcp::socket* sp = &sockets_.back();
      threads_.emplace_back([this, sp] {
        try {
          onSocket_(*sp);
        } catch (const std::exception&) {
          // A client that went away mid-exchange is not the server's failure.
        }
        boost::system::error_code ignored;
        sp->shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  }

  OnSocket onSocket_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<tcp::socket> sockets_;
  std::vector<int> wakers_;
  std::vector<std::thread> threads_;
  std::atomic<int> connections_{0};
};

// Answers requests on one connection with `fn` until the peer leaves or asks to close.
template <class Stream>
void serveHttp(Stream& stream, const std::function<HttpResponse(const HttpRequest&)>& fn) {
  beast::flat_buffer buf;
  for (;;) {
    HttpRequest req;
    boost::system::error_code ec;
    bhttp::read(stream, buf, req, ec);
    if (ec) return;
    HttpResponse res = fn(req);
    res.version(11);
    if (!res.has_content_length() && !res.chunked()) res.prepare_payload();
    bhttp::write(stream, res, ec);
    if (ec || !req.keep_alive() || !res.keep_alive()) return;
  }
}

inline HttpResponse makeResponse(int status, std::string body = {}, std::string contentType = "text/plain") {
  HttpResponse res{bhttp::status(status), 11};
  res.set(bhttp::field::content_type, contentType);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Every request of the connection answered by fn, over plain TCP.
inline LoopbackServer::OnSocket plainHttp(std::function<HttpResponse(const HttpRequest&)> fn) {
  return [fn = std::move(fn)](tcp::socket& s) { serveHttp(s, fn); };
}

// A certificate authority, a server certificate it signed for 127.0.0.1 and localhost, a
// certificate it signed for another name, and a second, unrelated authority. Made once
// per test process.
struct TestCertificates {
  std::string caFile, serverCert, serverKey, wrongNameCert, wrongNameKey, otherCaFile;

  static const TestCertificates& get() {
    static TestCertificates certs = make();
    return certs;
  }

 private:
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
  }

  static TestCertificates make() {
    static TempRoot root;
    std::string d = root.dir().string();
    auto q = [](const std::string& p) { return "'" + p + "'"; };
    auto makeCa = [&](const std::string& stem, const std::string& cn) {
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + cn +
          "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
          q(d + "/" + stem + ".key") + " -out " + q(d + "/" + stem + ".pem"));
    };
    auto makeLeaf = [&](const std::string& stem, const std::string& san) {
      std::ofstream(d + "/" + stem + ".ext") << "subjectAltName=" << san
                                             << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
      run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + stem + "' -keyout " +
          q(d + "/" + stem + ".key") + " -out " + q(d + "/" + stem + ".csr"));
      run("openssl x509 -req -days 2 -in " + q(d + "/" + stem + ".csr") + " -CA " + q(d + "/ca.pem") + " -CAkey " +
          q(d + "/ca.key") + " -CAcreateserial -extfile " + q(d + "/" + stem + ".ext") + " -out " +
          q(d + "/" + stem + ".pem"));
    };
    makeCa("ca", "Loopback Test CA");
    makeCa("other", "Unrelated Test CA");
    makeLeaf("server", "IP:127.0.0.1,DNS:localhost");
    makeLeaf("wrongname", "DNS:camera.invalid");
    TestCertificates c;
    c.caFile = d + "/ca.pem";
    c.serverCert = d + "/server.pem";
    c.serverKey = d + "/server.key";
    c.wrongNameCert = d + "/wrongname.pem";
    c.wrongNameKey = d + "/wrongname.key";
    c.otherCaFile = d + "/other.pem";
    return c;
  }
};

// A server TLS context with the given certificate; maxTls12 caps the server at TLS 1.2.
inline std::shared_ptr<asio::ssl::context> serverTls(const std::string& cert, const std::string& key,
                                                     bool maxTls12 = false) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert);
  ctx->use_private_key_file(key, asio::ssl::context::pem);
  if (maxTls12) SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// Every request answered by fn, over TLS.
inline LoopbackServer::OnSocket tlsHttp(std::shared_ptr<asio::ssl::context> tls,
                                        std::function<HttpResponse(const HttpRequest&)> fn) {
  return [tls, fn = std::move(fn)](tcp::socket& s) {
    asio::ssl::stream<tcp::socket&> stream(s, *tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    serveHttp(stream, fn);
    stream.shutdown(ec);
  };
}

}  // namespace vorn::testing
