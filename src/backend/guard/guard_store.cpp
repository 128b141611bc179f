/*
 * Loads the Guard state from one JSON file at start-up and writes it back whole. Opening makes the
 * directory, reads and decodes the file, and starts the clip worker on the finished monitor. A
 * missing file gives an empty store, but an unreadable or damaged one gives no monitor, so it is
 * not overwritten with an empty state. After that, callers change the state in memory under the
 * lock and then save it.
 */
#include "backend/guard/guard_store.hpp"

#include "crypto/encoding.hpp"
#include "files/atomic_file.hpp"
#include "files/directories.hpp"
#include "files/error_kinds.hpp"
#include "files/read_file.hpp"
#include "json/encode.hpp"
#include "json/read.hpp"
#include "log/log.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

constexpr std::string_view StateFile = "state.json";

// The file's shape before the references' pixels are decoded from base64.
struct storedReference {
  std::string cycle;
  std::string pixels;
  void fromJson(json::Fields& f) { f.get("cycle", cycle).get("pixels", pixels); }
};

struct storedStore {
  std::vector<guardRule> rules;
  std::vector<guardMask> masks;
  // Kept as raw values so that readGuardEvent() decodes each one and its error can be passed on.
  std::vector<json::Value> events;
  std::map<std::string, storedReference> references;
  std::int64_t sequence = 0;
  void fromJson(json::Fields& f) {
    f.get("rules", rules).get("masks", masks).get("events", events).get("references", references).get("sequence", sequence);
  }
};

}  // namespace

json::Object guardMask::toJson() const {
  return json::Object().always("id", id).always("camera", camera).always("name", name).always("points", points);
}
void guardMask::fromJson(json::Fields& f) { f.get("id", id).get("camera", camera).get("name", name).get("points", points); }

json::Object guardReference::toJson() const {
  // Raw luma bytes are not valid JSON text. A 160 x 90 image of 14400 bytes becomes 19200
  // characters.
  return json::Object().always("cycle", cycle).always("pixels", crypto::Base64Encode(pixels));
}

// Only what is served; the candidate and previous images and the timers stay in memory.
json::Object guardRuntime::toJson() const {
  return json::Object()
      .always("status", status)
      .always("changePercent", changePercent)
      .always("sampledAt", timefmt::FormatRFC3339Nano(sampledAt, timefmt::LocalOffset(sampledAt)));
}

json::Object guardStore::toJson() const {
  return json::Object()
      .always("rules", rules)
      .whenNotEmpty("masks", masks)
      .always("events", events)
      .always("references", references)
      .always("sequence", sequence);
}

// All or nothing: one bad incident or reference fails the whole store.
Result<guardStore> readGuardStore(std::string_view text) {
  storedStore stored;
  auto value = json::Parse(text);
  if (!value) return value.error();
  if (Status s = json::Decode(*value, stored, json::Mode::Lenient); !s) return s.error();
  guardStore out;
  out.rules = std::move(stored.rules);
  out.masks = std::move(stored.masks);
  for (const json::Value& v : stored.events) {
    auto event = readGuardEvent(v);
    if (!event) return Error("guard state: event", event.error());
    out.events.push_back(std::move(*event));
  }
  out.sequence = stored.sequence;
  for (auto& [id, ref] : stored.references) {
    auto pixels = crypto::Base64Decode(ref.pixels);
    if (!pixels) return Error("guard state: reference " + id, pixels.error());
    // The length is not checked here; the sampler uses a reference only if its size equals the
    // frame's and otherwise learns a new one.
    out.references[id] = guardReference{std::move(ref.cycle), std::move(*pixels)};
  }
  return out;
}

Status guardWrite(const std::string& destination, std::string_view bytes) {
  files::WriteOptions options;
  options.mode = 0600;
  options.tempPrefix = ".guard-";
  options.syncFile = true;
  // After a power cut the rename may be lost, which brings back the previous file, still whole.
  options.syncDirectory = false;
  return files::WriteReplacing(destination, bytes, options);
}

std::string guardDirectory(std::string_view stateDirectory) { return std::string(stateDirectory) + "/guard"; }

// `runtime` starts empty, so each rule's first sampling takes the new-window path.
guardMonitor::guardMonitor(const platform::System& sys, std::string directory, guardStore state)
    : sys(sys), directory(std::move(directory)), state(std::move(state)) {}

// A failure leaves `state` as the caller changed it; undoing the change is up to the caller, as
// the sampler does with a reference it could not save.
Status guardMonitor::persist() {
  return guardWrite(directory + "/" + std::string(StateFile), json::Encode(state.toJson().value()));
}

std::shared_ptr<guardMonitor> guardMonitor::open(const platform::System& sys, std::string_view stateDirectory) {
  if (stateDirectory.empty()) return nullptr;
  const std::string dir = guardDirectory(stateDirectory);
  if (Status made = files::MakeDirectory(dir, 0700, true); !made) {
    log::Printf("guard directory: {}", made.error().text());
    return nullptr;
  }
  guardStore store;
  auto text = files::ReadFile(dir + "/" + std::string(StateFile), MaxGuardStateBytes);
  if (text) {
    auto read = readGuardStore(*text);
    if (!read) {
      log::Line("Guard state could not be read. Guard is unavailable.");
      return nullptr;
    }
    store = std::move(*read);
  } else if (!text.error().is(files::NotFound)) {
    return nullptr;
  }
  auto monitor = std::make_shared<guardMonitor>(sys, dir, std::move(store));
  // Started only now, because the worker is given a reference to the monitor, which has to be
  // complete and at its final address.
  monitor->clips.start(*monitor);
  return monitor;
}

}  // namespace vorn::backend
