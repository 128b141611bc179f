/*
 * Writes JSON into a temporary state directory and loads it back as camera records. The tests
 * separate what counts as an empty list from what counts as an error, and compare the fields read
 * with the JSON encoded again from them. Each Store has its own directory, so no file carries over
 * between cases.
 */
#include "discovery/bound_devices.hpp"

#include <gtest/gtest.h>

#include "json/encode.hpp"
#include "support/temp_root.hpp"

namespace vorn::discovery {
namespace {

using testing::TempRoot;

// Members are initialised in the order they are declared, so root must stay above dir, which is
// built from it. Every load makes a new boundNearby, so a result cannot come from an earlier
// load's object.
struct Store {
  TempRoot root;
  std::string dir = root.dir().string() + "/state";
  void write(const std::string& content) { root.write("/state/bound-video-devices.json", content); }
  Result<std::vector<Camera>> load() const { return boundNearby(dir, false).load(); }
};

TEST(BoundDevices, MissingFileOrDirectoryIsAnEmptyList) {
  Store s;
  auto none = s.load();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  boundNearby plain("", false);
  ASSERT_TRUE(plain.load());
  EXPECT_TRUE(plain.load()->empty());

  // Preview mode and a store without a directory answer their session list.
  s.write(R"([{"name":"On disk","address":"10.0.0.1"}])");
  boundNearby preview(s.dir, true);
  preview.session.push_back(Camera{.Name = "Session", .Address = "10.0.0.2"});
  auto list = preview.load();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "Session");
}

TEST(BoundDevices, ReadsRecordsWithKeysInAnyCase) {
  Store s;
  s.write(R"([
    {"NAME":"Garage recorder","Address":"192.168.1.20","service":"http://192.168.1.20/onvif/device_service",
     "activated":false,"kind":"dvr","vendor":"Hikvision","protocols":["SADP","ONVIF"],"rtspport":554,
     "channels":4,"needsLogin":true,"id":")" + std::string(64, 'f') + R"(","identity":"sadp:123","extra":1},
    {"name":"Cam","address":"192.168.1.30"}
  ])");
  auto list = s.load();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  const Camera& d = (*list)[0];
  EXPECT_EQ(d.Name, "Garage recorder");
  EXPECT_EQ(d.Address, "192.168.1.20");
  // The optional keeps an explicit false apart from a record that does not say.
  EXPECT_EQ(d.Activated, std::optional<bool>(false));
  EXPECT_EQ(d.RTSPPort, 554);
  EXPECT_EQ(d.Channels, 4);
  EXPECT_EQ(d.Protocols, (std::vector<std::string>{"SADP", "ONVIF"}));
  EXPECT_EQ(d.identity, "sadp:123") << "the identity the device was kept with";
  EXPECT_EQ((*list)[1].identity, "") << "a record kept without one";
  // Encoding is not the mirror of loading: identity is read from the file but left out here, as is
  // the unknown key extra, and key names come out in one fixed spelling whatever case they had on
  // disk.
  EXPECT_EQ(json::Encode(d.toJson().value()),
            R"({"name":"Garage recorder","address":"192.168.1.20","service":"http://192.168.1.20/onvif/device_service",)"
            R"("activated":false,"kind":"dvr","vendor":"Hikvision","protocols":["SADP","ONVIF"],"rtspPort":554,)"
            R"("channels":4,"needsLogin":true,"id":")" + std::string(64, 'f') + R"("})");
  // An empty service is still written, while the other unset fields are omitted.
  EXPECT_EQ(json::Encode((*list)[1].toJson().value()), R"({"name":"Cam","address":"192.168.1.30","service":""})");
}

TEST(BoundDevices, ContentThatIsNotAListOfRecordsIsAnError) {
  // An empty file is an error although a missing one is an empty list. A second value after a
  // complete list, as in the sixth case, is refused too.
  for (std::string content : std::vector<std::string>{R"({"name":"x"})", "[1]", "[{\"channels\":\"four\"}]", "[{",
                                                      "", "[] []", "not json"}) {
    Store s;
    s.write(content);
    EXPECT_FALSE(s.load()) << content;
  }
  for (std::string content : std::vector<std::string>{"[]", "null", " [ ] \n"}) {
    Store s;
    s.write(content);
    auto list = s.load();
    ASSERT_TRUE(list) << content;
    EXPECT_TRUE(list->empty()) << content;
  }
}

TEST(BoundDevices, UnreadableFileIsAnError) {
  Store s;
  // A directory under the file's name cannot be read as a file even by root, whom permission bits
  // would not stop.
  std::filesystem::create_directories(s.dir + "/bound-video-devices.json");
  EXPECT_FALSE(s.load());
}

}  // namespace
}  // namespace vorn::discovery
