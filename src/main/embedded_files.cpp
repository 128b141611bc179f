/*
 * Serves an embedded tree through the HTTP file system interface. Each request path is made
 * relative to the tree, looked up there, and the result or error is turned into the HTTP
 * facility's own types.
 */
#include "main/embedded_files.hpp"

namespace vorn::main {
namespace {

// Clean absolute paths ("/", "/assets/app.js") become the tree's relative ones.
std::string_view relative(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The root has no name left once its slashes are gone: "/" becomes ".", while "/assets/" becomes
  // "assets".
  return path.empty() ? std::string_view(".") : path;
}

http::FileEntry entryOf(const embed::File& f) {
  http::FileEntry e;
  e.name = f.name;
  e.isDir = f.isDir;
  e.size = std::int64_t(f.size());
  return e;
}

// An invalid path and a path through a plain file count as missing too, so callers test for
// http::NotExist alone. Other errors pass unchanged.
Error translate(const Error& e) {
  if (e.is(embed::ErrNotExist) || e.is(embed::ErrInvalid) || e.is(embed::ErrNotDir))
    return Error("file does not exist", e, &http::NotExist);
  return e;
}

class TreeFiles : public http::FileSystem {
 public:
  explicit TreeFiles(embed::Tree t) : tree_(std::move(t)) {}

  Result<File> open(std::string_view path) const override {
    auto f = tree_.open(relative(path));
    if (!f) return translate(f.error());
    File out;
    out.entry = entryOf(*f);
    out.content = f->data;
    return out;
  }

  Result<std::vector<http::FileEntry>> list(std::string_view path) const override {
    auto l = tree_.list(relative(path));
    if (!l) return translate(l.error());
    std::vector<http::FileEntry> out;
    out.reserve(l->size());
    for (auto& f : *l) out.push_back(entryOf(f));
    return out;
  }

 private:
  embed::Tree tree_;
};

}  // namespace

std::shared_ptr<const http::FileSystem> asFileSystem(embed::Tree tree) {
  return std::make_shared<TreeFiles>(std::move(tree));
}

}  // namespace vorn::main
