/*
 * Maps absolute paths below a root, or leaves them unchanged when the root is empty.
 */
#include "platform/system.hpp"

namespace vorn::platform {

const System& System::production() {
  static const System sys;
  return sys;
}

System System::rootedAt(std::filesystem::path root) {
  System s;
  s.root_ = std::move(root);
  return s;
}

std::string System::path(std::string_view absolute) const {
  if (root_.empty()) return std::string(absolute);
  std::string out = root_.string();
  // Avoids a doubled slash: "/tmp/t/" and "/run" give "/tmp/t/run".
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (absolute.empty() || absolute.front() != '/') out.push_back('/');
  out.append(absolute);
  return out;
}

}  // namespace vorn::platform
