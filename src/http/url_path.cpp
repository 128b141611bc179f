#include "http/url_path.hpp"

#include <vector>

#include "ip/host_port.hpp"

namespace vorn::http::detail {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Fast path: already clean.
  bool clean = p.front() == '/';
  for (std::size_t i = 0; clean && i < p.size(); ++i) {
    if (p[i] != '/') continue;
    if (i + 1 < p.size() && p[i + 1] == '/') clean = false;
    else if (p.substr(i + 1, 2) == "." && i + 2 == p.size()) clean = false;
    else if (p.substr(i + 1, 2) == "./") clean = false;
    else if (p.substr(i + 1, 3) == "../" || (p.substr(i + 1, 2) == ".." && i + 3 == p.size())) clean = false;
  }
  if (clean && p.size() > 1 && p.back() == '/') clean = false;
  if (clean) return std::string(p);

  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out = "/";
  return out;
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
