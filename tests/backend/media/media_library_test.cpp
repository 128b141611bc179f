/*
 * Exercises the media code from its pure rules up to live HTTP. The first tests feed paths, byte
 * heads and generated images straight to the path rule, the content sniffer and the thumbnail
 * maker. The later ones start a loopback server over a temporary root, plant files on a tmpfs
 * mounted where the media volume belongs, and compare curl's answers and the resulting directory
 * with what was planted. Two fixtures own that setup: one runs the dashboard routes, the other the
 * phone upload handler alone. In both, the volume is mounted before the server starts and the
 * server stops before the unmount.
 */
#include "backend/media/media_library.hpp"
#include "backend/shell/router.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "images/media_images.hpp"
#include "backend/media/media_upload.hpp"
#include "http/server.hpp"
#include "json/read.hpp"
#include "mounted/private_mounts.hpp"
#include "platform/paths.hpp"
#include "support/curl.hpp"
#include "support/image_size.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"
#include "support/test_images.hpp"

namespace vorn::backend {
namespace {

namespace fs = std::filesystem;
namespace paths = platform::paths;
using testing::curl;

// Feeds a string to the image code piece by piece. The string is captured by reference, so it must
// outlive the reader; a temporary lasts only to the end of the full expression. The offset sits
// behind a shared pointer so that copies of the callable continue from one position, and a read at
// the end returns 0.
images::ImageRead memoryReader(const std::string& data) {
  auto at = std::make_shared<std::size_t>(0);
  return [&data, at](unsigned char* buf, std::size_t n) {
    std::size_t k = std::min(n, data.size() - *at);
    std::memcpy(buf, data.data() + *at, k);
    *at += k;
    return k;
  };
}

TEST(MediaPath, RuleTable) {
  std::string slashes31, slashes32;
  for (int i = 0; i < 31; ++i) slashes31 += "a/";
  // Depth is counted in names: 31 times "a/" plus "b" makes 32 names and is accepted, while one
  // more "a/" makes 33 and is refused.
  slashes32 = slashes31 + "a/";
  struct Case {
    std::string path;
    bool ok;
  };
  // The row with a NUL passes its length, 3, because a plain literal would stop at the NUL and
  // become "a", which is valid. The bytes c0 af are an overlong UTF-8 form of "/", and ff cannot
  // occur in UTF-8 at all, so both names fail as text.
  const Case cases[] = {
      {".", true},           {"a", true},           {"Photos/x.jpg", true}, {slashes31 + "b", true},
      {"", false},           {"/a", false},         {"a/", false},          {"a//b", false},
      {"..", false},         {"a/../b", false},     {"./a", false},         {"a/.", false},
      {".x", false},         {"a/.hidden.jpg", false}, {slashes32 + "b", false},
      {std::string("a\0b", 3), false},            {"bad\xff.jpg", false},  {"\xc0\xaf", false},
      {std::string(4097, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(mediaPath(c.path), c.ok) << c.path;
  // The type comes from the extension alone, in any letter case. A name that is just "jpg" has no
  // dot and so no type.
  EXPECT_EQ(mediaType("Trip/IMG_1.JPG"), "image/jpeg");
  EXPECT_EQ(mediaType("a.Opus"), "audio/ogg");
  EXPECT_EQ(mediaType("film.mkv"), "");
  EXPECT_EQ(mediaType("notes.txt"), "");
  EXPECT_EQ(mediaType("jpg"), "");
}

// Builds one MP4 box: a big-endian 32-bit length, the type, then the body. The length counts its
// own four bytes and the type's four, so a 12-byte body gives 20, stored as 0, 0, 0, 20. The type
// must therefore be four characters long.
std::string box(std::string_view type, std::string body) {
  std::uint32_t n = std::uint32_t(8 + body.size());
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + std::string(type) + body;
}

TEST(MediaSniff, SignatureTable) {
  std::string png = testing::MakePng(2, 2);
  struct Case {
    std::string name, head;
    std::string_view type;
  };
  // An MP4 is recognised by its major brand or by one in the compatible list, so "isom" passes
  // with "mp41" behind it and fails with "avc1". The overlong box claims 0x100 = 256 bytes in a
  // head of 12 and is refused although its brand is good. The webm and matroska rows differ just
  // in the document name and its length byte.
  const Case cases[] = {
      {"jpeg", testing::MakeJpeg(8, 8), "image/jpeg"},
      {"png", png, "image/png"},
      {"gif", "GIF89a\x01\x00\x01\x00", "image/gif"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"mp4 major brand", box("ftyp", std::string("mp42\0\0\0\0isom", 12)), "video/mp4"},
      {"mp4 compatible brand", box("ftyp", std::string("isom\0\0\0\0iso2mp41", 16)), "video/mp4"},
      {"no mp4 brand", box("ftyp", std::string("isom\0\0\0\0iso2avc1", 16)), ""},
      {"box longer than the head", std::string("\0\0\1\0ftypmp42", 12), ""},
      {"webm", std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm\x42\x87", 18), "video/webm"},
      {"matroska", std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x88matroska", 20), ""},
      {"text", "hello", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(images::SniffMediaType(c.head), c.type) << c.name;
  // The declared type and the bytes must agree: PNG data passes as image/png, while a JPEG
  // declared as video/mp4 is refused.
  EXPECT_TRUE(images::UploadFormat("image/png", png));
  EXPECT_FALSE(images::UploadFormat("video/mp4", testing::MakeJpeg(8, 8)));
}

// Measures the thumbnail by reading the size back from its encoded bytes, so a damaged thumbnail
// shows up as a missing size as well. An empty result means that no thumbnail was made or that its
// size could not be read.
std::optional<images::ImageSize> thumbnailSize(const std::string& image) {
  auto t = images::MakeThumbnail(memoryReader(image));
  if (!t) return std::nullopt;
  return images::ReadImageSize(memoryReader(*t));
}

TEST(MediaThumbnail, SizesAndCaps) {
  struct Case {
    std::string name, image;
    std::optional<std::pair<int, int>> want;
  };
  std::string claims = testing::MakeJpeg(100, 30);
  // The frame header holds height then width; make it claim 10000 x 3000.
  std::size_t sof = claims.find("\xff\xc0");
  // Stops here if the marker is missing, since the writes below would otherwise index from npos.
  ASSERT_NE(sof, std::string::npos);
  // From the marker, two bytes of marker, two of length and one of precision put the height at
  // offset 5 and the width at 7, high byte first. 3000 is 0x0bb8 and is stored as 0b, b8; 10000 is
  // 0x2710 and is stored as 27, 10.
  claims[sof + 5] = char(3000 >> 8), claims[sof + 6] = char(3000 & 0xff);
  claims[sof + 7] = char(10000 >> 8), claims[sof + 8] = char(10000 & 0xff);
  // The longer side shrinks to 320 and the other follows, rounded down: 4000 * 320 / 6000 = 213.3
  // gives 213, and 100 * 320 / 641 = 49.9 gives 49. A side never falls below 1, as the 1x2000 row
  // shows, and a small image is not enlarged. 24 megapixels are still accepted, 30 are not,
  // whether they are real or just claimed by the header.
  const Case cases[] = {
      {"6000x4000 jpeg", testing::MakeJpeg(6000, 4000), std::pair{320, 213}},
      {"200x100 jpeg", testing::MakeJpeg(200, 100), std::pair{200, 100}},
      {"1x2000 jpeg", testing::MakeJpeg(1, 2000), std::pair{1, 320}},
      {"30 megapixels", testing::MakeJpeg(10000, 3000), std::nullopt},
      {"header claims 30 megapixels", claims, std::nullopt},
      {"truncated jpeg", testing::MakeJpeg(400, 400).substr(0, 600), std::nullopt},
      {"png", testing::MakePng(640, 480), std::pair{320, 240}},
      {"interlaced png", testing::MakePng(641, 100, true), std::pair{320, 49}},
      {"gif", "GIF89a\x01\x00\x01\x00", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = thumbnailSize(c.image);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) EXPECT_EQ(std::pair(got->width, got->height), *c.want) << c.name;
  }
  // The pixel cap belongs to thumbnail making. The size reader still reports what the header
  // claims, here a width of 10000.
  auto size = images::ReadImageSize(memoryReader(claims));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 10000);
  // The size reader sees a PNG's header after the signature the format check peeked.
  auto png = images::ReadImageSize(memoryReader(testing::MakePng(641, 100, true)));
  ASSERT_TRUE(png);
  EXPECT_EQ(std::pair(png->width, png->height), std::pair(641, 100));
  // In a PNG the width fills bytes 16 to 19 and the height starts at byte 20, so a cut at 20 bytes
  // leaves the width whole and the height missing.
  EXPECT_FALSE(images::ReadImageSize(memoryReader(testing::MakePng(2, 2).substr(0, 20))));
}

// The dashboard in appliance mode over a seam whose media mount point is a real tmpfs.
struct MediaDashboard {
  // Member order matters: the server's options point at sys, and sys and the volume path come from
  // root. Members are destroyed in reverse order, so root goes last.
  testing::TempRoot root;
  platform::System sys = root.system();
  std::string volume = root.path(paths::MediaVolume);
  std::unique_ptr<testing::Tmpfs> tmpfs;
  std::unique_ptr<http::Server> server;
  std::string base;

  // With mount false the volume stays a plain directory, which stands for a disk that is not
  // mounted. With preview true the handler is built in its sample mode.
  explicit MediaDashboard(bool mount = true, bool preview = false) {
    fs::create_directories(volume);
    // The mount point has to exist first, and files must be written after this step, because a
    // mount hides whatever the directory held before.
    if (mount) tmpfs = std::make_unique<testing::Tmpfs>(volume, "size=64m");
    DashboardOptions o;
    o.sys = &sys;
    o.stateDirectory = root.dir().string() + "/state";
    fs::create_directories(o.stateDirectory);
    o.runtimeDirectory = "/tmp/elsewhere";
    server = std::make_unique<http::Server>(HandlerWithPairing(std::make_shared<testing::MemoryFiles>(), preview, nullptr, o));
    // Port 0 lets the kernel pick a free port, so the base address is known only after listen
    // returns.
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr);
    base = "http://" + *addr;
  }
  // The server stops first so that no request still works on the volume when the tmpfs is
  // released.
  ~MediaDashboard() {
    server->shutdown();
    tmpfs.reset();
  }
  // Creates missing parent folders, so a test can name a deep path directly. The stream is a
  // temporary that closes at the end of its statement, so the content is flushed before the path
  // is returned.
  std::string write(const std::string& rel, const std::string& content) const {
    std::string p = volume + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  testing::CurlAnswer get(const std::string& pathAndQuery, std::vector<std::string> extra = {}) const {
    extra.push_back(base + pathAndQuery);
    return curl(extra);
  }
  // Expects a 200 and parses the page. A body that does not parse gives a default value instead of
  // ending the test, so the failure appears in the caller's comparisons.
  json::Value list(const std::string& query) const {
    auto a = get("/api/media?" + query);
    EXPECT_EQ(a.status, 200) << query << ": " << a.body;
    auto v = json::ParseFirst(a.body);
    return v ? *v : json::Value();
  }
};

// Sorting makes the comparison independent of the order in which the server listed the entries,
// which a filesystem does not promise to be alphabetical.
std::vector<std::string> names(const json::Value& page) {
  std::vector<std::string> out;
  for (const json::Value& e : page["entries"]) out.push_back(e["name"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MediaRoutes, UnmountedVolumeAnswers503) {
  MediaDashboard d(false);
  // The photo really exists under the unmounted directory, so a 503 shows that the routes look at
  // the mount and not merely at whether the path can be opened.
  d.write("Photos/a.jpg", testing::MakeJpeg(4, 4));
  for (const char* q : {"/api/media", "/api/media?path=Photos", "/api/media/file?path=Photos/a.jpg"}) {
    auto a = d.get(q);
    EXPECT_EQ(a.status, 503) << q;
    EXPECT_EQ(a.body, "Media disk unavailable. Check Storage.\n") << q;
  }
}

TEST(MediaRoutes, PreviewHasNoMediaRoutes) {
  MediaDashboard d(false, true);
  // The volume is unmounted here as well, yet the answer is 404 and not 503: the route is absent,
  // rather than present and failing.
  EXPECT_EQ(d.get("/api/media").status, 404);
}

TEST(MediaRoutes, ListsPagesAndSkipsWhatIsNotMedia) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  MediaDashboard d;
  ASSERT_EQ(d.tmpfs->failure(), "");
  std::string jpeg = testing::MakeJpeg(4, 4);
  // One file more than a page of 60, which forces a second page holding a single entry.
  for (int i = 0; i < 61; ++i) d.write("Many/p" + std::to_string(i) + ".jpg", jpeg);
  d.write("Top/IMG.JPG", jpeg);
  d.write("Top/notes.txt", "x");
  d.write("Top/film.mkv", "x");
  d.write("Top/.hidden.jpg", jpeg);
  d.write("Top/song.flac", "abc");
  fs::create_directories(d.volume + "/Top/Sub");
  fs::create_directory_symlink(d.volume + "/Many", d.volume + "/Top/LinkToMany");
  fs::create_symlink(d.volume + "/Many/p1.jpg", d.volume + "/Top/link.jpg");
  // A pipe with a media extension passes a check by name. Opening a pipe for reading normally
  // blocks until a writer appears, so a server that relied on the name could hang on it.
  ASSERT_EQ(::mkfifo((d.volume + "/Top/pipe.jpg").c_str(), 0644), 0);

  auto top = d.list("path=Top");
  // Three entries remain: the text file and the .mkv fail the type table, the dot file is hidden,
  // and the two links and the pipe are left out although their targets or names look like media.
  EXPECT_EQ(names(top), (std::vector<std::string>{"IMG.JPG", "Sub", "song.flac"}));
  for (const json::Value& e : top["entries"]) {
    if (e["name"].get<std::string>() == "IMG.JPG") {
      EXPECT_EQ(e["kind"].get<std::string>(), "image");
      EXPECT_EQ(e["size"].get<std::int64_t>(), std::int64_t(jpeg.size()));
    }
    if (e["name"].get<std::string>() == "Sub") {
      EXPECT_EQ(e["kind"].get<std::string>(), "folder");
      // Folders carry no size field at all, rather than a zero.
      EXPECT_FALSE(e.contains("size"));
    }
  }
  EXPECT_FALSE(top.contains("next"));

  auto first = d.list("path=Many");
  // 61 files split into 60 and 1. The "next" field holds the offset of the following page and is
  // absent on the last one.
  EXPECT_EQ(first["entries"].size(), 60u);
  EXPECT_EQ(first["next"].get<std::int64_t>(), 60);
  auto second = d.list("path=Many&offset=60");
  EXPECT_EQ(second["entries"].size(), 1u);
  EXPECT_FALSE(second.contains("next"));
  auto all = names(first);
  all.push_back(names(second)[0]);
  std::sort(all.begin(), all.end());
  // The two pages together hold 61 names, so finding no duplicate means that nothing was repeated
  // or dropped at the page boundary. std::unique compares only neighbours, hence the sort before
  // it.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(names(d.list("")), (std::vector<std::string>{"Many", "Top"}));

  // Links, pipes and what the table does not hold are never walked or served.
  for (const char* q : {"/api/media?path=Top/LinkToMany", "/api/media?path=Top/missing", "/api/media?path=Top/IMG.JPG",
                        "/api/media/file?path=Top/LinkToMany/p1.jpg", "/api/media/file?path=Top/link.jpg",
                        "/api/media/file?path=Top/pipe.jpg", "/api/media/file?path=Top/pipe.jpg&thumbnail=1",
                        "/api/media/file?path=Top/notes.txt", "/api/media/file?path=Top/Sub"}) {
    EXPECT_EQ(d.get(q).status, 404) << q;
  }
  // A negative offset and one that is not a number are both refused instead of being read as 0.
  EXPECT_EQ(d.get("/api/media?path=Many&offset=-1").body, "Invalid media page.\n");
  EXPECT_EQ(d.get("/api/media?path=Many&offset=x").status, 400);
}

// Deep pages count the entries before them from the folder's own entry types: each page at
// any offset is exactly that slice of the folder's media in its reading order.
TEST(MediaRoutes, DeepPagesAreSlicesOfTheFolderInReadingOrder) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  MediaDashboard d;
  ASSERT_EQ(d.tmpfs->failure(), "");
  const std::string dir = d.volume + "/Deep";
  // Mixes entries that count with ones that must not. The 200 "p" files count in either extension
  // spelling, as do the 16 folders made at multiples of 13 from 0 to 195, 216 in all. Text files,
  // dot files, links, pipes and the ".jpegjpeg" names lie between them, so a page that counted raw
  // directory entries would start at the wrong place.
  for (int i = 0; i < 200; ++i) {
    d.write("Deep/p" + std::to_string(i) + (i % 3 ? ".jpg" : ".JpEg"), "x");
    if (i % 7 == 0) d.write("Deep/n" + std::to_string(i) + ".txt", "x");
    if (i % 11 == 0) d.write("Deep/.h" + std::to_string(i) + ".jpg", "x");
    if (i % 13 == 0) fs::create_directories(dir + "/Sub" + std::to_string(i));
    if (i % 17 == 0) fs::create_symlink(dir + "/p1.jpg", dir + "/l" + std::to_string(i) + ".jpg");
    if (i % 19 == 0) ASSERT_EQ(::mkfifo((dir + "/f" + std::to_string(i) + ".mp4").c_str(), 0644), 0);
    if (i % 23 == 0) d.write("Deep/x" + std::to_string(i) + ".jpegjpeg", "x");
  }
  // What the rule admits, in the folder's own order.
  std::vector<std::string> expected;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // The link test has to come first, because is_directory and is_regular_file follow links and
    // would count a link to p1.jpg as a photo.
    if (n[0] == '.' || e.is_symlink()) continue;
    if (e.is_directory() || (e.is_regular_file() && !mediaType(n).empty())) expected.push_back(n);
  }
  ASSERT_EQ(expected.size(), 216u);
  // The offsets surround the edges. 156 + 60 is exactly 216, so that page is full but has no
  // successor; 215 leaves one entry, and 216 and 300 give empty pages rather than errors.
  for (size_t offset : {0u, 1u, 59u, 60u, 61u, 137u, 156u, 157u, 215u, 216u, 300u}) {
    auto page = d.list("path=Deep&offset=" + std::to_string(offset));
    // Both ends are clamped to the entry count, so offset 300 becomes the empty range from 216 to
    // 216 and no iterator passes the end.
    std::vector<std::string> want(expected.begin() + std::ptrdiff_t(std::min(offset, expected.size())),
                                  expected.begin() + std::ptrdiff_t(std::min(offset + 60, expected.size())));
    // Both sides are sorted, so this checks which entries a page holds, not their order within it.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(page), want) << offset;
    if (offset + 60 < expected.size()) EXPECT_EQ(page["next"].get<std::size_t>(), offset + 60) << offset;
    else EXPECT_FALSE(page.contains("next")) << offset;
  }
}

TEST(MediaRoutes, TraversalTable) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  MediaDashboard d;
  d.write("Photos/a.jpg", "x");
  std::string deep;
  for (int i = 0; i < 32; ++i) deep += "a/";
  struct Case {
    std::string escaped;  // the path parameter as sent
  };
  // Percent escapes reach the server as sent and are judged after decoding: %2F becomes a leading
  // slash, %00 a NUL and %FF invalid UTF-8. The deep row has 32 folders plus the file, 33 names,
  // one over the limit.
  const Case cases[] = {{".."}, {"Photos/../Photos"}, {"%2FPhotos"}, {"Photos//a.jpg"}, {".x"}, {"Photos/.a.jpg"},
                        {deep + "a.jpg"}, {"Photos%00/a.jpg"}, {"Photos/%FF.jpg"}, {"Photos/"}};
  for (const Case& c : cases) {
    auto folder = d.get("/api/media?path=" + c.escaped);
    EXPECT_EQ(folder.status, 400) << c.escaped;
    EXPECT_EQ(folder.body, "Invalid media folder.\n") << c.escaped;
    // The same bad path gets a different answer from each route: the folder listing calls it
    // invalid with 400, while the file route answers 404, as it does for a file that is not there.
    EXPECT_EQ(d.get("/api/media/file?path=" + c.escaped).status, 404) << c.escaped;
  }
}

TEST(MediaRoutes, ServesRangesConditionsAndThumbnails) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  MediaDashboard d;
  // 6000 x 4000 is 24 megapixels and gets a thumbnail; the next image, at 30 megapixels, does not,
  // though it can still be fetched whole.
  std::string big = testing::MakeJpeg(6000, 4000);
  std::string huge = testing::MakeJpeg(10000, 3000, 10);
  d.write("Photos/big.jpg", big);
  d.write("Photos/huge.jpg", huge);
  // Ten digits are no video, but serving takes the type from the name, and the short body makes
  // the range below easy to check.
  d.write("Photos/clip.mp4", "0123456789");

  auto whole = d.get("/api/media/file?path=Photos/clip.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header("Cache-Control"), "no-store");
  // Both ends of a range are inclusive, so 2-5 returns four bytes, and the total after the slash
  // stays the full length of 10.
  auto part = d.get("/api/media/file?path=Photos/clip.mp4", {"-r", "2-5"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-5/10");
  // Sending the server's own Last-Modified value back means nothing is newer, so no body has to be
  // sent again.
  auto again = d.get("/api/media/file?path=Photos/clip.mp4", {"-H", "If-Modified-Since: " + whole.header("Last-Modified")});
  EXPECT_EQ(again.status, 304);

  auto thumb = d.get("/api/media/file?path=Photos/big.jpg&thumbnail=1");
  ASSERT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.header("Content-Type"), "image/jpeg");
  std::string file = d.root.dir().string() + "/thumb.jpg";
  std::ofstream(file, std::ios::binary) << thumb.body;
  EXPECT_EQ(testing::ImageSize(file), std::pair(320, 213));

  EXPECT_EQ(d.get("/api/media/file?path=Photos/huge.jpg&thumbnail=1").status, 404);

  // PNG: a thumbnail of its own size; a small file that unpacks to 30 megapixels, and one
  // whose header claims them, get none and are still served whole.
  std::string bomb = testing::MakePng(10000, 3000);
  std::string claimsBig = testing::MakePng(100, 30);
  for (int i = 0; i < 4; ++i) {
    // A PNG header stores the width at bytes 16 to 19 and the height at 20 to 23, high byte first.
    // For 10000 the shifts 24, 16, 8 and 0 write 00, 00, 27 and 10.
    claimsBig[16 + i] = char((10000u >> (24 - 8 * i)) & 0xff);
    claimsBig[20 + i] = char((3000u >> (24 - 8 * i)) & 0xff);
  }
  d.write("Photos/pic.png", testing::MakePng(640, 480));
  d.write("Photos/bomb.png", bomb);
  d.write("Photos/claims.png", claimsBig);
  auto pngThumb = d.get("/api/media/file?path=Photos/pic.png&thumbnail=1");
  ASSERT_EQ(pngThumb.status, 200);
  EXPECT_EQ(pngThumb.header("Content-Type"), "image/jpeg");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << pngThumb.body;
  EXPECT_EQ(testing::ImageSize(file), std::pair(320, 240));
  // Shows that the refusal below comes from the pixel count: the file itself is under the byte
  // limit for thumbnails.
  EXPECT_LT(bomb.size(), images::ThumbnailMaxBytes);
  EXPECT_EQ(d.get("/api/media/file?path=Photos/bomb.png&thumbnail=1").status, 404);
  EXPECT_EQ(d.get("/api/media/file?path=Photos/claims.png&thumbnail=1").status, 404);
  EXPECT_EQ(d.get("/api/media/file?path=Photos/bomb.png").body.size(), bomb.size());
  auto served = d.get("/api/media/file?path=Photos/huge.jpg");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body.size(), huge.size());
  EXPECT_EQ(d.get("/api/media/file?path=Photos/clip.mp4&thumbnail=1").status, 404);
}

TEST(MediaOrganize, MovesAndFoldersNeverReplace) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  MediaDashboard d;
  d.write("Phone uploads/a.jpg", "photo-a");
  d.write("Phone uploads/Sub/taken.jpeg", "taken");
  d.write("Top.jpg", "top");
  fs::create_directory_symlink(d.volume + "/Phone uploads/Sub", d.volume + "/Phone uploads/Link");
  struct Case {
    std::string body;
    int status;
    std::string text;
    std::vector<std::string> headers = {};
  };
  // An unfinished JSON prefix. Each row that uses it adds the rest of the source path, the target
  // and the closing brace.
  const std::string move = R"({"action":"move","source":"Phone uploads/)";
  // The rows run in order on one volume: the first moves a.jpg to Sub/b.jpeg, and later rows use
  // b.jpeg as their source. Changing .jpg to .jpeg is allowed because both name the same type,
  // while .png is not. The row with "ACTION" in capitals gets as far as the missing folder and its
  // 404, so keys match in any letter case. A target reached through the linked folder counts as
  // unavailable.
  const Case cases[] = {
      {move + R"(a.jpg","target":"Phone uploads/Sub/b.jpeg"})", 204, ""},
      {move + R"(Sub/b.jpeg","target":"Phone uploads/Sub/b.png"})", 400, "Choose a supported file and keep its file type."},
      {move + R"(Sub/b.jpeg","target":"Phone uploads/Sub/taken.jpeg"})", 409, "That name is already in use."},
      {move + R"(Sub/b.jpeg","target":"Phone uploads/Link/c.jpg"})", 404, "The source or destination folder is unavailable."},
      {move + R"(Sub/none.jpg","target":"Phone uploads/Sub/c.jpg"})", 404, "The source or destination folder is unavailable."},
      {move + R"(Sub/b.jpeg","target":"Top2.jpg"})", 400, "Enter a valid path within Phone uploads."},
      {R"({"action":"move","source":"Top.jpg","target":"Phone uploads/Top.jpg"})", 400, "Choose a supported file and keep its file type."},
      {R"({"ACTION":"folder","target":"Phone uploads/Missing/New"})", 404, "The source or destination folder is unavailable."},
      {R"({"action":"folder","target":"Phone uploads/Sub"})", 409, "That name is already in use."},
      {R"({"action":"folder","target":"Phone uploads/New"})", 204, ""},
      {R"({"action":"folder","source":"x","target":"Phone uploads/New2"})", 400, "Invalid folder request."},
      {R"({"action":"delete","target":"Phone uploads/New2"})", 400, "Choose a media action."},
      {R"({"action":"folder","target":"Phone uploads/.hidden"})", 400, "Enter a valid path within Phone uploads."},
      {"not json", 400, "Enter a valid path within Phone uploads."},
      {R"({"action":"folder","target":"Phone uploads/N3"})", 403, "Open Media Library on the local appliance.", {"-H", "Origin: http://elsewhere"}},
      {R"({"action":"folder","target":"Phone uploads/N3"})", 400, "Enter a valid path within Phone uploads.", {"-H", "Content-Type: text/plain"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"-X", "POST", "--data-binary", c.body};
    bool typed = false, origin = false;
    // Finds out whether a row brings its own Origin or Content-Type. The defaults, the server's
    // own origin and JSON, are added only where the row has none, so the two never compete in one
    // request.
    for (const std::string& h : c.headers) typed |= h.rfind("Content-Type", 0) == 0, origin |= h.rfind("Origin", 0) == 0;
    if (!origin) args.insert(args.end(), {"-H", "Origin: " + d.base});
    if (!typed) args.insert(args.end(), {"-H", "Content-Type: application/json"});
    for (const std::string& h : c.headers) args.push_back(h);
    args.push_back(d.base + "/api/media/organize");
    auto a = curl(args);
    EXPECT_EQ(a.status, c.status) << c.body;
    // Error texts end in a newline, while a successful 204 has an empty body.
    EXPECT_EQ(a.body, c.text.empty() ? "" : c.text + "\n") << c.body;
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.body;
  }
  // The end state confirms the answers: the accepted move took effect, the refused ones left both
  // files in Sub, and nothing came in from outside Phone uploads.
  EXPECT_FALSE(fs::exists(d.volume + "/Phone uploads/a.jpg"));
  EXPECT_TRUE(fs::is_regular_file(d.volume + "/Phone uploads/Sub/b.jpeg"));
  EXPECT_TRUE(fs::is_regular_file(d.volume + "/Phone uploads/Sub/taken.jpeg"));
  EXPECT_TRUE(fs::is_directory(d.volume + "/Phone uploads/New"));
  EXPECT_FALSE(fs::exists(d.volume + "/Phone uploads/Top.jpg"));
}

