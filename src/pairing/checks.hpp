#pragma once
// The pure checks of the paired API's front: which peers count as local, what a secret and
// a device name must look like.
#include <string>
#include <string_view>

#include "ip/address.hpp"

namespace vorn::pairing {

// Private (10/8, 172.16/12, 192.168/16, fc00::/7), loopback (127/8, ::1) or link-local
// unicast (169.254/16, fe80::/10); IPv4-mapped addresses count as their IPv4 address.
bool IsLocalPeer(const ip::Address& a);

// Exactly what the store's secret generator makes: 43 characters of unpadded base64url
// whose last character carries no stray low bits.
bool WellFormedSecret(std::string_view s);

// A name after trimming: 1 to 100 bytes, no C0 control, DEL or C1 control.
bool ValidDeviceName(std::string_view trimmed);

}  // namespace vorn::pairing
