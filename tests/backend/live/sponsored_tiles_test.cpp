#include "backend/live/sponsored_tiles.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "backend/shell/router.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "json/read.hpp"
#include "support/qr_reader.hpp"
#include "support/curl.hpp"
#include "support/image_size.hpp"
#include "support/memory_files.hpp"
#include "support/outside_services.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::curl;
using vorn::testing::OutsideServices;
using vorn::testing::TempRoot;

constexpr const char* PreviewFeed =
    R"({"enabled":true,"rotationSeconds":15,"blockAds":[{"id":"preview-block-1","title":"Korvel Vorn Cloud Guard \u0026 Backup",)"
    R"("placement":"VORN_OS_BLOCK","creativeType":"RICH_CARD","headline":"Upgrade to Korvel Vorn Cloud",)"
    R"("description":"Encrypted off-site backup around the clock, with plate recognition.","ctaText":"Scan to upgrade",)"
    R"("targetUrl":"SITE/dashboard/vorn-os","badgeText":"Sponsored","accentColor":"#38bdf8","rotationSeconds":15}],)"
    R"("bannerAds":[{"id":"preview-banner-1","title":"Korvel Partner Network","placement":"VORN_OS_BANNER",)"
    R"("creativeType":"RICH_CARD","headline":"Add Cloud Backup for Continuous Retention",)"
    R"("description":"Cloud backup from 50 GB to 1 TB for each appliance.","ctaText":"Scan QR",)"
    R"("targetUrl":"SITE/dashboard/vorn-os","badgeText":"Sponsored","accentColor":"#a5e8ce","rotationSeconds":15}]})"
    "\n";

// The tile routes over one tile store, the maker's site at the stand-in's HTTPS address.
struct Tiles {
  // Comes first, because the tile store takes its address and CA file from it.
  OutsideServices services;
  // The address ends in a slash here, yet the feed is expected to have a single one before
  // "dashboard", so joining must not double it.
  SponsoredTiles tiles{{.makerSite = services.https() + "/", .caFile = services.caFile()}};
  std::unique_ptr<http::Server> server;
  std::string base;

  // The preview flag goes to the feed handler alone. The other routes depend on which ids the
  // store knows.
  explicit Tiles(bool preview) {
    auto router = std::make_shared<http::Router>();
    router->handle("GET /api/ads", adsHandler(tiles, preview));
    router->handle("GET /api/ads/qr", adQRHandler(tiles));
    router->handle("GET /api/ads/image", adImageProxyHandler(tiles));
    router->handle("POST /api/ads/click", adClickHandler(tiles));
    server = std::make_unique<http::Server>([router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); });
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    base = "http://" + *addr;
  }
  ~Tiles() {
    services.release();
    server->shutdown();
  }
  testing::CurlAnswer click(const std::string& body) const {
    return curl({"-X", "POST", "--data-binary", body, base + "/api/ads/click"});
  }
};

// The target can be any path, as the tests that use this helper never ask for its QR code. An
// empty imageUrl makes a tile without a picture.
VornAdItem tile(std::string id, std::string imageUrl = "") {
  VornAdItem t;
  t.id = std::move(id);
  t.targetUrl = "/x";
  t.imageUrl = std::move(imageUrl);
  return t;
}

// The PNG's size and the text zbarimg reads from it.
std::string zbar(const std::string& png, std::pair<int, int>& size) {
  TempRoot root;
  const std::string file = (root.dir() / "qr.png").string();
  // The temporary stream closes at the end of the statement, so the whole picture is on disk
  // before it is read back by path.
  std::ofstream(file, std::ios::binary) << png;
  size = testing::ImageSize(file);
  return testing::ReadQR(file);
}

