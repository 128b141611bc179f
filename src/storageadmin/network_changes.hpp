#pragma once
// The helper's network changes through NetworkManager: joining a WPA-Personal Wi-Fi network
// (falling back to the connection active before) and switching an adapter between DHCP and
// a static IPv4 address under a checkpoint that rolls back by itself. One change at a time,
// through a lock that a second change does not wait for.
#include <string>
#include <string_view>

#include "ip/address.hpp"
#include "ip/interfaces.hpp"
#include "platform/system.hpp"
#include "storageadmin/protocol/checks.hpp"
#include "storageadmin/protocol/request.hpp"
#include "storageadmin/serve.hpp"
#include "tasks/context.hpp"

namespace vorn::storageadmin {

// The NetworkManager keyfile of a Wi-Fi profile with UUID `id`, holding the WPA2 key
// derived from the passphrase (never the passphrase).
vorn::Result<std::string> wifiProfile(const WiFi& request, const std::string& id);
// The join, falling back to the previous connection when the new one does not come up.
Result connectWiFi(const platform::System& sys, const tasks::Context& ctx, const WiFi& request);

// The address the adapter now holds that satisfies `settings`, or "".
std::string appliedIPv4(const IPv4Settings& settings, const ip::InterfaceLister& interfaces);
Result applyIPv4(const platform::System& sys, const tasks::Context& ctx, const IPv4Settings& settings,
                 const ip::InterfaceLister& interfaces = ip::ReadNetInterfaces);

// Sets the wifi and ipv4 actions of `actions`.
void AddNetworkActions(Actions& actions, const platform::System& sys);

}  // namespace vorn::storageadmin
