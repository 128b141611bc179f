/*
 * Answers requests for Guard incidents from the monitor's event list and from the files kept
 * beside it. Handlers ask their GuardSource for the monitor on every request and hold the shared
 * pointer until they finish, so it may be absent at one request and present at the next. The list
 * is read and turned into JSON under the monitor's mutex; the single-incident, asset and export
 * routes copy the incident out first, then do their slow file work unlocked. Downloads and USB
 * exports send a branded temporary copy, not the stored file.
 */
#include "backend/guard/guard_event_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "backend/guard/guard_events.hpp"
#include "backend/guard/guard_store.hpp"
#include "backend/core/store_qr.hpp"
#include "backend/live/sponsored_tiles.hpp"
#include "backend/recordings/media_brand.hpp"
#include "exportusb/volumes.hpp"
#include "files/unique_fd.hpp"
#include "http/file_server.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/fields.hpp"
#include "json/http_body.hpp"
#include "json/object.hpp"
#include "storageadmin/protocol/request.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t FollowPage = 50;
constexpr std::size_t DefaultPage = 20;
constexpr std::size_t MaxPage = 50;

constexpr std::string_view EventsUnavailable = "Guard is unavailable.";
constexpr std::string_view InvalidCursor = "Invalid alert cursor.";
constexpr std::string_view InvalidPageSize = "Invalid event page size.";
constexpr std::string_view InvalidPage = "Invalid event page.";
constexpr std::string_view InvalidExport = "Choose a USB drive and media type.";
constexpr std::string_view OriginalNotReady = "Original high-resolution clip is not ready. Try again shortly.";
constexpr std::string_view NotThisOrigin = "Open Guard on Vorn OS.";
constexpr std::int64_t MaxExportBody = 1024;
constexpr int CloudQRPixels = 320;
constexpr std::string_view CloudDashboardPath = "/dashboard/vorn-os";

// What the Guard page asks to export; unknown keys are ignored.
struct guardExportChoice {
  std::string volume;
  std::string format;
  void fromJson(json::Fields& f) { f.get("volume", volume).get("format", format); }
};

// The query value of `key` as an integer; nothing when absent, an error flag when present
// and not a decimal integer.
struct QueryNumber {
  bool present = false;
  std::optional<long long> value;
};
// Keeps a malformed number apart from a missing one, so that handlers can refuse the first and use
// a default for the second: "after=7" gives {true, 7}, "after=x" gives {true, nothing}, and no
// "after" gives {false, nothing}.
QueryNumber queryNumber(const http::Request& r, std::string_view key) {
  if (!r.hasQuery(key)) return {};
  return {true, text::Atoi(r.query(key))};
}

// Call with the monitor's mutex held, as `page` points into its event list. The camera counts and
// the total cover all kept incidents, not just the page: a page of 20 out of 45 still reports 45.
json::Value listAnswer(const guardMonitor& m, const std::vector<const guardEvent*>& page, std::int64_t cursor,
                       std::int64_t nextBefore) {
  std::map<std::string, int> counts;
  for (const guardEvent& e : m.state.events) ++counts[e.camera];
  json::Value events = json::Value::array();
  for (const guardEvent* e : page) events.push_back(e->toJson().value());
  return json::Object()
      .always("cameraCounts", counts)
      .always("cursor", cursor)
      .always("events", events)
      .always("nextBefore", nextBefore)
      .always("total", m.state.events.size())
      .value();
}

// The kept incident with `id`, which must be a Guard id; nothing otherwise.
std::optional<guardEvent> keptEvent(guardMonitor& m, std::string_view id) {
  // Checked before the lock, so a malformed id costs no search. Callers build file names from the
  // kept incident's id, not from the request's text.
  if (!guardID().fullMatch(id)) return std::nullopt;
  std::lock_guard lock(m.mu);
  for (const guardEvent& e : m.state.events) {
    // Returned as a copy, which stays valid after the lock is released even if the monitor drops
    // the incident.
    if (e.id == id) return e;
  }
  return std::nullopt;
}

