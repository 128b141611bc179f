/*
 * Answers file and folder lookups from one sorted map of absolute paths to contents. Folders are
 * never stored: one exists while some path lies below it, and both open and list work this out
 * from path prefixes.
 */
#include "support/memory_files.hpp"

#include <set>

namespace vorn::testing {

bool MemoryFiles::isDir(std::string_view path) const {
  std::string prefix(path);
  // The closing slash keeps "/as" from passing as a folder because of "/assets/a.css".
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  // Sorted order puts the first path below the folder at the lower bound, so one comparison
  // settles it.
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

Result<http::FileSystem::File> MemoryFiles::open(std::string_view path) const {
  if (auto it = files_.find(path); it != files_.end()) {
    File f;
    f.entry.name = it->first.substr(it->first.rfind('/') + 1);
    f.entry.size = std::int64_t(it->second.size());
    f.entry.modTime = modified_;
    f.content = it->second;
    return f;
  }
  // The root is a folder even when the tree is empty.
  if (path == "/" || isDir(path)) {
    File f;
    f.entry.name = std::string(path.substr(path.rfind('/') + 1));
    f.entry.isDir = true;
    f.entry.modTime = modified_;
    return f;
  }
  return Error("file does not exist", &http::NotExist);
}

Result<std::vector<http::FileEntry>> MemoryFiles::list(std::string_view path) const {
  std::string prefix(path);
  if (prefix.back() != '/') prefix.push_back('/');
  std::set<std::string> seen;
  std::vector<http::FileEntry> out;
  for (auto& [name, content] : files_) {
    if (!name.starts_with(prefix)) continue;
    std::string rest = name.substr(prefix.size());
    auto slash = rest.find('/');
    std::string child = slash == std::string::npos ? rest : rest.substr(0, slash);
    // Listing "/assets" turns "/assets/css/a.css" into the folder "css"; further files below css
    // give the same child and are skipped.
    if (!seen.insert(child).second) continue;
    http::FileEntry e;
    e.name = child;
    e.isDir = slash != std::string::npos;
    if (!e.isDir) e.size = std::int64_t(content.size());
    e.modTime = modified_;
    out.push_back(e);
  }
  // No children means no such folder, which is also the answer for a file's own path.
  if (out.empty() && path != "/") return Error("file does not exist", &http::NotExist);
  return out;
}

}  // namespace vorn::testing
