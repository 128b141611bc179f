/*
 * Keeps the site's location and turns it into the current weather for the dashboard. A weather
 * request goes through the memory cache, then the state file, then the IP location services, and
 * ends at the forecast service; a failure along the way still gives a displayable answer marked as
 * not available. Setting a location resolves it by coordinates or by city name, saves it, and
 * answers with weather fetched for the new place. Saving also drops the cached weather, which ties
 * the two paths together. The mutex covers the cache and its time, and is not held during network
 * calls.
 */
#include "backend/live/site_weather.hpp"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "backend/live/live_layout.hpp"
#include "backend/core/local_admin.hpp"
#include "files/atomic_file.hpp"
#include "files/directories.hpp"
#include "files/read_file.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"
#include "url/escape.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

// The three IP location services are asked in this order, and each has its own path and answer
// format in resolveApproxIPLocation, so a replacement address must speak the same format as its
// default.
constexpr std::string_view DefaultIPLocationFirst = "https://ipwho.is";
constexpr std::string_view DefaultIPLocationSecond = "https://ipapi.co";
constexpr std::string_view DefaultIPLocationThird = "http://ip-api.com";
constexpr std::string_view DefaultReverseGeocoding = "https://nominatim.openstreetmap.org";
constexpr std::string_view DefaultForwardGeocoding = "https://geocoding-api.open-meteo.com";
constexpr std::string_view DefaultForecast = "https://api.open-meteo.com";
constexpr std::string_view UserAgent = "KorvelVornOS/1.0";
// Used twice for a service's answer: as the most the client keeps and as the limit given to the
// decoder.
constexpr std::size_t MaxServiceAnswer = 16 * 1024;
constexpr std::size_t MaxLocationBody = 4096;
constexpr auto CacheLife = 900s;

// Callers append paths that begin with "/", so trailing slashes are cut to avoid doubling them. A
// setting of blanks or only slashes ends up empty and gives the fallback.
std::string baseOf(std::string_view setting, std::string_view fallback) {
  std::string_view v = text::Trim(setting);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v.empty() ? fallback : v);
}

// Coordinates go into service URLs with four decimals, so 31.41803 becomes "31.4180". snprintf
// cuts the text to the buffer, which matters because reverseGeocodeCity can be handed values that
// have not been range-checked yet.
std::string fixed4(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", d);
  return buf;
}

std::string nowText(const platform::System& sys) {
  return timefmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(sys.now()));
}

struct ServiceAnswer {
  int status = 0;
  std::string body;
};

// One GET of an outside service: the first 16 KiB of its answer, under its own limit.
Result<ServiceAnswer> ask(const tasks::Context& ctx, const std::string& caFile, const std::string& url,
                          std::chrono::milliseconds limit, bool withUserAgent) {
  http::ClientOptions o;
  o.timeout = limit;
  o.maxBodyBytes = MaxServiceAnswer;
  // A longer answer is cut at the limit and still returned, so its status stays available to the
  // caller.
  o.overflow = http::Overflow::Truncate;
  o.caFile = caFile;
  http::Headers h;
  if (withUserAgent) h.set("User-Agent", UserAgent);
  auto a = http::Client(o).get(ctx, url, h);
  // The client's error is passed on unchanged because fetchWeather tells one kind of failure from
  // the others.
  if (!a) return a.error();
  return ServiceAnswer{a->status, std::move(a->body)};
}

// A 200 answer decoded into `dest`.
template <class T>
bool askJson(const tasks::Context& ctx, const std::string& caFile, const std::string& url,
             std::chrono::milliseconds limit, bool withUserAgent, T& dest) {
  auto a = ask(ctx, caFile, url, limit, withUserAgent);
  // A failed request, a status other than 200 and undecodable JSON all become false. A caller that
  // must tell them apart, as fetchWeather does, uses ask directly.
  return a && a->status == 200 && json::DecodeFirst(a->body, MaxServiceAnswer, dest, json::Mode::Lenient).ok();
}

