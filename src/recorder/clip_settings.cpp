/*
 * Reads the clip length setting from its file and settles on a usable value. The file's text is
 * parsed as JSON, its minutes are laid over the default, and the result is taken only if it is one
 * of the permitted lengths. The default stands on each failing path, with the error beside it.
 */
#include "recorder/clip_settings.hpp"
#include "text/ascii.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/paths.hpp"

namespace vorn::recorder {
namespace {

Error invalidDuration() { return Error("invalid recording clip duration"); }

}  // namespace

Result<ClipSettings> ClipSettings::fromJson(const json::Value& v, ClipSettings start) {
  if (v.is_null()) return start;
  if (!v.is_object()) return Error("clip settings must be a JSON object", &json::ErrType);
  // An exact key wins over one that differs in case; of equal matches the last counts.
  const json::Value* exact = nullptr;
  const json::Value* folded = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "minutes") exact = &it.value();
    else if (text::EqualFold(it.key(), "minutes")) folded = &it.value();
  }
  const json::Value* m = exact ? exact : folded;
  if (!m || m->is_null()) return start;
  if (m->is_number_integer()) {
    auto n = m->get<int64_t>();
    // An unsigned value above INT64_MAX would wrap in the signed conversion: 18446744073709551615
    // becomes -1, which the int range test below would let through.
    if (m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(INT64_MAX))
      return Error("minutes out of range", &json::ErrType);
    if (n < INT32_MIN || n > INT32_MAX) return Error("minutes out of range", &json::ErrType);
    start.Minutes = int(n);
    return start;
  }
  // A number written with a fraction, even 10.0, is stored as floating point and ends here.
  return Error("minutes must be an integer", &json::ErrType);
}

ClipLength ReadClipSettings(const platform::System& sys) {
  // Starts at DefaultClipMinutes, so every early return below hands back a valid length.
  ClipLength out;
  std::string path = sys.path(platform::paths::RecordingSettings);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the normal unset state and is not reported.
    if (errno != ENOENT) out.error = SystemError("open " + path, errno);
    return out;
  }
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = SystemError("read " + path, errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);

  // Parsing with exceptions off marks bad text, an empty file included, as discarded instead of
  // throwing.
  json::Value doc = json::Value::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    out.error = invalidDuration();
    return out;
  }
  // An object without minutes, or a bare null, keeps the default and is valid; 15 parses as an
  // integer but fails Valid().
  auto s = ClipSettings::fromJson(doc, ClipSettings{DefaultClipMinutes});
  if (!s || !s->Valid()) {
    out.error = invalidDuration();
    return out;
  }
  out.minutes = s->Minutes;
  return out;
}

}  // namespace vorn::recorder
