#pragma once
// Firmware upgrade of a scanned ONVIF device: the browser uploads the maker's file, the
// device says over ONVIF where and when to send it, and the appliance posts it there from
// the spooled upload. Two transfers at once on the appliance, one per device.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/local_admin.hpp"
#include "discovery/nearby.hpp"
#include "http/handler.hpp"
#include "platform/system.hpp"
#include "tasks/context.hpp"
#include "tasks/slots.hpp"

namespace vorn::backend {

inline constexpr std::int64_t FirmwareRequestLimit = 268500992;   // 256 MiB + 64 KiB
inline constexpr std::uint64_t FirmwareFileLimit = 268435456;     // 256 MiB
inline constexpr std::size_t FirmwareFormMemory = 2 << 20;
inline constexpr auto FirmwareReadDeadline = std::chrono::seconds(180);
inline constexpr auto FirmwareWriteDeadline = std::chrono::seconds(480);
inline constexpr auto FirmwareDeviceDeadline = std::chrono::seconds(300);
inline constexpr auto FirmwareLongestDelay = std::chrono::seconds(120);

// An ISO 8601 duration of days, hours, minutes and seconds ("P1DT2H", "PT1M30.5S"); nothing
// for anything else (years, months, weeks, "P", "PT", more than three digits a part).
std::optional<std::chrono::nanoseconds> firmwareDuration(std::string_view text);

// Transfers at once, taken without waiting.
using FirmwareSlots = tasks::Slots;

// Two transfers at once: the dashboard's services hold the one set of the process.
inline constexpr int FirmwareTransfers = 2;

struct FirmwareOptions {
  // Where uploads beyond the form memory are spooled (on disk: /tmp may live in memory).
  std::string spoolDirectory;
  // Waits out the device's upload delay; false when the context ended first.
  std::function<bool(const tasks::Context&, std::chrono::nanoseconds)> wait =
      [](const tasks::Context& ctx, std::chrono::nanoseconds d) {
        return ctx.sleepFor(std::chrono::duration_cast<tasks::Clock::duration>(d));
      };
};

// POST /api/cameras/devices/{id}/firmware.
http::Handler cameraFirmware(const platform::System& sys, FirmwareOptions options, discovery::NearbyCache& cache,
                             FirmwareSlots& slots, CameraMutations& mutations);

}  // namespace vorn::backend
