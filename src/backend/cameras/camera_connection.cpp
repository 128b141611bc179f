/*
 * Probes a camera's RTSP port over a plain TCP connection in two ways. cameraConnection sends
 * OPTIONS to a given private address and judges the first reply line, answering the browser in
 * plain text. diagnoseRTSP sends DESCRIBE for a stream URL, repeats it once on the same connection
 * if a login is asked for, and returns a sentence saying how far it got. Each check runs its
 * connecting, sending and receiving under one shared time limit.
 */
#include "backend/cameras/camera_connection.hpp"

#include "backend/core/route_table.hpp"
#include "discovery/rtsp_reply.hpp"
#include "http/digest.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "ip/address.hpp"
#include "ip/host_port.hpp"
#include "json/fields.hpp"
#include "net/net.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MaxBody = 512;
// Spent across all steps of a check, not per step: a connection that takes two seconds leaves one
// for the request and reply.
constexpr auto CheckLimit = 3s;
// The "*" target names no stream, so the server can be tested before a stream path is known.
constexpr std::string_view OptionsRequest = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
constexpr std::size_t MaxReplyLine = 512;
constexpr std::size_t DiagnosticReadLimit = 32768;
constexpr std::size_t DiagnosticBuffer = 4096;

struct ConnectionBody {
  std::string ip;
  int port = 0;
  void fromJson(json::Fields& f) { f.get("ip", ip).get("port", port); }
};

// The first line of the reply, "\n" included, when it ends within the limit.
std::optional<std::string> replyLine(int fd, const tasks::Context& ctx) {
  // The line may arrive in pieces, so they are gathered until a newline shows up. A newline as
  // byte 512 is still accepted; a longer line gives nothing.
  std::string got;
  char buf[MaxReplyLine];
  while (got.size() < MaxReplyLine) {
    auto n = net::Receive(fd, buf, MaxReplyLine - got.size(), ctx);
    // A receive error, the time limit or a closed connection discards a partial line, since a cut
    // status line cannot be judged.
    if (!n || *n == 0) return std::nullopt;
    got.append(buf, *n);
    if (auto nl = got.find('\n'); nl != std::string::npos) return got.substr(0, nl + 1);
  }
  return std::nullopt;
}

// Used for the positive findings, with status 200; failed checks go through http::WriteError
// instead.
void plain(http::ResponseWriter& w, std::string_view sentence) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(sentence);
}

}  // namespace

http::Handler localCameraConnection() {
  return [](http::ResponseWriter& w, http::Request& r) {
    cameraConnection(w, r);
  };
}

void cameraConnection(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  ConnectionBody body;
  auto raw = r.readAtMost(MaxBody);
  if (!raw || !json::DecodeFirst(*raw, MaxBody, body, json::Mode::Strict).ok())
    return http::WriteError(w, 400, "Enter a local camera IP address and port.");
  auto addr = ip::ParseAddress(body.ip);
  // The text must parse as an address, so a host name is refused without a lookup. Public
  // addresses and ones with a zone suffix such as %eth0 are refused too, which keeps this route
  // from dialling hosts outside the local network.
  if (!addr || !addr->isPrivate() || !addr->zone().empty() || body.port < 1 || body.port > 65535)
    return http::WriteError(w, 400, "Use a private camera IP address and a valid port for this test.");
  const tasks::Context ctx = r.context().withTimeout(CheckLimit);
  auto conn = net::DialTcp(ip::JoinHostPort(addr->string(), std::to_string(body.port)), ctx);
  if (!conn) return http::WriteError(w, 503, "Vorn could not open this port. Check the camera address, port and network.");
  if (!net::SendAll(conn->get(), OptionsRequest, ctx))
    return http::WriteError(w, 502, "Vorn reached this port but could not check RTSP.");
  auto line = replyLine(conn->get(), ctx);
  auto check = line ? discovery::CheckRtspLine(*line) : discovery::RtspLineCheck{};
  switch (check.verdict) {
    case discovery::RtspLineCheck::NotRtsp:
      return http::WriteError(w, 502, "Vorn reached this port but received no RTSP response. Check the RTSP port.");
    case discovery::RtspLineCheck::InvalidStatus: return http::WriteError(w, 502, "Vorn received an invalid RTSP response.");
    case discovery::RtspLineCheck::Ok: break;
  }
  // A 401 still proves that an RTSP server is there, so it counts as success with a hint about the
  // login. Other valid statuses, 404 included, get the general sentence.
  if (check.status == 401)
    return plain(w, "RTSP responded and requires authentication. Enter the camera credentials and check Live View after saving.");
  plain(w, "RTSP responded on this port. Save the camera to check stream playback.");
}

