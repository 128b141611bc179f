/*
 * Moves bytes over non-blocking sockets, plain or through OpenSSL, under deadlines the caller
 * passes in. Reads and writes try the system or OpenSSL call first and go to waitFd only when it
 * would block, then try again. On the server side TlsContext::create and newSession supply the
 * session that a TlsTransport runs its handshake on; clientTls builds the outgoing kind.
 * shutdown() may come from another thread: it sets a flag and wakes the waiter, which then reports
 * ConnectionClosed, while the descriptor stays open until the transport is destroyed.
 */
#include "http/socket_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vorn::http {

const ErrorKind TimedOut{"i/o timeout"};
const ErrorKind ConnectionClosed{"use of closed network connection"};

namespace detail {
namespace {

Error timedOut() { return Error("i/o timeout", &TimedOut); }
Error closedError() { return Error("use of closed network connection", &ConnectionClosed); }

// Reports the oldest error queued on this thread, or just the step when there is none. The rest of
// the queue is dropped so that it can't be mistaken for the outcome of a later OpenSSL call.
std::string opensslError(std::string_view step) {
  std::string out(step);
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

}  // namespace

Status waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != NoDeadline) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return timedOut();
      // Rounded up: with 0.4 ms left, rounding down would give 0 and turn the loop into a busy
      // spin until the deadline.
      timeoutMs = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    // POLLERR and POLLHUP also end the wait as success; the caller's next read or write then
    // reports the actual error.
    if (r > 0) return {};
    if (r == 0) continue;  // re-check the deadline (rounding)
    if (errno != EINTR) return SystemError("poll", errno);
  }
}

std::string formatSockaddr(const void* sa, unsigned len) {
  char host[INET6_ADDRSTRLEN] = {0};
  auto family = static_cast<const sockaddr*>(sa)->sa_family;
  if (family == AF_INET) {
    auto* in = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (family == AF_INET6) {
    auto* in6 = static_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // An IPv4-mapped address keeps its IPv4 part in the last four of the sixteen bytes, hence
      // offset 12.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string h = host;
    if (in6->sin6_scope_id != 0) h += "%" + std::to_string(in6->sin6_scope_id);
    return "[" + h + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  if (family == AF_UNIX) {
    auto* un = static_cast<const sockaddr_un*>(sa);
    // An unnamed socket has no path bytes at all, and an abstract one starts with a zero byte;
    // both come out as "@".
    if (len <= offsetof(sockaddr_un, sun_path) || un->sun_path[0] == 0) return "@";
    return un->sun_path;
  }
  return "";
}

SocketTransport::~SocketTransport() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> SocketTransport::readSome(char* buf, std::size_t n, Clock::time_point deadline) {
  for (;;) {
    if (deadline != NoDeadline && Clock::now() >= deadline) return timedOut();
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) {
      // Zero bytes normally means the peer finished sending, but our own shutdown() causes the
      // same result, so the flag tells the two apart.
      if (r == 0 && isShut()) return closedError();
      return std::size_t(r);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (isShut()) return closedError();
      if (auto s = waitFd(fd_, POLLIN, deadline); !s) return s.error();
      continue;
    }
    return SystemError("read", errno);
  }
}

Status SocketTransport::writeAll(std::string_view data, Clock::time_point deadline) {
  // The qualified name bypasses virtual dispatch, so this stays on the plain socket version even
  // if a subclass overrides writeParts.
  return SocketTransport::writeParts(std::span<const std::string_view>(&data, 1), deadline);
}

Status SocketTransport::writeParts(std::span<const std::string_view> parts, Clock::time_point deadline) {
  constexpr std::size_t MaxParts = 8;
  iovec iov[MaxParts];
  std::size_t n = 0;
  for (std::string_view p : parts) {
    // Empty pieces don't count towards the limit. Exceeding it fails before the first byte is
    // sent.
    if (p.empty()) continue;
    if (n == MaxParts) return Error("http: too many pieces in one write");
    iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  std::size_t at = 0;
  while (at < n) {
    if (isShut()) return closedError();
    if (deadline != NoDeadline && Clock::now() >= deadline) return timedOut();
    msghdr m{};
    m.msg_iov = iov + at;
    m.msg_iovlen = n - at;
    ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (r >= 0) {
      // Drops the pieces that were sent whole and trims the one cut short. With pieces of 100 and
      // 50 bytes and 120 sent, the first is passed, 20 remain, and the second continues at offset
      // 20 with 30 bytes to go.
      auto left = std::size_t(r);
      while (at < n && left >= iov[at].iov_len) left -= iov[at++].iov_len;
      if (at < n) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto s = waitFd(fd_, POLLOUT, deadline); !s) return s.error();
      continue;
    }
    return SystemError("write", errno);
  }
  return {};
}

// Ends only the sending side and leaves the shut flag alone, so reading can go on.
void SocketTransport::closeWrite() { ::shutdown(fd_, SHUT_WR); }

void SocketTransport::shutdown() {
  // The flag is set before the system call, so a thread woken by it finds isShut() true. Closing
  // the descriptor here instead would let its number be reused while another thread still works
  // with it.
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

TlsTransport::TlsTransport(int fd, std::string remoteAddr, SSL* ssl)
    : SocketTransport(fd, std::move(remoteAddr)), ssl_(ssl) {}

// Takes down the session and its BIO while the descriptor is still open; the base destructor
// closes that afterwards. The BIO never closes it itself.
TlsTransport::~TlsTransport() { SSL_free(ssl_); }

Status TlsTransport::handshake(Clock::time_point deadline) {
  for (;;) {
    if (isShut()) return closedError();
    int r, err;
    {
      std::lock_guard lock(mu_);
      // SSL_get_error also looks at this thread's error queue, so the queue must be empty before
      // the call, and the result must be fetched under the same lock, before another call on the
      // session.
      ERR_clear_error();
      r = SSL_do_handshake(ssl_);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r == 1) return {};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Which direction to wait for is OpenSSL's choice, not the caller's: a handshake alternates
      // between both, and reads or writes later can need either.
      if (auto s = waitFd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !s) return s.error();
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) return SystemError("tls handshake", errno);
    return Error(opensslError("tls handshake"));
  }
}

Result<std::size_t> TlsTransport::readSome(char* buf, std::size_t n, Clock::time_point deadline) {
  for (;;) {
    if (deadline != NoDeadline && Clock::now() >= deadline) return timedOut();
    std::size_t got = 0;
    int r, err;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      r = SSL_read_ex(ssl_, buf, n, &got);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r == 1) return got;
    // The peer's close_notify is the regular end of the stream, given as 0 bytes like the end of a
    // plain socket.
    if (err == SSL_ERROR_ZERO_RETURN) return std::size_t(0);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (isShut()) return closedError();
      if (auto s = waitFd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !s) return s.error();
      continue;
    }
    // After our own shutdown() whatever error OpenSSL gives is only a consequence, so it is
    // reported as closed.
    if (isShut()) return closedError();
    if (err == SSL_ERROR_SYSCALL && errno != 0) return SystemError("read", errno);
    if (err == SSL_ERROR_SYSCALL) return std::size_t(0);
    return Error(opensslError("tls read"));
  }
}

