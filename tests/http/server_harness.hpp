/*
 * Starts an HTTP server inside the test process and talks to it over plain sockets, so tests can
 * check exact bytes, framing and connection closes. TestServer binds in its constructor and keeps
 * the bound address, from which url() and port() are derived. RawClient gathers received bytes in
 * pending_, and readAnswer() cuts one answer off the front, so the start of a following answer
 * stays there for the next call. exchange() joins a client, a request and readAnswer() for
 * one-shot checks. run() stands apart and captures what a child program prints.
 */
#pragma once
// Loopback helpers for the server tests: a server on 127.0.0.1:0, a raw socket client that
// reads answers byte by byte as they come, and programs run without a shell.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "support/curl.hpp"
#include "support/recording_writer.hpp"

extern char** environ;

namespace vorn::http::testing {

using vorn::testing::RecordingWriter;

using namespace std::chrono_literals;

struct TestServer {
  // Port 0 lets the kernel pick a free port, and listen() hands back the address with the real
  // one. If it fails, the test is marked failed and address stays empty, on which port() throws.
  explicit TestServer(Handler h, ServerOptions o = {}) : server(std::move(h), o) {
    auto a = server.listen("127.0.0.1:0");
    EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().text());
    if (a) address = *a;
  }
  std::string url(std::string_view path) const { return "http://" + address + std::string(path); }
  int port() const { return std::stoi(address.substr(address.rfind(':') + 1)); }
  Server server;
  std::string address;
};

struct Answer {
  int status = 0;
  std::string statusLine;
  Headers headers;
  std::string body;
  // Stays false when the time limit or a close cuts the answer short. A status of 0 then means
  // that not even a whole header block came.
  bool complete = false;
};

// A TCP client that writes exactly what it is told and reads what comes back.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // The reset to -1 lets the destructor run after an explicit close() without closing the number
    // twice.
    fd_ = -1;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  bool send(std::string_view s) {
    // The kernel may take part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL
    // turns a write to a closed peer into a false result instead of a SIGPIPE that would end the
    // test program.
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(std::size_t(n));
    }
    return true;
  }
  // Waits up to `limit` for more bytes; "" at the end of the stream or after the wait.
  std::string readSome(std::chrono::milliseconds limit = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout leaves eof_ untouched, which is how callers tell a quiet server from a closed
    // connection.
    if (::poll(&p, 1, int(limit.count())) <= 0) return "";
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return "";
    }
    return std::string(buf, std::size_t(n));
  }
  bool eof() const { return eof_; }
  // True when the server closed the connection within `limit`.
  bool closedWithin(std::chrono::milliseconds limit) {
    // Bytes that arrive before the close are kept in pending_, so a test can check afterwards that
    // no stray answer was sent.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pending_ += readSome(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (eof_) return true;
    }
    return false;
  }
  // Reads one answer: headers, then a body framed by Content-Length or chunks (or the close).
  Answer readAnswer(bool headRequest = false, std::chrono::milliseconds limit = 5000ms) {
    Answer a;
    auto until = std::chrono::steady_clock::now() + limit;
    // One deadline covers the whole answer, however many reads it takes. False means that the time
    // ran out or the stream ended.
    auto more = [&]() {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::string got = readSome(left);
      pending_ += got;
      return !got.empty();
    };
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return a;
    }
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    auto lineEnd = head.find("\r\n");
    a.statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the version and its space take 9 characters, so the code is the 3
    // characters from index 9.
    a.status = std::stoi(a.statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      a.headers.addRaw(line.substr(0, colon), v);
      pos = e + 2;
    }
    // These answers carry no body, even if Content-Length names a size, so waiting for one would
    // run into the limit.
    if (headRequest || a.status == 204 || a.status == 304 || a.status < 200) {
      a.complete = true;
      return a;
    }
    if (a.headers.has("Content-Length")) {
      std::size_t n = std::stoul(std::string(a.headers.get("Content-Length")));
      while (pending_.size() < n) {
        if (!more()) return a;
      }
      a.body = pending_.substr(0, n);
      pending_.erase(0, n);
      a.complete = true;
    } else if (a.headers.get("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t le;
        while ((le = pending_.find("\r\n")) == std::string::npos) {
          if (!more()) return a;
        }
        // For "5\r\nhello\r\n", le is 1 and n is 5: the chunk takes 1+2+5+2 = 10 bytes and its
        // data starts at index 3. The closing "0\r\n\r\n" fits the same sum with 5 bytes.
        std::size_t n = std::stoul(pending_.substr(0, le), nullptr, 16);
        while (pending_.size() < le + 2 + n + 2) {
          if (!more()) return a;
        }
        a.body += pending_.substr(le + 2, n);
        pending_.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
      a.complete = true;
    } else {
      while (more()) {
      }
      a.body = pending_;
      pending_.clear();
      // Without a declared length the close marks the end, so a body cut off by the time limit
      // does not count as complete.
      a.complete = eof_;
    }
    return a;
  }
  std::string& pending() { return pending_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

// One request on a fresh connection.
inline Answer exchange(int port, const std::string& request, bool head = false) {
  RawClient c(port);
  c.send(request);
  return c.readAnswer(head);
}

// `extra` holds whole header lines, each with its own "\r\n", because the blank line that ends the
// headers is added right after it.
inline std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

struct ProgramOutput {
  int exitCode = -1;
  std::string out;
};

// Runs a program (absolute path, no shell) and returns its exit code and standard output.
inline ProgramOutput run(const std::vector<std::string>& args) {
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the child. The dup2 below gives it a copy as
  // descriptor 1 without that flag.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  ProgramOutput r;
  if (rc != 0) {
    ::close(pipefd[0]);
    return r;
  }
  // The read ends at 0 because the parent has already closed its own write end. Reading comes
  // before waitpid, since a child with more output than the pipe holds would otherwise block and
  // never exit.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, std::size_t(n));
  ::close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, the same value as a program that could not be started.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace vorn::http::testing
