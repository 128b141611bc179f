/*
 * Holds a fixed set of files and directories in one vector sorted by path and finds them there by
 * binary search. fromRecords builds the vector once: it drops unusable paths, adds the missing
 * parents, sorts and removes duplicates. After that the index is not changed, so copies and
 * sub-trees share it and differ only in their prefix. Queries check a path with validPath first
 * and then join it to the prefix with full, because the stored paths are relative to the outermost
 * root.
 */
#include "embed/tree.hpp"

#include <algorithm>

namespace vorn::embed {

const ErrorKind ErrNotExist{"file does not exist"};
const ErrorKind ErrInvalid{"invalid argument"};
const ErrorKind ErrNotDir{"not a directory"};

struct Tree::Node {
  std::string path;  // "" for the root
  bool isDir;
  std::string_view data;
};

// Nodes sorted by path, so that a directory's descendants follow it.
struct Tree::Index {
  std::vector<Node> nodes;
};

namespace {

// The kind sits on the cause, not on the outer error, so callers find it with is() and not with
// kind(). The text reads "open a/b: file does not exist".
Error pathError(std::string_view op, std::string_view path, const ErrorKind& kind) {
  return Error(std::string(op) + " " + std::string(path), Error(kind.name, &kind));
}

std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Tree::Tree() : index_(std::make_shared<Index>(Index{{Node{"", true, {}}}})) {}

Tree Tree::fromRecords(std::span<const Record> records) {
  auto index = std::make_shared<Index>();
  index->nodes.push_back(Node{"", true, {}});
  for (const Record& r : records) {
    std::string_view p = r.path;
    if (p != "." && validPath(p)) {
      bool dir = r.begin == nullptr;
      // The view points at the record's own bytes, which must therefore outlive the tree and the
      // Files taken from it.
      std::string_view data = dir ? std::string_view() : std::string_view(reinterpret_cast<const char*>(r.begin), std::size_t(r.end - r.begin));
      index->nodes.push_back(Node{std::string(p), dir, data});
      // Every parent is a directory.
      for (auto slash = p.rfind('/'); slash != std::string_view::npos; slash = p.rfind('/', slash - 1)) {
        // For "a/b/c" this adds "a/b" and then "a"; duplicates are left for the sort and unique
        // below.
        index->nodes.push_back(Node{std::string(p.substr(0, slash)), true, {}});
        if (slash == 0) break;
      }
    }
  }
  auto& n = index->nodes;
  // A file wins over a directory of the same name from a parent path; the first record wins otherwise.
  std::stable_sort(n.begin(), n.end(), [](const Node& a, const Node& b) {
    if (a.path != b.path) return a.path < b.path;
    return !a.isDir && b.isDir;
  });
  // unique keeps the first of equal neighbours, so the winner must already stand in front after
  // the sort.
  n.erase(std::unique(n.begin(), n.end(), [](const Node& a, const Node& b) { return a.path == b.path; }), n.end());
  Tree t;
  t.index_ = std::move(index);
  return t;
}

bool Tree::validPath(std::string_view path) {
  if (path == ".") return true;
  for (;;) {
    auto slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    // The empty element covers "", "/a", "a/" and "a//b".
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::string Tree::full(std::string_view path) const {
  // In a sub-tree with the prefix "a/b/", "." is the directory "a/b" itself, so the final slash
  // goes.
  if (path == ".") return prefix_.empty() ? std::string() : prefix_.substr(0, prefix_.size() - 1);
  return prefix_ + std::string(path);
}

const Tree::Node* Tree::lookup(std::string_view path) const {
  std::string key = full(path);
  const auto& n = index_->nodes;
  auto it = std::lower_bound(n.begin(), n.end(), key, [](const Node& a, const std::string& k) { return a.path < k; });
  if (it == n.end() || it->path != key) return nullptr;
  return &*it;
}

Result<File> Tree::open(std::string_view path) const {
  if (!validPath(path)) return pathError("open", path, ErrInvalid);
  const Node* node = lookup(path);
  if (!node) return pathError("open", path, ErrNotExist);
  return File{std::string(baseName(path == "." ? std::string_view() : path)), node->isDir, node->data};
}

Result<std::vector<File>> Tree::list(std::string_view dir) const {
  if (!validPath(dir)) return pathError("readdir", dir, ErrInvalid);
  const Node* node = lookup(dir);
  if (!node) return pathError("readdir", dir, ErrNotExist);
  if (!node->isDir) return pathError("readdir", dir, ErrNotDir);
  std::string prefix = node->path.empty() ? std::string() : node->path + "/";
  const auto& n = index_->nodes;
  std::vector<File> out;
  // The search starts at "a/" and not just after the node "a", because a sibling such as "a-b"
  // sorts between them ('-' is below '/').
  auto it = std::lower_bound(n.begin(), n.end(), prefix, [](const Node& a, const std::string& k) { return a.path < k; });
  for (; it != n.end() && it->path.compare(0, prefix.size(), prefix) == 0; ++it) {
    std::string_view rest = std::string_view(it->path).substr(prefix.size());
    // The root's empty prefix also matches the root node, whose rest is empty; a slash in the rest
    // marks something deeper than a direct entry.
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    out.push_back(File{std::string(rest), it->isDir, it->data});
  }
  std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.name < b.name; });
  return out;
}

Result<Tree> Tree::sub(std::string_view dir) const {
  if (!validPath(dir)) return pathError("sub", dir, ErrInvalid);
  if (dir == ".") return *this;
  Tree t = *this;
  // Prefixes add up: sub("a") and then sub("b") gives "a/b/". Nothing is looked up, so a missing
  // directory shows only when the result is queried, as ErrNotExist.
  t.prefix_ = full(dir) + "/";
  return t;
}

bool Tree::isDir(std::string_view path) const {
  if (!validPath(path)) return false;
  const Node* node = lookup(path);
  return node && node->isDir;
}

}  // namespace vorn::embed