// The phone's upload handler on a server of its own (its route table lives elsewhere).
struct Uploads {
  testing::TempRoot root;
  platform::System sys = root.system();
  std::string volume = root.path(paths::MediaVolume);
  std::string folder = volume + "/Phone uploads";
  std::unique_ptr<testing::Tmpfs> tmpfs;
  std::unique_ptr<http::Server> server;
  std::string base;
  int port = 0;

  // The arguments choose the state of the disk: the tmpfs size, whether it is mounted at all, and
  // whether the upload folder exists.
  explicit Uploads(const std::string& size = "2g", bool mount = true, bool makeFolder = true) {
    fs::create_directories(volume);
    if (mount) tmpfs = std::make_unique<testing::Tmpfs>(volume, "size=" + size);
    // This must follow the mount, or the folder would be created underneath the tmpfs and be
    // hidden by it.
    if (makeFolder) fs::create_directories(folder);
    const platform::System* s = &sys;
    // The handler opens the volume through this callback, which keeps a pointer to sys. That is
    // sound because sys is declared before the server and so outlives it.
    server = std::make_unique<http::Server>(UploadMedia([s] { return openMediaVolume(*s); }));
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr);
    base = "http://" + *addr;
    port = std::stoi(addr->substr(addr->rfind(':') + 1));
  }
  ~Uploads() {
    server->shutdown();
    tmpfs.reset();
  }
  // The body goes through a file because command arguments cannot carry NUL bytes. The file lies
  // outside the media volume, and each call overwrites it, so uploads made this way must follow
  // one another. The name enters the query as given, so the caller has to escape it.
  testing::CurlAnswer upload(const std::string& name, const std::string& body, std::vector<std::string> extra = {}) const {
    std::string file = root.dir().string() + "/body";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    std::vector<std::string> args{"-X", "POST", "--data-binary", "@" + file, "-H", "Content-Type: application/octet-stream"};
    for (auto& e : extra) args.push_back(e);
    args.push_back(base + "/media/upload?name=" + name);
    return curl(args);
  }
  // Lists hidden names too, so a leftover temporary file is noticed. A missing folder counts as
  // empty.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (fs::exists(folder))
      for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
  }
};

