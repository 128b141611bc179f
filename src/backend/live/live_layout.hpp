#pragma once
// The live wall's layout, kept on the appliance so every browser starts with the same wall:
// one small JSON file with a validating writer, and an in-memory layout for preview mode.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/handler.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

struct liveLayoutState {
  std::string mode;
  // Empty optional: never set (the preview layout before its first change), written as null.
  std::optional<std::vector<std::string>> order;
  std::string selected;
  int seconds = 0;
  bool sliding = false;
  bool alerts = false;

  // The defaults: "auto", no order, interval 10 s, alerts on.
  static liveLayoutState defaults();
  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

// The cleaning rules; never fails, and the order comes out as a list, never null.
liveLayoutState normalizeLiveLayout(liveLayoutState in);

// The state directory: the setting trimmed, or the default one below the seam's root.
std::string liveWallStateDirectory(const platform::System& sys, std::string_view setting);

std::string liveLayoutPath(const platform::System& sys, std::string_view stateDirectory);
// The file's layout, normalised; the defaults when it is missing, unreadable or not a layout.
liveLayoutState readLiveLayout(const platform::System& sys, std::string_view stateDirectory);

// The one lock over the file and the preview layout, and the preview layout itself.
struct LiveLayoutStore {
  std::mutex mu;
  liveLayoutState preview = [] {
    liveLayoutState s = liveLayoutState::defaults();
    s.mode = "focus";
    return s;
  }();
};

// GET, PUT and POST /api/live/layout.
http::Handler liveLayoutHandler(const platform::System& sys, std::string stateDirectory, bool preview,
                                std::shared_ptr<LiveLayoutStore> store);

}  // namespace vorn::backend
