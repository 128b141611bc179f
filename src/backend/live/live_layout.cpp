/*
 * Stores and serves the live wall layout, either in a JSON file or, in preview mode, in the shared
 * store's memory. What a client sends and what the file holds both pass through
 * normalizeLiveLayout, so neither is used as it came. The handler takes the store's one mutex
 * around file reads, file writes and the preview copy. Its `store` is shared, but `sys` is held by
 * reference and must outlive the handler.
 */
#include "backend/live/live_layout.hpp"

#include <algorithm>
#include <filesystem>

#include "files/atomic_file.hpp"
#include "files/directories.hpp"
#include "files/read_file.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/writers.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "platform/paths.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

constexpr std::size_t MaxLayoutBody = 16 * 1024;
// Counted in bytes, not characters, since it is compared with std::string::size().
constexpr std::size_t MaxName = 64;
constexpr std::string_view Modes[] = {"auto", "2", "3", "4", "focus", "birdseye"};

}  // namespace

liveLayoutState liveLayoutState::defaults() {
  liveLayoutState s;
  s.mode = "auto";
  s.seconds = 10;
  s.alerts = true;
  return s;
}

json::Object liveLayoutState::toJson() const {
  return json::Object()
      .always("mode", mode)
      .always("order", order)
      .always("selected", selected)
      .always("seconds", seconds)
      .always("sliding", sliding)
      .always("alerts", alerts);
}

void liveLayoutState::fromJson(json::Fields& f) {
  f.get("mode", mode).get("order", order).get("selected", selected).get("seconds", seconds);
  f.get("sliding", sliding).get("alerts", alerts);
}

// Bad values are replaced or dropped one by one, so one wrong field doesn't cost the rest of the
// layout. Mode "5" becomes "auto" and 7 seconds becomes 10.
liveLayoutState normalizeLiveLayout(liveLayoutState in) {
  liveLayoutState out;
  out.mode = std::find(std::begin(Modes), std::end(Modes), in.mode) != std::end(Modes) ? in.mode : "auto";
  out.seconds = (in.seconds == 5 || in.seconds == 10 || in.seconds == 20 || in.seconds == 30) ? in.seconds : 10;
  // Set even when the input has no order, so the result is an empty list and not null.
  out.order.emplace();
  for (const std::string& raw : in.order.value_or(std::vector<std::string>{})) {
    std::string name(text::Trim(raw));
    if (name.empty() || name.size() > MaxName) continue;
    // Compared after trimming, and the first occurrence keeps its place: " Gate ", "Yard", "Gate"
    // gives "Gate", "Yard".
    if (std::find(out.order->begin(), out.order->end(), name) != out.order->end()) continue;
    out.order->push_back(std::move(name));
  }
  std::string selected(text::Trim(in.selected));
  // An overlong name is cleared, not cut, since a shortened one could name something else.
  out.selected = selected.size() <= MaxName ? selected : "";
  out.sliding = in.sliding;
  out.alerts = in.alerts;
  return out;
}

// A configured directory is used as written after trimming; only the default goes through
// sys.path().
std::string liveWallStateDirectory(const platform::System& sys, std::string_view setting) {
  std::string_view state = text::Trim(setting);
  return state.empty() ? sys.path(platform::paths::DefaultStateDir) : std::string(state);
}

std::string liveLayoutPath(const platform::System& sys, std::string_view stateDirectory) {
  return (std::filesystem::path(liveWallStateDirectory(sys, stateDirectory)) / "live_layout.json").string();
}

liveLayoutState readLiveLayout(const platform::System& sys, std::string_view stateDirectory) {
  auto text = files::ReadFile(liveLayoutPath(sys, stateDirectory), 1 << 20);
  if (!text) return normalizeLiveLayout(liveLayoutState::defaults());
  // Decoding starts from the struct's initial values, not from defaults(); a mode still empty and
  // seconds still 0 then become "auto" and 10.
  liveLayoutState stored;
  auto value = json::Parse(*text);
  if (!value || !json::Decode(*value, stored, json::Mode::Lenient)) return normalizeLiveLayout(liveLayoutState::defaults());
  return normalizeLiveLayout(std::move(stored));
}

http::Handler liveLayoutHandler(const platform::System& sys, std::string stateDirectory, bool preview,
                                std::shared_ptr<LiveLayoutStore> store) {
  return [&sys, stateDirectory = std::move(stateDirectory), preview, store = std::move(store)](
             http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    // Any method other than GET is handled as a save, so the route table decides which ones reach
    // this point.
    if (r.method() == "GET") {
      std::lock_guard lock(store->mu);
      http::WriteJson(w, 200, (preview ? store->preview : readLiveLayout(sys, stateDirectory)).toJson().line());
      return;
    }
    r.limitBody(MaxLayoutBody);
    auto body = r.readAll();
    liveLayoutState given;
    if (!body || !json::DecodeFirst(*body, MaxLayoutBody, given, json::Mode::Lenient)) {
      http::WriteError(w, 400, "Invalid layout payload");
      return;
    }
    liveLayoutState layout = normalizeLiveLayout(std::move(given));
    // Taken only after the body has been read and decoded, so a slow sender doesn't hold up other
    // requests.
    std::lock_guard lock(store->mu);
    if (preview) {
      store->preview = layout;
      http::WriteJson(w, 200, layout.toJson().line());
      return;
    }
    // The directory result is ignored because the write that follows reports the failure that
    // matters. The reply is the normalised layout, so the client learns what was kept.
    const std::string dir = liveWallStateDirectory(sys, stateDirectory);
    (void)files::MakeDirectory(dir, 0755, true);
    // Replaced whole, so a failed save never leaves a damaged file behind.
    files::WriteOptions options;
    options.mode = 0644;
    Status saved = files::WriteReplacing(liveLayoutPath(sys, stateDirectory),
                                         json::EncodeIndented(layout.toJson().value()), options);
    if (!saved) {
      http::WriteError(w, 500, "Failed to save layout");
      return;
    }
    http::WriteJson(w, 200, layout.toJson().line());
  };
}

}  // namespace vorn::backend
