/*
 * Finds saved cameras that stopped answering and points their files at the address where the same
 * device now answers. reconcileCameras reads the ".rtsp" files, groups them by host and port, and
 * skips each group that still accepts a connection. For the others it tries the candidates whose
 * former address is the group's host, and verifyRTSPStream must prove the login there before
 * moveGroup rewrites anything. The camera configuration lock is held only during the rewrite, so
 * slow network probes do not block other camera changes; in return, each file is read again under
 * the lock.
 */
#include "storageadmin/camera_reconcile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "files/file_lock.hpp"
#include "files/read_file.hpp"
#include "http/digest.hpp"
#include "ip/host_port.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "platform/paths.hpp"
#include "storageadmin/camera_config.hpp"
#include "text/ascii.hpp"

namespace vorn::storageadmin {

namespace paths = platform::paths;
using namespace std::chrono_literals;

namespace {

constexpr auto ReachLimit = 800ms;
// One budget for a whole proof: the connection and both exchanges share it.
constexpr auto ProofLimit = 2500ms;
constexpr size_t MaxCameraFile = 64 << 10;
constexpr std::string_view DefaultRtspPort = "554";

// A saved camera with a login, as read from its ".rtsp" file.
struct savedCamera {
  std::string name;
  std::string path;
  std::string text;  // the file as read, to notice a change made meanwhile
  // Parsed from the trimmed text. A move changes the host on a copy, so login and path carry over.
  url::URL url;
};

Result answer(std::string message, bool ok) { return Result{{}, {}, std::move(message), ok, false}; }

// The IPv4 address `text` names, when the rule allows it.
std::optional<ip::Address> allowedIPv4(std::string_view text, const AddressRule& allowed) {
  // Only a literal IPv4 address passes; a host name is not looked up, so cameras saved by name are
  // left alone.
  auto a = ip::ParseAddress(text);
  if (!a || !a->is4() || !allowed(*a)) return std::nullopt;
  return *a;
}

// The camera a ".rtsp" entry holds, when it is one the action may move.
std::optional<savedCamera> readSaved(const std::string& dir, const std::string& entry, const AddressRule& allowed) {
  constexpr std::string_view Extension = ".rtsp";
  if (entry.size() <= Extension.size() || !entry.ends_with(Extension)) return std::nullopt;
  savedCamera c;
  c.name = entry.substr(0, entry.size() - Extension.size());
  // The name later becomes part of a unit name, so entries that do not hold a valid one are passed
  // over.
  if (!ValidCameraName(c.name)) return std::nullopt;
  c.path = dir + "/" + entry;
  struct stat st;
  // A link gets past this test, being no directory, but the read below refuses it.
  if (::lstat(c.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  auto content = files::ReadFile(c.path, MaxCameraFile, files::Links::Refuse);
  if (!content) return std::nullopt;
  c.text = std::move(*content);
  auto u = url::Parse(text::Trim(c.text));
  // Without a user in the URL there is no login that could prove a new address, so such a camera
  // is not moved.
  if (!u || u->scheme != "rtsp" || !u->user || u->hostname().empty()) return std::nullopt;
  if (!allowedIPv4(u->hostname(), allowed)) return std::nullopt;
  c.url = std::move(*u);
  return c;
}

// Cameras behind one address ("host:port", 554 when the URL gives none) move together.
std::string addressKey(const url::URL& u) {
  // The default port is written out so that a URL without a port and one ending in ":554" on the
  // same host fall into one group. The key also serves directly as the address to dial.
  const std::string port = u.port();
  return ip::JoinHostPort(u.hostname(), port.empty() ? DefaultRtspPort : std::string_view(port));
}

// Rewrites every camera of a group to `host` under the camera configuration lock; the
// number rewritten. A busy lock passes the group over until the next pass.
int moveGroup(const platform::System& sys, const tasks::Context& ctx, const std::vector<savedCamera>& group,
              const std::string& host, const std::string& newAddress) {
  auto lock = files::TryLock(sys.path(paths::CameraConfigLock));
  if (!lock) return 0;
  int moved = 0;
  for (const savedCamera& c : group) {
    // A change the owner made while the candidates were probed wins over this one.
    auto now = files::ReadFile(c.path, MaxCameraFile, files::Links::Refuse);
    // Compares the raw text, so even a change in spacing counts as an edit. A file that was
    // removed or became unreadable is left alone too.
    if (!now || *now != c.text) {
      log::Printf("reconcile camera {} to {}: {}", c.name, newAddress, "Camera source changed during the check.");
      continue;
    }
    url::URL u = c.url;
    // `host` carries the port as well, so both are replaced together.
    u.host = host;
    // The same path serves as existence check and destination. An answer that is not ok leaves the
    // camera uncounted, even when the file was saved and only the restart went unconfirmed.
    const Result r = changeCameraConfig(sys, ctx, c.name, c.path, c.path, u.string() + "\n", "Camera source");
    if (r.ok) ++moved;
    else log::Printf("reconcile camera {} to {}: {}", c.name, newAddress, r.message);
  }
  return moved;
}

}  // namespace

bool tcpReachable(const tasks::Context& ctx, std::string_view hostPort, tasks::Clock::duration limit) {
  auto hp = ip::SplitHostPort(hostPort);
  if (!hp) return false;
  auto a = ip::ParseAddress(hp->host);
  auto port = ip::ParsePort(hp->port);
  if (!a || !a->is4() || !port) return false;
  // The connection is a temporary, closed when this statement ends; nothing is sent over it.
  return net::DialTcp4(a->as4(), *port, ctx.withTimeout(limit)).ok();
}

vorn::Result<discovery::RtspReply> rtspDescribe(const SendRequest& send, discovery::RtspReplyReader& reader,
                                          std::string_view target, int cseq, std::string_view authorization) {
  std::string request = "DESCRIBE " + std::string(target) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                        "\r\nAccept: application/sdp\r\n";
  if (!authorization.empty()) request += "Authorization: " + std::string(authorization) + "\r\n";
  request += "\r\n";
  // A request that could not be sent ends here, since waiting for its reply would only use up the
  // time limit.
  if (Status s = send(request); !s) return s.error();
  return reader.next();
}

std::string buildRTSPAuthHeader(std::string_view challenge, std::string_view method, std::string_view target,
                                std::string_view user, std::string_view password) {
  // A Basic answer would hand the password itself to whoever asks.
  auto c = http::ParseDigestChallenge(challenge);
  if (!c) return "";
  // A Digest challenge that names no algorithm means MD5, so an empty one is accepted. Others,
  // such as SHA-256, give an empty answer.
  if (!c->algorithm.empty() && !text::EqualFold(c->algorithm, "MD5")) return "";
  http::DigestInput in;
  in.method = std::string(method);
  in.uri = std::string(target);
  in.username = std::string(user);
  in.password = std::string(password);
  return http::DigestAuthorization(*c, in).value_or("");
}

bool proveRTSPLogin(const url::URL& stream, const SendRequest& send, discovery::RtspReplyReader& reader) {
  if (!stream.user) return false;
  // The login is taken out of the URL before it becomes the request target, or the first DESCRIBE
  // would send the password in plain text. The digest is computed over this same target, so both
  // requests must use it unchanged.
  url::URL bare = stream;
  bare.user.reset();
  const std::string target = bare.string();
  // Anyone can answer 200: for a camera with a login only a challenge answered with that
  // login proves the host is the camera.
  auto first = rtspDescribe(send, reader, target, 1, "");
  if (!first || first->status != 401) return false;
  const std::string& user = stream.user->username();
  const std::string password = stream.user->password().value_or("");
  std::string authorization;
  // A server may offer several schemes, say Basic and then Digest. Basic yields an empty string
  // and the loop goes on to the Digest challenge; if none can be answered, no second request is
  // sent.
  for (const std::string& challenge : first->values("WWW-Authenticate")) {
    authorization = buildRTSPAuthHeader(challenge, "DESCRIBE", target, user, password);
    if (!authorization.empty()) break;
  }
  if (authorization.empty()) return false;
  // Uses the same reader, because the replies share one connection and one read limit. A second
  // 401 means the login was refused; there is no third try.
  auto second = rtspDescribe(send, reader, target, 2, authorization);
  return second && second->status == 200;
}

bool verifyRTSPStream(const tasks::Context& parent, const url::URL& stream) {
  if (!stream.user) return false;
  auto a = ip::ParseAddress(stream.hostname());
  const std::string portText = stream.port().empty() ? std::string(DefaultRtspPort) : stream.port();
  auto port = ip::ParsePort(portText);
  if (!a || !a->is4() || !port) return false;
  const tasks::Context ctx = parent.withTimeout(ProofLimit);
  auto conn = net::DialTcp4(a->as4(), *port, ctx);
  if (!conn) return false;
  // Borrowed from `conn`, which stays open until the function returns and so outlasts both
  // callbacks that use the number.
  const int fd = conn->get();
  discovery::RtspReplyReader reader([fd, &ctx](char* buf, std::size_t n) { return net::Receive(fd, buf, n, ctx); },
                                    ProofReadLimit, ProofBuffer, ProofBodyLimit);
  return proveRTSPLogin(stream, [fd, &ctx](std::string_view request) { return net::SendAll(fd, request, ctx); },
                        reader);
}

Result reconcileCameras(const platform::System& sys, const tasks::Context& ctx, const ReconcileRequest& request,
                        const AddressRule& allowed) {
  const std::string dir = sys.path(paths::CamerasDir);
  std::vector<std::string> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return answer("No saved cameras to check.", true);
  // An error while stepping ends the loop and is reported below, so a partly read folder is not
  // acted on.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    entries.push_back(it->path().filename().string());
  if (ec) return answer("Camera directory is unavailable.", false);
  // Sorting fixes which camera comes first in its group, and that camera's URL is the one used for
  // the proof.
  std::sort(entries.begin(), entries.end());

  std::map<std::string, std::vector<savedCamera>> groups;
  for (const std::string& entry : entries)
    if (auto c = readSaved(dir, entry, allowed)) groups[addressKey(c->url)].push_back(std::move(*c));
  if (groups.empty()) return answer("No cameras with saved logins require IP recovery.", true);

  Result out = answer("", true);
  int updated = 0;
  for (const auto& [key, group] : groups) {
    if (ctx.done()) break;
    // Any accepted connection counts as online, whatever answers there; the login is not tried at
    // the old address.
    if (tcpReachable(ctx, key, ReachLimit)) continue;
    auto old = ip::SplitHostPort(key);
    if (!old) continue;
    std::optional<std::string> host;
    std::string newAddress;
    bool sameDevice = false;
    for (const ReconcileCandidate& c : request.candidates) {
      if (ctx.done()) break;
      // A Digest answer proves only that the candidate accepts a login, not that it is this
      // group's camera: that takes the scan identity remembered for the device connected at
      // the old address, which the dashboard matched and names in formerAddress.
      auto former = allowedIPv4(c.formerAddress, allowed);
      // Checked before anything is sent, so a candidate that belongs to another group, or names no
      // former address, is not contacted for this one.
      if (!former || former->string() != old->host) continue;
      sameDevice = true;
      auto a = allowedIPv4(c.address, allowed);
      // Port 0 means the scan gave none. A candidate still at the old address is skipped, so a
      // change of port alone is not followed.
      if (!a || c.rtspPort < 0 || c.rtspPort > 65535 || a->string() == old->host) continue;
      // With an old port of 8554, a candidate port of 0 tries the new address on 8554, while 554
      // tries it on 554.
      const std::string probe = ip::JoinHostPort(a->string(), c.rtspPort > 0 ? std::to_string(c.rtspPort) : old->port);
      // One proof stands for the group: the first camera's login and path are tried, and the
      // others move along with it.
      url::URL u = group.front().url;
      u.host = probe;
      if (verifyRTSPStream(ctx, u)) {
        host = probe;
        newAddress = a->string();
        break;
      }
    }
    if (!sameDevice)
      log::Printf("reconcile cameras at {}: no scanned device carries the identity remembered for the device "
                  "connected there; they stay",
                  old->host);
    if (!host) continue;
    const int moved = moveGroup(sys, ctx, group, *host, newAddress);
    // Nothing was rewritten, for instance because the lock was busy, so no move is reported and
    // the group keeps its old address.
    if (moved == 0) continue;
    updated += moved;
    out.reconciled.push_back({old->host, newAddress});
    log::Printf("Reconciled camera host {} -> {}", old->host, newAddress);
  }
  out.message = "Checked offline cameras; updated " + std::to_string(updated) + " source(s).";
  return out;
}

}  // namespace vorn::storageadmin
