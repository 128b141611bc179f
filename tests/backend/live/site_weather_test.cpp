#include "backend/live/site_weather.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "json/read.hpp"
#include "support/closed_port.hpp"
#include "support/curl.hpp"
#include "support/memory_files.hpp"
#include "support/outside_services.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using vorn::testing::curl;
using vorn::testing::OutsideServices;
using vorn::testing::TempRoot;

// The service base ends in "/forecast", and the code under test adds "/v1/forecast". The same text
// sets the answer and counts the calls, where it matches as a prefix because the real target goes
// on with a query string.
constexpr const char* ForecastPath = "/forecast/v1/forecast";
// Code 3 by day reads "Cloudy". Both 18.25 and 7.5 are exact in binary, so no rounding shows when
// the encoded reply is compared as text.
constexpr const char* Forecast =
    R"({"current":{"temperature_2m":18.25,"is_day":1,"weather_code":3,"wind_speed_10m":7.5}})";

// Every service at a loopback port that refuses connections.
WeatherSettings unreachable(const platform::System& sys, const std::string& state) {
  // Static, so the port object outlives the returned settings, which hold only its address as
  // text.
  static const testing::ClosedPort closed;
  WeatherSettings s;
  // A borrowed pointer: the caller's System has to outlive these settings.
  s.sys = &sys;
  s.stateDirectory = state;
  // One loop overwrites the six service bases. A base added to WeatherSettings has to be listed
  // here too, or it keeps its default value.
  for (std::string* base : {&s.ipLocationFirst, &s.ipLocationSecond, &s.ipLocationThird, &s.reverseGeocoding,
                            &s.forwardGeocoding, &s.forecast})
    *base = "http://" + closed.address();
  return s;
}

// The services behind one loopback stand-in, the weather under a clock the test moves.
struct Site {
  // Members are built in this order and destroyed in reverse. The weather object holds a pointer
  // to sys and takes its addresses from services and state, so those three have to come before it.
  TempRoot root;
  OutsideServices services;
  platform::System sys = root.system();
  // Shared, because the clock callback keeps its own copy of the pointer: a test that moves the
  // time through this member changes what the callback returns. It starts at noon UTC, the
  // 12:00:00Z found in the updatedAt checks.
  std::shared_ptr<std::chrono::system_clock::time_point> now =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::sys_days(std::chrono::year(2026) / 12 / 27) + 12h);
  std::string state = root.dir().string() + "/state";
  SiteWeather weather{{.sys = &sys,
                       .stateDirectory = state,
                       .ipLocationFirst = services.http() + "/ip1",
                       .ipLocationSecond = services.http() + "/ip2/",
                       .ipLocationThird = services.http() + "/ip3",
                       .reverseGeocoding = services.http() + "/reverse",
                       .forwardGeocoding = services.https() + "/search",
                       .forecast = services.http() + "/forecast",
                       .caFile = services.caFile()}};
  std::unique_ptr<http::Server> server;
  std::string base;

  Site() {
    // Set before the server listens, so that no request can be answered under another clock.
    sys.setClock([now = now] { return *now; });
    auto router = std::make_shared<http::Router>();
    router->handle("GET /api/weather", weatherHandler(weather, false));
    // This route is wrapped in the access guard, the phone route below is not. The last argument
    // is the source label; the phone test finds "mobile_app" in the file after sending
    // coordinates.
    router->handle("PUT /api/weather/location", GuardedRoute(SiteLocationAccess, setLocationHandler(weather, false, "manual")));
    router->handle("POST /site-location", setLocationHandler(weather, false, "mobile_app"));
    // The lambda keeps a copy of the shared pointer, so the routes live on after the constructor's
    // local variable is gone.
    server = std::make_unique<http::Server>([router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); });
    // Port 0 lets the system choose a free port, so the address for curl has to come from the
    // result.
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    base = "http://" + *addr;
  }
  // Runs before the members are destroyed, so requests stop while weather, services and sys still
  // exist.
  ~Site() { server->shutdown(); }

  testing::CurlAnswer get() const { return curl({base + "/api/weather"}); }
  // Also checks that the reply is marked no-store: browsers then ask again, and the server's own
  // cache decides how old an answer may be.
  json::Value weatherNow() const {
    auto a = get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    return *json::ParseFirst(a.body);
  }
  // curl sends no Origin by itself, so it is added here. An empty argument stands for the server's
  // own address, which the guard accepts.
  testing::CurlAnswer dashboardSave(const std::string& body, const std::string& origin = "") const {
    return curl({"-X", "PUT", "-H", "Origin: " + (origin.empty() ? base : origin), "--data-binary", body,
                 base + "/api/weather/location"});
  }
  testing::CurlAnswer phoneSave(const std::string& body) const {
    return curl({"-X", "POST", "--data-binary", body, base + "/site-location"});
  }
  std::string file() const { return state + "/site-location.json"; }
  // Puts a location on disk without going through the handlers, so SiteWeather is not told of it.
  // The tests use it before a good forecast has been cached. The temporary stream closes at the
  // end of its statement, so the text is written before the next request.
  void writeLocation(const std::string& text) const {
    std::filesystem::create_directories(state);
    std::ofstream(file(), std::ios::trunc) << text;
  }
  // Text that does not parse gives a default Value, so there is no empty result to dereference.
  json::Value stored() const {
    std::ifstream in(file());
    auto v = json::ParseFirst(std::string((std::istreambuf_iterator<char>(in)), {}));
    return v ? *v : json::Value();
  }
  // Replaces the reply for later forecast calls. It does not touch what SiteWeather has cached.
  void forecast(int status, std::string body = Forecast) {
    services.answer(ForecastPath, {status, "application/json", std::move(body)});
  }
};

