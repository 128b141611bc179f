/*
 * Checks how a camera is assigned to a device, with its id, name, address and channel. Each table
 * row builds a new runtime directory, may write a device.json for the camera and a list of bound
 * devices, and runs cameraGroups on a list of one. The rows fix the order of the sources:
 * device.json goes before the camera's name, and a bound device at the same address replaces the
 * fallback id and name. Two more tests cover the inventory's JSON and an empty state directory.
 */
#include "backend/cameras/camera_groups.hpp"

#include <gtest/gtest.h>

#include "backend/live_fixture.hpp"

namespace vorn::backend {
namespace {

using namespace live_testing;

// A channel of 0 means that none is known.
struct Grouped {
  std::string id, name, address;
  int channel;
};

// Only Name is set beforehand; cameraGroups fills in the device fields of the list in place.
Grouped group(RuntimeFixture& f, const std::string& camera) {
  std::vector<liveCamera> list(1);
  list[0].Name = camera;
  cameraGroups(f.sys, f.stateDir, list);
  return {list[0].DeviceID, list[0].DeviceName, list[0].DeviceAddress, list[0].Channel};
}

// The root's write takes a path below the root, so the root's own prefix is cut off the absolute
// state directory. The state directory therefore has to lie inside the root.
void bind(RuntimeFixture& f, const std::string& json) {
  f.root.write(f.stateDir.substr(f.root.dir().string().size()) + "/bound-video-devices.json", json);
}

const std::string HexId = std::string(64, 'a');

TEST(CameraGroups, DeviceFieldsFromEachSource) {
  struct Case {
    const char* what;
    std::string camera;
    std::string deviceJson;  // "" for none
    std::string bound;       // "" for no file
    Grouped want;
  } cases[] = {
      {"onboarded channel with a bound recorder", "camera-192-168-1-20-ch3", "",
       R"([{"name":"Garage recorder","address":"192.168.1.20","service":"","id":")" + HexId + R"("}])",
       {HexId, "Garage recorder · 192.168.1.20", "192.168.1.20", 3}},
      {"onboarded channel, nothing bound", "camera-192-168-1-20-ch3", "", "",
       {"192.168.1.20", "DVR / NVR · 192.168.1.20", "192.168.1.20", 3}},
      {"onboarded camera without a channel", "camera-10-0-0-7", "", "",
       {"10.0.0.7", "IP camera · 10.0.0.7", "10.0.0.7", 0}},
      {"plain name, nothing known", "front", "", "", {"camera:front", "IP camera", "", 0}},
      {"device.json with vendor", "yard", R"({"address":"192.168.1.30","vendor":"Dahua"})", "",
       {"192.168.1.30", "Dahua · 192.168.1.30", "192.168.1.30", 0}},
      {"device.json keys in any case, with channel", "yard", R"({"ADDRESS":"10.1.1.9","Vendor":"Hikvision","channel":3})",
       "", {"10.1.1.9", "Hikvision · 10.1.1.9", "10.1.1.9", 3}},
      {"device.json wins over the name", "camera-192-168-1-20-ch3", R"({"address":"10.9.9.9"})", "",
       {"10.9.9.9", "IP camera · 10.9.9.9", "10.9.9.9", 0}},
      {"bound device without a name uses vendor and model", "yard", R"({"address":"192.168.1.40"})",
       R"([{"name":"","address":"192.168.1.40","vendor":"Hikvision","model":"DS-7104HGHI","id":")" + HexId + R"("}])",
       {HexId, "Hikvision DS-7104HGHI · 192.168.1.40", "192.168.1.40", 0}},
      {"first bound device at the address wins", "yard", R"({"address":"192.168.1.40"})",
       R"([{"name":"Other","address":"192.168.1.41","id":"b"},{"Name":"First","ADDRESS":"192.168.1.40","id":"c"},)"
       R"({"name":"Second","address":"192.168.1.40","id":"d"}])",
       {"c", "First · 192.168.1.40", "192.168.1.40", 0}},
      {"oversized device.json falls back to the name", "camera-192-168-1-20",
       R"({"address":"10.9.9.9","pad":")" + std::string(2048, 'p') + R"("})", "",
       {"192.168.1.20", "IP camera · 192.168.1.20", "192.168.1.20", 0}},
      {"device.json of 2047 bytes is read", "yard",
       [] {
         // The padding is 2047 less the opening text and the two closing characters, so the file
         // is exactly 2047 bytes long. The oversized row has 2048 bytes of padding alone and is
         // ignored.
         std::string j = R"({"address":"10.9.9.9","pad":")";
         return j + std::string(2047 - j.size() - 2, 'p') + R"("})";
       }(),
       "", {"10.9.9.9", "IP camera · 10.9.9.9", "10.9.9.9", 0}},
      {"damaged device.json", "camera-192-168-1-20", R"({"address":"10.9.9.9")", "",
       {"192.168.1.20", "IP camera · 192.168.1.20", "192.168.1.20", 0}},
      {"a wrong type keeps the other fields", "yard", R"({"address":"10.2.2.2","channel":"two"})", "",
       {"10.2.2.2", "IP camera · 10.2.2.2", "10.2.2.2", 0}},
      {"unreadable bound file leaves the fallbacks", "camera-192-168-1-20-ch2", "", "{not json",
       {"192.168.1.20", "DVR / NVR · 192.168.1.20", "192.168.1.20", 2}},
      {"a bound list without addresses does not match a camera without one", "front", "",
       R"([{"name":"Nameless","address":"","id":"e"}])", {"camera:front", "IP camera", "", 0}},
      {"channel zero is not a channel name", "camera-192-168-1-20-ch0", "", "",
       {"camera:camera-192-168-1-20-ch0", "IP camera", "", 0}},
  };
  for (const Case& c : cases) {
    RuntimeFixture f;
    std::string dir = f.camera(c.camera);
    // The files have to be in place before group runs, since they are read during that call.
    if (!c.deviceJson.empty()) f.root.write(dir.substr(f.root.dir().string().size()) + "/device.json", c.deviceJson);
    if (!c.bound.empty()) bind(f, c.bound);
    Grouped got = group(f, c.camera);
    EXPECT_EQ(got.id, c.want.id) << c.what;
    EXPECT_EQ(got.name, c.want.name) << c.what;
    EXPECT_EQ(got.address, c.want.address) << c.what;
    EXPECT_EQ(got.channel, c.want.channel) << c.what;
  }
}