struct Asset {
  std::string_view suffix;
  std::string_view contentType;
  bool photo;
};
// The word from the URL only selects a fixed suffix and never becomes part of a path; an unknown
// word gives nothing, which the handler answers with 404.
std::optional<Asset> assetFor(std::string_view word) {
  if (word == "photo") return Asset{GuardPhotoSuffix, "image/jpeg", true};
  if (word == "clip") return Asset{GuardClipSuffix, "video/mp4", false};
  if (word == "original") return Asset{GuardOriginalSuffix, "video/mp4", false};
  return std::nullopt;
}

// Joins both parts of the file time before converting, so fractions of a second survive as far as
// the target clock can hold them.
http::WallTime modificationTime(const struct stat& st) {
  return http::WallTime(std::chrono::duration_cast<http::WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The asset file open for reading when it is a regular file (a link is not followed).
std::optional<std::pair<files::UniqueFd, struct stat>> openAsset(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO. The type is then
  // checked on the open descriptor, so the file that was checked is the one that is read.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(std::move(fd), st);
}

// The incident list of the services' monitor, copied under its mutex.
class guardIncidentList : public GuardIncidentSource {
 public:
  explicit guardIncidentList(GuardSource source) : source_(std::move(source)) {}
  std::shared_ptr<guardMonitor> monitor() const { return source_(); }
  // Asks for the monitor anew on each call and holds it during the copy; without one the list is
  // empty. The caller gets its own values and needs no lock.
  std::vector<GuardIncident> incidents() override {
    std::vector<GuardIncident> out;
    std::shared_ptr<guardMonitor> m = source_();
    if (!m) return out;
    std::lock_guard lock(m->mu);
    out.reserve(m->state.events.size());
    for (const guardEvent& e : m->state.events) {
      out.push_back({e.id, e.camera, e.name, e.at, e.kind, e.label, e.confidence, e.plate, e.faceLabel});
    }
    return out;
  }

 private:
  GuardSource source_;
};

}  // namespace

// Works in two ways: "after" follows new incidents upwards from a cursor, and otherwise "before"
// and "limit" page back from the newest. When "after" is present the other two are not even read.
http::Handler guardEventsHandler(GuardSource source) {
  return [source = std::move(source)](http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<guardMonitor> m = source();
    if (!m) return guardMessage(w, 503, EventsUnavailable);
    const QueryNumber after = queryNumber(r, "after");
    if (after.present) {
      if (!after.value || *after.value < 0) return guardMessage(w, 400, InvalidCursor);
      std::lock_guard lock(m->mu);
      std::vector<const guardEvent*> page;
      // Starts at the caller's own cursor, so an answer with no new incidents hands back the same
      // value to ask with again.
      std::int64_t cursor = *after.value;
      // Relies on the list running from oldest to newest. With after=7 and incidents 8 to 70 kept,
      // the page holds 8 to 57 and the cursor is 57, so the next request continues at 58 without a
      // gap.
      for (const guardEvent& e : m->state.events) {
        if (page.size() == FollowPage) break;
        if (e.sequence > *after.value) {
          page.push_back(&e);
          cursor = e.sequence;
        }
      }
      return guardJSON(w, 200, listAnswer(*m, page, cursor, 0));
    }
    const QueryNumber limit = queryNumber(r, "limit");
    if (limit.present && (!limit.value || *limit.value < 1 || *limit.value > static_cast<long long>(MaxPage)))
      return guardMessage(w, 400, InvalidPageSize);
    const QueryNumber before = queryNumber(r, "before");
    if (before.present && (!before.value || *before.value <= 0)) return guardMessage(w, 400, InvalidPage);
    const std::size_t size = limit.present ? static_cast<std::size_t>(*limit.value) : DefaultPage;
    // Held until the answer is built, because the page holds pointers into the list.
    std::lock_guard lock(m->mu);
    const auto& events = m->state.events;
    std::vector<const guardEvent*> page;
    std::int64_t nextBefore = 0;
    // Walks from the newest down. With incidents 1 to 45 and a page of 20, the first answer holds
    // 45 to 26 with nextBefore 26, then before=26 gives 25 to 6, and before=6 gives 5 to 1 with
    // nextBefore 0.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (before.present && it->sequence >= *before.value) continue;
      // Tested before adding, so a full page alone does not promise another: with exactly 20
      // incidents kept, nextBefore stays 0.
      if (page.size() == size) {
        // An older kept incident exists: the next page starts below this page's oldest.
        nextBefore = page.back()->sequence;
        break;
      }
      page.push_back(&*it);
    }
    // The cursor is the monitor's own sequence, not the page's newest, so a client on an older
    // page can also start following from the present.
    guardJSON(w, 200, listAnswer(*m, page, m->state.sequence, nextBefore));
  };
}