Status TlsTransport::writeAll(std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (isShut()) return closedError();
    if (deadline != NoDeadline && Clock::now() >= deadline) return timedOut();
    std::size_t put = 0;
    int r, err;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r == 1) {
      // Partial writes are enabled, so a call may take only the front of the data; the loop then
      // rechecks the flag and the deadline before sending the rest.
      data.remove_prefix(put);
      continue;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto s = waitFd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !s) return s.error();
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) return SystemError("write", errno);
    return Error(opensslError("tls write"));
  }
  return {};
}

Status TlsTransport::writeParts(std::span<const std::string_view> parts, Clock::time_point deadline) {
  // A small answer goes as one record; a large one piece by piece.
  std::size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  if (total <= 16384) {
    // Kept per thread so that its capacity is reused between answers. A head of 200 bytes and a
    // body of 1000 become one 1200-byte write instead of two records.
    thread_local std::string joined;
    joined.clear();
    for (std::string_view p : parts) joined += p;
    return writeAll(joined, deadline);
  }
  for (std::string_view p : parts) {
    if (auto s = writeAll(p, deadline); !s) return s;
  }
  return {};
}

void TlsTransport::goodbye() {
  if (isShut()) return;
  std::lock_guard lock(mu_);
  ERR_clear_error();
  SSL_shutdown(ssl_);  // one close_notify, no waiting for the peer's
  ERR_clear_error();
}

bool TlsTransport::hasPending() {
  // poll() can't see bytes that OpenSSL has already decrypted, so ask this before waiting on the
  // descriptor, or the wait may last although data is there.
  std::lock_guard lock(mu_);
  return SSL_pending(ssl_) > 0;
}

