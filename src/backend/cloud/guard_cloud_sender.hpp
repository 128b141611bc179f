#pragma once
// Guard's cloud sender: every new incident, with its thumbnail sealed by the cloud link's
// device token, to the maker's Guard event intake, after the alert push and the webhooks.
// The push and the webhooks go once per incident; only the intake is tried again (every
// 30 s, or at the next incident) until it accepts the incident or the incident is a day old.
#include <chrono>
#include <memory>
#include <string>

#include "backend/guard/guard_store.hpp"
#include "cloudservice/service.hpp"
#include "http/client.hpp"
#include "tasks/context.hpp"
#include "tasks/group.hpp"

namespace vorn::backend {

inline constexpr std::string_view GuardIntakePath = "/api/v1/vorn-guard/events";
inline constexpr std::size_t MaxCloudThumbnail = 150'000;
inline constexpr std::chrono::seconds GuardCloudInterval{30};
inline constexpr std::chrono::hours GuardCloudWindow{24};

// The statuses the Guard page shows.
inline constexpr std::string_view CloudNotLinked = "Link Vorn OS to your Korvel account for mobile-data notifications";
inline constexpr std::string_view CloudUnreachable = "Cloud connection unavailable \u00b7 incidents saved locally";
inline constexpr std::string_view CloudNeedsSetup = "Cloud notifications need setup on ";
inline constexpr std::string_view CloudConnected = "Cloud notifications connected";

struct GuardCloudSettings {
  cloudservice::Settings service;  // the push address, and the trust and connection seams
  std::string site;                // the maker's web site, "https://host" (the intake's)
};

// The intake's body: the picture goes sealed only, never in the clear beside it.
json::Value guardIntakeBody(const guardEvent& event, const std::string& encryptedPhoto);

class guardCloudSender {
 public:
  guardCloudSender(GuardCloudSettings settings, std::shared_ptr<guardMonitor> monitor);

  // One run over the incident list, oldest first; it stops at the first incident the intake
  // does not take.
  void sendCloudEvents(const tasks::Context& ctx);
  // Runs at once, then at each 30 s tick or wake-up, until `ctx` ends.
  void cloudWorker(const tasks::Context& ctx);

 private:
  void cloudMessage(std::string text);
  // True when the intake took it.
  bool sendOne(const tasks::Context& ctx, const std::string& token, const guardEvent& event);

  const GuardCloudSettings settings_;
  const std::shared_ptr<guardMonitor> m_;
  const std::string stateDirectory_;  // the Guard directory's parent
  const std::string siteName_;
  const cloudservice::Service service_;
  const http::Client intake_;
};

// Starts the sender of `monitor` in `group`; nothing without a monitor.
void StartGuardCloudSender(tasks::Group& group, GuardCloudSettings settings, std::shared_ptr<guardMonitor> monitor);

}  // namespace vorn::backend
