/*
 * Decides from the connection's remote address and the Origin and Host headers whether a request
 * comes from the appliance itself; an address that fails to parse answers false.
 */
#include "backend/local_admin.hpp"

#include "ip/address.hpp"
#include "ip/host_port.hpp"

namespace vorn::backend {

bool localCameraAdmin(const http::Request& r) {
  const std::string* origin = r.headers().find("Origin");
  if (!origin) return false;
  auto hp = ip::SplitHostPort(r.remoteAddr());
  if (!hp) return false;
  auto addr = ip::ParseAddress(hp->host);
  if (!addr || !addr->isLoopback()) return false;
  return *origin == "http://" + r.host();
}

}  // namespace vorn::backend
