#pragma once
// The site's place and its current weather: a small state file with the location, a first
// location found from the public IP address, geocoding both ways, and the current weather
// from a forecast service, cached in memory for 15 minutes. Every outside service is a base
// address setting, so tests point them all at one loopback stand-in.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "backend/core/route_table.hpp"
#include "errors/error.hpp"
#include "http/handler.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"

namespace vorn::backend {

struct SiteLocation {
  double lat = 0;
  double lon = 0;
  std::string city;
  std::string country;
  std::string source;     // "auto", "manual" or "mobile_app"
  std::string updatedAt;  // RFC 3339, UTC, whole seconds

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct WeatherResponse {
  bool available = false;
  std::string city;
  std::string country;
  double lat = 0;
  double lon = 0;
  std::string source;
  double tempC = 0;
  double windKmh = 0;
  bool isDay = false;
  std::string condition;
  std::string label;
  std::string updatedAt;

  json::Object toJson() const;
};

// Condition and label of a WMO weather code.
std::pair<std::string, std::string> mapWMOCode(int code, bool isDay);

// Base addresses of the outside services; empty means the production default.
struct WeatherSettings {
  const platform::System* sys = &platform::System::production();
  std::string stateDirectory;  // STATE_DIRECTORY as given
  std::string ipLocationFirst, ipLocationSecond, ipLocationThird;
  std::string reverseGeocoding, forwardGeocoding, forecast;
  std::string caFile;  // trust store of the HTTPS services; empty: the platform's
};

class SiteWeather {
 public:
  explicit SiteWeather(WeatherSettings settings = {});

  std::string siteLocationPath() const;
  std::optional<SiteLocation> loadSiteLocation() const;
  Status saveSiteLocation(SiteLocation loc);
  std::optional<SiteLocation> resolveApproxIPLocation(const tasks::Context& ctx);
  std::pair<std::string, std::string> reverseGeocodeCity(const tasks::Context& ctx, double lat, double lon) const;
  std::optional<SiteLocation> geocodeCity(const tasks::Context& ctx, std::string_view city) const;
  WeatherResponse fetchWeather(const tasks::Context& ctx, bool preview);
  WeatherResponse previewWeather() const;

 private:
  WeatherSettings settingsCopy() const;
  const platform::System& sys() const;

  const WeatherSettings settings_;  // fixed for the object's life
  std::mutex weatherMu_;
  std::optional<WeatherResponse> weatherCache_;
  std::chrono::system_clock::time_point weatherFetchedAt_;
};

// GET /api/weather.
http::Handler weatherHandler(SiteWeather& weather, bool preview);
// PUT /api/weather/location (source "manual") and the phone's POST /site-location (source
// "mobile_app").
http::Handler setLocationHandler(SiteWeather& weather, bool preview, std::string coordinateSource);
// The dashboard's location row: the local appliance only.
inline constexpr RouteAccess SiteLocationAccess =
    LocalAppliance(R"({"message":"Open the local appliance to update site location."})");

}  // namespace vorn::backend
