/*
 * Connects browsers to the go2rtc media server: it reports which transports are up, forwards
 * WebRTC offers over HTTP and relays MSE video between two WebSockets. Both proxies first check
 * the camera name and its runtime markers, then derive the stream name in the same way. The offer
 * exchange is one bounded request and answer. The relay uses two threads for each connection and
 * ends both as soon as one direction fails or the request is stopped.
 */
#include "backend/live/media_bridge.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "backend/cameras/camera_inventory.hpp"
#include "files/unique_fd.hpp"
#include "recorder/live_directory.hpp"
#include "recorder/media_server.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"
#include "http/websocket_client.hpp"
#include "http/writers.hpp"
#include "json/object.hpp"
#include "net/net.hpp"
#include "url/url.hpp"

namespace vorn::backend {
namespace {
using namespace std::chrono_literals;

constexpr auto ConnectLimit = 250ms;

// Relays whole messages from one side to the other until a read or a write fails.
template <class From, class To>
void relay(From& from, To& to) {
  for (;;) {
    auto m = from.read();
    if (!m) return;
    if (!to.write(m->type, m->data).ok()) return;
  }
}

}  // namespace

std::string go2rtcAPIURL(std::string_view setting) { return recorder::go2rtcBaseURL(setting); }

// Any profile other than "main", an empty one included, means "sub".
std::string go2rtcStreamName(std::string_view camera, std::string_view profile) {
  // The recorder registers the streams: use its names, so both sides always agree.
  return recorder::go2rtcStreamName(camera, profile == "main" ? "main" : "sub");
}

// Proves only that the port accepts a TCP connection; no HTTP request is made. The attempt is
// limited by 250 ms and by the caller's context.
bool go2rtcAvailable(const tasks::Context& ctx, const std::string& baseURL) {
  auto u = url::Parse(baseURL);
  if (!u || u->host.empty()) return false;
  return net::AcceptsTcp(u->host, ctx, ConnectLimit);
}

http::Handler liveCapabilities(std::string baseURL, MediaBridgeLimits limits) {
  return [baseURL = std::move(baseURL), limits](http::ResponseWriter& w, http::Request& r) {
    bool up = go2rtcAvailable(r.context().withTimeout(limits.capabilitiesTest), baseURL);
    // One connection test decides go2rtc, mse and webrtc together, while hls is reported as true
    // whatever its result.
    std::string body = json::Object()
                           .always("go2rtc", up)
                           .always("hls", true)
                           .always("mse", up)
                           .always("webrtc", up)
                           .line();
    http::WriteJson(w, 200, std::string_view(body));
  };
}

namespace {

// The checks the offer and the relay share; false when an answer has been written.
bool cameraStreamable(const platform::System& sys, http::ResponseWriter& w, std::string_view camera) {
  // The name is matched before it is used to look up runtime markers.
  if (!recordingCamera().matches(camera)) {
    http::NotFound(w);
    return false;
  }
  if (cameraRuntimeFlag(sys, camera, recorder::NotInstalledMarker) || cameraRuntimeFlag(sys, camera, recorder::VideoLossMarker)) {
    http::WriteError(w, 503, "Camera video is unavailable.");
    return false;
  }
  return true;
}

}  // namespace

http::Handler liveWebRTCProxy(const platform::System& sys, std::string baseURL, MediaBridgeLimits limits) {
  return [&sys, baseURL = std::move(baseURL), limits](http::ResponseWriter& w, http::Request& r) {
    std::string camera(r.pathValue("camera"));
    if (!cameraStreamable(sys, w, camera)) return;
    std::string stream = go2rtcStreamName(camera, r.query("profile"));
    // The offer is read up to offerBytes; a failed read and an empty body both give 400.
    auto offer = r.readAtMost(limits.offerBytes);
    if (!offer || offer->empty()) {
      http::WriteError(w, 400, "Missing SDP offer.");
      return;
    }
    http::ClientRequest req;
    req.method = "POST";
    req.url = baseURL + "/api/webrtc?src=" + url::QueryEscape(stream);
    auto target = url::Parse(req.url);
    // A base URL that can't be used is caught before sending and answered with 502, as is a
    // request the client calls invalid. Other send failures give 503.
    if (!target || target->host.empty() || (target->scheme != "http" && target->scheme != "https")) {
      http::WriteError(w, 502, "WebRTC unavailable.");
      return;
    }
    std::string_view type = r.header("Content-Type");
    req.headers.set("Content-Type", type.empty() ? std::string_view("application/sdp") : type);
    req.body = http::RequestBody::bytes(std::move(*offer));

    http::ClientOptions options;
    options.timeout = limits.offerExchange;
    options.maxBodyBytes = limits.answerBytes;
    // An answer longer than answerBytes is to be cut there and not treated as a failure.
    options.overflow = http::Overflow::Truncate;
    auto answer = http::Client(options).send(r.context(), req);
    if (!answer) {
      if (answer.error().is(http::RequestInvalid)) http::WriteError(w, 502, "WebRTC unavailable.");
      else http::WriteError(w, 503, "Streaming engine unavailable.");
      return;
    }
    // Headers have to be set before writeHeader. The server's own status is passed on, so its
    // refusals reach the browser as they are.
    if (std::string_view ct = answer->headers.get("Content-Type"); !ct.empty()) w.header().set("Content-Type", ct);
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(answer->status);
    if (!answer->body.empty()) (void)w.write(answer->body);
  };
}

http::Handler liveMSEProxy(const platform::System& sys, std::string baseURL, MediaBridgeLimits limits) {
  return [&sys, baseURL = std::move(baseURL), limits](http::ResponseWriter& w, http::Request& r) {
    std::string camera(r.pathValue("camera"));
    if (!cameraStreamable(sys, w, camera)) return;
    std::string stream = go2rtcStreamName(camera, r.query("profile"));
    auto base = url::Parse(baseURL);
    if (!base) {
      http::WriteError(w, 503, "Streaming engine unavailable.");
      return;
    }
    // Only the scheme and host of the base URL are used: https becomes wss, anything else ws.
    std::string upstreamURL = std::string(base->scheme == "https" ? "wss" : "ws") + "://" + base->host +
                              "/api/ws?src=" + url::QueryEscape(stream);
    http::WebSocketOptions wsOptions;
    wsOptions.readLimit = limits.relayMessageBytes;
    // A media server that accepts the connection but never answers must not hold the handler,
    // and the refusal must still be writable when the limit has passed.
    wsOptions.handshakeTimeout = limits.relayHandshake;
    (void)w.extendWriteDeadline(limits.relayHandshake + std::chrono::seconds(5));
    // Connected before the browser's upgrade, because until then a failure can still be answered
    // with a plain HTTP 503.
    auto upstream = http::WebSocketClient::Connect(r.context(), upstreamURL, wsOptions);
    if (!upstream) {
      http::WriteError(w, 503, "Video stream unavailable.");
      return;
    }
    std::unique_ptr<http::WebSocketClient> server = std::move(*upstream);

    http::UpgradeOptions up;
    up.checkOrigin = [](const http::Request& q) { return http::OriginAbsentOrSameHost(q); };
    up.readLimit = limits.relayMessageBytes;
    auto upgraded = http::Upgrade(w, r, up);
    if (!upgraded) {
      server->close();
      return;
    }
    std::unique_ptr<http::WebSocket> browser = std::move(*upgraded);

    // The first side to fail ends the relay; closing both wakes the other direction.
    std::mutex mu;
    std::condition_variable cv;
    // A count read under the mutex, not a bare notification, so a direction that fails before the
    // wait begins is still noticed.
    int reports = 0;
    auto report = [&] {
      std::lock_guard lock(mu);
      ++reports;
      cv.notify_all();
    };
    // May run twice, from the stop callback and after the wait, so close() is called again on
    // sockets already closed.
    auto closeBoth = [&] {
      browser->close();
      server->close();
    };
    {
      // Declared inside this block so that it is gone before the sockets are destroyed; its
      // destructor waits for a callback still running on another thread. If a stop was already
      // requested, the callback runs right here and both relays then end.
      std::stop_callback onStop(r.stopToken(), closeBoth);
      std::thread toServer([&] {
        relay(*browser, *server);
        report();
      });
      std::thread toBrowser([&] {
        relay(*server, *browser);
        report();
      });
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return reports > 0; });
      }
      // The other thread may still be blocked in read(), so the sockets are closed before the
      // joins; in the reverse order a join could wait without end. Both joins are needed, since
      // destroying a joinable std::thread terminates the process and the threads use locals of
      // this handler.
      closeBoth();
      toServer.join();
      toBrowser.join();
    }
  };
}

}  // namespace vorn::backend
