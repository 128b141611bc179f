#pragma once
// One administrative request to the privileged helper and its one answer, with their wire
// forms: keys in declared order, each written by its own rule; decoding matches keys
// without regard to case and ignores unknown ones.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "ip/address.hpp"
#include "json/fields.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"

namespace vorn::storageadmin {

// The largest request the helper reads, and the body limit of its HTTP clients.
inline constexpr size_t MaxRequestBytes = 262144;

struct RebootRequest {
  bool now = false;
  std::string time;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

// A camera change: creation, source, policy, installation or deletion.
struct Camera {
  std::string name;
  bool editPolicy = false;
  bool editSource = false;
  bool editInstallation = false;
  bool deleteCamera = false;
  bool deleteRecordings = false;
  std::optional<bool> notInstalled;
  std::string rtsp;
  std::string recordingWindow;
  std::optional<int> retentionDays;

  // The retention days in decimal, or "" when absent.
  std::string retention() const;
  // The field check of the change: names, URL, window and retention, and which fields
  // go with which action.
  bool valid() const;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct WiFi {
  std::string interface;
  std::string ssid;
  std::string password;
  bool valid() const;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct IPv4Settings {
  std::string interface;
  std::string profile;
  std::string mode;
  std::string address;
  std::string gateway;
  std::optional<std::vector<std::string>> dns;  // written as null when absent
  bool valid() const;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct RecordingExport {
  std::string volume;
  std::string format;
  int64_t bytes = 0;
  bool valid() const;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct ClipSettings {
  int minutes = 0;
  bool valid() const;  // 10, 20, 30 or 60

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct ReconcileCandidate {
  std::string address;
  int rtspPort = 0;  // left out when 0
  // Where the device scanned at `address` was connected, known to be the same device by its
  // scan identity; only cameras saved with this address may move to the candidate. Left out
  // when empty, and then the candidate moves nothing.
  std::string formerAddress;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

// Private IPv4 (10/8, 172.16/12, 192.168/16); IPv6 and the IPv4-mapped form are refused.
bool privateIPv4(const ip::Address& address);

// 1 to 64 candidates, each a private IPv4 address with a port of 0 (keep the saved one) to
// 65535, and a former address that is empty or a private IPv4 address.
bool validReconcileCandidates(const std::vector<ReconcileCandidate>& candidates);

struct ReconcileRequest {
  std::vector<ReconcileCandidate> candidates;
  bool valid() const;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct SavedCamera {
  std::string name;
  std::string rtsp;
  std::string window;  // "recordingWindow", left out when empty
  int retentionDays = 0;
  bool notInstalled = false;  // left out when false

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct SavedStorage {
  std::string role;
  std::string volume;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

// The phone's configuration backup, schema 1.
struct ConfigurationBackup {
  int schema = 0;
  std::string hardwareId;
  std::vector<SavedCamera> cameras;
  std::vector<SavedStorage> storage;
  int clipMinutes = 0;
  std::string rebootTime;
  std::string timezone;        // left out when empty
  bool pendingRestore = false;  // left out when false
  // The record's field rules; the time zone is looked up in `sys`'s zone database.
  bool valid(const platform::System& sys = platform::System::production()) const;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct Request {
  bool backupConfiguration = false;
  std::optional<ConfigurationBackup> restoreConfiguration;
  std::string role;
  std::string volume;
  std::string code;
  std::optional<Camera> camera;
  bool phoneApproved = false;
  std::optional<WiFi> wifi;
  std::optional<IPv4Settings> ipv4;
  std::optional<RebootRequest> reboot;
  bool checkUpdates = false;
  bool ensureUpdateTimers = false;
  bool openConsole = false;
  std::optional<RecordingExport> exportRecording;
  std::optional<ClipSettings> clipSettings;
  bool clearRecordings = false;
  std::optional<ReconcileRequest> reconcileCameras;

  // Exactly one of the allowed shapes, every other field empty.
  bool Valid() const;
  // The request's name, as the routes that send it know it.
  std::string Kind() const;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct ReconciledCamera {
  std::string oldAddress;
  std::string newAddress;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

struct Result {
  std::optional<ConfigurationBackup> configuration;
  std::vector<ReconciledCamera> reconciled;
  std::string message;
  bool ok = false;
  bool denied = false;

  json::Object toJson() const;
  void fromJson(json::Fields& f);
};

// Decoding of one JSON value; a type mismatch anywhere is an error.
Status fromJson(const json::Value& j, Request& r);
Status fromJson(const json::Value& j, Result& r);
Status fromJson(const json::Value& j, ConfigurationBackup& b);

// Parses text holding exactly one JSON value (the caller cuts it out) into a Request.
vorn::Result<Request> decodeRequest(std::string_view text);

// The answer lines the helper writes: compact JSON and a line feed.
std::string encodeResult(const Result& r);

// The helper's fixed answers.
Result invalidRequest();
Result deniedCode();

}  // namespace vorn::storageadmin
