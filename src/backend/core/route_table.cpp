/*
 * Builds a router's own state and answers two exact-text questions: whether the runtime directory
 * is the dashboard's, and whether a request's Origin matches its Host.
 */
#include "backend/core/route_table.hpp"

#include "files/read_file.hpp"
#include "http/request.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

std::string readTrimmed(const std::string& path) {
  auto text = files::ReadFile(path, 4096);
  return text ? std::string(text::Trim(*text)) : std::string();
}

}  // namespace

bool DashboardOptions::ownsDashboardRuntime() const {
  return runtimeDirectory == platform::paths::DashboardRuntime;
}

// The services reference is bound through the copied options, not through `o`, so the copy's
// shared pointer keeps it valid. This relies on options being declared before services.
RouterState::RouterState(const DashboardOptions& o, bool preview, std::shared_ptr<const http::FileSystem> ui,
                         const pairing::Routes* pairs)
    : sys(*o.sys), options(o), preview(preview), services(*options.services), ui(std::move(ui)), pairs(pairs), cpu(*o.sys) {
  osVersion = readTrimmed(sys.path(platform::paths::OsVersionFile));
}

bool StrictSameOrigin(const http::Request& r) {
  const std::string* origin = r.headers().find("Origin");
  return origin && *origin == "http://" + r.host();
}

}  // namespace vorn::backend
