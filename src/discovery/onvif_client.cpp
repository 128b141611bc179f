/*
 * Sends SOAP operations to one device and turns its answers into records or a small set of error
 * texts. Each operation goes through call, which checks the endpoint with localDeviceURL, builds a
 * signed envelope, posts it and hands the body to readSoapAnswer. There walk looks for a fault or
 * the expected response element and passes the latter to the caller's reader as an OnvifElement.
 * The usual order is media, to find a service and its profiles, then streamURI with that service's
 * namespace and address and one profile token.
 */
#include "discovery/onvif_client.hpp"

#include <pugixml.hpp>

#include "crypto/encoding.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "platform/paths.hpp"
#include "text/utf8.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"
#include "xml/xml.hpp"

namespace vorn::discovery {

const ErrorKind errCameraLogin{"The camera rejected the login or its ONVIF permissions."};

namespace {

using namespace std::chrono_literals;

constexpr auto DialTimeout = 2500ms;
constexpr auto ExchangeTimeout = 4300ms;
constexpr std::size_t MaxHeaderBytes = 16 << 10;

Error failure(std::string_view text) { return Error(std::string(text)); }
// Attaches the kind as well as the text, because media tells a refused login from other failures
// with is(errCameraLogin).
Error loginError() { return Error(errCameraLogin.name, &errCameraLogin); }

std::string_view localName(const char* qualified) {
  std::string_view n = qualified;
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The namespace of an element: its prefix's declaration on it or its nearest ancestor.
std::string namespaceOf(const pugi::xml_node& n) {
  // For "tds:Service" this looks for "xmlns:tds", for plain "Service" it looks for "xmlns". The
  // nearest declaration wins, and an undeclared prefix gives "".
  std::string_view name = n.name();
  auto colon = name.find(':');
  const std::string attr = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  for (pugi::xml_node e = n; e; e = e.parent())
    if (pugi::xml_attribute a = e.attribute(attr.c_str())) return a.value();
  return "";
}

// "A>B" becomes {"A", "B"}. An empty path still gives one empty step, which is why text handles
// that case before calling this.
std::vector<std::string_view> steps(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    auto gt = path.find('>');
    out.push_back(path.substr(0, gt));
    if (gt == std::string_view::npos) return out;
    path.remove_prefix(gt + 1);
  }
}

// Matches path[i] among the children and descends through each match, so "A>B" also finds the B
// elements of a second A. The path must have at least one step, as path[i] is read unchecked.
void collect(const pugi::xml_node& from, const std::vector<std::string_view>& path, std::size_t i,
             std::vector<pugi::xml_node>& out) {
  for (pugi::xml_node c = from.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || localName(c.name()) != path[i]) continue;
    if (i + 1 == path.size()) {
      out.push_back(c);
    } else {
      collect(c, path, i + 1, out);
    }
  }
}

// Joins the text and CDATA pieces, since a comment or CDATA section can split one value into
// several nodes. Text inside child elements is left out.
std::string directText(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// The character ranges XML 1.0 permits. 0x1F is outside them, for instance, and xmlValue replaces
// it with U+FFFD because even an escaped form would make the document malformed.
bool allowedXmlChar(unsigned r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Drops the prefix, which each device may choose itself: "ter:NotAuthorized" gives
// "NotAuthorized". A missing subcode or a value without a colon gives "", which walk treats as an
// ordinary refusal.
std::string faultSubcode(const pugi::xml_node& fault) {
  std::vector<pugi::xml_node> found;
  collect(fault, {"Code", "Subcode", "Value"}, 0, found);
  if (found.empty()) return "";
  const std::string raw = directText(found.front());
  std::string_view value = text::Trim(raw);
  auto colon = value.find(':');
  return colon == std::string_view::npos ? "" : std::string(value.substr(colon + 1));
}

// The first element of the document, in document order, that decides the answer.
Status walk(const pugi::xml_node& n, int status, std::string_view ns, const std::string& response,
            const OnvifResult* result, bool& decided) {
  for (pugi::xml_node c = n.first_child(); c && !decided; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (localName(c.name()) == "Fault") {
      decided = true;
      std::string sub = faultSubcode(c);
      if (sub == "NotAuthorized" || sub == "FailedAuthentication") return loginError();
      return failure(onvif::NotAccepted);
    }
    // A fault counts at every HTTP status, but a response element needs a 2xx one and the right
    // namespace. Otherwise the search continues inside the element.
    if (status >= 200 && status <= 299 && localName(c.name()) == response && namespaceOf(c) == ns) {
      decided = true;
      if (result) {
        // The reader's own error is replaced, so callers see the same refusal text whether the
        // device declined or its answer didn't decode.
        if (Status s = (*result)(OnvifElement(c.internal_object())); !s) return failure(onvif::NotAccepted);
      }
      return {};
    }
    // An empty Status from the recursion may just mean nothing was found, so decided, not the
    // Status, tells whether to stop.
    if (Status s = walk(c, status, ns, response, result, decided); decided) return s;
  }
  return {};
}

}  // namespace

std::string OnvifElement::text(std::string_view path) const {
  if (path.empty()) return directText(pugi::xml_node(node_));
  std::vector<pugi::xml_node> found;
  collect(pugi::xml_node(node_), steps(path), 0, found);
  return found.empty() ? "" : directText(found.front());
}

std::vector<OnvifElement> OnvifElement::all(std::string_view path) const {
  std::vector<pugi::xml_node> found;
  collect(pugi::xml_node(node_), steps(path), 0, found);
  std::vector<OnvifElement> out;
  for (const auto& n : found) out.emplace_back(n.internal_object());
  return out;
}

std::string OnvifElement::attribute(std::string_view name) const {
  // A declaration such as xmlns:token has the local name "token" too, so declarations are skipped
  // to keep them from being taken for the attribute.
  for (pugi::xml_attribute a = pugi::xml_node(node_).first_attribute(); a; a = a.next_attribute())
    if (localName(a.name()) == name && std::string_view(a.name()).substr(0, 5) != "xmlns") return a.value();
  return "";
}

// A missing element reads as "" and therefore gives the error, not false.
Result<bool> OnvifElement::boolean(std::string_view path) const {
  const std::string raw = text(path);
  std::string_view v = text::Trim(raw);
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return Error("not a boolean");
}

std::string xmlValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned rune = c;
    std::size_t n = 1;
    if (c >= 0x80) {
      n = text::Utf8Length(s, i, rune);
      if (n == 0) {
        // Replaces one undecodable byte and resumes at the next, so valid characters after it
        // survive.
        out += "\uFFFD";
        ++i;
        continue;
      }
    }
    switch (rune) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Tab, line feed and carriage return go out as character references because a parser
      // normalizes the raw forms: a bare carriage return would arrive as a line feed.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (allowedXmlChar(rune)) out.append(s.substr(i, n));
        else out += "\uFFFD";
    }
    i += n;
  }
  return out;
}