http::Handler guardEventHandler(GuardSource source) {
  return [source = std::move(source)](http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<guardMonitor> m = source();
    std::optional<guardEvent> e = m ? keptEvent(*m, r.pathValue("id")) : std::nullopt;
    if (!e) return http::NotFound(w);
    guardJSON(w, 200, e->toJson().value());
  };
}

void guardThumbnail(http::ResponseWriter& w, http::Request&, const std::string& file) {
  // Made completely in memory before any header is set, so that a failure can still become a 503
  // and the length is known.
  auto thumb = guardPhotoThumbnail(file);
  if (!thumb) return http::WriteError(w, 503, "Photo unavailable");
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("Cache-Control", "private, no-store");
  w.header().set("Content-Length", std::to_string(thumb->size()));
  w.writeHeader(200);
  (void)w.write(*thumb);
}

http::Handler guardEventAssetHandler(const platform::System& sys, std::string stateDirectory, GuardSource source) {
  // `sys` is captured by reference and must outlive the handler; the other two are owned by it.
  return [&sys, stateDirectory = std::move(stateDirectory), source = std::move(source)](http::ResponseWriter& w,
                                                                                       http::Request& r) {
    std::shared_ptr<guardMonitor> m = source();
    const std::optional<Asset> asset = assetFor(r.pathValue("asset"));
    // An unknown asset word skips the search. That, a missing monitor and an unknown id all end in
    // the same 404.
    std::optional<guardEvent> e = m && asset ? keptEvent(*m, r.pathValue("id")) : std::nullopt;
    if (!e) return http::NotFound(w);
    const std::string path = guardEventFile(m->directory, e->id, asset->suffix);
    auto file = openAsset(path);
    if (!file) return http::NotFound(w);
    auto& [fd, st] = *file;
    const std::string name = e->id + std::string(asset->suffix);
    // Applies to photos only and is tested before "download", so a request with both gets the
    // thumbnail. For a clip, "view" has no effect.
    if (asset->photo && r.query("view") == "thumbnail") return guardThumbnail(w, r, path);
    if (r.query("download") == "1") {
      (void)w.extendWriteDeadline(34min);
      auto branded = brandMedia(r.context(), BrandWork{&sys, stateDirectory}, fd.get(), name, asset->photo, 0);
      if (!branded) return http::WriteError(w, 409, branded.error().text());
      // Size and time are taken from the branded copy, since the stored file's length would not
      // fit the bytes being sent.
      struct stat bst {};
      if (::fstat(branded->fd(), &bst) != 0) return http::WriteError(w, 503, "Export unavailable");
      w.header().set("Content-Type", std::string(asset->contentType));
      w.header().set("Cache-Control", "private, no-store");
      w.header().set("Content-Disposition", "attachment; filename=\"Korvel-Vorn-" + name + "\"");
      // The branded copy is closed and removed when `branded` goes out of scope.
      return http::ServeFile(w, r, branded->fd(), name, modificationTime(bst), bst.st_size);
    }
    (void)w.extendWriteDeadline(60s);
    w.header().set("Content-Type", std::string(asset->contentType));
    w.header().set("Cache-Control", "private, no-store");
    http::ServeFile(w, r, fd.get(), name, modificationTime(st), st.st_size);
  };
}

