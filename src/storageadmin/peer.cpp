/*
 * Decides whether a socket's peer may use the helper, from the credentials the kernel keeps for
 * the connection. Root passes before the group file is read; after that the peer's primary group
 * and then its supplementary groups are compared with the storage group's id. A lookup that fails
 * gives a refusal.
 */
#include "storageadmin/peer.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <sstream>
#include <vector>

#include "files/read_file.hpp"
#include "platform/paths.hpp"
#include "text/lines.hpp"

namespace vorn::storageadmin {
namespace {

// The group's id from the account database ("name:password:gid:members" lines).
std::optional<gid_t> groupId(const platform::System& sys, std::string_view name) {
  auto text = files::ReadFile(sys.path(platform::paths::GroupFile), 4 << 20);
  if (!text) return std::nullopt;
  std::optional<gid_t> found;
  text::EachLine(*text, [&](std::string_view line) {
    const auto a = line.find(':');
    // Returning true moves on to the next line and false ends the search, so the first entry with
    // a usable id wins.
    if (a == std::string_view::npos || line.substr(0, a) != name) return true;
    const auto b = line.find(':', a + 1);
    if (b == std::string_view::npos) return true;
    const auto c = line.find(':', b + 1);
    const std::string_view id = line.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1);
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    // The whole field must be a number: "27x" or an empty id is skipped.
    if (ec != std::errc() || p != id.data() + id.size() || id.empty()) return true;
    found = static_cast<gid_t>(v);
    return false;
  });
  return found;
}

std::optional<std::vector<gid_t>> peerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return std::nullopt;
    // On ERANGE the kernel has stored the size it needs in len. For 100 groups that is 400 bytes,
    // so the next attempt has room for 101.
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return std::nullopt;
}

}  // namespace

bool PeerAllowed(const platform::System& sys, int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  if (cred.uid == 0) return true;
  const auto storage = groupId(sys, StorageGroup);
  if (!storage) return false;
  if (cred.gid == *storage) return true;
  const auto groups = peerGroups(fd);
  if (!groups) return false;
  for (gid_t g : *groups)
    if (g == *storage) return true;
  return false;
}

}  // namespace vorn::storageadmin
