/*
 * Translates administration requests, results and configuration backups between C++ structs and
 * JSON. decodeRequest parses the text and hands the document to the Request reader, which passes
 * nested records and lists to their own readers; encodeResult goes the other way for an answer.
 * Writer and reader of a type share their key names as plain strings, so a key has to be changed
 * on both sides. Writers leave out many unset values, and an error in a nested reader travels up
 * to decodeRequest, which then returns no request at all.
 */
#include "storageadmin/request.hpp"

namespace vorn::storageadmin {

using wire::Fields;
using wire::Json;

namespace {

Json toJson(const RebootRequest& r) {
  Json j;
  j["now"] = r.now;
  j["time"] = r.time;
  return j;
}

Json toJson(const WiFi& w) {
  Json j;
  j["interface"] = w.interface;
  j["ssid"] = w.ssid;
  j["password"] = w.password;
  return j;
}

Json toJson(const IPv4Settings& s) {
  Json j;
  j["interface"] = s.interface;
  j["profile"] = s.profile;
  j["mode"] = s.mode;
  j["address"] = s.address;
  j["gateway"] = s.gateway;
  // dns is optional: without a value the key is still written, as null, so an unset list differs
  // from one that is set but empty.
  j["dns"] = s.dns ? Json(*s.dns) : Json(nullptr);
  return j;
}

Json toJson(const RecordingExport& e) {
  Json j;
  j["volume"] = e.volume;
  j["format"] = e.format;
  j["bytes"] = e.bytes;
  return j;
}

Json toJson(const ClipSettings& c) {
  Json j;
  j["minutes"] = c.minutes;
  return j;
}

Json toJson(const ReconcileRequest& r) {
  Json list = Json::array();
  for (const auto& c : r.candidates) {
    Json j;
    j["address"] = c.address;
    // Port 0 stands for no port given and is left out.
    if (c.rtspPort != 0) j["rtspPort"] = c.rtspPort;
    list.push_back(std::move(j));
  }
  Json j;
  // An empty candidate list is written as null rather than as [].
  j["candidates"] = r.candidates.empty() ? Json(nullptr) : list;
  return j;
}

// The readers here follow one pattern: the get calls are made without looking at an outcome, and
// finish delivers the Status for the whole object. Leaving out finish would lose the errors.
Status fromJson(const Json& v, RebootRequest& r) {
  Fields f(v, "RebootRequest");
  f.get("now", r.now);
  f.get("time", r.time);
  return f.finish();
}

Status fromJson(const Json& v, Camera& c) {
  Fields f(v, "Camera");
  f.get("name", c.name);
  f.get("editPolicy", c.editPolicy);
  f.get("editSource", c.editSource);
  f.get("editInstallation", c.editInstallation);
  f.get("deleteCamera", c.deleteCamera);
  f.get("deleteRecordings", c.deleteRecordings);
  f.get("notInstalled", c.notInstalled);
  f.get("rtsp", c.rtsp);
  f.get("recordingWindow", c.recordingWindow);
  f.get("retentionDays", c.retentionDays);
  return f.finish();
}

Status fromJson(const Json& v, WiFi& w) {
  Fields f(v, "WiFi");
  f.get("interface", w.interface);
  f.get("ssid", w.ssid);
  f.get("password", w.password);
  return f.finish();
}

Status fromJson(const Json& v, IPv4Settings& s) {
  Fields f(v, "IPv4Settings");
  f.get("interface", s.interface);
  f.get("profile", s.profile);
  f.get("mode", s.mode);
  f.get("address", s.address);
  f.get("gateway", s.gateway);
  f.get("dns", s.dns);
  return f.finish();
}

Status fromJson(const Json& v, RecordingExport& e) {
  Fields f(v, "RecordingExport");
  f.get("volume", e.volume);
  f.get("format", e.format);
  f.get("bytes", e.bytes);
  return f.finish();
}

Status fromJson(const Json& v, ClipSettings& c) {
  Fields f(v, "ClipSettings");
  f.get("minutes", c.minutes);
  return f.finish();
}

// Replaces `out` with one element per array item, reading each through `each`. The first item that
// fails ends the work, leaving the earlier items in `out`, so the content is to be used only after
// success.
template <class T, class Each>
Status listFromJson(const Json& v, std::string_view field, std::vector<T>& out, Each each) {
  if (!v.is_array()) return wire::typeError(v, field, "array");
  out.clear();
  for (const auto& item : v) {
    T t;
    // A null item skips the reader but still adds a default element, so [null] gives a list of one
    // and positions are kept.
    if (!item.is_null())
      if (auto st = each(item, t); !st) return st;
    out.push_back(std::move(t));
  }
  return {};
}

Status fromJson(const Json& v, ReconcileRequest& r) {
  Fields f(v, "ReconcileRequest");
  // The outer reader handles the record and a second one, g, handles each list item, so an item's
  // errors come from its own finish and pass through listFromJson to the outer record.
  f.nested("candidates", [&](const Json& m) {
    return listFromJson<ReconcileCandidate>(m, "candidates", r.candidates, [](const Json& item, ReconcileCandidate& c) {
      Fields g(item, "ReconcileCandidate");
      g.get("address", c.address);
      g.get("rtspPort", c.rtspPort);
      return g.finish();
    });
  });
  return f.finish();
}

// A present object counts as set even with nothing in it; null leaves it absent.
template <class T>
void optionalRecord(Fields& f, std::string_view key, std::optional<T>& out) {
  // This template has to stay below the fromJson overloads of the unnamed namespace. Ordinary
  // lookup finds them from here, whereas argument-dependent lookup does not search an unnamed
  // namespace, so an overload added further down would not be seen.
  f.nested(key, [&](const Json& m) -> Status {
    // Reading starts from the value already in `out`, or from a default one if it is empty.
    T t = out.value_or(T{});
    Status st = fromJson(m, t);
    // Stored even when reading failed, so a set optional alone does not prove a good record; the
    // returned Status does.
    out = std::move(t);
    return st;
  });
}

}  // namespace

// Plain flags are written only when true, so false and absent look the same. notInstalled and
// retentionDays are optionals, and a value they hold is written even if it is false or 0:
// retentionDays holding 0 gives "retentionDays": 0, unset gives no key.
Json toJson(const Camera& c) {
  Json j;
  j["name"] = c.name;
  if (c.editPolicy) j["editPolicy"] = true;
  if (c.editSource) j["editSource"] = true;
  if (c.editInstallation) j["editInstallation"] = true;
  if (c.deleteCamera) j["deleteCamera"] = true;
  if (c.deleteRecordings) j["deleteRecordings"] = true;
  if (c.notInstalled) j["notInstalled"] = *c.notInstalled;
  if (!c.rtsp.empty()) j["rtsp"] = c.rtsp;
  if (!c.recordingWindow.empty()) j["recordingWindow"] = c.recordingWindow;
  if (c.retentionDays) j["retentionDays"] = *c.retentionDays;
  return j;
}

// Also used for the backup nested in a Request or a Result. Unlike the candidates of a
// ReconcileRequest, empty camera and storage lists are written as [].
Json toJson(const ConfigurationBackup& b) {
  Json cameras = Json::array();
  for (const auto& c : b.cameras) {
    Json j;
    j["name"] = c.name;
    j["rtsp"] = c.rtsp;
    // The field is called window but its key is recordingWindow, the same key that Camera uses;
    // the reader below has to match.
    if (!c.window.empty()) j["recordingWindow"] = c.window;
    j["retentionDays"] = c.retentionDays;
    if (c.notInstalled) j["notInstalled"] = true;
    cameras.push_back(std::move(j));
  }
  Json storage = Json::array();
  for (const auto& s : b.storage) {
    Json j;
    j["role"] = s.role;
    j["volume"] = s.volume;
    storage.push_back(std::move(j));
  }
  Json j;
  j["schema"] = b.schema;
  j["hardwareId"] = b.hardwareId;
  j["cameras"] = std::move(cameras);
  j["storage"] = std::move(storage);
  j["clipMinutes"] = b.clipMinutes;
  j["rebootTime"] = b.rebootTime;
  if (!b.timezone.empty()) j["timezone"] = b.timezone;
  if (b.pendingRestore) j["pendingRestore"] = true;
  return j;
}

Status fromJson(const Json& v, ConfigurationBackup& b) {
  Fields f(v, "ConfigurationBackup");
  f.get("schema", b.schema);
  f.get("hardwareId", b.hardwareId);
  // Each list is read by listFromJson with a small reader for its items, so one bad camera or
  // storage entry fails the whole backup.
  f.nested("cameras", [&](const Json& m) {
    return listFromJson<SavedCamera>(m, "cameras", b.cameras, [](const Json& item, SavedCamera& c) {
      Fields g(item, "SavedCamera");
      g.get("name", c.name);
      g.get("rtsp", c.rtsp);
      g.get("recordingWindow", c.window);
      g.get("retentionDays", c.retentionDays);
      g.get("notInstalled", c.notInstalled);
      return g.finish();
    });
  });
  f.nested("storage", [&](const Json& m) {
    return listFromJson<SavedStorage>(m, "storage", b.storage, [](const Json& item, SavedStorage& s) {
      Fields g(item, "SavedStorage");
      g.get("role", s.role);
      g.get("volume", s.volume);
      return g.finish();
    });
  });
  f.get("clipMinutes", b.clipMinutes);
  f.get("rebootTime", b.rebootTime);
  f.get("timezone", b.timezone);
  f.get("pendingRestore", b.pendingRestore);
  return f.finish();
}

// role, volume and code are written even when empty, while actions appear only when set. A request
// that just opens the console thus carries openConsole plus three empty strings.
Json toJson(const Request& r) {
  Json j;
  if (r.backupConfiguration) j["backupConfiguration"] = true;
  if (r.restoreConfiguration) j["restoreConfiguration"] = toJson(*r.restoreConfiguration);
  j["role"] = r.role;
  j["volume"] = r.volume;
  j["code"] = r.code;
  if (r.camera) j["camera"] = toJson(*r.camera);
  if (r.phoneApproved) j["phoneApproved"] = true;
  if (r.wifi) j["wifi"] = toJson(*r.wifi);
  if (r.ipv4) j["ipv4"] = toJson(*r.ipv4);
  if (r.reboot) j["reboot"] = toJson(*r.reboot);
  if (r.checkUpdates) j["checkUpdates"] = true;
  if (r.ensureUpdateTimers) j["ensureUpdateTimers"] = true;
  if (r.openConsole) j["openConsole"] = true;
  if (r.exportRecording) j["exportRecording"] = toJson(*r.exportRecording);
  if (r.clipSettings) j["clipSettings"] = toJson(*r.clipSettings);
  if (r.clearRecordings) j["clearRecordings"] = true;
  if (r.reconcileCameras) j["reconcileCameras"] = toJson(*r.reconcileCameras);
  return j;
}

// Only fills in the fields. Several actions may be set at once as far as this reader is concerned;
// serve calls Valid() on the result before acting on it.
Status fromJson(const Json& v, Request& r) {
  Fields f(v, "Request");
  f.get("backupConfiguration", r.backupConfiguration);
  optionalRecord(f, "restoreConfiguration", r.restoreConfiguration);
  f.get("role", r.role);
  f.get("volume", r.volume);
  f.get("code", r.code);
  optionalRecord(f, "camera", r.camera);
  f.get("phoneApproved", r.phoneApproved);
  optionalRecord(f, "wifi", r.wifi);
  optionalRecord(f, "ipv4", r.ipv4);
  optionalRecord(f, "reboot", r.reboot);
  f.get("checkUpdates", r.checkUpdates);
  f.get("ensureUpdateTimers", r.ensureUpdateTimers);
  f.get("openConsole", r.openConsole);
  optionalRecord(f, "exportRecording", r.exportRecording);
  optionalRecord(f, "clipSettings", r.clipSettings);
  f.get("clearRecordings", r.clearRecordings);
  optionalRecord(f, "reconcileCameras", r.reconcileCameras);
  return f.finish();
}

// message and ok are always present, the rest only when there is something to say.
// invalidRequest() becomes {"message":"Invalid administration request.","ok":false}.
Json toJson(const Result& r) {
  Json j;
  if (r.configuration) j["configuration"] = toJson(*r.configuration);
  if (!r.reconciled.empty()) {
    Json list = Json::array();
    // nlohmann's JSON type turns a braced list of string-keyed pairs into an object, so each entry
    // becomes {"oldAddress": ..., "newAddress": ...}.
    for (const auto& c : r.reconciled) list.push_back(Json{{"oldAddress", c.oldAddress}, {"newAddress", c.newAddress}});
    j["reconciled"] = std::move(list);
  }
  j["message"] = r.message;
  j["ok"] = r.ok;
  if (r.denied) j["denied"] = true;
  return j;
}

Status fromJson(const Json& v, Result& r) {
  Fields f(v, "Result");
  optionalRecord(f, "configuration", r.configuration);
  f.nested("reconciled", [&](const Json& m) {
    return listFromJson<ReconciledCamera>(m, "reconciled", r.reconciled, [](const Json& item, ReconciledCamera& c) {
      Fields g(item, "ReconciledCamera");
      g.get("oldAddress", c.oldAddress);
      g.get("newAddress", c.newAddress);
      return g.finish();
    });
  });
  f.get("message", r.message);
  f.get("ok", r.ok);
  f.get("denied", r.denied);
  return f.finish();
}

// Gives either a complete Request or an error, never a partly filled one.
vorn::Result<Request> decodeRequest(std::string_view text) {
  Json doc;
  try {
    // parse throws on malformed or empty text and on anything but whitespace after the document.
    // The catch turns that into a returned error, so callers need no exception handling for bad
    // input.
    doc = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error("decode request", Error(e.what()));
  }
  Request r;
  if (auto st = fromJson(doc, r); !st) return Error("decode request", st.error());
  return r;
}

std::string encodeResult(const Result& r) { return wire::dump(toJson(r)) + "\n"; }

// The initializers are positional: configuration, reconciled, message, ok, denied. Here denied
// stays false, as the request was unusable rather than refused.
Result invalidRequest() { return Result{{}, {}, "Invalid administration request.", false, false}; }

// Sets denied, which lets a client tell a refused code from an action that failed.
Result deniedCode() { return Result{{}, {}, "Approval code is invalid, expired, or already used.", false, true}; }

}  // namespace vorn::storageadmin
