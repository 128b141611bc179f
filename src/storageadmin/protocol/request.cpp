/*
 * Carries administration requests, answers and configuration backups between C++ records and JSON.
 * Incoming text goes through decodeRequest, which parses it and fills a Request by way of the
 * fromJson members, with nested records filled by their own; encodeResult takes a Result the other
 * way through toJson. Each toJson and fromJson pair has to name the same keys, or a field is lost
 * in one direction. Nothing here applies field rules, so a decoded Request still has to pass
 * Valid() before it is acted on.
 */
#include "storageadmin/protocol/request.hpp"

namespace vorn::storageadmin {

json::Object RebootRequest::toJson() const { return json::Object().always("now", now).always("time", time); }
void RebootRequest::fromJson(json::Fields& f) { f.get("now", now).get("time", time); }

// The two optionals are written whenever they are present, which keeps "absent" apart from a given
// false or 0. The plain flags have no such third state, so a false one is simply left out.
json::Object Camera::toJson() const {
  return json::Object()
      .always("name", name)
      .whenTrue("editPolicy", editPolicy)
      .whenTrue("editSource", editSource)
      .whenTrue("editInstallation", editInstallation)
      .whenTrue("deleteCamera", deleteCamera)
      .whenTrue("deleteRecordings", deleteRecordings)
      .whenPresent("notInstalled", notInstalled)
      .whenNotEmpty("rtsp", rtsp)
      .whenNotEmpty("recordingWindow", recordingWindow)
      .whenPresent("retentionDays", retentionDays);
}
// Flags left out by toJson depend on the false initializers in the struct, so those defaults are
// part of the wire form.
void Camera::fromJson(json::Fields& f) {
  f.get("name", name)
      .get("editPolicy", editPolicy)
      .get("editSource", editSource)
      .get("editInstallation", editInstallation)
      .get("deleteCamera", deleteCamera)
      .get("deleteRecordings", deleteRecordings)
      .get("notInstalled", notInstalled)
      .get("rtsp", rtsp)
      .get("recordingWindow", recordingWindow)
      .get("retentionDays", retentionDays);
}

json::Object WiFi::toJson() const {
  return json::Object().always("interface", interface).always("ssid", ssid).always("password", password);
}
void WiFi::fromJson(json::Fields& f) { f.get("interface", interface).get("ssid", ssid).get("password", password); }

// Every key is written, even for mode "dynamic", where a valid record has an empty address and
// gateway.
json::Object IPv4Settings::toJson() const {
  return json::Object()
      .always("interface", interface)
      .always("profile", profile)
      .always("mode", mode)
      .always("address", address)
      .always("gateway", gateway)
      .always("dns", dns);
}
void IPv4Settings::fromJson(json::Fields& f) {
  f.get("interface", interface)
      .get("profile", profile)
      .get("mode", mode)
      .get("address", address)
      .get("gateway", gateway)
      .get("dns", dns);
}

json::Object RecordingExport::toJson() const {
  return json::Object().always("volume", volume).always("format", format).always("bytes", bytes);
}
void RecordingExport::fromJson(json::Fields& f) { f.get("volume", volume).get("format", format).get("bytes", bytes); }

json::Object ClipSettings::toJson() const { return json::Object().always("minutes", minutes); }
void ClipSettings::fromJson(json::Fields& f) { f.get("minutes", minutes); }

// Port 0 and an empty former address are left out because both mean "nothing given"; the member
// defaults stand for the same thing on the reading side.
json::Object ReconcileCandidate::toJson() const {
  return json::Object()
      .always("address", address)
      .whenNotEmpty("rtspPort", rtspPort)
      .whenNotEmpty("formerAddress", formerAddress);
}
void ReconcileCandidate::fromJson(json::Fields& f) {
  f.get("address", address).get("rtspPort", rtspPort).get("formerAddress", formerAddress);
}

json::Object ReconcileRequest::toJson() const {
  // An empty list is a nil slice to the peers: null.
  return json::Object().always("candidates", candidates.empty() ? json::Value(nullptr) : json::ToValue(candidates));
}
// The number of candidates is not checked during decoding; an empty list is refused later by
// ReconcileRequest::valid().
void ReconcileRequest::fromJson(json::Fields& f) { f.get("candidates", candidates); }

// Retention is a plain number here and is written even when 0, unlike the optional in Camera. A
// false notInstalled cannot be told from an absent one in this record.
json::Object SavedCamera::toJson() const {
  return json::Object()
      .always("name", name)
      .always("rtsp", rtsp)
      .whenNotEmpty("recordingWindow", window)
      .always("retentionDays", retentionDays)
      .whenTrue("notInstalled", notInstalled);
}
void SavedCamera::fromJson(json::Fields& f) {
  f.get("name", name)
      .get("rtsp", rtsp)
      .get("recordingWindow", window)
      .get("retentionDays", retentionDays)
      .get("notInstalled", notInstalled);
}

json::Object SavedStorage::toJson() const { return json::Object().always("role", role).always("volume", volume); }
void SavedStorage::fromJson(json::Fields& f) { f.get("role", role).get("volume", volume); }

// The schema number is written as stored, so whoever builds the record has to set it: the default
// of 0 fails ConfigurationBackup::valid(), which accepts only 1.
json::Object ConfigurationBackup::toJson() const {
  return json::Object()
      .always("schema", schema)
      .always("hardwareId", hardwareId)
      .always("cameras", cameras)
      .always("storage", storage)
      .always("clipMinutes", clipMinutes)
      .always("rebootTime", rebootTime)
      .whenNotEmpty("timezone", timezone)
      .whenTrue("pendingRestore", pendingRestore);
}
// A backup with another schema number still decodes; refusing it is left to valid(). That check
// does not look at pendingRestore, so code that cares about the flag has to test it itself.
void ConfigurationBackup::fromJson(json::Fields& f) {
  f.get("schema", schema)
      .get("hardwareId", hardwareId)
      .get("cameras", cameras)
      .get("storage", storage)
      .get("clipMinutes", clipMinutes)
      .get("rebootTime", rebootTime)
      .get("timezone", timezone)
      .get("pendingRestore", pendingRestore);
}

// Role, volume and code are written even when empty. A request with only ensureUpdateTimers set
// becomes {"role":"","volume":"","code":"","ensureUpdateTimers":true}, and the empty texts do no
// harm because Valid() counts a text as set only when it has characters.
json::Object Request::toJson() const {
  return json::Object()
      .whenTrue("backupConfiguration", backupConfiguration)
      .whenPresent("restoreConfiguration", restoreConfiguration)
      .always("role", role)
      .always("volume", volume)
      .always("code", code)
      .whenPresent("camera", camera)
      .whenTrue("phoneApproved", phoneApproved)
      .whenPresent("wifi", wifi)
      .whenPresent("ipv4", ipv4)
      .whenPresent("reboot", reboot)
      .whenTrue("checkUpdates", checkUpdates)
      .whenTrue("ensureUpdateTimers", ensureUpdateTimers)
      .whenTrue("openConsole", openConsole)
      .whenPresent("exportRecording", exportRecording)
      .whenPresent("clipSettings", clipSettings)
      .whenTrue("clearRecordings", clearRecordings)
      .whenPresent("reconcileCameras", reconcileCameras);
}
// A record that is present counts as a set field in Valid() even if its members all hold their
// defaults, so an extra record changes the shape of the request and not just its content. A new
// Request field needs a line here, one in toJson, and a bit in the field mask that Valid() builds.
void Request::fromJson(json::Fields& f) {
  f.get("backupConfiguration", backupConfiguration)
      .get("restoreConfiguration", restoreConfiguration)
      .get("role", role)
      .get("volume", volume)
      .get("code", code)
      .get("camera", camera)
      .get("phoneApproved", phoneApproved)
      .get("wifi", wifi)
      .get("ipv4", ipv4)
      .get("reboot", reboot)
      .get("checkUpdates", checkUpdates)
      .get("ensureUpdateTimers", ensureUpdateTimers)
      .get("openConsole", openConsole)
      .get("exportRecording", exportRecording)
      .get("clipSettings", clipSettings)
      .get("clearRecordings", clearRecordings)
      .get("reconcileCameras", reconcileCameras);
}

json::Object ReconciledCamera::toJson() const {
  return json::Object().always("oldAddress", oldAddress).always("newAddress", newAddress);
}
void ReconciledCamera::fromJson(json::Fields& f) { f.get("oldAddress", oldAddress).get("newAddress", newAddress); }

// The ok flag is written even when false, so a failure is stated outright, while denied appears
// only when a code was refused.
json::Object Result::toJson() const {
  return json::Object()
      .whenPresent("configuration", configuration)
      .whenNotEmpty("reconciled", reconciled)
      .always("message", message)
      .always("ok", ok)
      .whenTrue("denied", denied);
}
void Result::fromJson(json::Fields& f) {
  f.get("configuration", configuration)
      .get("reconciled", reconciled)
      .get("message", message)
      .get("ok", ok)
      .get("denied", denied);
}

Status fromJson(const json::Value& v, Request& r) { return json::Decode(v, r, json::Mode::Lenient); }
Status fromJson(const json::Value& v, Result& r) { return json::Decode(v, r, json::Mode::Lenient); }
Status fromJson(const json::Value& v, ConfigurationBackup& b) { return json::Decode(v, b, json::Mode::Lenient); }

// Succeeds for any JSON that fits the field types, including a combination of fields that is not
// allowed; the caller has to call Valid() on the outcome. Parse and type errors carry the same
// "decode request" context in front of their own cause.
vorn::Result<Request> decodeRequest(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Error("decode request", doc.error());
  Request r;
  // On a type mismatch the local request is dropped, so a partly filled one never reaches the
  // caller.
  if (auto st = fromJson(*doc, r); !st) return Error("decode request", st.error());
  return r;
}

std::string encodeResult(const Result& r) { return r.toJson().line(); }

// The values are given by position: configuration, reconciled, message, ok, denied. Reordering the
// members of Result would silently swap the two flags here.
Result invalidRequest() { return Result{{}, {}, "Invalid administration request.", false, false}; }

// Sets denied as well as clearing ok, which lets the receiver tell a refused code from a malformed
// request without reading the message.
Result deniedCode() { return Result{{}, {}, "Approval code is invalid, expired, or already used.", false, true}; }

}  // namespace vorn::storageadmin