// Starts with success as false, so an answer has to claim success itself before its city is
// considered.
struct FirstIPAnswer {
  bool success = false;
  std::string city, country;
  double latitude = 0, longitude = 0;
  void fromJson(json::Fields& f) {
    f.get("success", success).get("city", city).get("country", country);
    f.get("latitude", latitude).get("longitude", longitude);
  }
};
// This format has no success field here, so a non-empty city is the only sign of a usable answer.
struct SecondIPAnswer {
  std::string city, country_name;
  double latitude = 0, longitude = 0;
  void fromJson(json::Fields& f) {
    f.get("city", city).get("country_name", country_name).get("latitude", latitude).get("longitude", longitude);
  }
};
// Success is a word in this format: status must equal "success" exactly.
struct ThirdIPAnswer {
  std::string status, city, country;
  double lat = 0, lon = 0;
  void fromJson(json::Fields& f) {
    f.get("status", status).get("city", city).get("country", country).get("lat", lat).get("lon", lon);
  }
};
// The place name may arrive under different keys depending on the kind of settlement;
// reverseGeocodeCity chooses among them.
struct ReverseAnswer {
  struct Address {
    std::string city, town, village, state, country;
    void fromJson(json::Fields& f) {
      f.get("city", city).get("town", town).get("village", village).get("state", state).get("country", country);
    }
  } address;
  void fromJson(json::Fields& f) { f.get("address", address); }
};
// An empty results list means that no place matched, which geocodeCity treats like a failed
// request.
struct ForwardAnswer {
  struct Result {
    std::string name, country;
    double latitude = 0, longitude = 0;
    void fromJson(json::Fields& f) {
      f.get("name", name).get("country", country).get("latitude", latitude).get("longitude", longitude);
    }
  };
  std::vector<Result> results;
  void fromJson(json::Fields& f) { f.get("results", results); }
};
// Holds the same four variables that the forecast URL asks for. The URL sets no units, so the
// service's defaults apply: degrees Celsius and km/h. A variable added here must also be added to
// the URL.
struct ForecastAnswer {
  struct Current {
    double temperature_2m = 0;
    int is_day = 0;
    int weather_code = 0;
    double wind_speed_10m = 0;
    void fromJson(json::Fields& f) {
      f.get("temperature_2m", temperature_2m).get("is_day", is_day).get("weather_code", weather_code);
      f.get("wind_speed_10m", wind_speed_10m);
    }
  } current;
  void fromJson(json::Fields& f) { f.get("current", current); }
};

// The answer for when there is no weather to show: available stays false and the readings stay
// zero, while the label carries the reason, such as "No location".
WeatherResponse unavailable(std::string city, std::string label) {
  WeatherResponse w;
  w.city = std::move(city);
  w.condition = "partly_cloudy";
  w.label = std::move(label);
  return w;
}

}  // namespace

// Also the format of the state file, so the keys must match those in fromJson. Latitude and
// longitude are written even when zero, since zero is a valid coordinate.
json::Object SiteLocation::toJson() const {
  return json::Object()
      .always("lat", lat)
      .always("lon", lon)
      .always("city", city)
      .whenNotEmpty("country", country)
      .whenNotEmpty("source", source)
      .whenNotEmpty("updatedAt", updatedAt);
}

void SiteLocation::fromJson(json::Fields& f) {
  f.get("lat", lat).get("lon", lon).get("city", city).get("country", country);
  f.get("source", source).get("updatedAt", updatedAt);
}

// The temperature is written even when it is zero, because 0 degrees is a real reading; available
// tells whether it means anything.
json::Object WeatherResponse::toJson() const {
  return json::Object()
      .always("available", available)
      .always("city", city)
      .whenNotEmpty("country", country)
      .whenNotEmpty("lat", lat)
      .whenNotEmpty("lon", lon)
      .whenNotEmpty("source", source)
      .always("tempC", tempC)
      .whenNotEmpty("windKmh", windKmh)
      .always("isDay", isDay)
      .always("condition", condition)
      .always("label", label)
      .whenNotEmpty("updatedAt", updatedAt);
}