// A client that declares `declared` bytes and sends `sent` of a JPEG-looking body.
struct RawUpload {
  int fd = -1;
  // Connects and sends only the request head. The declared length is independent of what is sent
  // later, which curl would not allow so easily.
  RawUpload(int port, std::int64_t declared) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Limits each wait for data to 30 seconds, so a server that never answers fails the test
    // instead of hanging it.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send("POST /media/upload?name=cut.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
  }
  ~RawUpload() { ::close(fd); }
  void send(const std::string& s) {
    std::size_t at = 0;
    while (at < s.size()) {
      // One call may accept just part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return; without it SIGPIPE would end the whole test process.
      ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += std::size_t(n);
    }
  }
  // The first piece starts with a real JPEG so that the content check lets the upload begin. The
  // rest is padding up to exactly n bytes, so n must be at least as large as that image.
  void sendBody(std::size_t n, bool first) {
    std::string chunk = first ? testing::MakeJpeg(8, 8) : std::string();
    chunk.resize(n, 'x');
    send(chunk);
  }
  // Closes only the sending side: the server sees the body end while its answer can still arrive.
  // Reading goes on until the server closes, an error occurs or the timeout passes.
  std::string finish() {
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, std::size_t(n));
    return out;
  }
};

TEST(MediaUpload, StoresUnderANewNameOnly) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  Uploads u;
  std::string photo = testing::MakeJpeg(64, 48);
  auto a = u.upload("IMG_0001.JPG", photo);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  auto v = json::ParseFirst(a.body);
  ASSERT_TRUE(v);
  std::string path = (*v)["path"].get<std::string>();
  // The stored name is the original stem, a dash, 26 added characters and the original extension
  // in its own letter case. The fixed front, "Phone uploads/IMG_0001-", is 14 + 9 = 23 characters.
  ASSERT_EQ(path.size(), std::string("Phone uploads/IMG_0001-").size() + 26 + 4) << path;
  EXPECT_EQ(path.substr(0, 23), "Phone uploads/IMG_0001-");
  EXPECT_EQ(path.substr(path.size() - 4), ".JPG");
  std::string stored = u.volume + "/" + path;
  std::ifstream in(stored, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), photo);
  EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all, fs::perms(0640));
  // A single entry also means that the temporary file is gone after success.
  EXPECT_EQ(u.files().size(), 1u);
  // The body carries the stored path, so different bodies mean different names for the same
  // upload.
  EXPECT_NE(u.upload("IMG_0001.JPG", photo).body, a.body) << "a second upload gets its own name";
}