void TlsTransport::closeWrite() {
  // close_notify has to go out first, since nothing can be sent once the write side is shut.
  goodbye();
  SocketTransport::closeWrite();
}

namespace {

// Walks the client's list of length-prefixed protocol names. For "h2" and "http/1.1" the list is
// 12 bytes: entry 0 has length 2, the next starts at 3 with length 8 and matches. Without a match
// the handshake continues with no protocol agreed.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    // A length that runs past the end of the list stops the search before memcmp could read beyond
    // it.
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Socket I/O for OpenSSL through send(MSG_NOSIGNAL): a peer that hung up must give an
// error, not a SIGPIPE that ends the process.
BIO_METHOD* socketMethod() {
  // Built once, on first use, and shared by server and client sessions for the life of the
  // process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn socket");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
      int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      BIO_clear_retry_flags(b);
      ssize_t n = ::send(fd, data, std::size_t(len), MSG_NOSIGNAL);
      // The retry flag is what makes SSL_get_error answer WANT_WRITE; without it a full socket
      // buffer would look like a fatal SYSCALL error.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
      return int(n);
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int len) -> int {
      int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      BIO_clear_retry_flags(b);
      ssize_t n = ::recv(fd, data, std::size_t(len), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
      return int(n);
    });
    // OpenSSL flushes the BIO during the handshake and needs a success answer, though nothing is
    // buffered here. Other control requests are answered with 0.
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) -> int {
      // A BIO refuses reads and writes until it is marked initialised.
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::create(const std::string& certPem, const std::string& keyPem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Error(opensslError("tls context"));
  // From here the holder owns ctx, so the early returns below free it.
  auto holder = std::shared_ptr<TlsContext>(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // With the first option a peer that hangs up without close_notify reads as a normal end of
  // stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // The second mode lets a write be retried from a different buffer address, as long as the
  // content is the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);

  BIO* certs = BIO_new_mem_buf(certPem.data(), int(certPem.size()));
  // The first certificate in the PEM text is taken as the server's own; those after it form the
  // chain, in file order.
  X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
  if (!leaf) {
    BIO_free(certs);
    return Error(opensslError("tls certificate"));
  }
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (ok != 1) {
    BIO_free(certs);
    return Error(opensslError("tls certificate"));
  }
  while (X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      // On success the context takes over this certificate, so it is freed here only on failure.
      // The leaf above is different: the context holds its own reference, and ours is always
      // released.
      X509_free(extra);
      BIO_free(certs);
      return Error(opensslError("tls certificate chain"));
    }
  }
  ERR_clear_error();  // the loop ends on "no start line"
  BIO_free(certs);

  BIO* keyBio = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  if (!key) return Error(opensslError("tls private key"));
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) return Error(opensslError("tls private key"));
  return holder;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// The session borrows fd and never closes it; on nullptr the descriptor is still open and the
// caller's to close.
SSL* TlsContext::newSession(int fd) const {
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) return nullptr;
  BIO* bio = BIO_new(socketMethod());
  if (!bio) {
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
  // Passing the same BIO for reading and writing hands over a single reference, so no separate
  // free is needed.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return ssl;
}

Result<std::unique_ptr<TlsTransport>> clientTls(int fd, std::string remoteAddr, const std::string& host,
                                                const std::string& caFile, bool insecure) {
  // Until the transport exists nothing else owns fd, so failures go through here to close it. Once
  // t is built its destructor does that, and calling this as well would close the descriptor
  // twice.
  auto fail = [&](std::string_view step) -> Error {
    ::close(fd);
    return Error(opensslError(step));
  };
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return fail("tls context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!insecure) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                            : SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
    if (ok != 1) return fail("tls trust store");
  }
  SSL* ssl = SSL_new(ctx.get());  // holds its own reference to the context
  if (!ssl) return fail("tls session");
  BIO* bio = BIO_new(socketMethod());
  if (!bio) {
    SSL_free(ssl);
    return fail("tls session");
  }
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  auto t = std::make_unique<TlsTransport>(fd, std::move(remoteAddr), ssl);
  if (!insecure) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    in6_addr scratch;
    // The parsed address is thrown away; only whether host is an IP literal matters. Literals are
    // matched against the certificate's IP entries and get no server name extension, which is
    // defined for DNS names only.
    const bool literal = ::inet_pton(AF_INET, host.c_str(), &scratch) == 1 || ::inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
    if (literal) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Error(opensslError("tls server address"));
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) return Error(opensslError("tls server name"));
    }
  }
  return t;
}

}  // namespace detail
}  // namespace vorn::http
