// Unpacking of add-on packages on arbitrary bytes: no crash, and whatever the archive holds,
// nothing is written outside the destination and no file passes its size limit. Inputs that
// start with "T" describe tar entries (type, name, content), which are written into a real
// archive first, so the entry rules see names and types no random bytes would reach.
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/users/addon_installer.hpp"
#include "fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const fs::path& workDir() {
  static const fs::path dir = vorn::fuzzing::WorkDir("vorn-addons-fuzz-");
  return dir;
}

void writeEntries(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) std::abort();
  vorn::fuzzing::AppendEntries(a, data, size);
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& work = workDir();
  const fs::path archive = work / "pkg.tar.gz";
  const fs::path dest = work / "dest";
  if (size > 0 && data[0] == 'T') {
    writeEntries(archive, data, size);
  } else {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  fs::create_directories(dest);
  const vorn::backend::ExtractLimits limits{64, 1024};
  (void)vorn::backend::extractAddonTarGz(archive.string(), dest.string(), limits);

  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    check(!it->is_symlink());
    if (it->is_regular_file()) {
      check(it->file_size() <= limits.perEntry);
      total += it->file_size();
    } else {
      check(it->is_directory());
    }
  }
  check(total <= limits.total);
  std::size_t names = 0;
  for (auto& e : fs::directory_iterator(work)) {
    (void)e;
    ++names;
  }
  check(names == 2);
  fs::remove_all(dest);
  return 0;
}