TEST(MediaUpload, RefusalTable) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  Uploads u;
  std::string photo = testing::MakeJpeg(16, 16);
  struct Case {
    std::string name, body;
    int status;
    std::string text;
    std::vector<std::string> extra = {};
  };
  // Three kinds of refusal: an unusable name gives 400, content that disagrees with the extension
  // gives 415, and a length that is zero or unknown gives 413. The photo is a JPEG in each row
  // that has a body, so the .mp4 and .png names fail on content. Chunked transfer is refused
  // because it declares no length in advance.
  const Case cases[] = {
      {"clip.mp4", photo, 415, "File content does not match a supported photo or video."},
      {"photo.png", photo, 415, "File content does not match a supported photo or video."},
      {"song.mp3", photo, 400, "Choose a supported photo or video."},
      {"notes.txt", photo, 400, "Choose a supported photo or video."},
      {"..%2Fx.jpg", photo, 400, "Choose a supported photo or video."},
      {"a%2Fb.jpg", photo, 400, "Choose a supported photo or video."},
      {".x.jpg", photo, 400, "Choose a supported photo or video."},
      {"tab%09.jpg", photo, 400, "Choose a supported photo or video."},
      {std::string(177, 'a') + ".jpg", photo, 400, "Choose a supported photo or video."},
      {"empty.jpg", "", 413, "File must have a known size between 1 byte and 512 MiB."},
      {"chunked.jpg", photo, 413, "File must have a known size between 1 byte and 512 MiB.", {"-H", "Transfer-Encoding: chunked"}},
  };
  for (const Case& c : cases) {
    auto a = u.upload(c.name, c.body, c.extra);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.text + "\n") << c.name;
  }
  // None of the refusals may leave a file behind, not even a temporary one.
  EXPECT_TRUE(u.files().empty());
}

