/*
 * Derives a camera's maker and channel from the path of its stream address, writes them to the
 * live directory, and clears HLS output there. Saving builds the record with deviceSourceOf and
 * replaces the file as a whole; a path that fits no known form still yields a record with its host
 * name. Both saving and clearing build their paths with livePath and report no failure.
 */
#include "recorder/runtime_dir.hpp"
#include "text/ascii.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "files/atomic_file.hpp"
#include "recorder/stream_profiles.hpp"

namespace vorn::recorder {
namespace {

// strconv.Atoi: optional sign, decimal digits, nothing else; 0 when it is not a number.
int atoiOrZero(std::string_view s) {
  // from_chars takes a minus but no plus, so one plus is stripped by hand: "+5" gives 5, while
  // "++5" and "+-5" give 0.
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return 0;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters and values too large for an int also give 0, which means no channel.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

std::string livePath(std::string_view live, std::string_view name) {
  std::string p(live);
  p += '/';
  p += name;
  return p;
}

DeviceSource deviceSourceOf(const url::URL& address) {
  DeviceSource d;
  d.address = address.hostname();
  const std::string& path = address.path;
  if (auto m = channelPath().find(path)) {
    d.vendor = "Hikvision";
    d.channel = atoiOrZero((*m)[1]);
  } else if (auto legacy = legacyChannel().find(path)) {
    d.vendor = "Hikvision";
    d.channel = atoiOrZero((*legacy)[1]);
  } else if (text::EqualFold(path, "/cam/realmonitor")) {
    d.vendor = "Dahua";
    auto values = address.query();
    d.channel = atoiOrZero(values.get("channel"));
  } else if (ezvizStream().fullMatch(path)) {
    d.vendor = "EZVIZ";
  }
  return d;
}

void saveDeviceSource(const std::string& live, const url::URL& address) {
  files::WriteOptions options;
  options.mode = 0640;
  (void)files::WriteReplacing(livePath(live, DeviceSourceFile), deviceSourceOf(address).toJson().text(), options);
}

void removeLiveOutput(const std::string& live, std::string_view prefix) {
  DIR* dir = ::opendir(live.c_str());
  if (!dir) return;
  const std::string dashed = std::string(prefix) + "-";
  const std::string playlist = std::string(prefix) + ".m3u8";
  const std::string temporary = playlist + ".tmp";
  // Names are gathered first and unlinked after the directory is closed, so the removals cannot
  // disturb the reading.
  std::vector<std::string> doomed;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // The dash is part of the comparison: for "grid", "grid-1.ts" goes but "grid2.ts" stays.
    if (name.substr(0, dashed.size()) == dashed || name == playlist || name == temporary) doomed.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : doomed) ::unlink(livePath(live, name).c_str());
}

}  // namespace vorn::recorder
