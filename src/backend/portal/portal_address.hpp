#pragma once
// Where the link's requests may go. The portal's address must be https: the API key and
// the signing secret travel with every request. Roster photos come only from the portal's
// own host and never from an address inside this network (the appliance sits on a LAN
// full of cameras and routers); the name is resolved once and the connection pinned to
// the checked address, so a second lookup cannot point elsewhere.
#include <string>
#include <string_view>

#include "backend/portal/portal_link.hpp"
#include "errors/error.hpp"
#include "ip/address.hpp"

namespace vorn::backend {

extern const ErrorKind PortalAddressRefused;

// An address on the public internet: not loopback, private, link-local, shared (100.64/10),
// multicast, unspecified or the broadcast address.
bool PublicAddress(const ip::Address& a);

// The base address checked: https with a host and no user, query or fragment; plain http
// only to a loopback address when the rule admits it for tests.
Status CheckPortalBase(const PendrixAddressRule& rule, std::string_view base);

// The connectTo entry ("host:port:address:port") that pins a photo request to a checked
// address, or why the photo URL is refused: not http(s), another host than the portal's, a
// name that resolves to an address inside this network (127.0.0.1 alone is admitted when
// the rule admits loopback for tests).
Result<std::string> PinPhotoRequest(const PendrixAddressRule& rule, std::string_view portalBase,
                                    std::string_view photoUrl);

}  // namespace vorn::backend
