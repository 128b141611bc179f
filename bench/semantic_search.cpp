// Forensic semantic search over 100,000 detections in a real vault file: the latency of
// POST /api/search/semantic on a loopback dashboard (role check, body, vectors, the
// filtered query of at most 500 rows, scoring, audit row, answer), median and 95th
// percentile, for words that set both filters, words that set none, a camera with words,
// a time window, and a reference photo. The goal is under 200 ms.
//
//   bench_semantic_search [folder on the file system to test] [rows] [requests per row]
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/ai/forensic_search.hpp"
#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "backend/users/forensic_vault.hpp"
#include "crypto/encoding.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "support/memory_files.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;

// Fills a new vault file with synthetic detections, serves it from a loopback dashboard and times
// repeated POSTs of five different bodies, one after another. main opens the vault through the
// backend services first, because the bulk insert then goes straight to the same file with SQLite
// and needs the table to be there. The server is given those same services, so its searches run on
// the rows just written. photo builds the picture for the last case byte by byte, without an image
// library, and ms turns clock durations into the printed figures.
static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A 640 x 480 RGB PNG, stored (uncompressed deflate blocks), of a red car on grey.
static std::string photo() {
  const int w = 640, h = 480;
  std::string raw;
  for (int y = 0; y < h; ++y) {
    // Every PNG scanline starts with a filter byte, 0 for unfiltered, so `raw` holds 480 * (1 +
    // 640 * 3) = 922,080 bytes.
    raw.push_back(0);
    for (int x = 0; x < w; ++x) {
      const bool car = x > 160 && x < 480 && y > 200 && y < 360;
      raw += car ? std::string("\xc8\x3c\x32", 3) : std::string("\x80\x80\x80", 3);
    }
  }
  const auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  const auto crc = [](const std::string& s) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : s) {
      c ^= b;
      // Bitwise CRC-32: the subtraction gives an all-ones mask when the low bit is set and zero
      // otherwise, which applies the polynomial without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  const auto chunk = [&](const std::string& kind, const std::string& data) {
    // The length counts the data alone, while the checksum covers the chunk's kind as well.
    return be32(std::uint32_t(data.size())) + kind + data + be32(crc(kind + data));
  };
  std::string z = "\x78\x01";
  // The Adler-32 sums that close a zlib stream, taken over the uncompressed bytes; `a` has to
  // start at 1.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block has a 16-bit length, hence the 65,535 limit: the 922,080 bytes make 14 full
  // blocks and one of 4,590, and only that last one carries the final flag.
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z.push_back(at + n == raw.size() ? 1 : 0);
    // Length, then its ones' complement, both low byte first, unlike the big-endian numbers
    // elsewhere in a PNG.
    z.push_back(char(n & 0xff));
    z.push_back(char(n >> 8));
    z.push_back(char(~n & 0xff));
    z.push_back(char((~n >> 8) & 0xff));
    z.append(raw, at, n);
  }
  z += be32((b << 16) | a);
  // The explicit count of 5 keeps the zero bytes, at which a plain string literal would end.
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

