// The field check of a camera change, and the camera name rule.
#include <cstdint>

#include "patterns/pattern.hpp"
#include "recorder/recording_policy.hpp"
#include "text/ascii.hpp"
#include "storageadmin/protocol/checks.hpp"
#include "storageadmin/protocol/request.hpp"
#include "recorder/recordings_layout.hpp"
#include "url/url.hpp"

namespace vorn::storageadmin {
namespace {

// The next code point of UTF-8 text; a byte that starts no valid sequence reads as U+FFFD.
uint32_t nextRune(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // Checks the bound before the byte, so a sequence cut off at the end of the text is not read
  // past.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++i;
    return c;
  }
  // C0 and C1 are left out because they could only encode ASCII in two bytes. The bytes C2 A0 give
  // (2 << 6) | 0x20 = 0xA0, the no-break space that isSpace knows.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    uint32_t r = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return r;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    uint32_t r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // Overlong forms and surrogates are not accepted: E0 80 A0 would come out as 0x20, a space in
    // disguise, and falls through to the replacement character instead.
    if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) {
      i += 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  // Skipping a single byte lets decoding resume at the next one and guarantees that the caller's
  // loop ends. U+FFFD is neither control nor space, so malformed bytes do not fail that test by
  // themselves.
  ++i;
  return 0xFFFD;
}

bool isControl(uint32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Unicode white space (the White_Space property).
bool isSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

bool ValidCameraName(std::string_view name) { return recorder::cameraName().fullMatch(name); }

bool ValidCameraURL(std::string_view rtsp) {
  if (rtsp.size() > 2048) return false;
  for (size_t i = 0; i < rtsp.size();) {
    const uint32_t r = nextRune(rtsp, i);
    if (isControl(r) || isSpace(r)) return false;
  }
  // Any "#" starts a fragment, even an empty one.
  if (rtsp.find('#') != std::string_view::npos) return false;
  auto u = url::Parse(rtsp);
  if (!u) return false;
  return text::EqualFold(u->scheme, "rtsp") && !u->hostname().empty();
}

std::string Camera::retention() const { return retentionDays ? std::to_string(*retentionDays) : std::string(); }

// The flags pick one kind of change, tested in the order delete, installation, source, policy;
// with none set, the record must carry a source URL. Fields that the chosen kind does not use must
// be empty, so a contradictory request is refused rather than partly applied.
bool Camera::valid() const {
  if (!recordingWindow.empty() && recordingWindow.size() != 11) return false;
  if (!recorder::ValidatePolicy(recordingWindow, retention())) return false;
  if (!ValidCameraName(name)) return false;
  if (deleteCamera)
    return !editInstallation && !editPolicy && !editSource && rtsp.empty() && recordingWindow.empty() &&
           !retentionDays && !notInstalled;
  if (editInstallation)
    return notInstalled && !editPolicy && !editSource && rtsp.empty() && recordingWindow.empty() && !retentionDays;
  // Only an installation edit may carry this flag, and that case has returned above.
  if (notInstalled) return false;
  if (editSource) {
    if (editPolicy || !recordingWindow.empty() || retentionDays) return false;
    return ValidCameraURL(rtsp);
  }
  // A policy edit must state the retention, while the recording window may stay empty.
  if (editPolicy) return rtsp.empty() && retentionDays.has_value();
  // With no flag set, a window and a retention may accompany the URL; both passed the policy check
  // above.
  return ValidCameraURL(rtsp);
}

}  // namespace vorn::storageadmin