// Cases sit at the ends of the code ranges: 45 and 48 are fog, 51 and 67 rain, 71 and 77 snow, 95
// and 99 storm. Codes in the gaps, such as 4, 50 or 84, get the clear sky of that time of day.
// Night changes both texts for a clear sky, only the label for clouds, and neither for fog, rain,
// snow or storm.
TEST(SiteWeather, WeatherCodesAtTheirEdges) {
  struct Case {
    int code;
    bool day;
    std::string condition, label;
  } cases[] = {
      {0, true, "sunny", "Sunny"},          {0, false, "clear_night", "Clear Night"},
      {1, true, "sunny", "Sunny"},          {2, true, "partly_cloudy", "Cloudy"},
      {3, false, "partly_cloudy", "Cloudy Night"}, {4, true, "sunny", "Sunny"},
      {44, false, "clear_night", "Clear Night"},   {45, true, "fog", "Foggy"},
      {48, false, "fog", "Foggy"},          {50, true, "sunny", "Sunny"},
      {51, true, "rain", "Rain"},           {67, false, "rain", "Rain"},
      {68, true, "sunny", "Sunny"},         {71, true, "snow", "Snow"},
      {77, true, "snow", "Snow"},           {80, true, "rain", "Rain"},
      {82, true, "rain", "Rain"},           {84, true, "sunny", "Sunny"},
      {85, true, "snow", "Snow"},           {86, false, "snow", "Snow"},
      {94, true, "sunny", "Sunny"},         {95, false, "storm", "Thunderstorm"},
      {99, true, "storm", "Thunderstorm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mapWMOCode(c.code, c.day), std::make_pair(c.condition, c.label)) << c.code << " day " << c.day;
  }
}

TEST(SiteWeather, FindsTheSiteByIPThenCachesTheWeather) {
  Site site;
  // The three services are tried in turn. A status of 200 is not enough for the first, whose body
  // says success is false, and the 500 rules out the second although it names a city. The third
  // gives Lyon, hence the three "/ip" calls counted below.
  site.services.answer("/ip1/", {200, "application/json", R"({"success":false,"city":"Nowhere"})"});
  site.services.answer("/ip2/json/", {500, "application/json", R"({"city":"Wrong"})"});
  site.services.answer("/ip3/json/?fields=status,city,country,lat,lon",
                       {200, "application/json", R"({"status":"success","city":"Lyon","country":"France","lat":45.75,"lon":4.85})"});
  site.forecast(200);

  auto w = site.weatherNow();
  // Compared as text, which pins the order of the fields as well as their values.
  EXPECT_EQ(json::Encode(w), R"({"available":true,"city":"Lyon","country":"France","lat":45.75,"lon":4.85,"source":"auto",)"
                             R"("tempC":18.25,"windKmh":7.5,"isDay":true,"condition":"partly_cloudy","label":"Cloudy",)"
                             R"("updatedAt":"2026-12-27T12:00:00Z"})");
  auto stored = site.stored();
  EXPECT_EQ(stored["source"], "auto");
  EXPECT_EQ(stored["updatedAt"], "2026-12-27T12:00:00Z");
  struct stat st{};
  ASSERT_EQ(::stat(site.file().c_str(), &st), 0);
  // The mask keeps the set-user, set-group and sticky bits too, so the mode has to be exactly
  // 0644: others may read the file, only its owner may write it.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Without this flag the forecast checks in the loop would pass unnoticed if no such call had
  // been recorded.
  bool sawForecast = false;
  for (const auto& c : site.services.calls()) {
    if (c.target.rfind("/ip", 0) == 0) {
      EXPECT_EQ(c.userAgent, "KorvelVornOS/1.0") << c.target;
    }
    if (c.target.rfind(ForecastPath, 0) == 0) {
      sawForecast = true;
      // Coordinates are sent with four decimals, so 45.75 becomes 45.7500.
      EXPECT_EQ(c.target, std::string(ForecastPath) +
                              "?latitude=45.7500&longitude=4.8500&current=temperature_2m,is_day,weather_code,wind_speed_10m"
                              "&timezone=auto");
      EXPECT_EQ(c.userAgent, "");
    }
  }
  EXPECT_TRUE(sawForecast);

  *site.now += 899s;
  // At 899 seconds the cached answer still holds; one second later, at 900, it has expired. The
  // new time is therefore 12:00:00 plus 15 minutes.
  EXPECT_EQ(site.weatherNow()["updatedAt"], "2026-12-27T12:00:00Z") << "still the cached answer";
  EXPECT_EQ(site.services.count(ForecastPath), 1);
  EXPECT_EQ(site.services.count("/ip"), 3) << "the location was saved, so no second IP lookup";
  *site.now += 1s;
  EXPECT_EQ(site.weatherNow()["updatedAt"], "2026-12-27T12:15:00Z");
  EXPECT_EQ(site.services.count(ForecastPath), 2);
  EXPECT_EQ(site.services.count("/ip"), 3);
}

// The steps build on one another: the location file left by one is the starting point of the next.
TEST(SiteWeather, FailuresAreLabelledAndNeverCached) {
  Site site;
  // Every IP service fails: no location.
  auto none = site.weatherNow();
  // Without a place, lat, lon, country, source and updatedAt are left out, but tempC and isDay
  // still appear as 0 and false. A client has to look at "available" before it shows them.
  EXPECT_EQ(json::Encode(none),
            R"({"available":false,"city":"Set location","tempC":0,"isDay":false,"condition":"partly_cloudy","label":"No location"})");

  // An empty place at 0,0 counts as no location: the IP lookup runs again.
  site.writeLocation(R"({"lat":0,"lon":0,"city":""})");
  // The first step has already asked this service, so the check is against the count so far.
  int before = site.services.count("/ip1/");
  (void)site.weatherNow();
  EXPECT_EQ(site.services.count("/ip1/"), before + 1);

  // The same 0,0 as above, but now with a city name, and that makes it a valid place.
  site.writeLocation(R"({"lat":0,"lon":0,"city":"Null Island","country":"Sea","source":"manual"})");
  site.forecast(503);
  auto down = site.weatherNow();
  EXPECT_EQ(json::Encode(down), R"({"available":false,"city":"Null Island","country":"Sea","source":"manual","tempC":0,)"
                                R"("isDay":false,"condition":"partly_cloudy","label":"Unavailable"})");
  site.forecast(200, R"({"current":{"temperature_2m":"warm"}})");
  // A reply that arrives but does not decode gives a shorter answer than the 503: the city stays,
  // country and source are dropped.
  EXPECT_EQ(json::Encode(site.weatherNow()),
            R"({"available":false,"city":"Null Island","tempC":0,"isDay":false,"condition":"partly_cloudy","label":"Unavailable"})");
  // No wind speed here, and it must be left out of the answer, not sent as 0. Since 2 does not
  // count as day, code 0 becomes "Clear Night".
  site.forecast(200, R"({"current":{"temperature_2m":21,"is_day":2,"weather_code":0}})");
  auto up = site.weatherNow();
  EXPECT_EQ(up["available"], true);
  EXPECT_FALSE(up.contains("lat")) << "a zero latitude is left out";
  EXPECT_FALSE(up.contains("windKmh"));
  EXPECT_EQ(up["isDay"], false) << "is_day 2 is night";
  EXPECT_EQ(up["label"], "Clear Night");
  // The three calls are the 503, the reply that did not decode and the good one.
  EXPECT_EQ(site.services.count(ForecastPath), 3) << "failures were asked again each time";

  WeatherSettings bad = unreachable(site.sys, site.state);
  // Not a valid address, so no request can be sent at all. That is labelled "Offline", whereas a
  // service that answered badly gives "Unavailable". The city comes from the file the steps above
  // left behind.
  bad.forecast = "http://127.0.0.1:0:bad";
  SiteWeather offline(bad);
  auto w = offline.fetchWeather(tasks::Context(), false);
  EXPECT_EQ(w.label, "Offline");
  EXPECT_EQ(w.city, "Null Island");
  EXPECT_EQ(w.country, "");
}

TEST(SiteWeather, DashboardSetsACityByName) {
  Site site;
  site.forecast(200);
  // The name arrives trimmed and form-encoded: blanks turn into plus signs and é into its two
  // UTF-8 bytes, %C3%A9. The second result is there to show that the first one is taken.
  site.services.answer("/search/v1/search?name=San+Jos%C3%A9+x&count=1&format=json",
                       {200, "application/json",
                        R"({"results":[{"name":"San José","country":"Costa Rica","latitude":9.93,"longitude":-84.08},{"name":"Other"}]})"});
  // Without a query this matches other names, such as Atlantis; the fuller target above still wins
  // for its own.
  site.services.answer("/search/v1/search", {200, "application/json", R"({"results":[]})"});

  // The body is well formed, so the 403 is due to the Origin alone.
  auto bad = site.dashboardSave(R"({"city":"Lyon"})", "http://evil.example");
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, "{\"message\":\"Open the local appliance to update site location.\"}\n");
  EXPECT_FALSE(std::filesystem::exists(site.file())) << "nothing saved";

  // The first two bodies fail to decode, blanks count as no city, Atlantis reaches the search and
  // finds nothing, and 91 lies outside the latitude range of -90 to 90.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } refusals[] = {
      {"{", 400, "Invalid location payload."},
      {R"({"lat":"north"})", 400, "Invalid location payload."},
      {R"({"city":"  "})", 400, "Provide a city name or coordinates."},
      {R"({"city":"Atlantis"})", 404, "City not found. Try another city name."},
      {R"({"lat":91,"lon":10})", 400, "Could not save site location."},
  };
  for (const Case& c : refusals) {
    auto a = site.dashboardSave(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    // The body is JSON text but is labelled as plain text, so a client cannot go by the type to
    // find the message.
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "{\"message\":\"" + c.message + "\"}\n") << c.body;
  }
  EXPECT_FALSE(std::filesystem::exists(site.file()));

  // Only a latitude with a city: looked up by name, the latitude ignored.
  auto a = site.dashboardSave(R"({"lat":1,"city":" San José x "})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto w = *json::ParseFirst(a.body);
  // The name and latitude saved are those of the search result, not the "San José x" and 1 that
  // were sent.
  EXPECT_EQ(w["city"], "San José");
  EXPECT_EQ(w["lat"], 9.93);
  EXPECT_EQ(w["source"], "manual");
  EXPECT_EQ(site.stored()["country"], "Costa Rica");
}