TEST(MediaUpload, VolumeAndFolderStates) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  std::string photo = testing::MakeJpeg(16, 16);
  {
    // The upload folder exists here, but on the plain directory, so the missing mount is what gets
    // reported.
    Uploads u("2g", false);
    EXPECT_EQ(u.upload("a.jpg", photo).body, "Media disk unavailable. Check Storage.\n");
  }
  {
    Uploads u("2g", true, false);
    EXPECT_EQ(u.upload("a.jpg", photo).body, "Phone uploads folder is unavailable.\n");
    fs::create_directories(u.volume + "/Elsewhere");
    // A link in place of the folder is treated like a missing one, and the target staying empty
    // shows that nothing was written through it.
    fs::create_directory_symlink(u.volume + "/Elsewhere", u.folder);
    auto a = u.upload("a.jpg", photo);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "Phone uploads folder is unavailable.\n");
    EXPECT_TRUE(fs::is_empty(u.volume + "/Elsewhere"));
  }
  {
    // 3 MiB would easily fit on a 900 MiB disk, so the 507 shows that the handler wants spare room
    // beyond the file itself.
    Uploads u("900m");
    std::string three(3 << 20, 'x');
    std::copy(photo.begin(), photo.end(), three.begin());
    auto a = u.upload("big.jpg", three);
    EXPECT_EQ(a.status, 507);
    EXPECT_EQ(a.body, "Media disk needs more free space.\n");
  }
}

