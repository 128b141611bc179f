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

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// libFuzzer leaves without running exit handlers, so each run clears the folders of runs
// whose process is gone; its own is named after its process id.
const fs::path& workDir() {
  static const fs::path dir = [] {
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/tmp", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("vorn-addons-fuzz-", 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + 17, nullptr, 10);
      if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
    }
    fs::path d = "/tmp/vorn-addons-fuzz-" + std::to_string(::getpid());
    fs::remove_all(d, ec);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// "T", then per entry: type byte, name length, name, content length (one byte), content.
void writeEntries(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) std::abort();
  std::size_t i = 1;
  auto take = [&](std::size_t n) {
    std::string out(reinterpret_cast<const char*>(data + std::min(i, size)), std::min(n, size - std::min(i, size)));
    i += n;
    return out;
  };
  static const mode_t types[] = {AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO, AE_IFBLK, AE_IFSOCK};
  while (i + 2 <= size) {
    const std::uint8_t t = data[i++];
    const std::string name = take(data[i++]);
    const std::string content = i < size ? take(data[i++]) : std::string();
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const mode_t type = types[t % 7];
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, 0777);
    if (type == AE_IFLNK) archive_entry_set_symlink(e, content.c_str());
    if (type == AE_IFREG && (t & 0x80)) archive_entry_set_hardlink(e, content.c_str());
    const bool body = type == AE_IFREG && !(t & 0x80);
    archive_entry_set_size(e, body ? la_int64_t(content.size()) : 0);
    if (archive_write_header(a, e) == ARCHIVE_OK && body) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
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
