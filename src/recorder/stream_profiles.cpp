/*
 * Recognizes four address layouts and derives the other stream's URL by swapping the one part that
 * tells main from sub. The new URL starts as a copy of the source, so everything outside the path
 * or query stays the same. An address that fits no layout gets the main profile and no alternate.
 */
#include "recorder/stream_profiles.hpp"
#include "text/ascii.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vorn::recorder {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

StreamProfiles withAlternate(url::URL alternate, bool configuredSub) {
  StreamProfiles out;
  out.profile = configuredSub ? subProfile() : mainProfile();
  out.alternateProfile = configuredSub ? mainProfile() : subProfile();
  out.alternate = std::move(alternate);
  return out;
}

}  // namespace

const patterns::Pattern& hikvisionStream() {
  static const patterns::Pattern re("(?i)^/streaming/channels/[1-9][0-9]*0[12]/?$");
  return re;
}
const patterns::Pattern& ezvizStream() {
  static const patterns::Pattern re("(?i)^/ch[1-9][0-9]*/(?:main|sub)/?$");
  return re;
}
const patterns::Pattern& hikvisionLegacyStream() {
  static const patterns::Pattern re("(?i)^/h264/ch[1-9][0-9]*/(?:main|sub)/av_stream/?$");
  return re;
}
// Not anchored at the start, unlike hikvisionStream, so a path with a prefix still yields its
// channel. The last two digits are the stream: 1002 gives channel 10.
const patterns::Pattern& channelPath() {
  static const patterns::Pattern re("(?i)/streaming/channels/([1-9][0-9]*)0[12]/?$");
  return re;
}
const patterns::Pattern& legacyChannel() {
  static const patterns::Pattern re("(?i)/h264/ch([1-9][0-9]*)/(main|sub)/av_stream/?$");
  return re;
}

StreamProfiles streamProfiles(const url::URL& source) {
  url::URL alt = source;
  const std::string& path = source.path;

  if (hikvisionStream().fullMatch(path)) {
    bool slash = endsWith(path, "/");
    // Without the slash the stream digit is the last character: /Streaming/Channels/102/ is cut to
    // end in 102, counts as sub, and becomes /Streaming/Channels/101/ once the slash is back.
    std::string trimmed = slash ? path.substr(0, path.size() - 1) : path;
    bool sub = endsWith(trimmed, "02");
    trimmed.back() = sub ? '1' : '2';
    alt.path = trimmed + (slash ? "/" : "");
    return withAlternate(std::move(alt), sub);
  }

  if (text::EqualFold(path, "/cam/realmonitor")) {
    url::Values q = alt.query();
    std::string subtype = q.get("subtype");
    // A missing subtype counts as main, so the alternate gets subtype=1. Another value, such as 2,
    // falls through to the result without an alternate.
    if (subtype.empty() || subtype == "0" || subtype == "1") {
      bool sub = subtype == "1";
      q.set("subtype", sub ? "0" : "1");
      alt.rawQuery = q.encode();
      return withAlternate(std::move(alt), sub);
    }
  } else if (ezvizStream().fullMatch(path)) {
    bool slash = endsWith(path, "/");
    std::string trimmed = slash ? path.substr(0, path.size() - 1) : path;
    size_t cut = trimmed.rfind('/');
    bool sub = text::EqualFold(std::string_view(trimmed).substr(cut + 1), "sub");
    alt.path = trimmed.substr(0, cut + 1) + (sub ? "main" : "sub") + (slash ? "/" : "");
    return withAlternate(std::move(alt), sub);
  } else if (hikvisionLegacyStream().fullMatch(path)) {
    // The leading slash makes parts[0] empty, so /h264/ch1/main/av_stream has its stream name at
    // index 3, which the pattern guarantees to exist. A trailing slash gives an empty last part,
    // and the join restores it.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t slash = path.find('/', start);
      parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    bool sub = text::EqualFold(parts[3], "sub");
    parts[3] = sub ? "main" : "sub";
    std::string joined;
    for (size_t i = 0; i < parts.size(); i++) {
      if (i) joined += '/';
      joined += parts[i];
    }
    alt.path = joined;
    return withAlternate(std::move(alt), sub);
  }

  StreamProfiles none;
  none.profile = mainProfile();
  return none;
}

}  // namespace vorn::recorder
