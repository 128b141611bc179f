// The remote screen routes on arbitrary bodies and headers: the viewer name, the two
// secrets and the upgrade headers, against an in-memory store and a display socket that
// exists. No crash, no status outside the ones the routes give, and no tunnel without an
// approval the fuzzer cannot forge.
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "pairing/screen_shares.hpp"

using namespace vorn;

namespace {

using Answer = fuzzing::StatusAnswer;

struct Shares {
  std::string dir;
  tasks::Clock::time_point at = tasks::Clock::now();
  std::unique_ptr<pairing::ScreenShares> shares;
  Shares() {
    dir = fuzzing::WorkDir("vorn-screen-fuzz-").string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/display.sock", dir.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) __builtin_trap();
    auto store = pairing::Store::Open(":memory:");
    if (!store) __builtin_trap();
    pairing::ScreenSettings s;
    s.displaySocket = dir + "/display.sock";
    // Every call is a minute later, so requests keep expiring and the cap is reached too.
    s.now = [this] { return at += std::chrono::seconds(60); };
    shares = std::make_unique<pairing::ScreenShares>(s, *store);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Shares api;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  const unsigned route = static_cast<unsigned char>(in[0]) % 5;
  in.remove_prefix(1);
  // The first line is the Authorization header, the second X-Vorn-Screen, the third
  // Upgrade, the rest the body.
  std::string_view lines[3];
  for (auto& l : lines) {
    auto nl = in.find('\n');
    l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  http::Request r(route == 2 ? "GET" : "POST", "/v1/desktop/screen");
  r.setTls(true);
  r.headers().set("Content-Type", "application/json");
  r.headers().set("Authorization", std::string(lines[0]));
  r.headers().set("X-Vorn-Screen", std::string(lines[1]));
  r.headers().set("Upgrade", std::string(lines[2]));
  r.setBody(std::string(in));
  Answer w;
  switch (route) {
    case 0: api.shares->request(w, r); break;
    case 1: api.shares->status(w, r); break;
    case 2: api.shares->connect(w, r); break;
    case 3: api.shares->details(w, r); break;
    default: api.shares->approve(w, r); break;
  }
  switch (w.status()) {
    case 200: case 204: case 400: case 403: case 404: case 409: break;
    default: __builtin_trap();
  }
  if (route == 2 && w.status() != 400 && w.status() != 403) __builtin_trap();
  if (route == 4 && w.status() == 204) __builtin_trap();
  return 0;
}