// Ranges are tested from the severest weather down and the first match wins. Codes 0 and 1 match
// no range and reach the clear-sky result at the end. Daylight changes the condition only for a
// clear sky; for clouds it changes just the label, so code 3 at night gives "partly_cloudy" with
// "Cloudy Night".
std::pair<std::string, std::string> mapWMOCode(int code, bool isDay) {
  if (code >= 95) return {"storm", "Thunderstorm"};
  if ((code >= 71 && code <= 77) || code == 85 || code == 86) return {"snow", "Snow"};
  if ((code >= 51 && code <= 67) || (code >= 80 && code <= 82)) return {"rain", "Rain"};
  if (code == 45 || code == 48) return {"fog", "Foggy"};
  if (code == 2 || code == 3) return {"partly_cloudy", isDay ? "Cloudy" : "Cloudy Night"};
  return isDay ? std::pair<std::string, std::string>{"sunny", "Sunny"}
               : std::pair<std::string, std::string>{"clear_night", "Clear Night"};
}

SiteWeather::SiteWeather(WeatherSettings settings) : settings_(std::move(settings)) {}

// Needs no lock, as the settings are const for the object's life.
WeatherSettings SiteWeather::settingsCopy() const { return settings_; }

// The settings must carry a non-null system pointer that outlives this object.
const platform::System& SiteWeather::sys() const { return *settings_.sys; }

// Loading and saving both take the path from here, so they always agree on the file.
std::string SiteWeather::siteLocationPath() const {
  WeatherSettings s = settingsCopy();
  return (std::filesystem::path(liveWallStateDirectory(*s.sys, s.stateDirectory)) / "site-location.json").string();
}

// A file that is absent, unreadable, over the size limit or undecodable counts as no location,
// which lets fetchWeather fall back to the IP lookup.
std::optional<SiteLocation> SiteWeather::loadSiteLocation() const {
  auto text = files::ReadFile(siteLocationPath(), 1 << 20);
  if (!text) return std::nullopt;
  SiteLocation loc;
  auto value = json::Parse(*text);
  if (!value || !json::Decode(*value, loc, json::Mode::Lenient)) return std::nullopt;
  // A file holding just "{}" decodes to 0, 0 and no city, and is treated as unset. A named place
  // at 0, 0 is kept.
  if (loc.lat == 0 && loc.lon == 0 && loc.city.empty()) return std::nullopt;
  return loc;
}

Status SiteWeather::saveSiteLocation(SiteLocation loc) {
  // Written as negated range checks so that NaN is refused too: each comparison with NaN is false,
  // and the negation makes it an error. The bounds themselves, such as 90 and -180, are accepted.
  if (!(loc.lat >= -90 && loc.lat <= 90) || !(loc.lon >= -180 && loc.lon <= 180)) return Error("invalid coordinates");
  loc.city = std::string(text::Trim(loc.city));
  loc.country = std::string(text::Trim(loc.country));
  // Locations built in this code leave the time empty, so they are stamped at the moment of
  // saving; a time already present is kept.
  if (loc.updatedAt.empty()) loc.updatedAt = nowText(sys());
  const std::string path = siteLocationPath();
  (void)files::MakeDirectory(std::filesystem::path(path).parent_path().string(), 0755, true);
  // Replaced whole, so a failed save never leaves a damaged file behind.
  files::WriteOptions options;
  options.mode = 0644;
  // A failed write returns before the cache is touched, so the cached weather still belongs to the
  // location on disk.
  if (Status s = files::WriteReplacing(path, json::EncodeIndented(loc.toJson().value()), options); !s) return s;
  std::lock_guard lock(weatherMu_);
  // Without this, the previous place's weather could be served until the cache expired.
  weatherCache_.reset();
  return {};
}

// Tries the services one after another and stops at the first that names a city. Each has 4
// seconds, so with all three silent the caller can wait about 12 seconds.
std::optional<SiteLocation> SiteWeather::resolveApproxIPLocation(const tasks::Context& ctx) {
  const WeatherSettings s = settingsCopy();
  std::optional<SiteLocation> found;
  if (FirstIPAnswer a; askJson(ctx, s.caFile, baseOf(s.ipLocationFirst, DefaultIPLocationFirst) + "/", 4s, true, a) &&
                       a.success && !a.city.empty()) {
    found = SiteLocation{a.latitude, a.longitude, a.city, a.country, "auto", ""};
  } else if (SecondIPAnswer b; askJson(ctx, s.caFile, baseOf(s.ipLocationSecond, DefaultIPLocationSecond) + "/json/", 4s,
                                       true, b) &&
                               !b.city.empty()) {
    found = SiteLocation{b.latitude, b.longitude, b.city, b.country_name, "auto", ""};
  } else if (ThirdIPAnswer c;
             askJson(ctx, s.caFile,
                     baseOf(s.ipLocationThird, DefaultIPLocationThird) + "/json/?fields=status,city,country,lat,lon", 4s,
                     true, c) &&
             c.status == "success" && !c.city.empty()) {
    found = SiteLocation{c.lat, c.lon, c.city, c.country, "auto", ""};
  }
  // The result of saving is ignored: the location found is still good for this request, and if it
  // was not stored, a later fetch looks it up again.
  if (found) (void)saveSiteLocation(*found);
  return found;
}

