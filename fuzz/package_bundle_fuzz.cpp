// Unpacking of package bundles on arbitrary bytes: no crash, and whatever the archive holds,
// only flat regular files named "Packages.gz" or "*.deb" land in the destination and nothing
// outside it. Inputs that start with "T" describe tar entries (type, name, content), written
// into a real archive first, so the entry rules see names and types random bytes would not.
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "storageadmin/package_bundles.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string entries(const std::uint8_t* data, std::size_t size) {
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) std::abort();
  vorn::fuzzing::AppendEntries(a, data, size);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path work = vorn::fuzzing::WorkDir("vorn-bundle-fuzz-");
  const fs::path dest = work / "source";
  const std::string bundle = size > 0 && data[0] == 'T' ? entries(data, size)
                                                        : std::string(reinterpret_cast<const char*>(data), size);
  fs::create_directories(dest);
  (void)vorn::storageadmin::unpackSSHRepository(bundle, dest.string());
  for (auto& e : fs::directory_iterator(dest)) {
    check(e.is_regular_file() && !e.is_symlink());
    const std::string name = e.path().filename().string();
    check(name == "Packages.gz" || (name.size() >= 4 && name.compare(name.size() - 4, 4, ".deb") == 0));
  }
  std::size_t names = 0;
  for (auto& e : fs::directory_iterator(work)) {
    (void)e;
    ++names;
  }
  check(names == 1);
  fs::remove_all(dest);
  return 0;
}
