/*
 * Builds a SOAP 1.2 envelope by plain string joining: header and body must already be well-formed
 * XML, since nothing is escaped, and the prefix s is taken by the envelope.
 */
#include "discovery/soap.hpp"

namespace vorn::discovery::soap {

std::string Envelope(const std::vector<Prefix>& prefixes, std::string_view header, std::string_view body) {
  std::string out = "<s:Envelope xmlns:s=\"" + std::string(EnvelopeNamespace) + "\"";
  for (const Prefix& p : prefixes) out += " xmlns:" + std::string(p.name) + "=\"" + std::string(p.uri) + "\"";
  out += ">";
  if (!header.empty()) out += "<s:Header>" + std::string(header) + "</s:Header>";
  out += "<s:Body>" + std::string(body) + "</s:Body></s:Envelope>";
  return out;
}

}  // namespace vorn::discovery::soap