TEST(MediaUpload, ShortBodyLeavesNothingAndOneRunsAtATime) {
  VORN_REQUIRE_PRIVATE_MOUNTS();
  Uploads u;
  {
    // Promises 10 MiB and delivers 9, as when a phone loses its connection near the end.
    RawUpload cut(u.port, 10 << 20);
    cut.sendBody(9 << 20, true);
    std::string answer = cut.finish();
    EXPECT_NE(answer.find(" 400 "), std::string::npos) << answer;
    EXPECT_NE(answer.find("Upload interrupted."), std::string::npos) << answer;
  }
  EXPECT_TRUE(u.files().empty());

  RawUpload first(u.port, 10 << 20);
  first.sendBody(1 << 20, true);
  // The first upload holds the slot once its temporary file exists.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (u.files().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(u.files().size(), 1u);
  // The partial file has a dot name, which the library listing skips, so an unfinished upload does
  // not show up there.
  EXPECT_EQ(u.files()[0].rfind(".upload-", 0), 0u);
  // A different file name does not help: the limit is one running upload, not one for each name.
  auto second = u.upload("b.jpg", testing::MakeJpeg(8, 8));
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, "An upload is already running.\n");
  // 1 MiB is already sent, so these 9 complete the declared 10. The refused second upload must not
  // have disturbed the first.
  first.sendBody(9 << 20, false);
  std::string answer = first.finish();
  EXPECT_NE(answer.find(" 201 "), std::string::npos) << answer.substr(0, 200);
  auto left = u.files();
  // The temporary file has become the final one, so one entry remains under the name from the
  // request, with its full size.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("cut-", 0), 0u);
  EXPECT_EQ(fs::file_size(u.folder + "/" + left[0]), std::uintmax_t(10 << 20));
}

}  // namespace
}  // namespace vorn::backend
