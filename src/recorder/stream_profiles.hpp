#pragma once
// A camera usually offers a main and a sub stream; the recorder records the configured one
// and derives the other's address from the path conventions of the common camera makers.
#include <optional>

#include "patterns/pattern.hpp"
#include "recorder/live_profile.hpp"
#include "url/url.hpp"

namespace vorn::recorder {

// Path patterns, matched against the URL's decoded path.
const patterns::Pattern& hikvisionStream();        // (?i)^/streaming/channels/[1-9][0-9]*0[12]/?$
const patterns::Pattern& ezvizStream();            // (?i)^/ch[1-9][0-9]*/(?:main|sub)/?$
const patterns::Pattern& hikvisionLegacyStream();  // (?i)^/h264/ch[1-9][0-9]*/(?:main|sub)/av_stream/?$
const patterns::Pattern& channelPath();            // channel number in group 1
const patterns::Pattern& legacyChannel();          // channel number in group 1

struct StreamProfiles {
  LiveProfile profile;                 // of the configured stream
  std::optional<url::URL> alternate;   // the other stream, when a convention applies
  LiveProfile alternateProfile;        // empty without an alternate
};

StreamProfiles streamProfiles(const url::URL& source);

}  // namespace vorn::recorder