Result<url::URL> localDeviceURL(std::string_view raw, std::string_view host, const std::vector<std::string>& schemes) {
  auto u = url::Parse(text::Trim(raw));
  if (!u || u->user || !u->opaque.empty() || !u->fragment.empty() || !u->rawFragment.empty())
    return failure(onvif::InvalidAddress);
  if (u->hostname() != host) return failure(onvif::InvalidAddress);
  bool allowed = false;
  for (const std::string& s : schemes) allowed = allowed || s == u->scheme;
  if (!allowed) return failure(onvif::UnsupportedProtocol);
  return std::move(*u);
}

std::string wsCreated(std::chrono::system_clock::time_point t) { return timefmt::FormatRFC3339(t); }

std::string soapEnvelope(std::string_view ns, std::string_view action, std::string_view elements,
                         std::string_view username, std::string_view password, std::string_view nonce,
                         std::string_view created) {
  // The digest covers the raw nonce bytes, while the header carries them in Base64. The device
  // recomputes it from the header, so the created text must be identical in both places.
  const std::string digest =
      crypto::Base64Encode(crypto::Sha1(std::string(nonce) + std::string(created) + std::string(password)));
  std::string header = "<wsse:Security><wsse:UsernameToken><wsse:Username>" + xmlValue(username) + "</wsse:Username>";
  header += "<wsse:Password Type=\"" + std::string(onvif::PasswordDigestType) + "\">" + digest + "</wsse:Password>";
  header += "<wsse:Nonce EncodingType=\"" + std::string(onvif::Base64BinaryType) + "\">" + crypto::Base64Encode(nonce) +
            "</wsse:Nonce>";
  header += "<wsu:Created>" + std::string(created) + "</wsu:Created></wsse:UsernameToken></wsse:Security>";
  // The elements go in unescaped because they are markup; values inside them must have passed
  // through xmlValue first.
  const std::string body = "<m:" + std::string(action) + ">" + std::string(elements) + "</m:" + std::string(action) + ">";
  const std::string escapedNs = xmlValue(ns);
  return soap::Envelope({{"m", escapedNs},
                         {"tt", soap::SchemaNamespace},
                         {"wsse", soap::SecextNamespace},
                         {"wsu", soap::UtilityNamespace}},
                        header, body);
}

