/*
 * Turns capture identifiers, segment numbers and start times into the file names used on the
 * recordings volume, and recognises those names again. A capture's prefix goes into
 * segmentPattern, by which ffmpeg numbers its files, and into partialName, which predicts the same
 * names; clipName later turns a finished partial name into the published one. The two name tests
 * share one tail check for number and extension. openCameraStorage walks from the volume down to
 * the camera's folder, one opened directory at a time.
 */
#include "recorder/recordings_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <fmt/format.h>

#include "crypto/random.hpp"
#include "mounted/mount_guard.hpp"
#include "platform/paths.hpp"

namespace vorn::recorder {

const patterns::Pattern& cameraName() {
  static const patterns::Pattern re(CameraNameExpression);
  return re;
}

const patterns::Pattern& incompleteClip() {
  static const patterns::Pattern re(R"(^capture-[A-Z2-7]{26}-[0-9]{6,}\.partial$)");
  return re;
}

const patterns::Pattern& completedClip() {
  static const patterns::Pattern re(R"(^[0-9]{8}T[0-9]{6}Z-[A-Z2-7]+-(C-)?[0-9]{6,}\.mp4$)");
  return re;
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool base32(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// At least six digits from `at`, then exactly `suffix` to the end.
bool sequenceThen(std::string_view s, size_t at, std::string_view suffix) {
  size_t end = at;
  while (end < s.size() && digit(s[end])) ++end;
  return end - at >= 6 && s.substr(end) == suffix;
}

}  // namespace

// 29 is the shortest match: 17 characters of time stamp with its dash, one base32 character, a
// dash, six digits and ".mp4". Checking it first keeps the fixed indexes in range.
bool isCompletedClipName(std::string_view s) {
  // <8 digits>T<6 digits>Z-<base32>+-[C-]<6+ digits>.mp4
  if (s.size() < 29 || s[8] != 'T' || s[15] != 'Z' || s[16] != '-') return false;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && !digit(s[i])) return false;
  size_t i = 17;
  while (i < s.size() && base32(s[i])) ++i;
  if (i == 17 || i >= s.size() || s[i] != '-') return false;
  ++i;
  // The optional "C-" is skipped here because the base32 run stopped at the dash before it.
  if (i + 1 < s.size() && s[i] == 'C' && s[i + 1] == '-') i += 2;
  return sequenceThen(s, i, ".mp4");
}

bool isIncompleteClipName(std::string_view s) {
  // capture-<26 base32>-<6+ digits>.partial
  constexpr std::string_view Prefix = "capture-";
  // Eight characters of prefix plus 27 make index 34, the second dash, readable and let the digits
  // start at 35.
  if (s.size() < Prefix.size() + 27 || s.substr(0, Prefix.size()) != Prefix) return false;
  for (size_t i = Prefix.size(); i < Prefix.size() + 26; ++i)
    if (!base32(s[i])) return false;
  if (s[Prefix.size() + 26] != '-') return false;
  return sequenceThen(s, Prefix.size() + 27, ".partial");
}

bool matchesName(const patterns::Pattern& pattern, std::string_view name) {
  // The patterns are told apart by address, which works because each accessor returns its one
  // static object; a copy would take the general match.
  if (&pattern == &completedClip()) return isCompletedClipName(name);
  if (&pattern == &incompleteClip()) return isIncompleteClipName(name);
  return pattern.fullMatch(name);
}

std::string newCaptureID() { return crypto::RandomText(); }

std::string clipTimeStamp(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// With partial "capture-X-000012.partial" and prefix "capture-X", seq is "-000012" and the name
// ends in "-C-000012.mp4". The partial must begin with the prefix and end in ".partial", as
// nothing here checks it.
std::string clipName(WallTime start, std::string_view id, std::string_view partial, std::string_view prefix) {
  // partial = prefix + "-" + NNNNNN + ".partial": keep "-NNNNNN".
  std::string_view seq = partial.substr(prefix.size());
  seq.remove_suffix(std::string_view(".partial").size());
  return fmt::format("{}-{}-C{}.mp4", clipTimeStamp(start), id, seq);
}

// Six digits is a minimum width: 1000000 is written with seven, which the name tests accept.
std::string partialName(std::string_view prefix, uint64_t n) { return fmt::format("{}-{:06d}.partial", prefix, n); }

std::string segmentPattern(std::string_view prefix) { return std::string(prefix) + "-%06d.partial"; }

std::vector<std::string> segmentOutputArgs(std::string_view seconds, std::string_view pattern) {
  return {"-map",           "0:v:0", "-an",           "-c:v",      "copy",
          "-aspect",        "16:9",  "-f",            "segment",   "-segment_format",
          "mp4",            "-segment_format_options", std::string(FragmentedMp4Options),
          "-segment_time", std::string(seconds), "-reset_timestamps", "1",
          "-segment_list_type", "csv", "-segment_list", "pipe:1", std::string(pattern)};
}

Result<mounted::Root> openCameraStorage(const platform::System& sys, const std::string& camera) {
  auto volume = mounted::OpenRoot(sys.path(platform::paths::RecordingsVolume));
  if (!volume) return volume.error();
  auto st = volume->lstat(RecordingsFolder);
  // The recordings folder must already exist as a real directory; lstat refuses a link, and only
  // the camera folder below is created.
  if (!st || !S_ISDIR(st->st_mode)) return Error("prepare the recording directory on the assigned volume");
  auto recordings = volume->openRoot(RecordingsFolder);
  if (!recordings) return recordings.error();
  if (auto made = recordings->mkdir(camera, 0750); !made && made.error().errnum() != EEXIST) return made.error();
  return recordings->openRoot(camera);
}

}  // namespace vorn::recorder
