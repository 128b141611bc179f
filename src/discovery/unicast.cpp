/*
 * Probes single hosts over RTSP and over ONVIF's HTTP service and turns their answers into Camera
 * records. scanRTSP and scanONVIFEndpoints hand the candidate hosts and a probe to pool(), whose
 * worker threads share one index and one result list. The RTSP checks rest on rtspStatus(), which
 * opens a connection per request and gives 0 for any failure. checkVendorStreams works later, on
 * the merged records, and changes them in place.
 */
#include "discovery/unicast.hpp"
#include "discovery/soap.hpp"

#include "discovery/rtsp_reply.hpp"

#include <atomic>
#include <charconv>
#include <future>
#include <mutex>
#include <thread>

#include "xml/xml.hpp"
#include "http/client.hpp"
#include "text/ascii.hpp"
#include "url/url.hpp"

namespace vorn::discovery {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view Soap12 = soap::EnvelopeNamespace;
constexpr std::string_view OnvifDevice = soap::DeviceNamespace;

// Workers drain one queue of hosts filled before they start; each stops once the phase ends.
template <class Probe>
std::vector<Camera> pool(const tasks::Context& ctx, const std::vector<IPv4>& hosts, int workers, Probe probe) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<Camera> found;
  std::vector<std::thread> threads;
  // There are never more threads than hosts, and an empty host list starts none.
  const int n = std::min<int>(workers, int(hosts.size()));
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] {
      for (;;) {
        // The context is checked only between hosts, so a probe must watch it itself to end early.
        if (ctx.done()) return;
        // The atomic increment gives each index to one worker. next may run past the end, once per
        // worker, which the check below turns into a normal stop.
        std::size_t k = next++;
        if (k >= hosts.size()) return;
        if (std::optional<Camera> c = probe(hosts[k])) {
          // Only the append is locked, so probes run in parallel and results come in order of
          // completion, not of address.
          std::lock_guard lock(mu);
          found.push_back(std::move(*c));
        }
      }
    });
  for (auto& t : threads) t.join();
  return found;
}

std::string hostPort(const IPv4& a, int port) { return addressText(a) + ":" + std::to_string(port); }

}  // namespace

int rtspStatusLine(std::string_view line) {
  const RtspLineCheck check = CheckRtspLine(line);
  // An accepted status is at least 100, so 0 can stand for every other verdict.
  return check.verdict == RtspLineCheck::Ok ? check.status : 0;
}

int rtspStatus(const tasks::Context& parent, const IPv4& address, int port, std::string_view request) {
  // One limit of 900 ms covers connecting, sending and receiving together.
  const tasks::Context ctx = parent.withTimeout(900ms);
  auto fd = net::DialTcp4(address, port, ctx);
  if (!fd) return 0;
  const std::string text = std::string(request) + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
  if (!net::SendAll(fd->get(), text, ctx)) return 0;
  // One line, ending within 512 bytes.
  char buf[512];
  std::size_t have = 0;
  while (have < sizeof buf) {
    auto n = net::Receive(fd->get(), buf + have, sizeof buf - have, ctx);
    // A peer that closes before the newline counts as no answer, whereas RtspReplyReader::line()
    // accepts an unterminated last line.
    if (!n || *n == 0) return 0;
    const std::string_view got(buf, have + *n);
    // Earlier bytes held no newline, so the search starts at have, but the line handed on starts
    // at the beginning of buf.
    if (auto eol = got.find('\n', have); eol != std::string_view::npos) return rtspStatusLine(got.substr(0, eol));
    have += *n;
  }
  return 0;
}

std::optional<Camera> probeRTSPHost(const tasks::Context& ctx, const IPv4& host) {
  // All three ports at once: an absent host costs one request time, not three, which keeps
  // a mostly empty /24 inside the phase. The first port in order that answers is taken.
  auto other1 = std::async(std::launch::async, [&] { return rtspStatus(ctx, host, RTSPPorts[1], "OPTIONS *"); });
  auto other2 = std::async(std::launch::async, [&] { return rtspStatus(ctx, host, RTSPPorts[2], "OPTIONS *"); });
  const int statuses[3] = {rtspStatus(ctx, host, RTSPPorts[0], "OPTIONS *"), other1.get(), other2.get()};
  for (std::size_t i = 0; i < RTSPPorts.size(); ++i) {
    // Any valid status marks an RTSP server, even an error such as 404; only 0 passes on to the
    // next port.
    if (statuses[i] == 0) continue;
    const int port = RTSPPorts[i];
    Camera c;
    c.Name = "RTSP video device";
    c.Kind = "video-device";
    c.Address = addressText(host);
    c.Protocols = {"RTSP"};
    c.RTSPPort = port;
    c.NeedsLogin = statuses[i] == 401;
    const std::string base = "DESCRIBE rtsp://" + hostPort(host, port) + "/Streaming/channels/";
    const int recorder = rtspStatus(ctx, host, port, base + "101");
    // A 200 or 401 on this path is taken as the sign of a Hikvision recorder, and its login answer
    // replaces the one from OPTIONS.
    if (recorder == 200 || recorder == 401) {
      c.Name = "Hikvision DVR / NVR";
      c.Vendor = "Hikvision";
      c.Kind = "dvr";
      c.NeedsLogin = recorder == 401;
    }
    if (recorder == 200) {
      c.Channels = 1;
      // Channel 2 asks for 201 and channel 16 for 1601. The count ends at the first channel that
      // does not give 200, a timeout included: if 201 answers and 301 does not, Channels is 2.
      for (int ch = 2; ch <= 16; ++ch) {
        if (rtspStatus(ctx, host, port, base + std::to_string(ch) + "01") != 200) break;
        c.Channels = ch;
      }
    }
    return c;
  }
  return std::nullopt;
}

