/*
 * Tests the builder that writes a JSON object key by key, each call carrying a rule for when its
 * key appears. Keys come out in the order of the calls, and a key whose rule fails leaves no
 * trace. A struct joins in by returning such an object from toJson(), after which it can be used
 * as a value or list element inside another. The finished object is read as compact text or as a
 * line ending in a newline.
 */
#include "json/object.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <unordered_map>

namespace vorn::json {
namespace {

// Used as a list element, to show that a vector of structs with toJson() becomes an array of
// objects.
struct Move {
  std::string oldAddress, newAddress;
  Object toJson() const { return Object().always("oldAddress", oldAddress).always("newAddress", newAddress); }
};

struct Outcome {
  std::optional<Value> configuration;
  std::vector<Move> reconciled;
  std::string message;
  bool ok = false;
  bool denied = false;
  // The sequence of calls here is the key order in the output. ok is written even when false, but
  // denied only when true, so a default Outcome still gives message and ok.
  Object toJson() const {
    return Object()
        .whenPresent("configuration", configuration)
        .whenNotEmpty("reconciled", reconciled)
        .always("message", message)
        .always("ok", ok)
        .whenTrue("denied", denied);
  }
};

TEST(JsonObject, WrittenWhenRulesFollowDeclaredOrder) {
  Outcome plain;
  EXPECT_EQ(plain.toJson().text(), R"({"message":"","ok":false})");

  // Filled by position, so the values follow the order of the members: configuration, reconciled,
  // message, ok, denied.
  Outcome denied{std::nullopt, {}, "Approval code is invalid, expired, or already used.", false, true};
  EXPECT_EQ(denied.toJson().line(),
            "{\"message\":\"Approval code is invalid, expired, or already used.\",\"ok\":false,\"denied\":true}\n");

  // The configuration is an empty object but still appears as {}, because whenPresent asks if the
  // optional is set and not what it holds.
  Outcome full{Value::object(), {{"10.0.0.2", "10.0.0.9"}}, "done", true, false};
  EXPECT_EQ(full.toJson().text(),
            R"({"configuration":{},"reconciled":[{"oldAddress":"10.0.0.2","newAddress":"10.0.0.9"}],)"
            R"("message":"done","ok":true})");
}

TEST(JsonObject, PresentOptionalsAreWrittenEvenWhenFalseOrZero) {
  std::optional<bool> notInstalled = false;
  std::optional<int> retentionDays = 0;
  std::optional<int> absent;
  std::optional<std::vector<std::string>> dns;
  // An empty optional is left out by whenPresent but written as null by always, which is how dns
  // differs from "gone".
  auto text = Object()
                  .whenPresent("notInstalled", notInstalled)
                  .whenPresent("retentionDays", retentionDays)
                  .whenPresent("gone", absent)
                  .always("dns", dns)
                  .text();
  EXPECT_EQ(text, R"({"notInstalled":false,"retentionDays":0,"dns":null})");
  // Once set, an empty list is [] and no longer null, so a reader can tell the two apart.
  dns = std::vector<std::string>{};
  EXPECT_EQ(Object().always("dns", dns).text(), R"({"dns":[]})");
}

// Zero, false, empty text and empty containers are dropped, and so are a null or an empty array
// held in a Value. A false held in a Value is kept, unlike a plain bool.
TEST(JsonObject, EmptinessFollowsGo) {
  std::map<std::string, int> noMap;
  auto text = Object()
                  .whenNotEmpty("zero", 0)
                  .whenNotEmpty("zeroFloat", 0.0)
                  .whenNotEmpty("falseFlag", false)
                  .whenNotEmpty("empty", std::string())
                  .whenNotEmpty("list", std::vector<int>{})
                  .whenNotEmpty("map", noMap)
                  .whenNotEmpty("object", Object())
                  .whenNotEmpty("null", Value())
                  .whenNotEmpty("emptyList", Value::array())
                  .whenNotEmpty("falseValue", Value(false))
                  .whenNotEmpty("port", 554)
                  .whenNotEmpty("name", "cam")
                  .text();
  EXPECT_EQ(text, R"({"falseValue":false,"port":554,"name":"cam"})");
}

TEST(JsonObject, MapsAreWrittenInKeyOrder) {
  // An unordered_map has no dependable order of its own, so the writer must sort. The order is by
  // byte, which puts "Camera" before the lowercase keys.
  std::unordered_map<std::string, int> details{{"zone", 1}, {"Camera", 2}, {"action", 3}};
  EXPECT_EQ(Object().always("details", details).text(), R"({"details":{"Camera":2,"action":3,"zone":1}})");
  nlohmann::json sorted = {{"b", 1}, {"a", "\xFF"}};
  EXPECT_EQ(Object().always("raw", sorted).text(), R"({"raw":{"a":"\ufffd","b":1}})");
}

}  // namespace
}  // namespace vorn::json
