// The USB export's two readers of outside bytes: the page's export body (an accepted one
// names a valid volume and format, a photo with its time within a day) and the helper's
// answers on the socket, read one after the other the way the export client reads its
// interim and final answers.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/recordings/recordings_usb_export.hpp"
#include "exportusb/volumes.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60000) return 0;  // all of it fits in the pipe, so the writer never waits
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto c = vorn::backend::decodeExportChoice(input)) {
    check(vorn::exportusb::ValidID(c->volume));
    check(c->format == "mp4" || (c->format == "jpg" && c->offset && *c->offset >= 0 && *c->offset <= 86400));
  }

  int fd[2];
  if (::pipe2(fd, O_CLOEXEC) != 0) return 0;
  check(::write(fd[1], input.data(), input.size()) == ssize_t(input.size()));
  ::close(fd[1]);
  std::string pending;
  const vorn::tasks::Context ctx;
  for (int answers = 0; answers < 2; ++answers) {
    auto r = vorn::backend::readHelperAnswer(fd[0], pending, ctx);
    if (!r) break;
    // What waits for the next answer is bytes that came, in order.
    check(input.find(pending) != std::string_view::npos);
  }
  ::close(fd[0]);
  return 0;
}
