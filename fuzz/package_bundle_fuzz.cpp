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

#include "storageadmin/package_bundles.hpp"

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
      if (name.rfind("vorn-bundle-fuzz-", 0) != 0) continue;
      const long pid = std::strtol(name.c_str() + 17, nullptr, 10);
      if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
    }
    fs::path d = "/tmp/vorn-bundle-fuzz-" + std::to_string(::getpid());
    fs::remove_all(d, ec);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// "T", then per entry: type byte, name length, name, content length (one byte), content.
std::string entries(const std::uint8_t* data, std::size_t size) {
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) std::abort();
  std::size_t i = 1;
  auto take = [&](std::size_t n) {
    std::string s(reinterpret_cast<const char*>(data + std::min(i, size)), std::min(n, size - std::min(i, size)));
    i += n;
    return s;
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
  out.resize(used);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& work = workDir();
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
