#pragma once
// A small in-memory file tree for handlers that serve files.
#include <map>
#include <string>

#include "http/file_server.hpp"

namespace vorn::testing {

class MemoryFiles : public http::FileSystem {
 public:
  // path is absolute ("/assets/a.css"); parent folders exist implicitly.
  void add(std::string path, std::string content) { files_[std::move(path)] = std::move(content); }
  Result<File> open(std::string_view path) const override;
  Result<std::vector<http::FileEntry>> list(std::string_view path) const override;

 private:
  bool isDir(std::string_view path) const;
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace vorn::testing
