/*
 * Checks how the storage figures are derived: clip times from file names, byte totals from
 * directory walks, and from these the retention estimate and the split of disk space into
 * recordings pool, reserve and used parts. The pure rules run on tables of inputs, the walks on
 * files in a temporary root, and the full breakdown on tmpfs volumes of chosen size. A pinned
 * clock keeps ages and formatted times the same from run to run.
 */
#include "backend/storage/storage_breakdown.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mounted/private_mounts.hpp"
#include "platform/paths.hpp"
#include "support/temp_root.hpp"
#include "timefmt/rfc3339.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using testing::TempRoot;
namespace fs = std::filesystem;
namespace paths = platform::paths;

constexpr std::uint64_t GiB = 1ULL << 30;
const WallTime Now = WallTime(std::chrono::seconds(1'900'000'000));

// An age under 300 s gives no figure even on a nearly full pool, so the age test comes before the
// full test. The loop counts as full from 92 % of the pool used or with at most 256 MiB available,
// and then the age itself is the answer. Otherwise the age is scaled by pool over used: 48 h with
// 1 GB of 100 GB gives 2 × 100 = 200 days, and the preview's 52 h gives 2.17 × 294 / 218 = 2.92.
// The result stops at 3650 days.
TEST(RetentionEstimate, Rules) {
  constexpr std::uint64_t GB = 1'000'000'000ULL;
  struct Case {
    const char* what;
    std::optional<std::chrono::seconds> age;  // of the oldest clip
    std::uint64_t used, available, pool;
    bool full;
    double days;
    std::string text;
  };
  const Case cases[] = {
      {"no clip bytes", 3600s, 0, 50 * GB, 100 * GB, false, 0, "No recordings yet"},
      {"no oldest time", std::nullopt, GB, 50 * GB, 100 * GB, false, 0, "No recordings yet"},
      {"under five minutes", 299s, GB, 50 * GB, 100 * GB, false, 0, "Estimating retention…"},
      {"ten minutes of one clip", 600s, GB, 50 * GB, 100 * GB, false, 0, "Calculating retention…"},
      {"pool of zero", 3600s, GB, 50 * GB, 0, false, 0, "Calculating retention…"},
      {"two days filling 95 %", 48h, 95 * GB, 10 * GB, 100 * GB, true, 2.0, "~2.0 days (Loop Full)"},
      {"twelve hours filling 95 %", 12h, 95 * GB, 10 * GB, 100 * GB, true, 0.5, "~12.0 hrs (0.50 days · Loop Full)"},
      {"256 MiB left is full", 48h, GB, 268435456ULL, 100 * GB, true, 2.0, "~2.0 days (Loop Full)"},
      {"a byte more is not", 48h, GB, 268435457ULL, 100 * GB, false, 200.0, "~200.0 days (Est.)"},
      {"exactly 92 % is full", 24h, 92, 50 * GB, 100, true, 1.0, "~1.0 days (Loop Full)"},
      {"91 % is not", 24h, 91, 50 * GB, 100, false, 100.0 / 91, "~1.1 days (Est.)"},
      {"full under five minutes still estimating", 200s, 95 * GB, 10 * GB, 100 * GB, false, 0, "Estimating retention…"},
      {"a long estimate is capped", 24h, GB, 50 * GB, 20000 * GB, false, 3650, "~3650.0 days (Est.)"},
      {"under a day in hours", 12h, 90 * GB, 50 * GB, 100 * GB, false, 0.5 / 0.9, "~13.3 hrs (Est.)"},
      {"the preview's figure", 52h, 234075717632ULL, 81604378624ULL, 315680096256ULL, false, 2.92, "~2.9 days (Est.)"},
  };
  for (const Case& c : cases) {
    std::optional<WallTime> oldest;
    if (c.age) oldest = Now - *c.age;
    RetentionEstimate e = computeRetentionEstimate(Now, oldest, c.used, c.available, c.pool);
    EXPECT_EQ(e.loopFull, c.full) << c.what;
    EXPECT_NEAR(e.days, c.days, 0.01) << c.what;
    EXPECT_EQ(e.text, c.text) << c.what;
  }
}

TEST(ClipTime, NameForm) {
  EXPECT_EQ(parseClipTime("20260102T030405Z"), timefmt::ParseRFC3339("2026-01-02T03:04:05Z").value());
  EXPECT_EQ(parseClipTime("20240229T235959Z"), timefmt::ParseRFC3339("2024-02-29T23:59:59Z").value());
  // The form is exact: 2024-02-29 passes and 2023-02-29 doesn't, hour 24 and second 60 are out of
  // range, and T and Z must be capitals in their places. The last entry has the right length but
  // starts with a minus, which a lenient number parser would accept.
  for (const char* bad : {"20230229T000000Z", "20261301T000000Z", "20260100T000000Z", "20260102T240000Z",
                          "20260102T006000Z", "20260102T000060Z", "2026010xT000000Z", "20260102 000000Z",
                          "20260102T000000z", "20260102T000000", "-2026010T000000Z"})
    EXPECT_FALSE(parseClipTime(bad)) << bad;
}

void writeFile(const std::string& path, std::size_t bytes, std::optional<WallTime> mtime = {}) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so it is closed at the end of this statement; a later flush would
  // overwrite the modification time set below.
  std::ofstream(path) << std::string(bytes, 'v');
  if (mtime) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(mtime->time_since_epoch()).count();
    timespec ts[2] = {{time_t(s), 0}, {time_t(s), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
}

TEST(RecordingsScan, CountsClipsOnly) {
  TempRoot root;
  const std::string tree = root.dir().string() + "/korvel-recordings";
  writeFile(tree + "/front/20260102T030405Z-ABC-C-000001.mp4", 100, Now - 10h);
  writeFile(tree + "/back/20260101T000000Z-ABC-C-000001.mp4", 50, Now - 1h);
  writeFile(tree + "/back/capture-ABC-000002.partial", 1000);
  writeFile(tree + "/back/upper.MP4", 1000);
  writeFile(tree + "/back/empty.mp4", 0, Now - 1h);
  writeFile(tree + "/.hidden/20200101T000000Z-A-C-000001.mp4", 1000);
  writeFile(root.dir().string() + "/outside.mp4", 1000);
  fs::create_symlink(root.dir().string() + "/outside.mp4", tree + "/back/20190101T000000Z-L-C-000001.mp4");
  fs::create_symlink(tree + "/back", tree + "/linked");
  ::mkfifo((tree + "/front/fifo.mp4").c_str(), 0600);
  // Three files count, with 100, 50 and 0 bytes. Left out are the .partial file, the capital .MP4,
  // the hidden folder, the file outside the tree, both symlinks and the FIFO.
  auto s = scanRecordingsSummary(root.dir().string());
  EXPECT_EQ(s.clips, 3);
  EXPECT_EQ(s.bytes, 150u);
  EXPECT_EQ(s.oldest, timefmt::ParseRFC3339("2026-01-01T00:00:00Z").value()) << "the oldest name across cameras";

  // This name sorts ahead of those starting with "2026", while empty.mp4 in the first scan sorts
  // behind them. The answer moves from a 2026 date to Now - 30h, which falls in 2030, so it isn't
  // simply the smaller of the two times.
  writeFile(tree + "/side/0-not-a-time.mp4", 10, Now - 30h);
  auto byTime = scanRecordingsSummary(root.dir().string());
  EXPECT_EQ(byTime.oldest, Now - 30h) << "a name that is no time makes the earliest modification time the oldest";

  auto none = scanRecordingsSummary(root.dir().string() + "/nowhere");
  EXPECT_EQ(none.clips, 0);
  EXPECT_FALSE(none.oldest);
}

TEST(FolderSize, NeverFollowsLinks) {
  TempRoot root;
  const std::string models = root.dir().string() + "/models";
  writeFile(models + "/a.onnx", 300);
  writeFile(models + "/deep/er/b.onnx", 40);
  writeFile(models + "/empty", 0);
  // Following this link would add up the whole machine; the expected 340 is 300 + 40 + 0, with
  // neither link counted.
  fs::create_directory_symlink("/", models + "/root");
  fs::create_symlink(models + "/a.onnx", models + "/again.onnx");
  EXPECT_EQ(dirSizeBytes(models), 340u);
  fs::create_directory_symlink(models, root.dir().string() + "/link-to-models");
  EXPECT_EQ(dirSizeBytes(root.dir().string() + "/link-to-models"), 0u);
  EXPECT_EQ(dirSizeBytes(root.dir().string() + "/missing"), 0u);
}

TEST(StorageBreakdown, PreviewIsFixed) {
  TempRoot root;
  auto sys = root.system();
  sys.setClock([] { return Now; });
  // The figures agree with each other: 218 GiB used and 76 GiB available make the 294 GiB pool.
  // The last piece of the text needs the j delimiter because it contains a parenthesis followed by
  // a quote, which would end a plain raw string.
  EXPECT_EQ(computeStorageBreakdown(sys, true).toJson().text(),
            R"({"mode":"preview","sharedDisk":false,"loopActive":true,"totalBytes":343597383680,)"
            R"("osAndModelsUsedBytes":9663676416,"aiModelsUsedBytes":440401920,"osAndModelsReserveBytes":15032385536,)"
            R"("aiModelsHeadroomBytes":4294967296,"recordingsUsedBytes":234075717632,"recordingsAvailableBytes":81604378624,)"
            R"("recordingsPoolBytes":315680096256,"recordingsClipCount":4120,"oldestClipAt":")" +
                timefmt::FormatRFC3339(Now - 52h) +
                R"j(","loopRotating":false,"estimatedRetentionDays":2.9,"retentionStatus":"~2.9 days (Est.)"})j");
}

TEST(StorageBreakdown, MissingRecordingsMountCountsAsShared) {
  TempRoot root;
  auto sys = root.system();
  auto b = computeStorageBreakdown(sys, false);
  EXPECT_TRUE(b.SharedDisk);
  EXPECT_GT(b.TotalBytes, 0u);
  EXPECT_EQ(b.RecordingsClipCount, 0);
  EXPECT_EQ(b.RetentionStatus, "No recordings yet");
  EXPECT_FALSE(b.toJson().value().contains("oldestClipAt"));
  EXPECT_FALSE(b.toJson().value().contains("estimatedRetentionDays"));
}

// Real file systems: tmpfs at the seam's root and, for a separate volume, at the recordings
// mount point. tmpfs sizes are limits, so large volumes cost nothing.
struct Volumes {
  TempRoot root;
  platform::System sys = root.system();
  std::unique_ptr<testing::Tmpfs> rootFs, recordings;
  bool mount(std::uint64_t rootSize, std::optional<std::uint64_t> recordingsSize) {
    rootFs = std::make_unique<testing::Tmpfs>(root.dir().string(), "size=" + std::to_string(rootSize));
    if (!rootFs->failure().empty()) return false;
    // Created after the first mount, so that the directory lies on the tmpfs; without a second
    // volume the recordings then share that file system with the root.
    fs::create_directories(root.path(paths::RecordingsVolume));
    if (recordingsSize) {
      recordings = std::make_unique<testing::Tmpfs>(root.path(paths::RecordingsVolume), "size=" + std::to_string(*recordingsSize));
      if (!recordings->failure().empty()) return false;
    }
    sys.setClock([] { return Now; });
    return true;
  }
  ~Volumes() {
    // The inner mount goes first, since a file system can't be unmounted normally while another is
    // mounted inside it.
    recordings.reset();
    rootFs.reset();
  }
};

TEST(StorageBreakdown, SeparateRecordingsVolume) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  Volumes v;
  ASSERT_TRUE(v.mount(8 * GiB, 4096 * GiB));
  // The sizes are whole 4 KiB pages, the unit in which tmpfs normally counts space, so the free
  // bytes can be compared exactly.
  writeFile(v.root.path(paths::ModelsDir) + "/yolo.onnx", 4096);
  writeFile(v.root.path(paths::AddonsDir) + "/lpr/model.bin", 8192);
  fs::create_directory_symlink("/", v.root.path(paths::ModelsDir) + "/everything");
  writeFile(v.root.path(paths::RecordingsDir) + "/cam/20260101T000000Z-A-C-000001.mp4", 1 << 20);
  auto b = computeStorageBreakdown(v.sys, false);
  EXPECT_FALSE(b.SharedDisk);
  EXPECT_EQ(b.TotalBytes, 8 * GiB + 4096 * GiB);
  // 2 GiB of the recordings volume stays out of both the pool and the available space, so the pool
  // is 4096 - 2 = 4094 GiB.
  EXPECT_EQ(b.RecordingsPoolBytes, 4096 * GiB - 2 * GiB);
  EXPECT_EQ(b.AIModelsUsedBytes, 4096u + 8192u);
  EXPECT_EQ(b.OSAndModelsReserveBytes, 2 * GiB + b.OSAndModelsUsedBytes + 4 * GiB);
  EXPECT_LT(b.OSAndModelsUsedBytes, 1u << 20) << "root used holds only the model files";
  EXPECT_EQ(b.RecordingsAvailableBytes, 4096 * GiB - (1u << 20) - 2 * GiB);
  EXPECT_EQ(b.RecordingsUsedBytes, 1u << 20);
  EXPECT_EQ(b.RecordingsClipCount, 1);
  EXPECT_EQ(b.OldestClipAt, "2026-01-01T00:00:00Z");
  EXPECT_FALSE(b.LoopRotating);
}

