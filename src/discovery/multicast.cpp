/*
 * Finds video devices by multicast and turns their answers into Camera records. scanMulticast
 * builds one set of probes, sends it out on each network and then reads datagrams until the time
 * or the record limit runs out. acceptDatagram tries each datagram as SADP, then DHIP, then
 * WS-Discovery, and Collected drops repeats. The same Probes object must serve sending and
 * reading, since SADP and WS-Discovery answers are matched to its IDs. Records take their address
 * from the datagram's sender, never from the text of the answer.
 */
#include "discovery/multicast.hpp"
#include "discovery/soap.hpp"

#include <algorithm>
#include <charconv>

#include "crypto/random.hpp"
#include "xml/xml.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"
#include "url/escape.hpp"
#include "url/url.hpp"

namespace vorn::discovery {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view Soap12 = soap::EnvelopeNamespace;
constexpr std::string_view Discovery2005 = soap::Discovery2005;
constexpr std::string_view Addressing2004 = soap::Addressing2004;
constexpr std::string_view Discovery2009 = soap::Discovery2009;
constexpr std::string_view Addressing2005 = soap::Addressing2005;
constexpr std::string_view OnvifNetwork = soap::NetworkNamespace;
constexpr std::string_view OnvifDevice = soap::DeviceNamespace;
constexpr std::string_view OnvifScope = soap::OnvifScope;
constexpr IPv4 WsGroup{239, 255, 255, 250};
constexpr IPv4 DhipGroup{239, 255, 255, 251};

std::string trimmed(std::string_view s) { return std::string(text::Trim(s)); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = text::Upper(c);
  return out;
}

// The cast matters where char is signed: bytes of 0x80 and above would be negative and count as
// control characters, refusing UTF-8 names.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool goodModel(std::string_view m) { return !m.empty() && m.size() <= 100 && !hasControl(m); }

// Any other spelling, the empty text included, gives no value, so "not reported" stays distinct
// from false.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// 0 stands for "no usable port"; 70000 and -1 both end up there.
int inPort(long long p) { return p >= 1 && p <= 65535 ? int(p) : 0; }

// Compares parsed addresses, not text. Text that is not an IPv4 address, such as a host name,
// never matches.
bool sameAddress(std::string_view text, const IPv4& sender) {
  IPv4 a;
  return parseIPv4(text, a) && a == sender;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hardware address in one of the usual notations, as lower-case pairs joined by ":".
std::string hardwareAddress(std::string_view s) {
  std::vector<int> bytes;
  auto pair = [&](std::string_view p) {
    if (p.size() != 2 || hexValue(p[0]) < 0 || hexValue(p[1]) < 0) return false;
    bytes.push_back(hexValue(p[0]) * 16 + hexValue(p[1]));
    return true;
  };
  // Dotted form, two pairs to a group: "0011.2233.4455" has 14 characters, and 14 + 1 is a
  // multiple of 5 because the last group has no dot after it.
  if (s.size() >= 14 && s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return "";
    for (std::size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 < s.size() && s[i + 4] != '.') return "";
      if (!pair(s.substr(i, 2)) || !pair(s.substr(i + 2, 2))) return "";
    }
  } else if (s.size() >= 14 && (s[2] == ':' || s[2] == '-')) {
    // One pair to a group: 17 characters for six bytes, and 17 + 1 is a multiple of 3. Each
    // separator must equal the first, so a mix of ":" and "-" is refused.
    if ((s.size() + 1) % 3 != 0) return "";
    for (std::size_t i = 0; i < s.size(); i += 3) {
      if (i + 2 < s.size() && s[i + 2] != s[2]) return "";
      if (!pair(s.substr(i, 2))) return "";
    }
  } else {
    return "";
  }
  // Well-formed groups can still add up to a wrong length: five dotted groups make 10 bytes and
  // are refused.
  if (bytes.size() != 6 && bytes.size() != 8 && bytes.size() != 20) return "";
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (int b : bytes) {
    if (!out.empty()) out += ':';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// `type` is a qualified name such as "tds:Device", so the envelope declares the prefixes n and tds
// beside those its own elements use. The texts are inserted as they are and must hold no XML
// markup.
std::string wsProbe(const ProbeID& id, std::string_view addressing, std::string_view to, std::string_view type) {
  const std::string header = "<a:MessageID>" + id.messageID + "</a:MessageID><a:To>" + std::string(to) +
                             "</a:To><a:Action>" + id.discoveryNamespace + "/Probe</a:Action>";
  return soap::Envelope({{"a", addressing}, {"d", id.discoveryNamespace}, {"n", OnvifNetwork}, {"tds", OnvifDevice}}, header,
                        "<d:Probe><d:Types>" + std::string(type) + "</d:Types></d:Probe>");
}

// The ports are kept wide and unchecked here; inPort and deviceWebURL apply the range later.
struct DahuaDevice {
  std::string deviceType, deviceClass, model, mac, serialNo, ipv4Address;
  long long rtspPort = 0, httpPort = 0;
  void fromJson(json::Fields& f) {
    f.get("deviceType", deviceType)
        .get("deviceClass", deviceClass)
        .get("model", model)
        .get("mac", mac)
        .get("serialNo", serialNo)
        .get("ipv4Address", ipv4Address)
        .get("rtspPort", rtspPort)
        .get("httpPort", httpPort);
  }
};

// Least significant byte first: 20 01 00 00 reads as 0x120, 288. There is no bounds check, so the
// caller must make sure that at + 4 bytes exist.
std::uint32_t le32(std::string_view d, std::size_t at) {
  auto b = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(d[at + k])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

void putLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

}  // namespace

// Builds a 32-byte header followed by the JSON body. The header holds its own size at offset 0,
// "DHIP" at 4, and the body length at both 16 and 24; the other bytes are zero. dahuaReply reads
// the length at 24.
std::string dahuaProbe() {
  const std::string body = R"({"method":"DHDiscover.search","params":{"mac":"","uni":1}})";
  std::string out;
  putLe32(out, 32);
  out += "DHIP";
  out.append(8, '\0');
  putLe32(out, std::uint32_t(body.size()));
  out.append(4, '\0');
  putLe32(out, std::uint32_t(body.size()));
  out.append(4, '\0');
  return out + body;
}

// Asks for two device types in each of two WS-Discovery versions, four probes in all, plus one
// SADP and one DHIP probe.
Probes newProbes() {
  Probes p;
  p.inquiry = upper(crypto::NewUUID());
  struct Row {
    std::string_view ns, addressing, to, type;
  };
  const Row rows[] = {
      {Discovery2005, Addressing2004, "urn:schemas-xmlsoap-org:ws:2005:04:discovery", "n:NetworkVideoTransmitter"},
      {Discovery2005, Addressing2004, "urn:schemas-xmlsoap-org:ws:2005:04:discovery", "tds:Device"},
      {Discovery2009, Addressing2005, "urn:docs-oasis-open-org:ws-dd:ns:discovery:2009:01", "n:NetworkVideoTransmitter"},
      {Discovery2009, Addressing2005, "urn:docs-oasis-open-org:ws-dd:ns:discovery:2009:01", "tds:Device"},
  };
  for (const Row& r : rows) {
    // Each probe gets its own message ID, stored with its namespace, so parseReply can tell from
    // an answer which version it has to be in.
    ProbeID id{"urn:uuid:" + crypto::NewUUID(), std::string(r.ns)};
    p.wsDiscovery.push_back(wsProbe(id, r.addressing, r.to, r.type));
    // Moved only after wsProbe has read it.
    p.ids.push_back(std::move(id));
  }
  p.sadp = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Probe><Uuid>" + p.inquiry + "</Uuid><Types>inquiry</Types></Probe>";
  p.dhip = dahuaProbe();
  return p;
}

// Returns a Reply that is not ok for anything unfit, which makes acceptDatagram go on to the next
// format.
Reply sadpReply(std::string_view data, std::string_view inquiry, const IPv4& sender) {
  pugi::xml_document doc;
  if (!xml::Load(doc, data)) return {};
  pugi::xml_node root = doc.document_element();
  if (!root || std::string_view(root.name()) != "ProbeMatch") return {};
  auto field = [&](std::string_view name) { return xml::Text(xml::Child(root, name)); };
  const auto analogField = xml::Integer(field("AnalogChannelNum")), digitalField = xml::Integer(field("DigitalChannelNum"));
  const auto httpField = xml::Integer(field("HttpPort")), commandField = xml::Integer(field("CommandPort"));
  // One unreadable number among these four drops the whole answer. A bad RTSPPort, handled further
  // down, only leaves that port at 0.
  if (!analogField || !digitalField || !httpField || !commandField) return {};
  const long long analog = *analogField, digital = *digitalField, http = *httpField, command = *commandField;
  // The answer must repeat this scan's own UUID, so answers to another program's inquiry are
  // passed over. Letter case may differ.
  if (!text::EqualFold(text::Trim(field("Uuid")), inquiry)) return {};
  if (!text::EqualFold(text::Trim(field("Types")), "inquiry")) return {};
  // The address claimed in the XML must be the one the datagram came from, so a device can report
  // only itself.
  if (!sameAddress(text::Trim(field("IPv4Address")), sender)) return {};
  const std::string model = trimmed(field("DeviceDescription"));
  if (!goodModel(model)) return {};
  std::string kind = modelKind(model), vendor = "Hikvision";
  // A prefix test: "CS-" at the start changes the vendor, and the kind becomes "camera" if no
  // marker in the model text decided it.
  if (upper(model).rfind("CS-", 0) == 0) {
    vendor = "EZVIZ";
    if (kind.empty()) kind = "camera";
  }
  // Analog inputs are taken as the sign of a recorder when the model text tells nothing. Without
  // either clue the answer is dropped.
  if (kind.empty() && analog > 0) kind = "dvr";
  if (kind.empty()) return {};

  Camera c;
  c.Name = vendor + " " + model;
  c.Address = addressText(sender);
  c.Kind = kind;
  c.Vendor = vendor;
  c.Model = model;
  c.Protocols = {"SADP"};
  long long rtsp = 0;
  const std::string rtspText = trimmed(field("RTSPPort"));
  auto [p, ec] = std::from_chars(rtspText.data(), rtspText.data() + rtspText.size(), rtsp);
  // The number must fill the whole text: "554" is taken, while "554x" or an empty field leaves the
  // port at 0.
  if (ec == std::errc() && p == rtspText.data() + rtspText.size()) c.RTSPPort = inPort(rtsp);
  c.ManagementPort = inPort(command);
  // Recorders count different inputs: analog for a dvr, digital for an nvr. A count outside 1 to
  // 256 leaves Channels at 0.
  if (kind == "dvr" && analog >= 1 && analog <= 256) c.Channels = int(analog);
  if (kind == "nvr" && digital >= 1 && digital <= 256) c.Channels = int(digital);
  const std::string serial = trimmed(field("DeviceSN"));
  // The prefix keeps this serial apart from identities found through other protocols. A missing or
  // overlong serial leaves the identity empty, but the device is still reported.
  if (!serial.empty() && serial.size() <= 160) c.identity = "sadp:" + serial;
  c.Activated = parseBool(trimmed(field("Activated")));
  if (vendor == "Hikvision") c.WebURL = deviceWebURL(c.Address, http);
  return {std::move(c), true};
}

Reply dahuaReply(std::string_view data, const IPv4& sender) {
  // The size check comes first because the reads at offsets 4 and 24 and the subtraction below
  // need a full header.
  if (data.size() < 32 || data.substr(4, 4) != "DHIP") return {};
  const std::uint32_t n = le32(data, 24);
  // A 90-byte datagram allows a body of up to 58 bytes. Bytes after the stated length are ignored.
  if (n == 0 || n > data.size() - 32) return {};
  const std::string_view body = data.substr(32, n);
  if (!xml::ValidUTF8(body)) return {};
  auto value = json::Parse(body);
  if (!value || !value->is_object()) return {};
  std::optional<json::Value> params;
  {
    json::Fields f(*value, json::Mode::Lenient);
    f.get("params", params);
    if (!f.finish() || !params || !params->is_object()) return {};
  }
  std::optional<json::Value> info;
  {
    json::Fields f(*params, json::Mode::Lenient);
    f.get("deviceInfo", info);
    if (!f.finish()) return {};
  }
  // Device details may sit in params.deviceInfo or directly in params; the nested object is
  // preferred when there is one.
  const json::Value& source = info && info->is_object() ? *info : *params;
  DahuaDevice d;
  {
    json::Fields f(source, json::Mode::Lenient);
    d.fromJson(f);
    if (!f.finish()) return {};
  }
  const std::string ipv4 = trimmed(d.ipv4Address);
  // A stated address must match the sender, but unlike in sadpReply it may be missing.
  if (!ipv4.empty() && !sameAddress(ipv4, sender)) return {};
  std::string model = trimmed(d.model);
  if (model.empty()) model = trimmed(d.deviceType);
  if (!goodModel(model)) return {};
  // No marker contains a space, so the spaces keep one from forming across two joined fields.
  std::string kind = modelKind(d.deviceClass + " " + d.deviceType + " " + model);
  // "XVR" is not among modelKind's markers, so it is tested here, and only when those found
  // nothing.
  if (kind.empty() && upper(d.deviceClass + " " + model).find("XVR") != std::string::npos) kind = "dvr";
  if (kind.empty()) return {};

  Camera c;
  c.Name = "Dahua " + model;
  c.Address = addressText(sender);
  c.Kind = kind;
  c.Model = model;
  c.Vendor = "Dahua";
  c.Protocols = {"DHIP"};
  c.RTSPPort = inPort(d.rtspPort);
  c.WebURL = deviceWebURL(c.Address, d.httpPort);
  // The hardware address comes first, in one normal form, so "AA-BB-..." and "aa:bb:..." give the
  // same identity. The "serial:" part keeps the fallback from being mistaken for an address.
  if (std::string mac = hardwareAddress(d.mac); !mac.empty()) {
    c.identity = "dhip:" + mac;
  } else if (std::string serial = trimmed(d.serialNo); !serial.empty() && serial.size() <= 160) {
    c.identity = "dhip:serial:" + serial;
  }
  return {std::move(c), true};
}

// One envelope may hold several matches. Any mismatch in the envelope or its header gives an empty
// list, while an unfit match is skipped on its own.
std::vector<Camera> parseReply(std::string_view data, const std::vector<ProbeID>& ids, const IPv4& sender) {
  pugi::xml_document doc;
  if (!xml::Load(doc, data)) return {};
  pugi::xml_node env = doc.document_element();
  if (!env || xml::LocalName(env) != "Envelope" || xml::NamespaceOf(env) != Soap12) return {};
  pugi::xml_node header = xml::Child(env, "Header", Soap12), body = xml::Child(env, "Body", Soap12);
  const std::string relates = trimmed(xml::Text(xml::Child(header, "RelatesTo")));
  auto id = std::find_if(ids.begin(), ids.end(), [&](const ProbeID& p) { return p.messageID == relates; });
  // RelatesTo must name one of our probes; the namespace and action checks that follow use the
  // version that probe was sent in.
  if (relates.empty() || id == ids.end()) return {};
  pugi::xml_node matches = xml::Child(body, "ProbeMatches");
  if (!matches || xml::NamespaceOf(matches) != id->discoveryNamespace) return {};
  if (trimmed(xml::Text(xml::Child(header, "Action"))) != id->discoveryNamespace + "/ProbeMatches") return {};

  const std::string address = addressText(sender);
  std::vector<Camera> out;
  for (pugi::xml_node m : matches.children()) {
    if (m.type() != pugi::node_element || xml::LocalName(m) != "ProbeMatch") continue;
    Camera c;
    // Starting values, kept unless a scope or a model marker says more.
    c.Name = "ONVIF video device";
    c.Kind = "video-device";
    c.Address = address;
    c.Protocols = {"ONVIF"};
    const std::string endpoint = trimmed(xml::Text(xml::Child(xml::Child(m, "EndpointReference"), "Address")));
    // "urn:uuid:" has 9 characters and a UUID 36, hence 45. Other endpoint forms leave the
    // identity empty.
    if (endpoint.rfind("urn:uuid:", 0) == 0 && endpoint.size() == 45) c.identity = endpoint;
    const std::string scopes = xml::Text(xml::Child(m, "Scopes")), xaddrs = xml::Text(xml::Child(m, "XAddrs"));
    for (std::string_view scope : text::Fields(scopes)) {
      if (scope.rfind(OnvifScope, 0) != 0) continue;
      std::string_view rest = scope.substr(OnvifScope.size());
      auto slash = rest.find('/');
      if (slash == std::string_view::npos) continue;
      std::string_view key = rest.substr(0, slash);
      // Unescaped only after the split, so an encoded slash stays in the value:
      // "name/Front%20Door" gives the key "name" and "Front Door". An undecodable or overlong
      // value skips just this scope.
      auto decoded = url::PathUnescape(rest.substr(slash + 1));
      if (!decoded || decoded->size() > 100) continue;
      const std::string value = trimmed(*decoded);
      if (value.empty()) continue;
      if (key == "name") c.Name = value;
      else if (key == "type" && (value == "video_encoder" || value == "NetworkVideoTransmitter")) c.Kind = "camera";
      else if (key == "hardware") c.Model = value;
    }
    // Markers in the name or model outrank the announced type, so a recorder that calls itself a
    // video encoder still becomes "nvr" or "dvr".
    if (std::string kind = modelKind(c.Name + " " + c.Model); !kind.empty()) c.Kind = kind;
    for (std::string_view entry : text::Fields(xaddrs)) {
      if (entry.size() > 512) continue;
      auto u = url::Parse(entry);
      // Only plain http or https addresses pass. forceQuery and the search for "#" are meant for a
      // bare "?" or "#", where the query or fragment itself is empty.
      if (!u || (u->scheme != "http" && u->scheme != "https") || u->user || !u->rawQuery.empty() || u->forceQuery ||
          !u->fragment.empty() || entry.find('#') != std::string_view::npos)
        continue;
      // The host must be the sender's own IPv4 address, so a stored service address cannot lead to
      // another machine.
      if (!sameAddress(u->hostname(), sender)) continue;
      // The first usable address becomes Service whatever its scheme, and the first https one also
      // becomes SecureService, so both can hold the same address.
      if (c.Service.empty()) c.Service = u->string();
      if (c.SecureService.empty() && u->scheme == "https") c.SecureService = u->string();
    }
    // Without a usable service address the match is dropped, even if its scopes were readable.
    if (!c.Service.empty()) out.push_back(std::move(c));
  }
  return out;
}

bool Collected::add(const Camera& c, std::string_view protocol) {
  // The first record for an address and protocol wins. A device may appear once under SADP and
  // again under ONVIF, but repeated answers, or several matches from one sender, add nothing.
  std::string key = c.Address + std::string(protocol);
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
  keys.push_back(std::move(key));
  records.push_back(c);
  return true;
}

void acceptDatagram(std::string_view data, bool filledBuffer, const IPv4& sender, bool allowed, const Probes& probes,
                    Collected& collected) {
  // A datagram that fills the buffer may have been cut off, so it is ignored, as are senders
  // outside the scanned networks.
  if (filledBuffer || !allowed) return;
  if (Reply r = sadpReply(data, probes.inquiry, sender); r.ok) {
    collected.add(r.device, "SADP");
    return;
  }
  if (Reply r = dahuaReply(data, sender); r.ok) {
    collected.add(r.device, "DHIP");
    return;
  }
  for (const Camera& c : parseReply(data, probes.ids, sender)) {
    // One datagram can carry many matches, so the limit is tested here too and not only in
    // scanMulticast's loop.
    if (collected.records.size() >= MaxMulticastRecords) return;
    collected.add(c, "ONVIF");
  }
}

std::vector<Camera> scanMulticast(const tasks::Context& scan, const std::vector<Network>& networks) {
  // One deadline covers all the receiving, so a steady stream of answers cannot prolong the scan.
  const tasks::Context ctx = scan.withTimeout(2800ms);
  auto socket = net::UdpSocket::Bind4(Port);
  if (!socket) return {};
  auto allowed = [&](const IPv4& a) {
    return std::any_of(networks.begin(), networks.end(), [&](const Network& n) { return n.contains(a); });
  };
  const Probes probes = newProbes();
  for (const Network& n : networks) {
    (void)socket->joinGroup(WsGroup, n.address);
    // A TTL of 1 keeps the probes on the local link. If the interface cannot be chosen, this
    // network gets no probes, as they could leave through another one.
    if (!socket->setMulticastTTL(1) || !socket->setMulticastInterface(n.address)) continue;
    for (const std::string& p : probes.wsDiscovery) (void)socket->sendTo(WsGroup, 3702, p);
    (void)socket->sendTo(WsGroup, Port, probes.sadp);
    (void)socket->sendTo(DhipGroup, 37810, probes.dhip);
  }
  Collected collected;
  std::string buffer(ReceiveBuffer, '\0');
  while (collected.records.size() < MaxMulticastRecords) {
    auto d = socket->receive(buffer.data(), buffer.size(), ctx);
    // Running out of time and a failed receive end the loop alike, and what was collected until
    // then is returned.
    if (!d) break;
    acceptDatagram(std::string_view(buffer.data(), d->size), d->size >= buffer.size(), d->sender, allowed(d->sender),
                   probes, collected);
  }
  return collected.records;
}

}  // namespace vorn::discovery
