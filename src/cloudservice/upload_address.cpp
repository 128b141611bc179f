/*
 * Tests an address one condition at a time and rejects it at the first that fails; the signature
 * must be present, but its value is not verified.
 */
#include "cloudservice/upload_address.hpp"

#include "text/ascii.hpp"
#include "url/url.hpp"
#include "url/values.hpp"

namespace vorn::cloudservice {

bool ValidUploadAddress(std::string_view address, std::string_view domain) {
  auto u = url::Parse(address);
  if (!u || u->scheme != "https" || u->user || !u->port().empty() || u->host.empty()) return false;
  // The raw text is searched too, since a bare trailing "#" leaves the parsed fragment empty.
  if (!u->fragment.empty() || !u->rawFragment.empty() || address.find('#') != std::string_view::npos) return false;
  if (u->host.find(':') != std::string::npos) return false;  // an empty port ("host:") too
  const std::string host = text::Lower(u->hostname());
  const std::string want = text::Lower(domain);
  // With an empty domain, any host ending in a dot would pass the suffix test.
  if (want.empty()) return false;
  bool onDomain = host == want || (host.size() > want.size() && host.ends_with(want) &&
                                   host[host.size() - want.size() - 1] == '.');
  if (!onDomain) return false;
  return !u->query().get("X-Amz-Signature").empty();
}

}  // namespace vorn::cloudservice
