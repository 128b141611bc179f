#pragma once
// Who is on the other end of the helper's socket. Only root and members of the storage
// group (the group the appliance's privileged sockets are shared with) may ask for changes.
#include <string_view>

#include "platform/system.hpp"

namespace vorn::storageadmin {

inline constexpr std::string_view StorageGroup = "vorn-storage";

// True when the peer of the Unix socket `fd` runs as root, or has the storage group as its
// primary or one of its supplementary groups. Anything that is not a Unix socket with
// credentials is refused.
bool PeerAllowed(const platform::System& sys, int fd);

}  // namespace vorn::storageadmin
