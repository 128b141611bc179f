#pragma once
// A read-only tree of files compiled into the program, with paths like Go's io/fs:
// slash-separated, relative, no "." or ".." elements, "." for the root. Trees are made
// by the build (cmake/embed.cmake) from a table of records; sub() gives the tree below
// a directory, as fs.Sub does. Cheap to copy; safe to share between threads.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace vorn::embed {

extern const ErrorKind ErrNotExist;  // "file does not exist"
extern const ErrorKind ErrInvalid;   // "invalid argument": not a valid path
extern const ErrorKind ErrNotDir;    // "not a directory"

// One line of a generated table: a file's bytes, or a directory (both pointers null).
struct Record {
  const char* path;
  const unsigned char* begin;
  const unsigned char* end;
};

// A file or directory as open() and list() see it.
struct File {
  std::string name;       // the last element of the path ("." for the root)
  bool isDir = false;
  std::string_view data;  // the bytes; empty for a directory
  std::size_t size() const { return data.size(); }
};

class Tree {
 public:
  // An empty tree: only its root exists.
  Tree();
  // Directories above every record exist whether the table names them or not.
  static Tree fromRecords(std::span<const Record> records);

  Result<File> open(std::string_view path) const;
  // The entries of a directory, sorted by name.
  Result<std::vector<File>> list(std::string_view dir) const;
  // The tree below `dir`. Like fs.Sub, only the name is checked.
  Result<Tree> sub(std::string_view dir) const;
  bool isDir(std::string_view path) const;

  // Go's fs.ValidPath.
  static bool validPath(std::string_view path);

 private:
  struct Node;
  struct Index;
  const Node* lookup(std::string_view path) const;
  std::string full(std::string_view path) const;

  std::shared_ptr<const Index> index_;
  std::string prefix_;  // "" or "dir/" of a sub-tree
};

}  // namespace vorn::embed
