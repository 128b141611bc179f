/*
 * Follows a preview request from datagram to clock: previewWord recognises the text, stampDemand
 * notes the time on the clocks it concerns, and readPreviewRequests does this for a real Unix
 * socket on its own thread. A clock at 0 has not been asked for yet, which is what the tests wait
 * on. That thread uses the test's socket and clocks, so it is stopped and joined before they go.
 */
#include "recorder/preview_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "recorder_fixture.hpp"

namespace vorn::recorder {
namespace {
using namespace std::chrono_literals;

TEST(PreviewWord, ExactlyThreeWords) {
  struct Case {
    // A std::string can carry a NUL: the case built with length 10 keeps the one after
    // "grid-jpeg", which a plain literal would lose.
    std::string datagram;
    PreviewWord word;
  };
  const Case cases[] = {
      {"grid-jpeg", PreviewWord::GridJpeg},
      {"main-jpeg", PreviewWord::MainJpeg},
      {"main-video", PreviewWord::MainVideo},
      {"grid-jpeg\n", PreviewWord::None},
      {"GRID-JPEG", PreviewWord::None},
      {" main-jpeg", PreviewWord::None},
      {"main-vide", PreviewWord::None},
      {"grid-video", PreviewWord::None},
      {std::string("grid-jpeg\0", 10), PreviewWord::None},
      {"", PreviewWord::None},
  };
  for (const auto& c : cases) EXPECT_EQ(previewWord(c.datagram), c.word) << c.datagram;
}

TEST(PreviewWord, StampsTheClocksItAsksFor) {
  DemandClocks clocks;
  stampDemand(PreviewWord::GridJpeg, clocks, 5);
  EXPECT_EQ(clocks.gridImage, 5);
  EXPECT_EQ(clocks.mainVideo, 0);
  EXPECT_EQ(clocks.mainImage, 0);
  stampDemand(PreviewWord::MainVideo, clocks, 7);
  EXPECT_EQ(clocks.mainVideo, 7);
  EXPECT_EQ(clocks.mainImage, 0);
  // An image of the main stream needs the stream itself, so this word moves both main clocks,
  // while main-video above left the image clock at 0.
  stampDemand(PreviewWord::MainJpeg, clocks, 9);
  EXPECT_EQ(clocks.mainVideo, 9);
  EXPECT_EQ(clocks.mainImage, 9);
  EXPECT_EQ(clocks.gridImage, 5);
  stampDemand(PreviewWord::None, clocks, 11);
  EXPECT_EQ(clocks.gridImage, 5);
}

void sendTo(const std::string& path, const std::string& data) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  // The whole datagram must be accepted, so a stamp that fails to appear later is not due to the
  // sending.
  ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(data.size()));
  ::close(fd);
}

TEST(PreviewSocket, ReaderIgnoresAnythingButTheWords) {
  testing::RecorderRoot root(false);
  const std::string path = root.live() + "/preview.sock";
  // An ordinary file already at the path would make bind fail with EADDRINUSE, so listening has to
  // clear it away first.
  root.tmp().write("/run/korvel-vorn-camera-front/preview.sock", "stale");
  auto sock = listenPreviewSocket(path);
  ASSERT_TRUE(sock.ok()) << sock.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Sending to a Unix socket needs write permission on it, so owner and group can make requests
  // and others can't.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  DemandClocks clocks;
  std::stop_source stop;
  auto ctx = tasks::Context::fromToken(stop.get_token());
  std::thread reader([&] { readPreviewRequests(ctx, sock->get(), -1, clocks, 100ms); });

  // Datagrams on one Unix socket arrive in order. Once the stamp of the last word shows, the three
  // before it have been read too, and the clocks still at 0 prove they were ignored.
  sendTo(path, "grid-jpeg\n");
  sendTo(path, "MAIN-JPEG");
  // Cut to 16 bytes this reads "main-video-and-t", which must not pass for the word it begins
  // with.
  sendTo(path, "main-video-and-then-some-more-bytes");  // longer than the 16-byte buffer
  sendTo(path, "main-video");
  ASSERT_TRUE(testing::eventually(15s, [&] { return clocks.mainVideo != 0; }));
  EXPECT_EQ(clocks.gridImage, 0);
  EXPECT_EQ(clocks.mainImage, 0);
  // Taken before sending, so the stamp must fall between this reading and the one after it and be
  // wall-clock time in nanoseconds.
  int64_t before = wallNanos();
  sendTo(path, "grid-jpeg");
  ASSERT_TRUE(testing::eventually(15s, [&] { return clocks.gridImage != 0; }));
  EXPECT_GE(clocks.gridImage, before);
  EXPECT_LE(clocks.gridImage, wallNanos());

  // Read time-outs go on while the context lives; one after its end stops the reader.
  std::this_thread::sleep_for(250ms);
  stop.request_stop();
  auto t0 = std::chrono::steady_clock::now();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // read time-outs are 100 ms
}

}  // namespace
}  // namespace vorn::recorder
