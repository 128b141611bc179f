#pragma once
// Gzip-compressed tar archives made by tests, holding exactly the entries given (bad ones
// included: links, devices, names with directories).
#include <archive_entry.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn::testing {

struct TarEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  std::string link;  // symbolic or hard link target
  mode_t perm = 0644;
};

// The archive's bytes.
std::string TarGz(const std::vector<TarEntry>& entries);
// The archive written to `path`.
void WriteTarGz(const std::string& path, const std::vector<TarEntry>& entries);

}  // namespace vorn::testing
