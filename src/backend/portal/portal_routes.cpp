#include "backend/portal/portal_routes.hpp"

#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/encode.hpp"
#include "json/object.hpp"

namespace vorn::backend {

void pendrixJSON(http::ResponseWriter& w, int status, const json::Value& body) {
  http::WriteJson(w, status, json::EncodeLine(body));
}

void pendrixMessage(http::ResponseWriter& w, int status, std::string_view text) {
  pendrixJSON(w, status, json::Object().always("message", text).value());
}

std::vector<RouteRow> PortalContentRows() { return {}; }

}  // namespace vorn::backend
