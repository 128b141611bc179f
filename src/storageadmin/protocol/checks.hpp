#pragma once
// The field rules of the request records that both sides check: camera names and sources,
// interface names and addresses, time zones and the export sizes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ip/address.hpp"
#include "platform/system.hpp"

namespace vorn::storageadmin {

// 1 to 48 of a-z, 0-9 and "-", not starting with "-".
bool ValidCameraName(std::string_view name);
// The URL rule of a camera source: rtsp scheme in any case, a host, no fragment, no
// control or space character, at most 2048 bytes.
bool ValidCameraURL(std::string_view rtsp);

// A kernel interface name: 1 to 15 characters, the first a letter or digit.
bool validInterfaceName(std::string_view name);
// A plain IPv4 global unicast address: not 0.0.0.0, 255.255.255.255, loopback,
// link-local or multicast.
bool usableIPv4(const ip::Address& a);

// A time-zone name the zone database has: letters, digits, "_", "+" and "-" in parts
// joined by "/", each part starting with a letter, naming a zone file of the database.
bool validTimezone(const platform::System& sys, std::string_view zone);

// The most cameras a configuration backup holds.
inline constexpr std::size_t MaxBackupCameras = 64;

inline constexpr std::int64_t MaxExportPhotoBytes = 16777216;        // 16 MiB, a "jpg"
inline constexpr std::int64_t maxExportClipBytes = 17179869184;      // 16 GiB, an "mp4"

}  // namespace vorn::storageadmin