Status readSoapAnswer(int status, std::string_view body, std::string_view ns, std::string_view action,
                      const OnvifResult* result) {
  pugi::xml_document doc;
  if (!xml::Load(doc, body)) return failure(onvif::NotAccepted);
  bool decided = false;
  Status s = walk(doc, status, ns, std::string(action) + "Response", result, decided);
  // Reached undecided by well-formed XML with neither a fault nor an acceptable response, such as
  // a 500 answer that holds just the response element.
  if (!decided) return failure(onvif::NotAccepted);
  return s;
}

onvifClient newONVIF(std::string host, std::string username, std::string password, std::string caFile) {
  http::ClientOptions o;
  o.caFile = std::move(caFile);
  o.connectTimeout = DialTimeout;
  o.timeout = ExchangeTimeout;
  // A followed redirect would lead to an address that localDeviceURL has not checked.
  o.maxRedirects = 0;
  o.maxHeaderBytes = MaxHeaderBytes;
  o.maxBodyBytes = onvif::MaxAnswerBytes;
  o.overflow = http::Overflow::Fail;
  // Copies the credentials, because the originals are moved into the client below, where call
  // needs them for the security header.
  o.digest = http::Credentials{username, password};
  return onvifClient{std::move(host), std::move(username), std::move(password), http::Client(std::move(o))};
}

Status onvifClient::call(const tasks::Context& ctx, std::string_view endpoint, std::string_view ns,
                         std::string_view action, std::string_view elements, const OnvifResult* result) const {
  // Checked before the envelope is built, so no login data goes to a host other than the device's
  // own.
  auto target = localDeviceURL(endpoint, host, {"http", "https"});
  if (!target) return target.error();
  const std::string nonce = crypto::RandomBytes(20);
  const std::string created = wsCreated(std::chrono::system_clock::now());
  http::ClientRequest req;
  req.method = "POST";
  req.url = target->string();
  req.headers.set("Content-Type",
                  "application/soap+xml; charset=utf-8; action=\"" + std::string(ns) + "/" + std::string(action) + "\"");
  req.body = http::RequestBody::bytes(soapEnvelope(ns, action, elements, username, password, nonce, created));
  auto answer = client.send(ctx, req);
  if (!answer) {
    if (answer.error().is(http::RequestInvalid)) return failure(onvif::PrepareFailed);
    // Comes from Overflow::Fail when the body exceeds MaxAnswerBytes, 1 << 20 or 1,048,576 bytes.
    if (answer.error().is(http::ResponseTooLarge)) return failure(onvif::ReadFailed);
    return failure(onvif::ConfirmFailed);
  }
  // Decided before the body is parsed, since such an answer may carry HTML or nothing at all.
  if (answer->status == 401 || answer->status == 403) return loginError();
  return readSoapAnswer(answer->status, answer->body, ns, action, result);
}

