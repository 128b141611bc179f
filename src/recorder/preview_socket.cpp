/*
 * Turns short request datagrams into timestamps. The read loop waits for the socket, matches the
 * whole datagram against the known words and stores the current time in the clocks that word
 * concerns. It sends no reply, and the atomic clocks are its only output to other threads.
 */
#include "recorder/preview_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/net.hpp"
#include "recorder/live_directory.hpp"

namespace vorn::recorder {

PreviewWord previewWord(std::string_view datagram) {
  if (datagram == GridJpegWord) return PreviewWord::GridJpeg;
  if (datagram == MainJpegWord) return PreviewWord::MainJpeg;
  if (datagram == MainVideoWord) return PreviewWord::MainVideo;
  return PreviewWord::None;
}

void stampDemand(PreviewWord word, DemandClocks& clocks, int64_t now) {
  switch (word) {
    case PreviewWord::GridJpeg:
      clocks.gridImage = now;
      break;
    case PreviewWord::MainJpeg:
      // A request for main images also counts as demand for main video. The two stores are
      // separate, so a reader may briefly see only the first.
      clocks.mainVideo = now;
      clocks.mainImage = now;
      break;
    case PreviewWord::MainVideo:
      clocks.mainVideo = now;
      break;
    case PreviewWord::None:
      break;
  }
}

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<files::UniqueFd> listenPreviewSocket(const std::string& path) { return net::ListenUnixDatagram(path, 0660); }

void readPreviewRequests(const tasks::Context& ctx, int socket, int wake, DemandClocks& clocks,
                         std::chrono::milliseconds readDeadline) {
  // The longest word has 10 bytes. A longer datagram is cut to 16 bytes, which still matches no
  // word.
  char buf[16];
  while (!ctx.done()) {
    net::Watch fds[2] = {{socket, net::Readable}, {wake, net::Readable}};
    auto n = net::WaitAny(std::span<net::Watch>(fds, wake >= 0 ? 2 : 1), ctx, readDeadline);
    if (!n) return;
    if (*n == 0 || (fds[0].revents & net::Readable) == 0) {
      // A time-out (or the wake-up): go on only while the live context lives.
      if (ctx.done()) return;
      // A failed socket would make each later wait return at once, so the loop ends here.
      if (fds[0].revents & (net::Failed | net::Invalid)) return;
      continue;
    }
    // MSG_DONTWAIT keeps a readiness report that no longer holds from blocking past the deadline;
    // EAGAIN then leads back to the wait. An empty datagram gives 0 and stamps nothing.
    ssize_t got = ::recv(socket, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    stampDemand(previewWord(std::string_view(buf, size_t(got))), clocks, wallNanos());
  }
}

}  // namespace vorn::recorder
