/*
 * Gates camera changes by three separate checks: where the request came from, whether the login
 * text is acceptable, and whether the device id is free. The last uses a mutex-guarded id set,
 * from which a Mark's destructor takes its id again.
 */
#include "backend/core/local_admin.hpp"

#include "ip/address.hpp"
#include "ip/host_port.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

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

bool loginHasControl(std::string_view s) {
  // Tests code points, not bytes: "À" is C3 80 in UTF-8, and its second byte alone would count as
  // a control character.
  return text::AnyRune(s, [](unsigned r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); });
}

bool validCameraLogin(std::string_view username, std::string_view password) {
  if (text::Trim(username).empty() || username.size() > 128) return false;
  if (password.empty() || password.size() > 256) return false;
  return !loginHasControl(username) && !loginHasControl(password);
}

CameraMutations::Mark::~Mark() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->ids_.erase(id_);
}

CameraMutations::Mark CameraMutations::tryMark(const std::string& id) {
  std::lock_guard lock(mu_);
  // Insertion and test share one lock, so of two simultaneous requests for an id only one gets a
  // non-empty Mark.
  if (!ids_.insert(id).second) return {};
  return Mark(this, id);
}

bool CameraMutations::marked(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.count(id) != 0;
}

}  // namespace vorn::backend
