#pragma once
// Two small live feeds about the disks: the header's activity lights (one per disk, labelled
// by what it does, with the kernel's read and write counters) and a server-sent event stream
// that says "changed" whenever udev reports an event on a block device.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/storage/storage_inventory.hpp"
#include "http/handler.hpp"
#include "platform/system.hpp"
#include "tasks/slots.hpp"

namespace vorn::backend {

struct HeaderDisk {
  std::string Name;
  std::string Label;  // "OS Disk", "OS + Storage" or "Storage N"
  std::vector<std::string> Roles;
  std::optional<std::uint64_t> Reads;
  std::optional<std::uint64_t> Writes;
  json::Object toJson() const;
};

std::vector<HeaderDisk> headerDisks(const StorageInventory& inventory);

struct DiskCounters {
  std::optional<std::uint64_t> reads, writes;
};
// Reads and writes completed, from /sys/class/block/<name>/stat; both absent when unreadable.
DiskCounters diskCounters(const platform::System& sys, std::string_view kernelName);

// GET /api/storage/activity: the disk list is read at most every 10 s, the counters every time.
class DiskActivity {
 public:
  DiskActivity(const platform::System& sys, bool preview) : sys_(sys), preview_(preview) {}
  http::Handler handler();

 private:
  const platform::System& sys_;
  bool preview_;
  std::mutex mu_;
  std::optional<platform::System::WallClock::time_point> sampled_;
  std::vector<HeaderDisk> disks_;
};

// At most this many event streams (each with its own udevadm) run at once in the process:
// the services hold the one set of slots.
inline constexpr int MaxDiskEventStreams = 8;

// GET /api/storage/events.
http::Handler streamDiskEvents(const platform::System& sys, std::shared_ptr<tasks::Slots> streams);

}  // namespace vorn::backend
