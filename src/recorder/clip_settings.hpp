#pragma once
// The one clip length of all cameras, kept by the helper in /etc/korvel-vorn-recording.json
// and read by every recorder when a capture starts and after each published clip.
#include <optional>

#include "errors/error.hpp"
#include "json/object.hpp"
#include "platform/system.hpp"

namespace vorn::recorder {

inline constexpr int DefaultClipMinutes = 10;

struct ClipSettings {
  int Minutes = 0;  // "minutes": 10, 20, 30 or 60

  bool Valid() const { return Minutes == 10 || Minutes == 20 || Minutes == 30 || Minutes == 60; }
  json::Object toJson() const { return json::Object().always("minutes", Minutes); }
  // Keys matched without regard to case, unknown keys ignored, null leaves the record as
  // it is; anything else than an object, or minutes that are not an integer, is an error.
  static Result<ClipSettings> fromJson(const json::Value& v, ClipSettings start);
};

// The clip length in use; never outside the four lengths. `error` is set when the file
// exists but cannot be read or used, and then `minutes` is DefaultClipMinutes.
struct ClipLength {
  int minutes = DefaultClipMinutes;
  std::optional<Error> error;
};

ClipLength ReadClipSettings(const platform::System& sys);

}  // namespace vorn::recorder
