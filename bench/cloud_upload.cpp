// One paced clip upload to the cloud stand-in's object store over loopback HTTPS, as the
// backup loop sends it: prints the size, the chosen rate, the achieved rate with its
// deviation (over the body, from its first read), the whole call's time, and this
// process's peak resident memory. The clip is a sparse file made here
// and removed afterwards.
// usage: bench_cloud_upload <bytes> <megabits per second>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/cloud/vorn_cloud.hpp"
#include "cloudservice/paced_reader.hpp"
#include "cloudservice/service.hpp"
#include "support/cloud_standin.hpp"
#include "support/temp_root.hpp"

using namespace vorn;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <bytes> <megabits per second>\n", argv[0]);
    return 2;
  }
  const std::uint64_t size = std::strtoull(argv[1], nullptr, 10);
  const std::int64_t mbps = std::strtoll(argv[2], nullptr, 10);
  testing::CloudStandIn cloud;
  cloudservice::Service service(cloud.settings());
  testing::TempRoot root;
  const std::string path = (root.dir() / "clip.mp4").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) return 1;

  const std::uint64_t rate = backend::CloudUploadRate(mbps, 0);
  const tasks::Context ctx = tasks::Context().withTimeout(backend::CloudUploadDeadline(size, rate));
  // The body's clock starts when the client opens it, after the connection and handshake.
  std::chrono::steady_clock::time_point opened;
  auto opener = [&]() -> Result<std::unique_ptr<http::RequestBodyReader>> {
    opened = std::chrono::steady_clock::now();
    return std::unique_ptr<http::RequestBodyReader>(std::make_unique<cloudservice::PacedReader>(ctx, fd, rate));
  };
  const auto start = std::chrono::steady_clock::now();
  auto put = service.putObject(ctx, std::string("https://") + testing::CloudStandIn::UploadHost + "/lic/cam/clip.mp4?X-Amz-Signature=b",
                               opener, size);
  const auto end = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double bodySeconds = std::chrono::duration<double>(end - opened).count();
  ::close(fd);
  ::unlink(path.c_str());
  if (!put || *put != 200 || cloud.objects()["/lic/cam/clip.mp4"].bytes != size) {
    std::fprintf(stderr, "upload failed: %s\n", put ? std::to_string(*put).c_str() : put.error().text().c_str());
    return 1;
  }
  const double achieved = double(size) * 8 / 1e6 / bodySeconds;
  const double target = double(rate) * 8 / 1e6;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%12llu  %6.0f  %9.2f  %10.2f  %+7.2f%%  %9ld\n", (unsigned long long)size, target, seconds, achieved,
              (achieved - target) / target * 100, ru.ru_maxrss);
  return 0;
}