// Returns city and country. Both are empty when the request fails; the city alone is empty when
// the service knows no name for the spot.
std::pair<std::string, std::string> SiteWeather::reverseGeocodeCity(const tasks::Context& ctx, double lat,
                                                                    double lon) const {
  const WeatherSettings s = settingsCopy();
  ReverseAnswer a;
  const std::string url = baseOf(s.reverseGeocoding, DefaultReverseGeocoding) + "/reverse?format=jsonv2&lat=" +
                          fixed4(lat) + "&lon=" + fixed4(lon) + "&zoom=10";
  if (!askJson(ctx, s.caFile, url, 4s, true, a)) return {};
  const auto& ad = a.address;
  // Takes the first name present, from city down to state: a spot with only a village and a state
  // gives the village.
  for (const std::string* c : {&ad.city, &ad.town, &ad.village, &ad.state})
    if (!c->empty()) return {*c, ad.country};
  return {"", ad.country};
}

std::optional<SiteLocation> SiteWeather::geocodeCity(const tasks::Context& ctx, std::string_view city) const {
  const WeatherSettings s = settingsCopy();
  ForwardAnswer a;
  const std::string url = baseOf(s.forwardGeocoding, DefaultForwardGeocoding) + "/v1/search?name=" +
                          url::QueryEscape(city) + "&count=1&format=json";
  // The URL asks for one match, so the first result is the only one expected.
  if (!askJson(ctx, s.caFile, url, 5s, false, a) || a.results.empty()) return std::nullopt;
  const auto& r = a.results.front();
  return SiteLocation{r.latitude, r.longitude, r.name, r.country, "manual", ""};
}

// Makes a fixed sample with no network, file or cache access. Only the time and the day or night
// look vary.
WeatherResponse SiteWeather::previewWeather() const {
  const platform::System& clock = sys();
  std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  localtime_r(&t, &tm);
  WeatherResponse w;
  w.available = true;
  w.city = "Faisalabad";
  w.country = "Pakistan";
  w.source = "preview";
  w.tempC = 24.5;
  w.windKmh = 11;
  // Uses the machine's local hour with both ends included, so 18:59 is still day and 19:00 is
  // night.
  w.isDay = tm.tm_hour >= 6 && tm.tm_hour <= 18;
  std::tie(w.condition, w.label) = mapWMOCode(0, w.isDay);
  w.updatedAt = nowText(clock);
  return w;
}

WeatherResponse SiteWeather::fetchWeather(const tasks::Context& ctx, bool preview) {
  if (preview) return previewWeather();
  const platform::System& clock = sys();
  {
    // The lock ends with this block. It must not be held further down, because
    // resolveApproxIPLocation saves what it finds and saveSiteLocation takes the same
    // non-recursive mutex.
    std::lock_guard lock(weatherMu_);
    // Weather 899 seconds old is served again; at 900 it is fetched anew.
    if (weatherCache_ && clock.now() - weatherFetchedAt_ < CacheLife) return *weatherCache_;
  }
  std::optional<SiteLocation> loc = loadSiteLocation();
  if (!loc) loc = resolveApproxIPLocation(ctx);
  if (!loc) return unavailable("Set location", "No location");

  const WeatherSettings s = settingsCopy();
  const std::string url = baseOf(s.forecast, DefaultForecast) + "/v1/forecast?latitude=" + fixed4(loc->lat) +
                          "&longitude=" + fixed4(loc->lon) +
                          "&current=temperature_2m,is_day,weather_code,wind_speed_10m&timezone=auto";
  auto answer = ask(ctx, s.caFile, url, 5s, false);
  if (!answer && answer.error().is(http::RequestInvalid)) return unavailable(loc->city, "Offline");
  // Failures return without filling the cache, so the next request asks the service again.
  if (!answer || answer->status != 200) {
    WeatherResponse w = unavailable(loc->city, "Unavailable");
    w.country = loc->country;
    w.lat = loc->lat;
    w.lon = loc->lon;
    w.source = loc->source;
    return w;
  }
  ForecastAnswer f;
  if (!json::DecodeFirst(answer->body, MaxServiceAnswer, f, json::Mode::Lenient)) return unavailable(loc->city, "Unavailable");

  WeatherResponse w;
  w.available = true;
  w.city = loc->city;
  w.country = loc->country;
  w.lat = loc->lat;
  w.lon = loc->lon;
  w.source = loc->source;
  w.tempC = f.current.temperature_2m;
  w.windKmh = f.current.wind_speed_10m;
  w.isDay = f.current.is_day == 1;
  std::tie(w.condition, w.label) = mapWMOCode(f.current.weather_code, w.isDay);
  w.updatedAt = nowText(clock);
  // Weather and fetch time are stored under one lock, so a reader never pairs the new weather with
  // the old time.
  std::lock_guard lock(weatherMu_);
  weatherCache_ = w;
  weatherFetchedAt_ = clock.now();
  return w;
}

