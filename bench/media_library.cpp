// The media library's costs: listing a folder of 10,000 photos page by page to the end
// (each deep page is found by reading the folder from its start), and the thumbnail of a
// 12-megapixel JPEG. Run: bench_media_library [dir] (default: a folder under /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "images/media_images.hpp"
#include "backend/media/media_library.hpp"
#include "http/request.hpp"
#include "mounted/confined_root.hpp"
#include "support/recording_writer.hpp"
#include "support/test_images.hpp"
#include "tree_reference.hpp"

using namespace vorn;
using Clock = std::chrono::steady_clock;

using bench::ms;

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "vorn-bench-media";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "Photos");
  std::string small = testing::MakeJpeg(8, 8);
  for (int i = 0; i < 10000; ++i) std::ofstream(dir / "Photos" / ("IMG_" + std::to_string(i) + ".jpg")) << small;
  // The bench's folder is not a mount point: open it without the mount check.
  std::string root = dir.string();
  auto list = backend::listMedia([root] { return mounted::OpenConfined(root); });

  int pages = 0;
  std::size_t offset = 0;
  double total = 0, last = 0, first = 0;
  while (true) {
    http::Request r("GET", "/api/media?path=Photos&offset=" + std::to_string(offset));
    testing::RecordingWriter w;
    auto t0 = Clock::now();
    list(w, r);
    double took = ms(Clock::now() - t0);
    total += took;
    if (pages == 0) first = took;
    last = took;
    ++pages;
    std::size_t at = w.body.find("\"next\":");
    if (at == std::string::npos) break;
    offset = std::stoul(w.body.substr(at + 7));
  }
  std::printf("listing 10000 photos: %d pages, %.1f ms in all, first page %.2f ms, last page %.2f ms\n", pages, total,
              first, last);
  // The last page and a plain getdents listing of the folder, in turns.
  std::vector<double> deep, plain;
  for (int run = 0; run < 7; ++run) {
    auto t0 = Clock::now();
    int fd = ::open((dir / "Photos").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t n = 0;
    bench::eachEntry(fd, [&](std::string_view, unsigned char) { ++n; });
    ::close(fd);
    plain.push_back(ms(Clock::now() - t0));
    if (n != 10000) return 1;
    http::Request r("GET", "/api/media?path=Photos&offset=" + std::to_string(offset));
    testing::RecordingWriter w;
    t0 = Clock::now();
    list(w, r);
    deep.push_back(ms(Clock::now() - t0));
  }
  std::printf("last page (offset %zu): median %.2f ms; plain listing of the folder %.2f ms; ratio %.2f\n", offset,
              bench::median(deep), bench::median(plain), bench::median(deep) / bench::median(plain));

  std::string big = testing::MakeJpeg(4000, 3000, 85);
  std::ofstream(dir / "big.jpg", std::ios::binary) << big;
  auto read = [&big] {
    auto at = std::make_shared<std::size_t>(0);
    return images::ImageRead([&big, at](unsigned char* buf, std::size_t n) {
      std::size_t k = std::min(n, big.size() - *at);
      std::memcpy(buf, big.data() + *at, k);
      *at += k;
      return k;
    });
  };
  const int runs = 5;
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto thumb = images::MakeThumbnail(read());
    double took = ms(Clock::now() - t0);
    if (!thumb) return 1;
    best = std::min(best, took);
  }
  std::printf("thumbnail of a 4000x3000 JPEG (%zu bytes): best of %d %.1f ms\n", big.size(), runs, best);
  std::filesystem::remove_all(dir);
  return 0;
}