std::vector<Camera> scanRTSP(const tasks::Context& ctx, const std::vector<Network>& networks) {
  return pool(ctx, candidates(networks), RTSPWorkers, [&](const IPv4& h) { return probeRTSPHost(ctx, h); });
}

std::optional<Camera> onvifCapabilitiesAnswer(int status, std::string_view body, const IPv4& address,
                                              std::string_view service) {
  if (status != 200 || body.size() > 32768) return std::nullopt;
  pugi::xml_document doc;
  if (!xml::Load(doc, body)) return std::nullopt;
  pugi::xml_node env = doc.document_element();
  if (!env || xml::LocalName(env) != "Envelope" || xml::NamespaceOf(env) != Soap12) return std::nullopt;
  pugi::xml_node answer = xml::Child(xml::Child(env, "Body", Soap12), "GetCapabilitiesResponse", OnvifDevice);
  pugi::xml_node media = xml::Child(xml::Child(xml::Child(answer, "Capabilities"), "Media"), "XAddr");
  if (!media) return std::nullopt;
  auto u = url::Parse(text::Trim(xml::Text(media)));
  // The media address serves only as evidence: it must name the probed host itself, over http or
  // https and without user data. The record keeps the service URL that was asked.
  if (!u || u->user || (u->scheme != "http" && u->scheme != "https") || u->hostname() != addressText(address))
    return std::nullopt;
  Camera c;
  c.Name = "ONVIF video device";
  c.Kind = "video-device";
  c.Address = addressText(address);
  c.Service = std::string(service);
  c.Protocols = {"ONVIF"};
  return c;
}

std::vector<Camera> scanONVIFEndpoints(const tasks::Context& ctx, const std::vector<Network>& networks) {
  http::ClientOptions options;
  options.timeout = 350ms;
  options.maxHeaderBytes = 16384;
  options.maxBodyBytes = 32768;
  options.overflow = http::Overflow::Fail;
  const http::Client client(options);
  const std::string body =
      soap::Envelope({{"d", OnvifDevice}}, "", "<d:GetCapabilities><d:Category>Media</d:Category></d:GetCapabilities>");
  auto probe = [&](const IPv4& host) -> std::optional<Camera> {
    // The second port is tried when the first fails or its answer is not accepted. With 350 ms per
    // request, a silent host costs about 700 ms.
    for (int port : {80, 2020}) {
      if (ctx.done()) return std::nullopt;
      http::ClientRequest req;
      req.method = "POST";
      req.url = "http://" + hostPort(host, port) + "/onvif/device_service";
      req.headers.set("Content-Type", "application/soap+xml; charset=utf-8; action=\"" + std::string(OnvifDevice) +
                                          "/GetCapabilities\"");
      req.body = http::RequestBody::bytes(body);
      auto res = client.send(ctx, req);
      if (!res) continue;
      if (auto c = onvifCapabilitiesAnswer(res->status, res->body, host, req.url)) return c;
    }
    return std::nullopt;
  };
  return pool(ctx, candidates(networks), ONVIFWorkers, probe);
}

void checkVendorStreams(const tasks::Context& ctx, std::vector<Camera>& devices) {
  std::vector<std::thread> tasks;
  for (Camera& c : devices) {
    std::string path;
    if (c.Vendor == "EZVIZ") path = "/ch1/main";
    else if (c.Vendor == "Hikvision") path = "/Streaming/channels/101";
    else continue;
    IPv4 address;
    if (!parseIPv4(c.Address, address)) continue;
    // Each thread writes only to its own record, so no lock is needed, but devices must not grow
    // or shrink before the joins. The address and path are copied because they end with the loop
    // pass.
    tasks.emplace_back([&ctx, &c, address, path] {
      const int port = c.RTSPPort != 0 ? c.RTSPPort : 554;
      const int status = rtspStatus(ctx, address, port, "DESCRIBE rtsp://" + hostPort(address, port) + path);
      // Without an answer the record stays as the earlier phases left it, so the assumed port 554
      // is not stored.
      if (status == 0) return;
      c.RTSPPort = port;
      // This only ever sets the flag; a 200 here does not undo a login need found by another
      // probe.
      if (status == 401) c.NeedsLogin = true;
      if (std::find(c.Protocols.begin(), c.Protocols.end(), "RTSP") == c.Protocols.end()) c.Protocols.push_back("RTSP");
    });
  }
  for (auto& t : tasks) t.join();
}

}  // namespace vorn::discovery
