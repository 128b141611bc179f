#pragma once
// Serving content with conditional requests and byte ranges: Last-Modified, If-Modified-Since
// (304), If-Unmodified-Since (412), If-Range, one range (206), several ranges
// (multipart/byteranges), unsatisfiable ranges (416 "bytes */size"), HEAD without a body,
// Content-Type from the name's extension unless the handler set one.
// FileServer answers a read-only tree: index.html for directories, ".../index.html"
// redirected to "./", a plain listing for a directory without one.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "http/handler.hpp"
#include "http/http_time.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace vorn::http {

// The content type for a file name by its extension (case-insensitive), or
// "application/octet-stream".
std::string_view ContentTypeFor(std::string_view name);

// Serves `size` bytes of the open file `fd` (read with pread; the offset is untouched).
// `modTime` zero (the epoch) sends no Last-Modified and skips the date preconditions.
void ServeFile(ResponseWriter& w, Request& r, int fd, std::string_view name, WallTime modTime,
               std::int64_t size);
// Serves bytes held in memory the same way.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, WallTime modTime,
                  std::string_view content);

extern const ErrorKind NotExist;    // the path names nothing: 404
extern const ErrorKind Permission;  // the path may not be read: 403

struct FileEntry {
  std::string name;  // base name
  bool isDir = false;
  std::int64_t size = 0;
  WallTime modTime{};
};

// A read-only tree of files, such as the embedded dashboard. Paths are clean, absolute
// ("/", "/assets/app.js").
class FileSystem {
 public:
  struct File {
    FileEntry entry;
    // A file's bytes; they stay valid as long as the file system does.
    std::string_view content;
  };
  virtual ~FileSystem() = default;
  // The file or directory at `path`; NotExist when there is none.
  virtual Result<File> open(std::string_view path) const = 0;
  // The entries of the directory at `path`.
  virtual Result<std::vector<FileEntry>> list(std::string_view path) const = 0;
};

// A handler serving `files` by the request path; the file system must outlive it.
Handler FileServer(std::shared_ptr<const FileSystem> files);

}  // namespace vorn::http
