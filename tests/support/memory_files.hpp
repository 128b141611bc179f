#pragma once
// A small in-memory file tree for handlers that serve files.
#include <map>
#include <string>

#include "http/file_server.hpp"

namespace vorn::testing {

class MemoryFiles : public http::FileSystem {
 public:
  // Every file and folder carries `modified` as its modification time.
  explicit MemoryFiles(http::WallTime modified = {}) : modified_(modified) {}
  // path is absolute ("/assets/a.css"); parent folders exist implicitly.
  void add(std::string path, std::string content) { files_[std::move(path)] = std::move(content); }
  Result<File> open(std::string_view path) const override;
  Result<std::vector<http::FileEntry>> list(std::string_view path) const override;

 private:
  bool isDir(std::string_view path) const;
  http::WallTime modified_;
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace vorn::testing
