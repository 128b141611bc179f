/*
 * Serves the header's disk lights and a stream that tells the browser when a block device changes.
 * For the lights, DiskActivity keeps a short-lived labelled disk list under a mutex and adds fresh
 * kernel counters to a copy of it on each request. For the stream, a thread reads udevadm's output
 * and raises a flag in a ChangeQueue, while the request's own thread waits on that flag and writes
 * the events. The queue and the child process live on the request's stack, so the reader is joined
 * before the handler returns.
 */
#include "backend/storage/disk_activity.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <thread>

#include "files/names.hpp"
#include "files/read_file.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/sse.hpp"
#include "http/writers.hpp"
#include "platform/paths.hpp"
#include "process/command.hpp"
#include "text/ascii.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
namespace paths = platform::paths;

constexpr auto InventoryMaxAge = 10s;
constexpr auto Heartbeat = 10s;
constexpr auto WriteTimeout = 5s;

// Walks the device and all its descendants, so a disk counts as the system disk when a partition
// or a deeper layer is mounted at "/". Roles gather in the order found, without repeats.
void collect(const BlockDevice& d, const StorageInventory& inv, bool& system, std::vector<std::string>& roles) {
  if (d.mountedAt("/")) system = true;
  for (const StorageRole& role : inv.Roles)
    if (!role.Device.empty() && role.Device == d.Path && std::find(roles.begin(), roles.end(), role.Role) == roles.end())
      roles.push_back(role.Role);
  for (const BlockDevice& c : d.Children) collect(c, inv, system, roles);
}

// The whole text must be a decimal number that fits 64 bits: "12x", "-1", an empty text and an
// overflow all give nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "UDEV  [12.3] change ...", not the "UDEV - the event which ..." heading udevadm starts with.
bool isUdevEvent(std::string_view line) {
  // The search starts at the space after "UDEV": in "UDEV  [12.3]" the next character found is
  // "[", in the heading it is "-".
  if (!line.starts_with("UDEV ")) return false;
  auto at = line.find_first_not_of(' ', 4);
  return at != std::string_view::npos && line[at] == '[';
}