TEST(CameraGroups, InventoryCarriesTheGroupsIntoJson) {
  RuntimeFixture f;
  f.fixClock();
  f.camera("camera-192-168-1-20-ch3");
  f.camera("front");
  auto list = cameraInventory(f.sys, f.stateDir);
  ASSERT_TRUE(list);
  // The second record shows that an empty address and a channel of 0 are left out of the JSON and
  // not written as empty values.
  EXPECT_EQ(liveCamerasJson(*list),
            R"([{"deviceId":"192.168.1.20","deviceName":"DVR / NVR · 192.168.1.20","deviceAddress":"192.168.1.20",)"
            R"("channel":3,"name":"camera-192-168-1-20-ch3","online":false},)"
            R"({"deviceId":"camera:front","deviceName":"IP camera","name":"front","online":false}])");
}

TEST(CameraGroups, NoStateDirectoryMeansNoBoundDevices) {
  RuntimeFixture f;
  f.camera("camera-192-168-1-20");
  std::vector<liveCamera> list(1);
  list[0].Name = "camera-192-168-1-20";
  // With an empty state directory there is no bound list to read, but the address taken from the
  // name still has to serve as the id.
  cameraGroups(f.sys, "", list);
  EXPECT_EQ(list[0].DeviceID, "192.168.1.20");
}

}  // namespace
}  // namespace vorn::backend