std::string diagnoseRTSP(const tasks::Context& parent, const url::URL& stream) {
  const tasks::Context ctx = parent.withTimeout(CheckLimit);
  auto conn = net::DialTcp(stream.host, ctx);
  if (!conn) return "Direct check: TCP connection failed.";
  const int fd = conn->get();
  // One reader serves both exchanges, so bytes it has buffered beyond the first reply are not lost
  // to the second.
  discovery::RtspReplyReader reader(
      [fd, &ctx](char* buf, std::size_t n) { return net::Receive(fd, buf, n, ctx); }, DiagnosticReadLimit,
      DiagnosticBuffer);
  url::URL target = stream;
  // The login must not travel in the request line. The same stripped address is used for the
  // Digest answer, which has to match the address in the request it authorises.
  target.user.reset();
  const std::string uri = target.string();

  auto exchange = [&](int cseq, const std::string* authorization) -> Result<discovery::RtspReply> {
    std::string request = "DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nAccept: application/sdp\r\n";
    if (authorization) request += "Authorization: " + *authorization + "\r\n";
    request += "\r\n";
    if (Status s = net::SendAll(fd, request, ctx); !s) return s.error();
    return reader.next();
  };

  auto reply = exchange(1, nullptr);
  if (!reply) return "Direct check: TCP connected but the DVR did not return a complete RTSP response.";
  if (reply->status == 401 && stream.user) {
    const std::string& user = stream.user->username();
    const std::string password = stream.user->password().value_or("");
    std::optional<std::string> chosen;
    // Digest wins over Basic whatever the header order: a Basic answer is only kept while the loop
    // goes on, and a usable Digest answer replaces it and ends the loop. With "Basic" first and
    // "Digest" second, the Digest answer is sent.
    for (const std::string& value : reply->values("WWW-Authenticate")) {
      if (auto challenge = http::ParseDigestChallenge(value)) {
        http::DigestInput in;
        in.method = "DESCRIBE";
        in.uri = uri;
        in.username = user;
        in.password = password;
        if (auto answer = http::DigestAuthorization(*challenge, in)) {
          chosen = std::move(answer);
          break;
        }
        // A Digest challenge that cannot be answered is passed over, leaving later headers a
        // chance.
        continue;
      }
      if (!chosen && value.size() >= 6 && text::EqualFold(std::string_view(value).substr(0, 6), "basic "))
        chosen = http::BasicAuthorization(user, password);
    }
    // One retry only. A second 401, or no usable challenge, falls through to the last sentence and
    // is reported as DESCRIBE 401.
    if (chosen) {
      reply = exchange(2, &*chosen);
      if (!reply) return "Direct check: DVR requested login, then the RTSP response was incomplete.";
    }
  }
  // The added newline lets the search match "m=video " at the start of a line even when it is the
  // first line of the body. A 200 without such a line ends in the general sentence.
  if (reply->status == 200 && ("\n" + reply->body).find("\nm=video ") != std::string::npos)
    return "Direct check: DVR accepted the request and advertised video (DESCRIBE 200).";
  return "Direct check: DVR returned DESCRIBE " + std::to_string(reply->status) + ".";
}

}  // namespace vorn::backend
