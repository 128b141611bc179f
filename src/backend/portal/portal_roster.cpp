/*
 * Fetches the portal's roster and turns its people's photos into known faces. The sync loads the
 * config once, checks the portal address, sends one request with the portal's key headers and
 * decodes the answer, then walks the people in order. For a person with photos, the helper
 * downloads them one by one until one yields an embedding that the event store accepts. The
 * outcome ends up in the link's config, which the settings page reads: a failed request or decode
 * leaves its text there, a finished run its time and count.
 */
#include "backend/portal/portal_roster.hpp"

#include "backend/ai/ai_stage.hpp"
#include "backend/portal/portal_address.hpp"
#include "backend/portal/portal_link.hpp"
#include "images/media_images.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

constexpr auto RosterTimeout = std::chrono::seconds(15);

const ErrorKind RosterSyncFailed{"roster sync failed"};

// Keeps the failure's text for the settings page and returns it.
Error failed(pendrixLink& link, std::string text) {
  (void)link.updatePendrixConfig([&](PendrixConfig& c) { c.lastError = text; });
  return Error(std::move(text), &RosterSyncFailed);
}

// Tries the photos in the order given and stops at the first one stored. A refused address, a
// failed download, an unusable picture, a failed embedding or a failed write all just move on to
// the next photo, so false means that none worked.
bool enrolFrom(pendrixLink& link, aiStage& stage, aiEventStore& store, const tasks::Context& ctx,
               const http::Client& client, const PendrixConfig& c, const pendrixRosterPerson& p) {
  for (const std::string& photoUrl : p.photo_urls) {
    auto pin = PinPhotoRequest(link.settings().addresses, c.pendrixUrl, photoUrl);
    if (!pin) continue;
    http::ClientOptions o = client.options();
    o.maxBodyBytes = PendrixBodyLimit;
    o.overflow = http::Overflow::Fail;
    o.maxRedirects = 0;  // a redirect could leave the checked host
    o.connectTo = {*pin};
    auto answer = http::Client(std::move(o)).get(ctx, photoUrl);
    if (!answer || answer->status < 200 || answer->status > 299 || answer->body.empty()) continue;
    // The dimensions are checked from the header before the bytes reach the face embedder, which
    // would have to decode the whole picture.
    if (!UsableRosterPhoto(answer->body)) continue;
    auto embedding = runFaceEmbedding(stage.sys(), stage.programs(), stage.addons(), ctx, answer->body);
    if (!embedding) continue;
    if (store.upsertKnownFace(p.person_id, p.full_name, *embedding)) return true;
  }
  return false;
}

}  // namespace

void pendrixRosterPerson::fromJson(json::Fields& f) {
  f.get("person_id", person_id)
      .get("full_name", full_name)
      .get("role", role)
      .get("department_or_class", department_or_class)
      .get("photo_urls", photo_urls);
}

void pendrixRosterResponse::fromJson(json::Fields& f) {
  f.get("tenant_id", tenant_id).get("count", count).get("roster", roster);
}

Result<pendrixRosterResponse> ReadPendrixRoster(std::string_view body) {
  pendrixRosterResponse r;
  if (auto st = json::DecodeFirst(body, PendrixBodyLimit, r, json::Mode::Lenient); !st)
    return Error("decode roster", st.error());
  return r;
}

bool UsableRosterPhoto(std::string_view image) {
  auto size = images::ReadImageSize(images::MemoryRead(image));
  if (!size || size->width <= 0 || size->height <= 0) return false;
  if (size->width > images::DecodeMaxSide || size->height > images::DecodeMaxSide) return false;
  // Both sides are widened before the multiplication, so the product is formed in 64 bits and
  // cannot overflow an int.
  return std::uint64_t(size->width) * std::uint64_t(size->height) <= images::DecodeMaxPixels;
}

Result<int> syncPendrixRoster(pendrixLink& link, aiStage* stage, const tasks::Context& ctx, const http::Client* given) {
  // This copy serves the whole run, so the URL and key stay the same for it even if the settings
  // are edited meanwhile.
  const PendrixConfig c = link.loadPendrixConfig();
  if (c.pendrixUrl.empty() || c.apiKey.empty())
    return Error("Pendrix URL and API Key are required", &RosterSyncFailed);
  // A missing URL or key and a refused address are returned without touching lastError; failed()
  // records problems from the request onwards.
  if (auto st = CheckPortalBase(link.settings().addresses, c.pendrixUrl); !st) return st.error();
  const http::Client made = link.client(RosterTimeout);
  const http::Client& client = given ? *given : made;

  http::ClientRequest req;
  req.url = TrimPendrixUrl(c.pendrixUrl) + "/api/v1/korvel/roster";
  req.headers = PendrixKeyHeaders(c);
  http::ClientOptions o = client.options();
  o.maxBodyBytes = PendrixBodyLimit;
  // An oversized roster fails as a whole instead of being decoded from a cut body.
  o.overflow = http::Overflow::Fail;
  auto answer = http::Client(std::move(o)).send(ctx, req);
  if (!answer) return failed(link, answer.error().text());
  if (answer->status < 200 || answer->status > 299) return failed(link, "Roster sync HTTP " + PendrixStatusLine(answer->status));
  auto roster = ReadPendrixRoster(answer->body);
  if (!roster) return failed(link, roster.error().text());

  int enrolled = 0;
  aiEventStore* store = stage ? stage->store() : nullptr;
  for (const pendrixRosterPerson& p : roster->roster) {
    if (ctx.done()) break;
    if (!store || p.photo_urls.empty()) continue;
    // Counts people, not photos: of three people, one without photos, one whose photos all fail
    // and one enrolled from a second photo, the result is 1.
    if (enrolFrom(link, *stage, *store, ctx, client, c, p)) ++enrolled;
  }
  // Stopped part way (shutdown or the time-out): not a finished sync.
  if (auto e = ctx.err()) return Error("roster sync stopped", *e);
  const std::string at = timefmt::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(link.sys().now()));
  (void)link.updatePendrixConfig([&](PendrixConfig& now) {
    // Writes just the sync fields into the config passed in here, not the copy loaded at the
    // start, so a setting saved during a long sync is not put back.
    now.lastSyncAt = at;
    now.lastSyncCount = enrolled;
    now.lastError.clear();
  });
  return enrolled;
}

}  // namespace vorn::backend