// The handler keeps a reference, so the SiteWeather must outlive it. Missing weather is still a
// 200; clients read the available field.
http::Handler weatherHandler(SiteWeather& weather, bool preview) {
  return [&weather, preview](http::ResponseWriter& w, http::Request& r) {
    http::WriteJson(w, 200, weather.fetchWeather(r.context(), preview).toJson().line());
  };
}

namespace {

// Coordinates are optional rather than zero by default, so that a given 0 differs from one left
// out.
struct LocationBody {
  std::optional<double> lat, lon;
  std::string city, country;
  void fromJson(json::Fields& f) { f.get("lat", lat).get("lon", lon).get("city", city).get("country", country); }
};

}  // namespace

// Coordinates take precedence over a city name. coordinateSource marks only locations given by
// coordinates; one found by name keeps the "manual" set by geocodeCity.
http::Handler setLocationHandler(SiteWeather& weather, bool preview, std::string coordinateSource) {
  return [&weather, preview, coordinateSource = std::move(coordinateSource)](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    auto body = r.readAtMost(MaxLocationBody);
    LocationBody given;
    if (!body || !json::DecodeFirst(*body, MaxLocationBody, given, json::Mode::Lenient)) {
      http::WriteError(w, 400, R"({"message":"Invalid location payload."})");
      return;
    }
    // Preview still rejects an undecodable body, but otherwise ignores it and saves nothing.
    if (preview) {
      http::WriteJson(w, 200, weather.previewWeather().toJson().line());
      return;
    }
    SiteLocation loc;
    // Both values are needed: a latitude alone falls through to the city name.
    if (given.lat && given.lon) {
      loc.lat = *given.lat;
      loc.lon = *given.lon;
      loc.city = std::string(text::Trim(given.city));
      loc.country = std::string(text::Trim(given.country));
      if (loc.city.empty()) {
        // Replaces the country as well, so without a city the country sent by the client gives way
        // to the geocoder's. "Site" then fills in for a spot with no name.
        std::tie(loc.city, loc.country) = weather.reverseGeocodeCity(r.context(), loc.lat, loc.lon);
        if (loc.city.empty()) loc.city = "Site";
      }
      loc.source = coordinateSource;
    } else {
      std::string city(text::Trim(given.city));
      if (city.empty()) {
        http::WriteError(w, 400, R"({"message":"Provide a city name or coordinates."})");
        return;
      }
      auto found = weather.geocodeCity(r.context(), city);
      if (!found) {
        http::WriteError(w, 404, R"({"message":"City not found. Try another city name."})");
        return;
      }
      loc = *found;
    }
    // Out-of-range coordinates are caught here too, and get the same answer as a failed write.
    if (!weather.saveSiteLocation(loc)) {
      http::WriteError(w, 400, R"({"message":"Could not save site location."})");
      return;
    }
    // The save has just dropped the cache, so this reply is for the new place.
    http::WriteJson(w, 200, weather.fetchWeather(r.context(), false).toJson().line());
  };
}

}  // namespace vorn::backend
