#pragma once
// Names the owner gives disks. Each top-level disk gets an identifier from what its hardware
// reports (so a name stays with the disk, not with "sdb"), and a scope that says how long a
// name lasts: saved in disk-names.json, kept for this process, or only while it stays attached.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/storage/storage_inventory.hpp"
#include "http/handler.hpp"
#include "platform/system.hpp"

namespace vorn::backend {

inline constexpr std::string_view DiskNamesFile = "disk-names.json";

// "wwn:", "serial:" + model + NUL + serial, "table:" or "filesystem:" key; "" when none.
std::string stableDiskKey(const BlockDevice& disk);
// "attached:" + kernel name + ":" + the disk's diskseq; "" when there is none.
std::string diskAttachmentKey(const platform::System& sys, std::string_view kernelName);

class DiskNames {
 public:
  // `directory`: the state directory (may be empty: names then last for the session).
  DiskNames(const platform::System& sys, std::string directory, bool preview);

  // Sets diskId, nameScope and displayName on each top-level device.
  void annotate(std::vector<BlockDevice>& disks);
  Result<std::map<std::string, std::string>> load();
  Status set(const std::string& id, const std::string& name, const std::string& scope);

  // PUT /api/storage/disks/{id}/name.
  http::Handler changeName();

 private:
  Result<std::map<std::string, std::string>> loadLocked();

  const platform::System& sys_;
  std::string directory_;
  bool preview_;
  std::mutex mu_;
  std::map<std::string, std::string> session_;
};

// A name as the owner may give it: trimmed of white space, at most 60 code points, no
// control characters. Nothing when it breaks the rule.
std::optional<std::string> cleanDiskName(std::string_view name);

}  // namespace vorn::backend
