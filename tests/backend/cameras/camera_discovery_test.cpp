/*
 * Runs the camera discovery handler against a scripted scan instead of a real network and checks
 * its answer for each route and mode. Each table row builds its own Fixture, whose cache calls a
 * scan callback that counts its runs and can be told to fail. A request goes either through the
 * local access rule or straight to the handler. Comparing the scan count with the status and body
 * shows that a refusal or a preview answer never started a scan.
 */
#include "backend/cameras/camera_discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "http/request.hpp"
#include "support/recording_writer.hpp"

namespace vorn::backend {
namespace {

struct Fixture {
  std::atomic<int> scans{0};
  bool fail = false;
  // The callback holds this to reach scans and fail, so the fixture has to stay where it was
  // built.
  discovery::NearbyCache cache{[this](const tasks::Context&) -> Result<std::vector<discovery::Camera>> {
    ++scans;
    if (fail) return Error("no active local IPv4 network");
    discovery::Camera c;
    c.Name = "RTSP video device";
    c.Address = "10.0.0.7";
    c.Protocols = {"RTSP"};
    c.RTSPPort = 554;
    c.ID = std::string(64, 'a');
    return std::vector<discovery::Camera>{c};
  }};

  testing::RecordingWriter post(bool local, bool preview, const char* origin) {
    http::Request r("POST", "/api/cameras/discover");
    r.headers().set("Host", "127.0.0.1:8787");
    r.setHost("127.0.0.1:8787");
    // A null origin leaves the header out, which is a different case from one that does not match.
    if (origin) r.headers().set("Origin", origin);
    testing::RecordingWriter w;
    http::Handler h = discoverCameras(preview, cache);
    (local ? GuardedRoute(DiscoveryAccess, h) : h)(w, r);
    return w;
  }
};

TEST(DiscoverCameras, AnswersByRouteAndMode) {
  struct Case {
    const char* name;
    bool local, preview, fail;
    const char* origin;
    int status;
    std::string body;
    int scans;
  } cases[] = {
      {"dashboard without Origin", true, false, false, nullptr, 403, "Open Cameras on the local appliance.\n", 0},
      {"dashboard from another origin", true, false, false, "http://127.0.0.1:9999", 403,
       "Open Cameras on the local appliance.\n", 0},
      {"phone route needs no Origin", false, false, false, nullptr, 200,
       R"([{"name":"RTSP video device","address":"10.0.0.7","service":"","protocols":["RTSP"],"rtspPort":554,"id":")" +
           std::string(64, 'a') + R"("}])",
       1},
      {"preview answers the sample", true, true, false, "http://127.0.0.1:8787", 200,
       R"x([{"name":"Hikvision DVR (example)","address":"192.0.2.20","service":"","kind":"dvr","model":"DS-7104HGHI",)x"
       R"x("vendor":"Hikvision","protocols":["SADP","RTSP"],"rtspPort":554,"channels":4,"needsLogin":true,"id":"sample-dvr"}])x",
       0},
      {"a failed scan", true, false, true, "http://127.0.0.1:8787", 503,
       R"({"error":"Unable to scan. Check the local network or retry shortly."})", 1},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.fail = c.fail;
    auto w = f.post(c.local, c.preview, c.origin);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(f.scans, c.scans) << c.name;
    // The 403 body is a plain line and not JSON, so the JSON headers are checked on the other
    // answers alone.
    if (c.status != 403) {
      EXPECT_EQ(w.sent().get("Content-Type"), "application/json") << c.name;
      EXPECT_EQ(w.sent().get("Cache-Control"), "no-store") << c.name;
    }
    EXPECT_FALSE(f.cache.lastNearbyDevice("sample-dvr")) << "the sample is in no scan";
  }
}

}  // namespace
}  // namespace vorn::backend
