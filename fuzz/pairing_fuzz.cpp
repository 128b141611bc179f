// The paired LAN API's front on arbitrary requests: the bearer header, the JSON bodies of
// the pairing routes and the checks behind them, against an in-memory store. No crash, no
// answer outside the statuses the routes give, and nothing pairs without a real offer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "pairing/checks.hpp"
#include "pairing/routes.hpp"

using namespace vorn;

namespace {

using Answer = fuzzing::StatusAnswer;

struct Api {
  pairing::Routes routes;
  http::Handler lan;
  Api() {
    auto store = pairing::Store::Open(":memory:");
    if (!store) __builtin_trap();
    routes.store = *store;
    routes.fingerprint = std::string(43, 'F');
    routes.endpoint = [] { return std::string("https://192.168.1.20:8788"); };
    lan = pairing::Peer(routes, {}, {});
  }
};

constexpr const char* Paths[] = {"/v1/pair/phone",         "/v1/pair/desktop",         "/v1/pair/tv",
                                 "/v1/pair/tv/exchange",   "/v1/pair/tv/details",      "/v1/pair/tv/approve",
                                 "/v1/pair/desktop/request", "/v1/pair/desktop/exchange", "/v1/devices"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Api api;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  const char* path = Paths[static_cast<unsigned char>(in[0]) % (sizeof Paths / sizeof *Paths)];
  in.remove_prefix(1);
  // The first line is the Authorization header, the rest the body.
  auto nl = in.find('\n');
  std::string_view authorization = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  (void)pairing::WellFormedSecret(authorization);
  (void)pairing::ValidDeviceName(body);

  http::Request r(std::string_view(path) == "/v1/devices" ? "GET" : "POST", path);
  r.setRemoteAddr("192.168.1.40:5000");
  r.setTls(true);
  r.headers().set("Content-Type", "application/json");
  if (!authorization.empty()) r.headers().set("Authorization", std::string(authorization));
  r.setBody(std::string(body));
  Answer w;
  api.lan(w, r);
  switch (w.status()) {
    case 200: case 204: case 400: case 401: case 403: case 404: case 409: case 503: break;
    default: __builtin_trap();
  }
  if (w.status() == 200 && std::string_view(path).find("/exchange") != std::string_view::npos) __builtin_trap();
  if (w.status() == 200 && (std::string_view(path) == "/v1/pair/phone" || std::string_view(path) == "/v1/pair/desktop"))
    __builtin_trap();
  return 0;
}