// Checks the request before looking for the incident, so a bad body gets 400 even when the id is
// unknown. `client` is copied, but the system it points to must outlive the handler.
http::Handler exportGuard(RecordingExportClient client, std::string stateDirectory, GuardSource source) {
  return [client, stateDirectory = std::move(stateDirectory), source = std::move(source)](http::ResponseWriter& w,
                                                                                         http::Request& r) {
    guardExportChoice choice;
    std::optional<std::string> body;
    // A different content type, a body over 1024 bytes and a failed read all leave `body` empty,
    // and so share the 400 below.
    if (json::IsJsonContentType(r.header("Content-Type"))) {
      r.limitBody(MaxExportBody);
      if (auto read = r.readAll()) body = std::move(*read);
    }
    if (!body || !json::DecodeFirst(*body, json::NoLimit, choice, json::Mode::Lenient) ||
        !exportusb::ValidID(choice.volume) || (choice.format != "jpg" && choice.format != "mp4"))
      return http::WriteError(w, 400, InvalidExport);
    std::shared_ptr<guardMonitor> m = source();
    std::optional<guardEvent> e = m ? keptEvent(*m, r.pathValue("id")) : std::nullopt;
    if (!e) return http::NotFound(w);
    const bool photo = choice.format == "jpg";
    // Asked before the file is opened, so an original still being captured gets a 409 that invites
    // a retry rather than a 404.
    if (!photo && !e->originalReady) return http::WriteError(w, 409, OriginalNotReady);
    const std::string_view suffix = photo ? GuardPhotoSuffix : GuardOriginalSuffix;
    auto file = openAsset(guardEventFile(m->directory, e->id, suffix));
    if (!file) return http::NotFound(w);

    (void)w.extendWriteDeadline(client.answerLimit);
    const platform::System& sys = *client.sys;
    auto branded = brandMedia(r.context(), BrandWork{&sys, stateDirectory}, file->first.get(),
                              e->id + std::string(suffix), photo, 0);
    if (!branded) return http::WriteError(w, 409, branded.error().text());
    struct stat st {};
    if (::fstat(branded->fd(), &st) != 0) return http::WriteError(w, 503, "Export unavailable");
    // The branded copy is removed when `branded` goes out of scope.
    const storageadmin::Result result =
        sendRecordingExport(r.context(), client, choice.volume, choice.format, st.st_size, branded->fd());
    // A refusal from the helper is answered with 409 and still carries its full result for the
    // page to show.
    guardJSON(w, result.ok ? 200 : 409, result.toJson().value());
  };
}

http::Handler guardCloudQR(std::string address) {
  return [address = std::move(address)](http::ResponseWriter& w, http::Request& r) {
    // "no-store" replaces the one-hour caching that WriteQRPNG uses by default.
    WriteQRPNG(w, r, address, CloudQRPixels, "no-store");
  };
}

std::vector<RouteRow> GuardExportRows() {
  // A paired desktop's bridge dresses its requests as the kiosk's own: never there.
  return {
      {RouteScope::Appliance, "GET /api/guard/cloud-qr",
       [](RouterState& s) -> http::Handler {
         if (s.options.desktopBridge) return {};
         // The address is put together once, when the handler is built, and not on each request.
         // The services must hold their tiles by then.
         return guardCloudQR(MakerSite(s.services.tiles->settings()) + std::string(CloudDashboardPath));
       }},
      {RouteScope::Appliance, "POST /api/guard/events/{id}/export",
       [](RouterState& s) -> http::Handler {
         if (s.options.desktopBridge) return {};
         RecordingExportClient client;
         client.sys = &s.sys;
         return exportGuard(client, s.options.stateDirectory, ServicesGuard(s));
       },
       SameOrigin(NotThisOrigin)},
  };
}

std::vector<RouteRow> GuardEventRows() {
  return {
      {RouteScope::Appliance, "GET /api/guard/events",
       [](RouterState& s) { return guardEventsHandler(ServicesGuard(s)); }},
      {RouteScope::Appliance, "GET /api/guard/events/{id}",
       [](RouterState& s) { return guardEventHandler(ServicesGuard(s)); }},
      {RouteScope::Appliance, "GET /api/guard/events/{id}/{asset}",
       [](RouterState& s) {
         return guardEventAssetHandler(s.sys, s.options.stateDirectory, ServicesGuard(s));
       }},
  };
}

DetectionSources GuardDetectionSources(RouterState& s) {
  // Preview mode has no Guard.
  if (s.preview) return NoDetectionSources();
  // Shared with the function returned below, which keeps the list alive; the raw pointer it hands
  // out is valid only as long as that function or a copy of it exists.
  auto list = std::make_shared<guardIncidentList>(ServicesGuard(s));
  // The monitor is asked for at each call, so the incident source is null while Guard is
  // unavailable and returns once it is back.
  return {[]() -> AIEventSource* { return nullptr; },
          [list]() -> GuardIncidentSource* { return list->monitor() ? list.get() : nullptr; }};
}

}  // namespace vorn::backend
