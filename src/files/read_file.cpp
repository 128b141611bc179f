#include "files/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/error_kinds.hpp"
#include "files/unique_fd.hpp"

namespace vorn::files {

Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes, Links links) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0)));
  if (!fd) return FileError("open " + path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    // Ask for one byte past the limit so a file of exactly maxBytes is accepted.
    std::size_t want = sizeof buf;
    if (maxBytes - out.size() + 1 < want) want = maxBytes - out.size() + 1;
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("read " + path, errno);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > maxBytes)
      return Error(path + " is larger than " + std::to_string(maxBytes) + " bytes", &TooLarge);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace vorn::files
