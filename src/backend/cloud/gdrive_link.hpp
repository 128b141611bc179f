#pragma once
// The Google Drive link: an own-storage backup target the phone app attaches. The app runs
// Google's device authorization flow through POST /api/gdrive/device-code and saves the
// tokens it obtained through POST /api/gdrive; the appliance only keeps them (0600, never
// shown or logged) in gdrive-backup.json.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/route_table.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

inline constexpr std::string_view GDriveStateFile = "gdrive-backup.json";
inline constexpr std::string_view DefaultGDriveDeviceCodeEndpoint = "https://oauth2.googleapis.com/device/code";
inline constexpr std::string_view GDriveVerificationPage = "https://www.google.com/device";
inline constexpr std::string_view GDriveScope = "https://www.googleapis.com/auth/drive.file";
// Only this much of Google's answer is relayed, and of a link body read.
inline constexpr std::size_t GDriveAnswerLimit = 16384;

// gdrive-backup.json, keys in this order; empty texts are left out.
struct gdriveState {
  bool connected = false;
  std::string email;
  std::string accessToken;   // secret
  std::string refreshToken;  // secret
  std::string folderId;
  std::string updatedAt;  // RFC 3339, UTC

  json::Object toJson() const;
  // The same without either token: what any answer shows.
  json::Object shownJson() const;
  void fromJson(json::Fields& f);
};

struct GDriveSettings {
  const platform::System* sys = &platform::System::production();
  std::string stateDirectory;
  std::string clientId;  // GOOGLE_DRIVE_CLIENT_ID, trimmed; empty: no device flow
  std::string deviceCodeEndpoint = std::string(DefaultGDriveDeviceCodeEndpoint);  // VORN_GDRIVE_DEVICE_CODE_URL
  // Test seams of the client (http::ClientOptions).
  std::string caFile;
  std::vector<std::string> connectTo;
};

// The stored link of the process: every read and write of the file under one lock.
class GDriveLink {
 public:
  explicit GDriveLink(GDriveSettings settings);

  const GDriveSettings& settings() const { return s_; }
  std::string statePath() const;
  // A missing, unreadable or undecodable file is an empty link.
  gdriveState load() const;
  // Sets updatedAt to now and replaces the file whole.
  Status save(gdriveState& state) const;

 private:
  gdriveState loadLocked() const;
  const GDriveSettings s_;
  mutable std::mutex mu_;
};

// True when the first GDriveAnswerLimit bytes of `body` are one JSON object (white space
// around it allowed): only such an answer is relayed as JSON.
bool GDriveDeviceAnswerReadable(std::string_view body);

// POST /api/gdrive/device-code and GET, POST, DELETE /api/gdrive.
std::vector<RouteRow> GDriveRows();

}  // namespace vorn::backend
