/*
 * Hands out sponsored tiles and answers the follow-up requests for a tile's QR code, picture and
 * click. The feed remembers each tile by id before it is sent, and the other handlers look the id
 * up in that table, so the addresses they use come from the stored tile and not from the request.
 * Clicks are reported to the maker's site on background threads, limited by slots and joined when
 * the object is destroyed. One mutex guards the settings, the tile table and the list of workers.
 */
#include "backend/live/sponsored_tiles.hpp"

#include "backend/core/store_qr.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/fields.hpp"
#include "json/read.hpp"
#include "text/ascii.hpp"
#include "url/escape.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view DefaultMakerSite = "https://korvelvorn.app";
constexpr int QRSize = 180;
constexpr std::size_t MaxPicture = 4 * 1024 * 1024;
constexpr std::size_t MaxClickBody = 512;

std::string siteOf(const AdsSettings& s) { return MakerSite(s); }

// The order matters: feed puts the first tile in the block list and the second in the banner list.
std::vector<VornAdItem> previewTiles(const std::string& site) {
  VornAdItem block;
  block.id = "preview-block-1";
  block.title = "Korvel Vorn Cloud Guard & Backup";
  block.placement = "VORN_OS_BLOCK";
  block.creativeType = "RICH_CARD";
  block.headline = "Upgrade to Korvel Vorn Cloud";
  block.description = "Encrypted off-site backup around the clock, with plate recognition.";
  block.ctaText = "Scan to upgrade";
  block.targetUrl = site + "/dashboard/vorn-os";
  block.badgeText = "Sponsored";
  block.accentColor = "#38bdf8";
  block.rotationSeconds = 15;

  VornAdItem banner;
  banner.id = "preview-banner-1";
  banner.title = "Korvel Partner Network";
  banner.placement = "VORN_OS_BANNER";
  banner.creativeType = "RICH_CARD";
  banner.headline = "Add Cloud Backup for Continuous Retention";
  banner.description = "Cloud backup from 50 GB to 1 TB for each appliance.";
  banner.ctaText = "Scan QR";
  banner.targetUrl = site + "/dashboard/vorn-os";
  banner.badgeText = "Sponsored";
  banner.accentColor = "#a5e8ce";
  banner.rotationSeconds = 15;
  return {block, banner};
}

}  // namespace

// Paths beginning with "/" are appended to the result, so trailing slashes are removed; a setting
// of blanks or only slashes gives the default.
std::string MakerSite(const AdsSettings& s) {
  std::string_view v = text::Trim(s.makerSite);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v.empty() ? DefaultMakerSite : v);
}

namespace {

// An unknown id gives no tile, which the QR and picture handlers answer with not found.
std::optional<VornAdItem> tileOf(const SponsoredTiles& tiles, const http::Request& r) {
  return tiles.find(text::Trim(r.query("id")));
}

}  // namespace

json::Object VornAdItem::toJson() const {
  return json::Object()
      .always("id", id)
      .always("title", title)
      .always("placement", placement)
      .always("creativeType", creativeType)
      .whenNotEmpty("headline", headline)
      .whenNotEmpty("description", description)
      .whenNotEmpty("ctaText", ctaText)
      .always("targetUrl", targetUrl)
      .whenNotEmpty("imageUrl", imageUrl)
      .whenNotEmpty("badgeText", badgeText)
      .whenNotEmpty("accentColor", accentColor)
      .whenNotEmpty("rotationSeconds", rotationSeconds)
      .whenNotEmpty("targetCity", targetCity);
}

json::Object VornAdsFeed::toJson() const {
  return json::Object()
      .always("enabled", enabled)
      .always("rotationSeconds", rotationSeconds)
      .always("blockAds", blockAds)
      .always("bannerAds", bannerAds);
}

SponsoredTiles::SponsoredTiles(AdsSettings settings) : settings_(std::move(settings)) {}

SponsoredTiles::~SponsoredTiles() {
  std::vector<Worker> workers;
  {
    // The list is swapped out under the lock and joined after it is released, so the mutex is not
    // held while reports finish. Destroying a jthread requests its stop and then joins it.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Each report ends within its own 4 s limit; joining here keeps none past our life.
  workers.clear();
}

// Returns a copy taken under the lock, so callers can use it during slow network work. It must not
// be called with the mutex already held.
AdsSettings SponsoredTiles::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// Outside preview the feed is returned with its defaults and no tile is remembered.
VornAdsFeed SponsoredTiles::feed(bool preview) {
  VornAdsFeed f;
  if (!preview) return f;
  auto tiles = previewTiles(siteOf(settings()));
  for (const VornAdItem& t : tiles) remember(t);
  f.enabled = true;
  f.blockAds = {tiles[0]};
  f.bannerAds = {tiles[1]};
  return f;
}

void SponsoredTiles::remember(const VornAdItem& item) {
  std::lock_guard lock(mu_);
  // A tile with an id already known replaces the earlier one, so repeated feeds do not grow the
  // table.
  adsByID_[item.id] = item;
}

// Returns a copy, which stays valid if the table's entry is replaced after the lock is released.
std::optional<VornAdItem> SponsoredTiles::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = adsByID_.find(id);
  if (it == adsByID_.end()) return std::nullopt;
  return it->second;
}

