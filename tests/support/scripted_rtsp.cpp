#include "support/scripted_rtsp.hpp"

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorn::testing {
namespace {

std::string headerValue(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while ((at = text.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = text.substr(at, text.find("\r\n", at) - at);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
  }
  return "";
}

}  // namespace

ScriptedRtsp::ScriptedRtsp(Script script, std::string address, int port)
    : script_(std::move(script)), address_(std::move(address)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  EXPECT_EQ(::inet_pton(AF_INET, address_.c_str(), &a.sin_addr), 1);
  EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(listenFd_, 8), 0);
  socklen_t n = sizeof a;
  EXPECT_EQ(::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedRtsp::~ScriptedRtsp() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Wakes a blocked accept() or read().
    ::shutdown(listenFd_, SHUT_RDWR);
    if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
  }
  thread_.join();
  ::close(listenFd_);
}

std::string ScriptedRtsp::url(std::string_view path, std::string_view user, std::string_view password) const {
  std::string login = user.empty() ? "" : std::string(user) + ":" + std::string(password) + "@";
  return "rtsp://" + login + address_ + ":" + std::to_string(port_) + std::string(path);
}

std::vector<RtspRequest> ScriptedRtsp::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string ScriptedRtsp::reply(const RtspRequest& r, std::string_view statusLine, std::string_view headers,
                                std::string_view body) {
  std::string out = std::string(statusLine) + "\r\nCSeq: " + r.cseq + "\r\n" + std::string(headers);
  if (!body.empty()) out += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + std::string(body);
}

std::string ScriptedRtsp::sdp(bool video) {
  std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Stand-in\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
  if (video) return s + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
  return s + "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=1\r\n";
}

void ScriptedRtsp::serve() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connFd_ = fd;
    }
    serveConnection(fd);
    std::lock_guard lock(mu_);
    connFd_ = -1;
    ::close(fd);
  }
}

void ScriptedRtsp::serveConnection(int fd) {
  std::string pending;
  for (int index = 0;; ++index) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, std::size_t(n));
    }
    RtspRequest r;
    r.text = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    r.method = r.text.substr(0, r.text.find(' '));
    r.cseq = headerValue(r.text, "CSeq");
    r.authorization = headerValue(r.text, "Authorization");
    r.index = index;
    if (std::string length = headerValue(r.text, "Content-Length"); !length.empty()) {
      // Request bodies (GET_PARAMETER, SET_PARAMETER) are skipped.
      std::size_t want = std::stoul(length);
      while (pending.size() < want) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, std::size_t(n));
      }
      pending.erase(0, want);
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    std::optional<std::string> answer = script_(r);
    if (!answer) return;
    std::string_view out = *answer;
    while (!out.empty()) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      out.remove_prefix(std::size_t(n));
    }
  }
}

}  // namespace vorn::testing