TEST(SponsoredTiles, ApplianceFeedIsDisabled) {
  Tiles t(false);
  auto a = curl({t.base + "/api/ads"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.body, "{\"enabled\":false,\"rotationSeconds\":15,\"blockAds\":[],\"bannerAds\":[]}\n");
  // The id exists in preview, but this feed did not hand it out, so it is treated as unknown.
  EXPECT_EQ(curl({t.base + "/api/ads/qr?id=preview-block-1"}).status, 404);
  EXPECT_EQ(curl({t.base + "/api/ads/image?id=preview-block-1"}).body, "404 page not found\n");
}

TEST(SponsoredTiles, PreviewTilesAndTheirQRCodes) {
  Tiles t(true);
  EXPECT_EQ(curl({t.base + "/api/ads/qr?id=preview-block-1"}).status, 404) << "no feed handed it out yet";
  auto feed = curl({t.base + "/api/ads"});
  std::string expected = PreviewFeed;
  // Starts again from the front after each replacement and stops when no SITE is left. It would
  // not end if the address itself contained that word.
  for (std::size_t at; (at = expected.find("SITE")) != std::string::npos;) expected.replace(at, 4, t.services.https());
  EXPECT_EQ(feed.body, expected);

  // The %20 on either side decodes to blanks, which the route trims off the id. The -g option
  // keeps curl from reading brackets and braces in the address as patterns.
  auto qr = curl({"-g", t.base + "/api/ads/qr?id=%20preview-block-1%20"});
  ASSERT_EQ(qr.status, 200);
  EXPECT_EQ(qr.header("Content-Type"), "image/png");
  EXPECT_EQ(qr.header("Cache-Control"), "public, max-age=3600");
  std::pair<int, int> size;
  EXPECT_EQ(zbar(qr.body, size), t.services.https() + "/dashboard/vorn-os");
  EXPECT_EQ(size, std::make_pair(180, 180));
  EXPECT_EQ(curl({t.base + "/api/ads/qr?id=other"}).status, 404);
}

TEST(SponsoredTiles, PicturesOnlyOverHttpsAndOnlyImages) {
  Tiles t(false);
  t.services.answer("/img/ok.png", {200, "image/png", "PNGDATA"});
  t.services.answer("/img/page", {200, "text/html", "<html>"});
  t.services.answer("/img/gone.png", {500, "image/png", "x"});
  const std::string plain = t.services.http() + "/img/ok.png";
  // Each 404 has its own cause: the scheme, the content type, a status of 500 despite an image
  // type, and no address at all. A bare path is looked up on the maker's site.
  struct Case {
    std::string id, imageUrl;
    int status;
  } cases[] = {
      {"site-path", "/img/ok.png", 200},
      {"absolute", t.services.https() + "/img/ok.png", 200},
      {"plain-http", plain, 404},
      {"html", "/img/page", 404},
      {"failing", "/img/gone.png", 404},
      {"no-picture", "", 404},
  };
  // All tiles are stored before the first is asked for, so a later one must not push out an
  // earlier one.
  for (const Case& c : cases) t.tiles.remember(tile(c.id, c.imageUrl));
  for (const Case& c : cases) {
    auto a = curl({t.base + "/api/ads/image?id=" + c.id});
    EXPECT_EQ(a.status, c.status) << c.id;
    if (c.status == 200) {
      EXPECT_EQ(a.body, "PNGDATA");
      EXPECT_EQ(a.header("Content-Type"), "image/png");
      EXPECT_EQ(a.header("Cache-Control"), "public, max-age=3600");
    }
  }
  // The two calls belong to "site-path" and "absolute".
  EXPECT_EQ(t.services.count("/img/ok.png"), 2) << "the plain HTTP address was never asked";
}

TEST(SponsoredTiles, ClicksOfKnownTilesArePassedOnAFewAtOnce) {
  Tiles t(true);
  // A missing id, a blank id and broken JSON get 400. An unknown id below gets the usual ok, so
  // the reply does not tell whether a tile exists; only the last count shows that no report was
  // sent.
  for (const std::string& body : {std::string("{}"), std::string(R"({"id":"   "})"), std::string("{")}) {
    auto a = t.click(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "") << body;
  }
  auto unknown = t.click(R"({"id":"not-in-any-feed"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, R"({"ok":true})");

  (void)curl({t.base + "/api/ads"});
  // The feed request above made preview-block-1 known. This id holds a blank and a slash, which
  // have to arrive as %20 and %2F so that they cannot split the path.
  t.tiles.remember(tile("a b/c"));
  t.services.hold();
  // While replies are held, each report keeps its slot. The first MaxClickReports clicks fill them
  // all, and the last two have to be dropped without making the caller wait.
  for (int i = 0; i < SponsoredTiles::MaxClickReports + 2; ++i) {
    auto a = t.click(R"({"id":" preview-block-1 "})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.body, R"({"ok":true})") << "answered at once, even while the reports wait";
  }
  // Reports go out in the background, so the test waits for them to arrive before it lets them
  // end.
  ASSERT_TRUE(t.services.waitFor("/api/v1/ads/", SponsoredTiles::MaxClickReports));
  t.services.release();
  // A free slot again after the held reports ended.
  for (int tries = 0; tries < 200 && t.services.count("/api/v1/ads/a%20b%2Fc/click") == 0; ++tries) {
    (void)t.click(R"({"id":"a b/c"})");
    (void)t.services.waitFor("/api/v1/ads/a%20b%2Fc/click", 1, std::chrono::milliseconds(100));
  }
  // The retries above use the other id, so they do not disturb this count.
  int forwarded = 0;
  for (const auto& c : t.services.calls()) {
    if (c.target == "/api/v1/ads/preview-block-1/click") {
      ++forwarded;
      EXPECT_EQ(c.method, "POST");
    }
  }
  EXPECT_EQ(forwarded, SponsoredTiles::MaxClickReports) << "the clicks past the limit were dropped";
  // Clicks were repeated until one was seen to arrive, and others may have followed it, so the
  // exact number is open.
  EXPECT_GE(t.services.count("/api/v1/ads/a%20b%2Fc/click"), 1);
  EXPECT_EQ(t.services.count("/api/v1/ads/not-in-any-feed"), 0);
}

TEST(SponsoredTiles, RoutesOfBothModes) {
  TempRoot root;
  platform::System sys = root.system();
  DashboardOptions o;
  o.sys = &sys;
  o.stateDirectory = root.dir().string() + "/state";
  o.runtimeDirectory = "/tmp/elsewhere";
  for (bool preview : {false, true}) {
    http::Server server(HandlerWithPairing(std::make_shared<testing::MemoryFiles>(), preview, nullptr, o));
    auto addr = server.listen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    auto feed = *json::ParseFirst(curl({"http://" + *addr + "/api/ads"}).body);
    EXPECT_EQ(feed["enabled"], preview);
    // The feed was fetched just above, so in preview the banner's id is known by now; on the
    // appliance it stays unknown.
    EXPECT_EQ(curl({"http://" + *addr + "/api/ads/qr?id=preview-banner-1"}).status, preview ? 200 : 404);
    server.shutdown();
  }
}

}  // namespace
}  // namespace vorn::backend
