#pragma once
// Unpacking gzip- or zstd-compressed tar archives that come from outside, with our own
// rules for every entry: nothing lands outside the destination, and only directories and
// regular files are made.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace vorn::tarball {

// An archive with a file of more than `perEntry` bytes, whose files add up to more than
// `total`, or with more than `entries` entries of any kind fails: a file cut short would
// leave a broken tree that looks whole.
struct Limits {
  std::uint64_t perEntry = std::uint64_t(512) << 20;
  std::uint64_t total = std::uint64_t(2) << 30;
  std::uint64_t entries = 10000;
};

enum class Compression { Gzip, Zstd };

struct ExtractOptions {
  Limits limits;
  Compression compression = Compression::Gzip;
  // Fail on an entry that would be skipped otherwise: a link, a device, a pipe, an absolute
  // name or one with a ".." step. For archives that must hold exactly what was signed.
  bool refuseUnsafe = false;
  // Entries whose clean relative name this accepts are not unpacked.
  std::function<bool(std::string_view)> skip;
};

// Unpacks `archive` into `destination`. Entries that would land outside it, links, devices
// and pipes are skipped (or refused), and so is every entry `skip` accepts; files are
// written with mode 0644.
Status Extract(const std::string& archive, const std::string& destination, const ExtractOptions& options);
// A gzip-compressed archive, unsafe entries skipped.
Status Extract(const std::string& archive, const std::string& destination, const Limits& limits = {},
               const std::function<bool(std::string_view)>& skip = {});

// One entry of an archive as EachEntry hands it over.
struct Entry {
  std::string name;      // exactly as stored
  bool regular = false;  // a regular file; links, directories, devices and pipes are not
  std::string data;      // the bytes of a regular file; empty for anything else
};

// Reads the gzip-compressed tar `archive` held in memory entry by entry, to its end, with
// the limits of Extract. The first error `each` returns ends the read and is returned;
// archive and decompression errors are returned as they come.
Status EachEntry(std::string_view archive, const Limits& limits, const std::function<Status(const Entry&)>& each);

}  // namespace vorn::tarball
