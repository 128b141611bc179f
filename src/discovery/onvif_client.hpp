#pragma once
// The small ONVIF client (SOAP 1.2 over HTTP or HTTPS) behind smart setup, onboarding,
// device management and firmware upgrades: one client per request for one device. It
// trusts nothing a device advertises: every service and stream address must name the
// device's own address.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/soap.hpp"
#include "errors/error.hpp"
#include "http/client.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"
#include "url/url.hpp"

namespace pugi {
struct xml_node_struct;
}

namespace vorn::discovery {

// "The camera rejected the login or its ONVIF permissions.": HTTP 401 or 403, or a SOAP
// fault whose subcode is NotAuthorized or FailedAuthentication. Test with is(errCameraLogin).
extern const ErrorKind errCameraLogin;

namespace onvif {
// The namespaces the client speaks, by the names its callers know them.
inline constexpr std::string_view SoapNamespace = soap::EnvelopeNamespace;
inline constexpr std::string_view SchemaNamespace = soap::SchemaNamespace;
inline constexpr std::string_view SecextNamespace = soap::SecextNamespace;
inline constexpr std::string_view UtilityNamespace = soap::UtilityNamespace;
inline constexpr std::string_view DeviceNamespace = soap::DeviceNamespace;
inline constexpr std::string_view MediaNamespace = soap::MediaNamespace;
inline constexpr std::string_view Media2Namespace = soap::Media2Namespace;
inline constexpr std::string_view PasswordDigestType = soap::PasswordDigestType;
inline constexpr std::string_view Base64BinaryType = soap::Base64BinaryType;

// The error texts besides errCameraLogin.
inline constexpr std::string_view InvalidAddress = "The device advertised an invalid service address.";
inline constexpr std::string_view UnsupportedProtocol = "The device advertised an unsupported service protocol.";
inline constexpr std::string_view PrepareFailed = "Could not prepare the ONVIF request.";
inline constexpr std::string_view ConfirmFailed =
    "Vorn could not confirm the ONVIF request. Check the device's address, certificate and current settings.";
inline constexpr std::string_view ReadFailed = "Vorn could not read the ONVIF response.";
inline constexpr std::string_view NotAccepted = "The device did not accept this ONVIF operation.";
inline constexpr std::string_view NoProfiles = "No accessible ONVIF stream profiles were returned.";

inline constexpr std::size_t MaxAnswerBytes = 1 << 20;
}  // namespace onvif

// One element of an answer as records read it: children by local name whatever their
// namespace, "A>B>C" for nested children, attributes of the element itself.
class OnvifElement {
 public:
  explicit OnvifElement(pugi::xml_node_struct* node) : node_(node) {}
  // The character data directly inside the first element at `path` ("" for this element
  // itself); "" when none.
  std::string text(std::string_view path) const;
  // Every element at `path` (its last step may match many), in document order.
  std::vector<OnvifElement> all(std::string_view path) const;
  std::string attribute(std::string_view name) const;
  // "true", "false", "1" or "0" at `path`; an error for any other text.
  Result<bool> boolean(std::string_view path) const;

 private:
  pugi::xml_node_struct* node_;
};

// Fills a caller's record from the response element; an error means it does not decode.
using OnvifResult = std::function<Status(const OnvifElement&)>;

struct cameraMedia {
  std::string Namespace;  // element "Namespace"
  std::string Address;    // element "XAddr"
};

struct cameraProfile {
  std::string Token;  // attribute "token"
  std::string Name;   // element "Name"
  json::Object toJson() const { return json::Object().always("token", Token).always("name", Name); }
};

struct OnvifMedia {
  std::string Namespace;
  std::string Address;
  std::vector<cameraProfile> profiles;
};

// XML text escaping for values put into elements or the security header.
std::string xmlValue(std::string_view text);

// The address check: no user information, opaque part or fragment, the host (without port
// and brackets) exactly `host`, the scheme one of `schemes`.
Result<url::URL> localDeviceURL(std::string_view raw, std::string_view host, const std::vector<std::string>& schemes);

// "2025-03-01T08:15:00Z".
std::string wsCreated(std::chrono::system_clock::time_point t);

// The whole SOAP envelope of one operation with the given nonce bytes and creation time.
std::string soapEnvelope(std::string_view ns, std::string_view action, std::string_view elements,
                         std::string_view username, std::string_view password, std::string_view nonce,
                         std::string_view created);

// Reads an answer body of `status`: a fault, or the response element of `action` in `ns`.
Status readSoapAnswer(int status, std::string_view body, std::string_view ns, std::string_view action,
                      const OnvifResult* result);

class onvifClient {
 public:
  std::string host;      // the device's address as found; the only host its addresses may name
  std::string username;
  std::string password;
  http::Client client;

  // One SOAP operation at `endpoint` in `ns`; `elements` is the ready-escaped content.
  Status call(const tasks::Context& ctx, std::string_view endpoint, std::string_view ns, std::string_view action,
              std::string_view elements, const OnvifResult* result) const;
  // The media service (media2 first) with at least one profile, from the device service.
  Result<OnvifMedia> media(const tasks::Context& ctx, std::string_view endpoint) const;
  // The RTSP address of one profile, on the device's own host.
  Result<url::URL> streamURI(const tasks::Context& ctx, std::string_view ns, std::string_view address,
                             std::string_view token) const;
  // A plain request to an address already checked with localDeviceURL, through the same
  // transport (Digest, no keep-alive, no redirects) but bounded only by `ctx`: long uploads.
  Result<http::ClientResponse> sendUnbounded(const tasks::Context& ctx, const http::ClientRequest& request) const;
};

// `caFile` is the PEM trust store for https devices; empty: the platform's own.
onvifClient newONVIF(std::string host, std::string username, std::string password, std::string caFile = {});

// The trust store device certificates are checked against: the system's, rooted by the seam.
std::string deviceTrustStore(const platform::System& sys);

}  // namespace vorn::discovery
