#pragma once
// Whole-file writes that readers never see half done: the data goes to a temporary file
// in the target's directory, which then replaces the target by rename or, for a file
// that must not exist yet, becomes it by hard link. On failure the target is untouched
// and the temporary file is gone.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::files {

struct WriteOptions {
  // Exact mode of the written file (the umask does not narrow it).
  mode_t mode = 0600;
  // Start of the temporary file's name, followed by random digits; empty means
  // "." + the target's file name + "-".
  std::string tempPrefix;
  // fsync the file before it is published.
  bool syncFile = true;
  // fsync the directory after publishing, so the new name survives a power cut.
  bool syncDirectory = false;
};

// Writes `data` to `path`, replacing whatever is there by rename.
Status WriteReplacing(const std::string& path, std::string_view data, const WriteOptions& options = {});

// Writes `data` as the new file `path`; fails with AlreadyExists when the name is taken
// (by anything, a dangling link included), leaving it as it was.
Status PublishNew(const std::string& path, std::string_view data, const WriteOptions& options = {});

// WriteReplacing unless `path` already holds exactly `data`; true when it wrote. A missing
// file counts as different; any other read error is returned.
Result<bool> WriteIfDifferent(const std::string& path, std::string_view data, const WriteOptions& options = {});

// Creates the empty new file `dir`/`prefix`<random digits>`suffix` of mode `mode` and
// closes it, for a program to write over; its path.
Result<std::string> CreateTemporary(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                    mode_t mode = 0600);

// Writes all of `data` to `fd`, going on after short writes and interruptions.
Status WriteAll(int fd, std::string_view data);

// fsync of a directory, so renames and links in it are durable.
Status SyncDirectory(const std::string& path);

}  // namespace vorn::files
