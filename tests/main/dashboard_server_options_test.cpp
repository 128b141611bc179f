#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/writers.hpp"
#include "main/server.hpp"
#include "support/curl.hpp"

namespace vorn::main {
namespace {

// A thousand clients each sending a megabyte of headers that never end must not make the
// loopback dashboard hold a megabyte each.
TEST(DashboardServer, RefusesHeadersPastWhatItsPagesNeedWithoutGrowingTheBuffer) {
  const http::ServerOptions options = DashboardServerOptions();
  http::Server server([](http::ResponseWriter& w, http::Request&) { (void)w.write("ok"); }, options);
  auto address = server.listen("127.0.0.1:0");
  ASSERT_TRUE(address.ok());
  const std::string url = "http://" + *address + "/api/health";

  // What the dashboard's own pages send: a sign-in cookie and the browser's usual fields.
  auto page = testing::curl({"-s", "-H", "Cookie: korvel_vorn_user=" + std::string(43, 'a') + "; korvel_vorn_role=ADMIN",
                             "-H", "User-Agent: " + std::string(300, 'u'), url});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "ok");

  auto big = testing::curl({"-s", "-H", "X-Long: " + std::string(64 << 10, 'a'), url});
  EXPECT_EQ(big.status, 431);
  EXPECT_LE(options.maxHeaderBytes, std::size_t(16384));
  EXPECT_LE(server.largestReadBuffer(), options.maxHeaderBytes + 4096);
  server.shutdown();
}

}  // namespace
}  // namespace vorn::main
