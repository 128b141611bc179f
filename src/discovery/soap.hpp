#pragma once
// SOAP 1.2 as the LAN's video devices speak it: the namespaces of the envelope, of ONVIF, of
// its security header and of WS-Discovery, each written once, and the envelope itself.
#include <string>
#include <string_view>
#include <vector>

namespace vorn::discovery::soap {

inline constexpr std::string_view EnvelopeNamespace = "http://www.w3.org/2003/05/soap-envelope";

inline constexpr std::string_view SchemaNamespace = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view DeviceNamespace = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view NetworkNamespace = "http://www.onvif.org/ver10/network/wsdl";
inline constexpr std::string_view MediaNamespace = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view Media2Namespace = "http://www.onvif.org/ver20/media/wsdl";
inline constexpr std::string_view OnvifScope = "onvif://www.onvif.org/";

inline constexpr std::string_view SecextNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view UtilityNamespace =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr std::string_view PasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr std::string_view Base64BinaryType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

inline constexpr std::string_view Discovery2005 = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr std::string_view Addressing2004 = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view Discovery2009 = "http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01";
inline constexpr std::string_view Addressing2005 = "http://www.w3.org/2005/08/addressing";

// One xmlns declaration of the envelope; the namespace is written as given, so one that came
// from outside must be escaped first.
struct Prefix {
  std::string_view name;
  std::string_view uri;
};

// <s:Envelope xmlns:s="(SOAP 1.2)" xmlns:name="uri"...>, then <s:Header>header</s:Header>
// when there is one, then <s:Body>body</s:Body></s:Envelope>.
std::string Envelope(const std::vector<Prefix>& prefixes, std::string_view header, std::string_view body);

}  // namespace vorn::discovery::soap
