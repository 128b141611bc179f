#include "http/url_path.hpp"

#include "files/names.hpp"
#include "ip/host_port.hpp"

namespace vorn::http::detail {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  return files::CleanPath(p.front() == '/' ? std::string(p) : "/" + std::string(p));
}

std::string cleanPathKeepSlash(std::string_view p) {
  if (p.empty()) return "/";
  std::string np = cleanPath(p);
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string_view stripHostPort(std::string_view h) {
  // As Go's server does: without a ":" there is no port; a text that does not split is kept.
  if (h.find(':') == std::string_view::npos) return h;
  auto hp = ip::SplitHostPort(h);
  if (!hp) return h;
  return h.substr(h.front() == '[' ? 1 : 0, hp->host.size());
}

}  // namespace vorn::http::detail