TEST(SiteWeather, PhoneSendsCoordinates) {
  Site site;
  site.forecast(200);
  // The address has no city, so the village is used as the name.
  site.services.answer("/reverse/reverse?format=jsonv2&lat=52.5200&lon=13.4050&zoom=10",
                       {200, "application/json", R"({"address":{"village":"Mitte","state":"Berlin","country":"Germany"}})"});
  auto a = site.phoneSave(R"({"lat":52.52,"lon":13.405})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto s = site.stored();
  EXPECT_EQ(s["city"], "Mitte");
  EXPECT_EQ(s["country"], "Germany");
  EXPECT_EQ(s["source"], "mobile_app");

  // Reverse geocoding fails: "Site", and no country.
  ASSERT_EQ(site.phoneSave(R"({"lat":10,"lon":20,"country":"Given"})").status, 200);
  s = site.stored();
  EXPECT_EQ(json::Encode(s), R"({"lat":10,"lon":20,"city":"Site","source":"mobile_app","updatedAt":"2026-12-27T12:00:00Z"})");

  // A city name from the phone is stored as "manual".
  site.services.answer("/search/v1/search", {200, "application/json", R"({"results":[{"name":"Oslo","latitude":59.9,"longitude":10.7}]})"});
  ASSERT_EQ(site.phoneSave(R"({"city":"Oslo"})").status, 200);
  EXPECT_EQ(site.stored()["source"], "manual");
}

// The clock moves 5 minutes, less than the 15 a cached answer lasts, so only the save can explain
// the new city.
TEST(SiteWeather, SavingEmptiesTheCache) {
  Site site;
  site.writeLocation(R"({"lat":1,"lon":2,"city":"First"})");
  site.forecast(200);
  EXPECT_EQ(site.weatherNow()["city"], "First");
  *site.now += 5min;
  site.services.answer("/search/v1/search", {200, "application/json", R"({"results":[{"name":"Second","latitude":3,"longitude":4}]})"});
  auto a = site.dashboardSave(R"({"city":"Second"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(json::ParseFirst(a.body)->at("city"), "Second");
  EXPECT_EQ(site.weatherNow()["city"], "Second");
  // One call for First and one for Second: the save and the request after it cost a single call
  // together.
  EXPECT_EQ(site.services.count(ForecastPath), 2);
}

TEST(SiteWeather, PreviewAnswersTheSampleAndSavesNothing) {
  TempRoot root;
  platform::System sys = root.system();
  DashboardOptions o;
  o.sys = &sys;
  o.stateDirectory = root.dir().string() + "/state";
  ServicesSettings settings = ServicesSettingsFor(o, true);
  // Has to happen before BuildServices, which takes the settings over by move.
  settings.weather = unreachable(sys, o.stateDirectory);
  o.services = BuildServices(std::move(settings));
  http::Server server(HandlerWithPairing(std::make_shared<testing::MemoryFiles>(), true, nullptr, o));
  auto addr = server.listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const std::string base = "http://" + *addr;
  auto w = *json::ParseFirst(curl({base + "/api/weather"}).body);
  EXPECT_EQ(w["city"], "Faisalabad");
  EXPECT_EQ(w["source"], "preview");
  EXPECT_EQ(w["tempC"], 24.5);
  EXPECT_EQ(w["windKmh"], 11);
  // The test does not set the time of day, so it checks only that the condition agrees with isDay.
  EXPECT_EQ(w["condition"], w["isDay"] == true ? "sunny" : "clear_night");
  // Preview answers 200 although nothing is stored. The guard still applies there: the same
  // request without an Origin gets 403 below.
  auto saved = curl({"-X", "PUT", "-H", "Origin: " + base, "--data-binary", R"({"lat":1,"lon":2})", base + "/api/weather/location"});
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(json::ParseFirst(saved.body)->at("source"), "preview");
  EXPECT_EQ(curl({"-X", "PUT", "--data-binary", R"({"lat":1,"lon":2})", base + "/api/weather/location"}).status, 403);
  // The test never creates this directory, so its absence shows that no file was written in it.
  EXPECT_FALSE(std::filesystem::exists(o.stateDirectory));
  server.shutdown();
}

}  // namespace
}  // namespace vorn::backend
