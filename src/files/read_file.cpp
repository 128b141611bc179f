/*
 * Reads a file or an open descriptor into a string under a byte limit. ReadFile asks
 * ReadFilePrefix for one byte more than allowed; that opens the file and leaves the loop to
 * ReadPrefix.
 */
#include "files/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "files/error_kinds.hpp"
#include "files/unique_fd.hpp"

namespace vorn::files {

Result<std::string> ReadFilePrefix(const std::string& path, std::size_t maxBytes, Links links) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0)));
  if (!fd) return FileError("open " + path, errno);
  return ReadPrefix(fd.get(), maxBytes, path);
}

Result<std::string> ReadPrefix(int fd, std::size_t maxBytes, const std::string& name) {
  std::string out;
  char buf[16384];
  while (out.size() < maxBytes) {
    std::size_t want = sizeof buf;
    // Asking for no more than is left keeps out within maxBytes: with 20000 allowed, a full first
    // read of 16384 leaves 3616 to want.
    if (maxBytes - out.size() < want) want = maxBytes - out.size();
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("read " + name, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The largest size_t is used as it is, since adding one would wrap to 0 and read nothing.
Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes, Links links) {
  // One byte past the limit tells a file of exactly maxBytes from a longer one.
  const std::size_t look = maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;
  auto out = ReadFilePrefix(path, look, links);
  if (out && out->size() > maxBytes)
    return Error(path + " is larger than " + std::to_string(maxBytes) + " bytes", &TooLarge);
  return out;
}

}  // namespace vorn::files
