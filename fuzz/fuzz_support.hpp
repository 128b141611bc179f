#pragma once
// What several fuzz targets share: an answer that only keeps its status, a work folder per
// run, and tar entries described by the input (type, name, content), so that entry rules
// see names and types random bytes would not reach.
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "http/response.hpp"

namespace vorn::fuzzing {

// Keeps the status; a take-over of the connection fails.
class StatusAnswer final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int s) override {
    if (status_ == 0) status_ = s;
  }
  Status write(std::string_view) override {
    writeHeader(200);
    return {};
  }
  Status flush() override { return {}; }
  Status extendWriteDeadline(std::chrono::nanoseconds) override { return {}; }
  Status extendReadDeadline(std::chrono::nanoseconds) override { return {}; }
  Result<std::unique_ptr<http::Connection>> takeOver() override { return Error("no connection"); }
  int status() const override { return status_; }

 private:
  http::Headers headers_;
  int status_ = 0;
};

// "/tmp/<prefix><pid>", made empty. libFuzzer leaves without running exit handlers, so the
// folders of earlier runs whose process is gone are cleared first.
inline std::filesystem::path WorkDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/tmp", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
  }
  fs::path d = "/tmp/" + prefix + std::to_string(::getpid());
  fs::remove_all(d, ec);
  fs::create_directories(d);
  return d;
}

// Writes the entries `data` describes after its first byte to the open writer `a`: per
// entry a type byte, a name length, the name, a content length (one byte) and the content.
inline void AppendEntries(struct archive* a, const std::uint8_t* data, std::size_t size) {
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
}

}  // namespace vorn::fuzzing