Result<http::ClientResponse> onvifClient::sendUnbounded(const tasks::Context& ctx,
                                                        const http::ClientRequest& request) const {
  // Works on a copy of the options, so the shared client keeps its time limit. An oversized answer
  // is cut short here instead of failing the request.
  http::ClientOptions o = client.options();
  o.timeout = std::chrono::milliseconds(0);
  o.overflow = http::Overflow::Truncate;
  return http::Client(std::move(o)).send(ctx, request);
}

std::string deviceTrustStore(const platform::System& sys) {
  // In production the empty value lets TLS use the platform's own default store.
  return sys.isProduction() ? std::string() : sys.path(platform::paths::TrustStore);
}

Result<OnvifMedia> onvifClient::media(const tasks::Context& ctx, std::string_view endpoint) const {
  std::vector<cameraMedia> services;
  const OnvifResult readServices = [&](const OnvifElement& e) -> Status {
    for (const OnvifElement& s : e.all("Service")) services.push_back({s.text("Namespace"), s.text("XAddr")});
    return {};
  };
  Status found = call(ctx, endpoint, onvif::DeviceNamespace, "GetServices",
                      "<m:IncludeCapability>false</m:IncludeCapability>", &readServices);
  // A refused login ends the search, as the same credentials would be used again. After another
  // failure the device is asked through the older GetCapabilities.
  if (!found && found.error().is(errCameraLogin)) return found.error();
  if (!found) {
    services.clear();
    std::string address;
    const OnvifResult readCapabilities = [&](const OnvifElement& e) -> Status {
      address = e.text("Capabilities>Media>XAddr");
      return {};
    };
    if (Status s = call(ctx, endpoint, onvif::DeviceNamespace, "GetCapabilities", "<m:Category>Media</m:Category>",
                        &readCapabilities);
        !s)
      return s.error();
    // If the answer named no media address, this one is empty and fails the check in call, so the
    // method ends with NoProfiles.
    services.push_back({std::string(onvif::MediaNamespace), address});
  }
  // The outer loop sets the preference: if the device lists media before media2, media2 is still
  // asked first. A failed or empty GetProfiles moves on to the next service.
  for (std::string_view ns : {onvif::Media2Namespace, onvif::MediaNamespace}) {
    for (const cameraMedia& service : services) {
      if (service.Namespace != ns) continue;
      std::vector<cameraProfile> profiles;
      const OnvifResult readProfiles = [&](const OnvifElement& e) -> Status {
        for (const OnvifElement& p : e.all("Profiles")) profiles.push_back({p.attribute("token"), p.text("Name")});
        return {};
      };
      if (call(ctx, service.Address, ns, "GetProfiles", "", &readProfiles) && !profiles.empty())
        return OnvifMedia{std::string(ns), service.Address, std::move(profiles)};
    }
  }
  return failure(onvif::NoProfiles);
}

Result<url::URL> onvifClient::streamURI(const tasks::Context& ctx, std::string_view ns, std::string_view address,
                                        std::string_view token) const {
  const std::string tokenPart = "<m:ProfileToken>" + xmlValue(token) + "</m:ProfileToken>";
  // The two services take different requests: media2 wants the protocol directly, the older one a
  // StreamSetup with nested transport. Both need the token, escaped because the device supplied
  // it.
  const std::string elements =
      ns == onvif::Media2Namespace
          ? "<m:Protocol>RTSP</m:Protocol>" + tokenPart
          : "<m:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol>"
            "</tt:Transport></m:StreamSetup>" + tokenPart;
  std::string uri, mediaUri;
  const OnvifResult readUri = [&](const OnvifElement& e) -> Status {
    // Media2 puts Uri directly in the response and the older service wraps it in MediaUri, so both
    // places are read and the filled one is used.
    uri = e.text("Uri");
    mediaUri = e.text("MediaUri>Uri");
    return {};
  };
  if (Status s = call(ctx, address, ns, "GetStreamUri", elements, &readUri); !s) return s.error();
  // The device supplied this address too, so it gets the same host check, with rtsp as the sole
  // scheme; an empty address ends as an error.
  return localDeviceURL(uri.empty() ? mediaUri : uri, host, {"rtsp"});
}

}  // namespace vorn::discovery