// A path such as "/a.png" gets the maker's site in front; anything else, the empty string
// included, is returned unchanged.
std::string SponsoredTiles::absolute(const std::string& address) const {
  if (!address.empty() && address.front() == '/') return siteOf(settings()) + address;
  return address;
}

// True means that a report was started, not that it arrived. An unknown id or no free slot gives
// false, and the click is then dropped rather than queued.
bool SponsoredTiles::reportClick(const std::string& id) {
  if (!find(id)) return false;
  auto slot = clickSlots_.tryTake();
  if (!slot) return false;
  const AdsSettings s = settings();
  http::ClientRequest req;
  req.method = "POST";
  // The id is escaped so that a "/" inside it cannot change the path.
  req.url = siteOf(s) + "/api/v1/ads/" + url::PathEscape(id) + "/click";
  http::ClientOptions o;
  o.timeout = 4s;
  // Nothing in the reply is used, so its body is cut to zero bytes instead of counting as too
  // large.
  o.maxBodyBytes = 0;
  o.overflow = http::Overflow::Truncate;
  o.caFile = s.caFile;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Taken only now because find and settings lock the same mutex themselves.
  std::lock_guard lock(mu_);
  // Finished workers are cleared at each new click, otherwise the list would grow with every
  // report. Their threads have already set the flag as their last step, so joining them here is
  // brief.
  std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
  workers_.push_back(
      {done, std::jthread([req = std::move(req), o, slot = std::move(*slot), done](std::stop_token stop) mutable {
         (void)http::Client(o).send(tasks::Context::fromToken(stop), req);
         // The slot is given back before the flag is set, so a worker marked done no longer counts
         // against the limit.
         slot.release();
         done->store(true);
       })});
  return true;
}

http::Handler adsHandler(SponsoredTiles& tiles, bool preview) {
  return [&tiles, preview](http::ResponseWriter& w, http::Request&) {
    http::WriteJson(w, 200, tiles.feed(preview).toJson().line());
  };
}

http::Handler adQRHandler(SponsoredTiles& tiles) {
  return [&tiles](http::ResponseWriter& w, http::Request& r) {
    auto tile = tileOf(tiles, r);
    if (!tile || tile->targetUrl.empty()) {
      http::NotFound(w);
      return;
    }
    WriteQRPNG(w, r, tiles.absolute(tile->targetUrl), QRSize);
  };
}

http::Handler adImageProxyHandler(SponsoredTiles& tiles) {
  return [&tiles](http::ResponseWriter& w, http::Request& r) {
    auto tile = tileOf(tiles, r);
    if (!tile || tile->imageUrl.empty()) {
      http::NotFound(w);
      return;
    }
    const std::string address = tiles.absolute(tile->imageUrl);
    if (address.rfind("https://", 0) != 0) {
      http::NotFound(w);
      return;
    }
    http::ClientOptions o;
    o.timeout = 6s;
    o.maxBodyBytes = MaxPicture;
    o.overflow = http::Overflow::Truncate;
    o.caFile = tiles.settings().caFile;
    auto a = http::Client(o).get(r.context(), address);
    const std::string type = a ? std::string(a->headers.get("Content-Type")) : "";
    // A failed request, another status and a type that is not an image all look the same to the
    // browser.
    if (!a || a->status != 200 || type.rfind("image/", 0) != 0) {
      http::NotFound(w);
      return;
    }
    w.header().set("Content-Type", type);
    w.header().set("Cache-Control", "public, max-age=3600");
    // Counts the bytes actually held and is set before the header goes out, so HEAD reports the
    // same length as GET.
    w.header().set("Content-Length", std::to_string(a->body.size()));
    w.writeHeader(200);
    if (r.method() != "HEAD") (void)w.write(a->body);
  };
}

namespace {

struct ClickBody {
  std::string id;
  void fromJson(json::Fields& f) { f.get("id", id); }
};

}  // namespace

// A body that is unreadable or has a blank id gets a bare 400.
http::Handler adClickHandler(SponsoredTiles& tiles) {
  return [&tiles](http::ResponseWriter& w, http::Request& r) {
    auto body = r.readAtMost(MaxClickBody);
    ClickBody click;
    if (!body || !json::DecodeFirst(*body, MaxClickBody, click, json::Mode::Lenient) || text::Trim(click.id).empty()) {
      w.writeHeader(400);
      return;
    }
    // Only tiles a feed handed out are passed on, and only a few at once; the answer is the same.
    (void)tiles.reportClick(std::string(text::Trim(click.id)));
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    (void)w.write(R"({"ok":true})");
  };
}

}  // namespace vorn::backend