// The one pending change between udevadm's reader and the stream: a burst collapses into it.
struct ChangeQueue {
  std::mutex mu;
  std::condition_variable_any cv;
  bool pending = false;
  bool closed = false;
  void offer() {
    std::lock_guard lock(mu);
    pending = true;
    cv.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

}  // namespace

json::Object HeaderDisk::toJson() const {
  return json::Object()
      .always("name", Name)
      .always("label", Label)
      .whenNotEmpty("roles", Roles)
      .whenPresent("reads", Reads)
      .whenPresent("writes", Writes);
}

// Storage numbers follow inventory order and skip system disks. With sda for data, sdb holding "/"
// and sdc for data, the labels are Storage 1, OS Disk, Storage 2, and the result lists OS Disk
// first.
std::vector<HeaderDisk> headerDisks(const StorageInventory& inventory) {
  std::vector<HeaderDisk> out;
  int storage = 0;
  for (const BlockDevice& d : inventory.Devices) {
    HeaderDisk h;
    h.Name = d.Name;
    bool system = false;
    collect(d, inventory, system, h.Roles);
    if (!system) h.Label = "Storage " + std::to_string(++storage);
    else h.Label = h.Roles.empty() ? "OS Disk" : "OS + Storage";
    out.push_back(std::move(h));
  }
  // "OS " with its space matches both system labels. The partition is stable, so the Storage disks
  // stay in number order.
  std::stable_partition(out.begin(), out.end(), [](const HeaderDisk& h) { return h.Label.starts_with("OS "); });
  return out;
}

// The name becomes part of a path, so it has to be a plain file name first. Field 0 is reads
// completed and field 4 writes completed; if either fails to parse, both are left out.
DiskCounters diskCounters(const platform::System& sys, std::string_view kernelName) {
  if (!files::PlainName(kernelName)) return {};
  auto stat = files::ReadFile(sys.path(paths::SysClassBlock) + "/" + std::string(kernelName) + "/stat", 4096);
  if (!stat) return {};
  std::vector<std::string_view> fields = text::Fields(*stat);
  if (fields.size() <= 7) return {};
  auto reads = number(fields[0]);
  auto writes = number(fields[4]);
  if (!reads || !writes) return {};
  return {reads, writes};
}

// The handler keeps a bare pointer to this object, which must outlive it.
http::Handler DiskActivity::handler() {
  return [this](http::ResponseWriter& w, http::Request& r) {
    if (preview_) {
      http::WriteJson(w, 200, json::EncodeLine(json::ToValue(headerDisks(sampleInventory()))));
      return;
    }
    std::vector<HeaderDisk> disks;
    {
      // Held while the inventory is read, so requests that arrive with a stale list wait for one
      // read instead of starting their own.
      std::unique_lock lock(mu_);
      auto now = sys_.now();
      // A clock set back counts as stale too, so the list never freezes.
      if (!sampled_ || now - *sampled_ >= InventoryMaxAge || now < *sampled_) {
        auto read = readStorage(sys_, r.context());
        if (!read.status) {
          // Released before answering, so a slow client does not hold up the others. sampled_ is
          // unchanged after a failure, so the next request tries again.
          lock.unlock();
          http::WriteError(w, 503, "Disk inventory is unavailable.");
          return;
        }
        disks_ = headerDisks(read.inventory);
        sampled_ = now;
      }
      // Copied out so that the counters are read, and the answer written, without the lock.
      disks = disks_;
    }
    for (HeaderDisk& d : disks) {
      auto c = diskCounters(sys_, d.Name);
      d.Reads = c.reads;
      d.Writes = c.writes;
    }
    http::WriteJson(w, 200, json::EncodeLine(json::ToValue(disks)));
  };
}

http::Handler streamDiskEvents(const platform::System& sys, std::shared_ptr<tasks::Slots> streams) {
  return [&sys, streams = std::move(streams)](http::ResponseWriter& w, http::Request& r) {
    // The lease lasts until the handler returns, so a slot stays taken for as long as its stream
    // is open.
    auto lease = streams->tryTake();
    if (!lease) {
      http::WriteError(w, 503, "Too many live disk update streams are open. Close another Storage page and try again.");
      return;
    }
    auto [ctx, cancel] = r.context().withCancel();
    // stdbuf -oL makes udevadm flush after each line; writing to a pipe it would otherwise hold
    // events back until its buffer filled.
    auto started = process::Command(sys.path(paths::Stdbuf),
                                    {"-oL", sys.path(paths::Udevadm), "monitor", "--udev", "--subsystem-match=block"})
                       .stderrTo(process::Output::Discard)
                       .ownProcessGroup()
                       .start(ctx);
    if (!started) {
      cancel.request_stop();
      http::WriteError(w, 503, "Live disk updates are unavailable.");
      return;
    }
    process::Running& child = *started;
    ChangeQueue queue;
    std::thread reader([&] {
      // Events udevadm printed together count as one change, however the threads are scheduled.
      bool seen = false;
      while (true) {
        auto line = child.readLine();
        if (!line || !*line) break;
        seen = seen || isUdevEvent(**line);
        // Offers once no further line is waiting: three event lines printed together give one
        // change.
        if (seen && !child.lineWaiting()) {
          queue.offer();
          seen = false;
        }
      }
      if (seen) queue.offer();
      queue.close();
    });

    http::EventStream events(w, "no-store");
    events.setWriteTimeout(WriteTimeout);
    if (events.comment("watching disks")) {
      std::stop_token leave = r.stopToken();
      auto nextTick = std::chrono::steady_clock::now() + Heartbeat;
      std::unique_lock lock(queue.mu);
      while (true) {
        queue.cv.wait_until(lock, leave, nextTick, [&] { return queue.pending || queue.closed; });
        if (leave.stop_requested() || queue.closed) break;
        bool changed = queue.pending;
        // Cleared under the lock before sending, so a change that arrives during the write sets it
        // again and gets its own event.
        queue.pending = false;
        // Writing to the client can block, and the reader needs this mutex to offer or close.
        lock.unlock();
        Status s;
        if (changed) {
          s = events.send("changed");
        } else {
          s = events.comment("watching disks");
          // Only a heartbeat moves the tick. Sending a change leaves it alone, so comments keep
          // going out about every 10 s on a busy stream too.
          nextTick = std::chrono::steady_clock::now() + Heartbeat;
        }
        lock.lock();
        if (!s) break;
      }
    }
    // Kill udevadm, let the reader see the end of its output, then reap.
    cancel.request_stop();
    child.cancel();
    reader.join();
    (void)child.wait();
  };
}

}  // namespace vorn::backend
