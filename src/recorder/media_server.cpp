/*
 * Builds the media server's addresses and stream names from settings, and sends it the requests
 * that add and remove streams. Nothing is cached: each call reads its settings through the Getenv
 * it is given. Registration and removal meet only through the stream name, so both must derive it
 * from the same camera name and role.
 */
#include "recorder/media_server.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "text/ascii.hpp"
#include "http/client.hpp"
#include "net/net.hpp"
#include "url/url.hpp"

namespace vorn::recorder {
namespace {
using namespace std::chrono_literals;

// An HTTP error status is still a successful result here; only a failed exchange gives an Error,
// so a caller that cares must check the number.
Result<int> exchange(const tasks::Context& ctx, std::string method, std::string target,
                     std::chrono::milliseconds limit) {
  http::ClientOptions o;
  o.timeout = limit;
  o.maxBodyBytes = 64 * 1024;
  o.overflow = http::Overflow::Truncate;
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(target);
  auto answer = http::Client(std::move(o)).send(ctx, request);
  if (!answer) return answer.error();
  return answer->status;
}

}  // namespace

const Getenv& processEnvironment() {
  static const Getenv env = [](std::string_view name) {
    // The copy supplies the terminating NUL that getenv needs and a string_view does not promise.
    // Unset and empty variables both come back as "".
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
  return env;
}

std::string go2rtcBaseURL(std::string_view setting) {
  std::string_view v = text::Trim(setting);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  // Tested after the slashes are gone, so a setting of just "/" also gives the default.
  return v.empty() ? "http://127.0.0.1:1984" : std::string(v);
}

std::string go2rtcAPIURL(const Getenv& env) { return go2rtcBaseURL(env("VORN_GO2RTC_URL")); }

std::string go2rtcRTSPHost(const Getenv& env) {
  std::string v(text::Trim(env("VORN_GO2RTC_RTSP")));
  return v.empty() ? "127.0.0.1:8554" : v;
}

std::string go2rtcStreamName(std::string_view camera, std::string_view role) {
  std::string out;
  for (size_t i = 0; i < camera.size(); i++) {
    char c = camera[i];
    // One "_" per character: the continuation bytes of a UTF-8 sequence go with its lead.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && i > 0 && (static_cast<unsigned char>(camera[i - 1]) & 0x80))
      continue;
    // The ranges are spelled out so that the locale has no say. For example, "Tür 1" with role
    // "main" gives "T_r_1_main": the two bytes of "ü" become one "_", and the space another.
    bool keep = c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    out += keep ? c : '_';
  }
  out += '_';
  out += role;
  return out;
}

std::string go2rtcRTSPURL(std::string_view camera, std::string_view role, const Getenv& env) {
  return "rtsp://" + go2rtcRTSPHost(env) + "/" + go2rtcStreamName(camera, role);
}

bool go2rtcReady(const tasks::Context& ctx, const Getenv& env) {
  auto u = url::Parse(go2rtcAPIURL(env));
  if (!u || u->host.empty()) return false;
  return net::AcceptsTcp(u->host, ctx);
}

Status go2rtcRegisterStream(const tasks::Context& ctx, std::string_view name, std::string_view src, const Getenv& env) {
  // The source is itself a URL and may hold "?" or "&"; unescaped, its query would mix with this
  // request's.
  std::string target =
      go2rtcAPIURL(env) + "/api/streams?name=" + url::QueryEscape(name) + "&src=" + url::QueryEscape(src);
  auto status = exchange(ctx, "PUT", std::move(target), 3s);
  if (!status) return status.error();
  if (*status < 200 || *status > 299) return Error("media server refused the stream (status " + std::to_string(*status) + ")");
  return {};
}

void go2rtcRemoveStreams(std::string_view camera, const Getenv& env) {
  // Uses a background context because removal normally runs once the recorder's own context has
  // ended. The readiness check and both DELETE requests share this one 2 s deadline.
  auto ctx = tasks::Context::background().withTimeout(2s);
  if (!go2rtcReady(ctx, env)) return;
  for (std::string_view role : {"main", "sub"}) {
    // DELETE names the stream in "src", while PUT names it in "name".
    std::string target = go2rtcAPIURL(env) + "/api/streams?src=" + url::QueryEscape(go2rtcStreamName(camera, role));
    (void)exchange(ctx, "DELETE", std::move(target), 2s);
  }
}

}  // namespace vorn::recorder
