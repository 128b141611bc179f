/*
 * Merges AI event rows and Guard incidents into timeline markers, and reduces inventory cameras
 * and Guard incidents to one summary entry per camera. The two handlers compute their answer anew
 * on each request and keep nothing between requests. AI rows are gathered first so that an
 * incident with the same id can be dropped, and the merged list is sorted last. A source that
 * gives null adds nothing, so the answer is still a 200 with fewer or no entries.
 */
#include "backend/recordings/recordings_timeline.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "backend/cameras/camera_inventory.hpp"
#include "http/request.hpp"
#include "http/writers.hpp"
#include "text/ascii.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;

std::string utcSeconds(std::chrono::system_clock::time_point t) { return timefmt::FormatRFC3339(t); }

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

DetectionSources NoDetectionSources() {
  return {[]() -> AIEventSource* { return nullptr; }, []() -> GuardIncidentSource* { return nullptr; }};
}

json::Object timelineMarker::toJson() const {
  return json::Object()
      .always("id", ID)
      .always("camera", Camera)
      .always("kind", Kind)
      .always("color", Color)
      .always("label", Label)
      .whenNotEmpty("plate", Plate)
      .whenNotEmpty("faceLabel", FaceLabel)
      .whenNotEmpty("confidence", Confidence)
      .always("at", At);
}

json::Object birdseyeCamera::toJson() const {
  return json::Object()
      .always("camera", Camera)
      .always("activeDetection", ActiveDetection)
      .whenNotEmpty("lastLabel", LastLabel)
      .whenNotEmpty("lastEventAt", LastEventAt)
      .always("priority", Priority);
}

std::pair<std::string, std::string> markerStyle(std::string_view label) {
  // " Truck " becomes "truck" and gets the vehicle style. A label outside the four listed, an
  // empty one included, falls through to the red guard_breach.
  const std::string l = lower(text::Trim(label));
  if (l == "car" || l == "truck" || l == "motorcycle") return {"vehicle", "#f59e0b"};
  if (l == "person") return {"person", "#06b6d4"};
  return {"guard_breach", "#ef4444"};
}

std::vector<timelineMarker> recordingsTimeline(const DetectionSources& sources, const std::string& camera) {
  std::vector<timelineMarker> markers;
  std::set<std::string> aiIDs;
  // The function object is tested before its result, because calling an empty std::function
  // throws.
  if (AIEventSource* store = sources.aiEventStore ? sources.aiEventStore() : nullptr) {
    for (const AIEventRow& row : store->query(camera, "", "", 150)) {
      auto [kind, color] = markerStyle(row.label);
      markers.push_back({row.id, row.camera, kind, color, row.label, row.plate, row.faceLabel, row.confidence, row.createdAt});
      aiIDs.insert(row.id);
    }
  }
  if (GuardIncidentSource* guard = sources.guards ? sources.guards() : nullptr) {
    for (const GuardIncident& inc : guard->incidents()) {
      // The AI row wins when both sources hold the same id. An empty camera keeps the incidents of
      // every camera.
      if (aiIDs.count(inc.id) || (!camera.empty() && inc.camera != camera)) continue;
      auto [kind, color] = markerStyle(inc.label);
      markers.push_back({inc.id, inc.camera, kind, color, inc.label.empty() ? inc.name : inc.label, inc.plate,
                         inc.faceLabel, inc.confidence, utcSeconds(inc.at)});
    }
  }
  // Times are compared as text, which matches time order while both sources write the same UTC
  // form. The sort is stable, so at equal times AI rows stay ahead of incidents.
  std::stable_sort(markers.begin(), markers.end(), [](const auto& a, const auto& b) { return a.At > b.At; });
  return markers;
}

std::vector<birdseyeCamera> birdseyeCameras(const platform::System& sys, const std::string& stateDirectory,
                                            const DetectionSources& sources) {
  const auto now = sys.now();
  std::map<std::string, birdseyeCamera> byName;
  // Seeding from the inventory gives a camera without incidents an entry with priority 0. If the
  // inventory fails, only cameras named by incidents are listed.
  if (auto inventory = cameraInventory(sys, stateDirectory))
    for (const liveCamera& c : *inventory) byName[c.Name].Camera = c.Name;
  if (GuardIncidentSource* guard = sources.guards ? sources.guards() : nullptr) {
    for (const GuardIncident& inc : guard->incidents()) {
      birdseyeCamera& e = byName[inc.camera];
      e.Camera = inc.camera;
      // An incident exactly 30 s old still counts as active. One recent incident is enough, since
      // later ones never reset the flag.
      if (now - inc.at <= 30s) {
        e.ActiveDetection = true;
        e.Priority = 100;
      }
      std::string at = utcSeconds(inc.at);
      // Strictly later, so of two incidents with the same time text the first in store order
      // supplies the label.
      if (e.LastEventAt.empty() || at > e.LastEventAt) {
        e.LastEventAt = at;
        e.LastLabel = inc.label.empty() ? inc.kind : inc.label;
      }
    }
  }
  std::vector<birdseyeCamera> out;
  for (auto& [_, e] : byName) out.push_back(std::move(e));
  // Active cameras (100) come before the rest (0), and names decide within each group.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.Priority != b.Priority) return a.Priority > b.Priority;
    return a.Camera < b.Camera;
  });
  return out;
}

http::Handler recordingsTimelineHandler(DetectionSources sources) {
  return [sources = std::move(sources)](http::ResponseWriter& w, http::Request& r) {
    auto markers = recordingsTimeline(sources, std::string(text::Trim(r.query("camera"))));
    http::WriteJson(w, 200, json::Object().always("markers", markers).line());
  };
}

http::Handler birdseyeHandler(const platform::System& sys, std::string stateDirectory, DetectionSources sources) {
  // The system is held by reference and must outlive the handler; the directory and the sources
  // are owned by it.
  return [&sys, stateDirectory = std::move(stateDirectory), sources = std::move(sources)](http::ResponseWriter& w,
                                                                                          http::Request&) {
    http::WriteJson(w, 200, json::Object().always("cameras", birdseyeCameras(sys, stateDirectory, sources)).line());
  };
}

}  // namespace vorn::backend
