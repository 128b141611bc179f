/*
 * Saves and loads the live layout through a dashboard server on a loopback port and compares the
 * JSON answers, and for a wall without preview also the file in the state directory. Every test
 * builds its own server over its own temporary root, so no layout carries over between tests. A
 * save is normalised first, and its answer, the next load and the stored layout then agree. In
 * preview the layout lives in memory and the state directory is not even created.
 */
#include "backend/live/live_layout.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backend/shell/router.hpp"
#include "backend/shell/services_setup.hpp"
#include "http/server.hpp"
#include "json/read.hpp"
#include "support/curl.hpp"
#include "support/memory_files.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::curl;
using vorn::testing::TempRoot;

// `sys` is made from `root` and the server's options point to `sys`, so the members must stay in
// this order: the server is destroyed before what it uses.
struct Wall {
  TempRoot root;
  platform::System sys = root.system();
  // Only the path is set here, the directory is not created. Tests rely on this to see whether a
  // save has written anything.
  std::string state = root.dir().string() + "/state";
  std::unique_ptr<http::Server> server;
  std::string base;

  explicit Wall(bool preview) {
    DashboardOptions o;
    o.sys = &sys;
    o.stateDirectory = state;
    o.runtimeDirectory = "/tmp/elsewhere";
    // No Guard: the state directory holds only what the wall writes.
    ServicesSettings settings = ServicesSettingsFor(o, preview);
    settings.guard = {};
    o.services = BuildServices(std::move(settings));
    server = std::make_unique<http::Server>(HandlerWithPairing(std::make_shared<testing::MemoryFiles>(), preview, nullptr, o));
    // Port 0 lets the kernel pick a free port; the returned address carries the real one, from
    // which `base` is built.
    auto addr = server->listen("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().text();
    base = "http://" + *addr;
  }
  ~Wall() { server->shutdown(); }
  testing::CurlAnswer save(const std::string& body, const std::string& method = "PUT") const {
    // As the dashboard's own page sends it.
    return curl({"-X", method, "-H", "Content-Type: application/json", "-H", "Origin: " + base, "--data-binary", body,
                 base + "/api/live/layout"});
  }
  testing::CurlAnswer load() const { return curl({base + "/api/live/layout"}); }
  std::string file() const { return state + "/live_layout.json"; }
};

// The answer when no file exists or its content is unusable. `alerts` is true here, while a JSON
// object that leaves it out is read as false.
constexpr const char* Defaults = R"({"mode":"auto","order":[],"selected":"","seconds":10,"sliding":false,"alerts":true})"
                                 "\n";

TEST(LiveLayout, NormalisingRules) {
  // A name of 65 bytes is dropped, both from `order` and from `selected`.
  const std::string long65(65, 'c');
  // Modes must match exactly: " 2" is not trimmed and "Focus" is not lowered, so both become auto.
  // Names are trimmed before empty, overlong and repeated ones are dropped, so " Door ", "", 65
  // bytes, "Door", "Yard" leaves Door and Yard. Unsupported seconds such as 15 fall back to 10.
  struct Case {
    std::string body;
    std::string stored;
  } cases[] = {
      {R"({"mode":"5"})", R"({"mode":"auto","order":[],"selected":"","seconds":10,"sliding":false,"alerts":false})"},
      {R"({"mode":" 2","seconds":15})", R"({"mode":"auto","order":[],"selected":"","seconds":10,"sliding":false,"alerts":false})"},
      {R"({"mode":"Focus","seconds":30,"alerts":true})", R"({"mode":"auto","order":[],"selected":"","seconds":30,"sliding":false,"alerts":true})"},
      {R"({"mode":"birdseye","order":[" Door ","",")" + long65 + R"(","Door","Yard"],"selected":" Yard ","sliding":true})",
       R"({"mode":"birdseye","order":["Door","Yard"],"selected":"Yard","seconds":10,"sliding":true,"alerts":false})"},
      {R"({"mode":"3","selected":")" + long65 + R"(","unknown":1})",
       R"({"mode":"3","order":[],"selected":"","seconds":10,"sliding":false,"alerts":false})"},
  };
  Wall wall(false);
  // All cases share one wall, which shows that a save replaces the whole layout: the third stores
  // 30 seconds and alerts on, the fourth names neither and gets 10 and false.
  for (const Case& c : cases) {
    auto a = wall.save(c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.body, c.stored + "\n") << c.body;
    EXPECT_EQ(wall.load().body, c.stored + "\n") << c.body;
  }
}

TEST(LiveLayout, FileIsIndentedWholeAndReadable) {
  Wall wall(false);
  EXPECT_EQ(wall.load().body, Defaults) << "no file yet";
  EXPECT_EQ(wall.save(R"({"mode":"4","order":["a"],"seconds":5,"alerts":true})", "POST").status, 200);
  std::ifstream in(wall.file());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Unlike the HTTP answer, the file is indented and has no newline at its end.
  EXPECT_EQ(text, "{\n  \"mode\": \"4\",\n  \"order\": [\n    \"a\"\n  ],\n  \"selected\": \"\",\n  \"seconds\": 5,\n"
                  "  \"sliding\": false,\n  \"alerts\": true\n}");
  struct stat st{};
  ASSERT_EQ(::stat(wall.file().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison along with the permissions, so the
  // mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(wall.state)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"live_layout.json"}) << "no temporary file stays behind";
}

TEST(LiveLayout, BadBodiesAndFiles) {
  Wall wall(false);
  // An overlong `selected` would only be blanked, as the normalising cases show, so the 400 for
  // this body comes from its size of more than 17 KiB.
  const std::string big = R"({"mode":"auto","selected":")" + std::string(17 * 1024, 'x') + "\"}";
  for (const std::string& body : {std::string(R"({"mode":5})"), std::string("{"), std::string(R"({"seconds":"10"})"),
                                  std::string(R"({"order":"a"})"), big}) {
    auto a = wall.save(body);
    EXPECT_EQ(a.status, 400) << body.substr(0, 40);
    EXPECT_EQ(a.body, "Invalid layout payload\n");
  }
  EXPECT_FALSE(std::filesystem::exists(wall.file())) << "nothing saved";

  // The refused saves left no file, so the directory is made here before the test writes its own.
  std::filesystem::create_directories(wall.state);
  struct File {
    std::string content;
    std::string answer;
  } files[] = {
      {"[1,2]", Defaults},
      {"not json", Defaults},
      {"{}", R"({"mode":"auto","order":[],"selected":"","seconds":10,"sliding":false,"alerts":false})"
             "\n"},
      {R"({"mode":"focus","order":null,"seconds":20})", R"({"mode":"focus","order":[],"selected":"","seconds":20,"sliding":false,"alerts":false})"
                                                        "\n"},
  };
  for (const File& f : files) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the load. The answers change without a save in between, hence each load reads the
    // file again.
    std::ofstream(wall.file(), std::ios::trunc) << f.content;
    EXPECT_EQ(wall.load().body, f.answer) << f.content;
  }
  EXPECT_EQ(curl({"-X", "DELETE", wall.base + "/api/live/layout"}).status, 405);
}

TEST(LiveLayout, FailedSaveAnswers500) {
  Wall wall(false);
  // The first save proves that this directory can be written, so the later failure is due to the
  // obstacle alone.
  ASSERT_EQ(wall.save(R"({"mode":"2"})").status, 200);
  // A directory in the file's place makes the rename fail.
  std::filesystem::remove(wall.file());
  // The file had to be removed first, because a directory cannot be created under a name that a
  // regular file holds.
  std::filesystem::create_directories(wall.file() + "/inside");
  auto a = wall.save(R"({"mode":"3"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Failed to save layout\n");
}

TEST(LiveLayout, PreviewKeepsItInMemory) {
  Wall wall(true);
  // The preview starts with its own layout: mode focus and a null order, where a wall without
  // preview answers auto and an empty list.
  EXPECT_EQ(wall.load().body,
            R"({"mode":"focus","order":null,"selected":"","seconds":10,"sliding":false,"alerts":true})"
            "\n");
  auto a = wall.save(R"({"mode":"2","order":["x"],"alerts":true})");
  EXPECT_EQ(a.body, R"({"mode":"2","order":["x"],"selected":"","seconds":10,"sliding":false,"alerts":true})"
                    "\n");
  EXPECT_EQ(wall.load().body, a.body);
  EXPECT_FALSE(std::filesystem::exists(wall.state)) << "no file written";
}

}  // namespace
}  // namespace vorn::backend
