#pragma once
// Sponsored tiles of the live wall: the feed (disabled on the appliance, two sample tiles in
// preview), each handed-out tile's QR code and picture, and click reports passed on to the
// maker's web site (a base-address setting).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/handler.hpp"
#include "json/object.hpp"
#include "tasks/slots.hpp"

namespace vorn::backend {

struct VornAdItem {
  std::string id, title, placement, creativeType;
  std::string headline, description, ctaText;
  std::string targetUrl, imageUrl;
  std::string badgeText, accentColor;
  int rotationSeconds = 0;
  std::string targetCity;

  json::Object toJson() const;
};

struct VornAdsFeed {
  bool enabled = false;
  int rotationSeconds = 15;
  std::vector<VornAdItem> blockAds, bannerAds;

  json::Object toJson() const;
};

struct AdsSettings {
  std::string makerSite;  // the maker's web site; empty: the production one
  std::string caFile;     // trust store for pictures and click reports; empty: the platform's
};

// The maker's web site of `s` without a trailing "/": its setting, else the production one.
std::string MakerSite(const AdsSettings& s);

class SponsoredTiles {
 public:
  // Click reports passed on at once; more are dropped.
  static constexpr int MaxClickReports = 4;

  explicit SponsoredTiles(AdsSettings settings = {});
  ~SponsoredTiles();  // waits for the click reports still running
  SponsoredTiles(const SponsoredTiles&) = delete;
  SponsoredTiles& operator=(const SponsoredTiles&) = delete;


  // The feed; the preview feed's tiles become known to the QR, picture and click routes.
  VornAdsFeed feed(bool preview);
  // Makes a tile known, as handing it out in a feed does.
  void remember(const VornAdItem& item);
  std::optional<VornAdItem> find(std::string_view id) const;
  // An address of the tile's: paths beginning with "/" are on the maker's web site.
  std::string absolute(const std::string& address) const;
  // Passes a click on in the background when the id is a known tile and a slot is free.
  bool reportClick(const std::string& id);
  AdsSettings settings() const;

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  mutable std::mutex mu_;  // adsMu: the tiles, the settings and the workers
  const AdsSettings settings_;  // fixed for the object's life
  std::map<std::string, VornAdItem, std::less<>> adsByID_;
  tasks::Slots clickSlots_{MaxClickReports};
  std::vector<Worker> workers_;
};

http::Handler adsHandler(SponsoredTiles& tiles, bool preview);
http::Handler adQRHandler(SponsoredTiles& tiles);
http::Handler adImageProxyHandler(SponsoredTiles& tiles);
http::Handler adClickHandler(SponsoredTiles& tiles);

}  // namespace vorn::backend
