#pragma once
// Read-only summaries of detection activity for the companion apps: the coloured markers of
// a camera's playback timeline and the bird's-eye list of cameras with their latest detection.
// Both read the AI event store and the Guard monitor through the seam below, which gives no
// store or monitor while that one is unavailable (the dashboard wires the Guard side).
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/handler.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

// One row of the AI event store, as its query returns it.
struct AIEventRow {
  std::string id, camera, label, plate, faceLabel;
  double confidence = 0;
  std::string createdAt;  // RFC 3339, as stored
};

// One stored Guard incident.
struct GuardIncident {
  std::string id, camera, name;
  std::chrono::system_clock::time_point at;
  std::string kind, label;
  double confidence = 0;
  std::string plate, faceLabel;
};

class AIEventSource {
 public:
  virtual ~AIEventSource() = default;
  // Rows newest first; empty when the query fails.
  virtual std::vector<AIEventRow> query(const std::string& camera, const std::string& label, const std::string& q,
                                        int limit) = 0;
};

class GuardIncidentSource {
 public:
  virtual ~GuardIncidentSource() = default;
  // A copy of the stored incidents in store order (oldest first), taken under the monitor's mutex.
  virtual std::vector<GuardIncident> incidents() = 0;
};

// Where the two sources come from; either may give none.
struct DetectionSources {
  std::function<AIEventSource*()> aiEventStore;
  std::function<GuardIncidentSource*()> guards;
};

// "no AI store" and "no Guard monitor".
DetectionSources NoDetectionSources();

struct timelineMarker {
  std::string ID, Camera, Kind, Color, Label, Plate, FaceLabel;
  double Confidence = 0;
  std::string At;
  json::Object toJson() const;
};

struct birdseyeCamera {
  std::string Camera;
  bool ActiveDetection = false;
  std::string LastLabel, LastEventAt;
  int Priority = 0;
  json::Object toJson() const;
};

// The kind and CSS colour of a detector label.
std::pair<std::string, std::string> markerStyle(std::string_view label);

std::vector<timelineMarker> recordingsTimeline(const DetectionSources& sources, const std::string& camera);
std::vector<birdseyeCamera> birdseyeCameras(const platform::System& sys, const std::string& stateDirectory,
                                            const DetectionSources& sources);

http::Handler recordingsTimelineHandler(DetectionSources sources);
http::Handler birdseyeHandler(const platform::System& sys, std::string stateDirectory, DetectionSources sources);

}  // namespace vorn::backend