TEST(StorageBreakdown, SharedSystemDiskReserve) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  struct Case {
    std::uint64_t size, reserve;
  };
  // The expected reserves fit a quarter of the disk held between 2 and 12 GiB: 64 becomes 12, 5
  // stays 5 and 1.5 becomes 2.
  for (const Case& c : {Case{256 * GiB, 12 * GiB}, Case{20 * GiB, 5 * GiB}, Case{6 * GiB, 2 * GiB}}) {
    Volumes v;
    ASSERT_TRUE(v.mount(c.size, std::nullopt));
    writeFile(v.root.path(paths::RecordingsDir) + "/cam/20260101T000000Z-A-C-000001.mp4", 1 << 20);
    auto b = computeStorageBreakdown(v.sys, false);
    EXPECT_TRUE(b.SharedDisk) << c.size;
    EXPECT_EQ(b.TotalBytes, c.size);
    EXPECT_EQ(b.OSAndModelsReserveBytes, c.reserve) << c.size;
    EXPECT_LT(b.OSAndModelsUsedBytes, 64u << 10) << "the clips are not counted as system use";
    // The 1 MiB clip lowers the available bytes but not the pool, since the pool is what
    // recordings may fill in total.
    EXPECT_EQ(b.RecordingsPoolBytes, c.size - c.reserve - b.OSAndModelsUsedBytes) << c.size;
    EXPECT_EQ(b.RecordingsAvailableBytes, c.size - (1u << 20) - c.reserve) << c.size;
  }
}

}  // namespace
}  // namespace vorn::backend