int main(int argc, char** argv) {
  const std::string parent = argc > 1 ? argv[1] : fs::temp_directory_path().string();
  const int rows = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int requests = argc > 3 ? std::atoi(argv[3]) : 60;
  std::string base = parent + "/vorn-search-bench-XXXXXX";
  // mkdtemp replaces the X's inside `base` itself, so every path built from it below names the new
  // folder.
  if (!::mkdtemp(base.data())) return 1;
  log::SetSinkForTesting([](std::string_view) {});

  backend::DashboardOptions o;
  o.stateDirectory = base;
  o.runtimeDirectory = base + "/run";
  backend::ServicesSettings settings = backend::ServicesSettingsFor(o, false);
  settings.vault.dbPathSetting = base + "/forensic_vault.db";
  o.services = backend::BuildServices(settings);
  if (!o.services->vault->open()) return 1;

  // The rows: 16 cameras, the three types, the seven colours, a month of times, and each a
  // vector of its words with some noise, as an indexer might store it.
  auto t0 = Clock::now();
  {
    SQLite::Database db(settings.vault.dbPathSetting, SQLite::OPEN_READWRITE);
    // One transaction for all rows spares a commit per insert; leaving the block without the
    // commit would roll everything back.
    SQLite::Transaction t(db);
    SQLite::Statement insert(db,
                             "INSERT INTO forensic_detections(camera, clip_name, occurred_at, object_type, "
                             "dominant_color, confidence, embedding, trajectory_json) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    // The fixed seed makes the types, colours and noise repeat from run to run, so timings compare
    // over the same data.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0, 0.02f);
    const char* types[] = {"person", "vehicle", "bag"};
    for (int i = 0; i < rows; ++i) {
      const std::string camera = fmt::format("cam{}", i % 16);
      const std::string type = types[rng() % 3];
      const std::string color(backend::supportedForensicColors[rng() % 7]);
      backend::ForensicVector v = backend::buildTextQueryVector(color + " " + type, "", "").vector;
      for (float& x : v) x += noise(rng);
      std::string blob(reinterpret_cast<const char*>(v.data()), v.size() * 4);  // little-endian here
      // Row 99,999 falls 2,599,974 seconds in, which the format below turns into
      // 2026-03-31T02:12:54Z.
      const int second = i * 26;  // about 30 days over the rows
      const std::string at = fmt::format("2026-03-{:02}T{:02}:{:02}:{:02}Z", 1 + second / 86400, second / 3600 % 24,
                                         second / 60 % 60, second % 60);
      insert.bind(1, camera);
      // Camera i % 16 with number i / 16 never repeats a name: row 35 is cam3-2.mp4.
      insert.bind(2, fmt::format("{}-{}.mp4", camera, i / 16));
      insert.bind(3, at);
      insert.bind(4, type);
      insert.bind(5, color);
      insert.bind(6, 0.5 + (i % 50) / 100.0);
      insert.bind(7, blob.data(), int(blob.size()));
      insert.bind(8, R"([{"t":0.5,"x":0.2,"y":0.6},{"t":1.5,"x":0.4,"y":0.55},{"t":2.5,"x":0.7,"y":0.5}])");
      insert.exec();
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      insert.reset();
    }
    t.commit();
  }
  std::printf("%d rows written in %.1f s, file %.0f MB\n", rows, ms(Clock::now() - t0) / 1000,
              double(fs::file_size(settings.vault.dbPathSetting)) / 1e6);

  http::Server server(backend::HandlerWithPairing(std::make_shared<testing::MemoryFiles>(), false, nullptr, o));
  auto addr = server.listen("127.0.0.1:0");
  if (!addr) return 1;
  // Base64 adds a third, so the photo case posts about 1.23 MB with each request.
  const std::string image = "data:image/png;base64," + crypto::Base64Encode(photo());
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"words, both filters (red pickup)", R"({"query":"red pickup"})"},
      {"words, no filter (something moving)", R"({"query":"something moving"})"},
      {"camera and words (person with black bag)", R"({"query":"person with black bag","camera":"cam3"})"},
      {"a day, no words", R"({"from":"2026-03-10T00:00:00Z","to":"2026-03-10T23:59:59Z"})"},
      {"photo 640x480, its colour as filter", R"({"imageBase64":")" + image + R"("})"},
  };
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(60)});
  for (const auto& c : cases) {
    std::vector<double> times;
    for (int i = 0; i < requests; ++i) {
      http::ClientRequest req;
      req.method = "POST";
      req.url = "http://" + *addr + "/api/search/semantic";
      req.body = http::RequestBody::bytes(c.body);
      req.headers.set("Content-Type", "application/json");
      req.headers.set("Origin", "http://" + *addr);
      // The clock starts once the request is built, so only sending it and receiving the answer
      // are timed. The first request of a case counts like the others.
      auto s0 = Clock::now();
      auto a = client.send(tasks::Context(), req);
      times.push_back(ms(Clock::now() - s0));
      // One failed send or one status other than 200 ends the benchmark, so a printed row stands
      // for successful searches only.
      if (!a || a->status != 200) {
        std::fprintf(stderr, "%s: request failed: %s\n", c.what, a ? a->body.c_str() : a.error().text().c_str());
        return 1;
      }
    }
    std::sort(times.begin(), times.end());
    // With 60 requests the sorted times are read at index 30 for the median and 57 for the 95th
    // percentile.
    std::printf("%-44s median %7.1f ms  p95 %7.1f ms\n", c.what, times[times.size() / 2],
                times[std::min(times.size() - 1, times.size() * 95 / 100)]);
  }
  // The server stops before the folder goes, so that no search is reading the vault while it is
  // deleted.
  server.shutdown();
  fs::remove_all(base);
  return 0;
}
