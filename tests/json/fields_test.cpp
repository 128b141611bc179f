/*
 * Tests decoding JSON into C++ structs that list their own fields. DecodeFirst parses the text and
 * hands a Fields reader to the target's fromJson, whose get() calls each bind a key to a member;
 * nested structs are read the same way. The mode settles whether keys that no get() asked for are
 * ignored or refused. Decoding writes into an existing object, so what the target held before
 * matters and several tests set it on purpose.
 */
#include "json/fields.hpp"

#include <gtest/gtest.h>

#include "json/object.hpp"

namespace vorn::json {
namespace {

// The optional members tell a missing key from a false or zero one: retentionDays of 0 is a value,
// while an empty one means it was not given.
struct Camera {
  std::string name;
  bool editPolicy = false;
  std::optional<bool> notInstalled;
  std::string rtsp;
  std::optional<int> retentionDays;
  void fromJson(Fields& f) {
    f.get("name", name).get("editPolicy", editPolicy).get("notInstalled", notInstalled);
    f.get("rtsp", rtsp).get("retentionDays", retentionDays);
  }
};

// Brings together the shapes a field can have: plain values, an optional nested struct, a list, a
// map with free keys and a raw JSON value.
struct Request {
  std::string role, volume, code;
  std::optional<Camera> camera;
  bool phoneApproved = false;
  std::vector<std::string> dns;
  std::map<std::string, int> counts;
  // Holds the parsed JSON as it came, so keys inside it are not matched against any field.
  Value extra;
  void fromJson(Fields& f) {
    f.get("role", role).get("volume", volume).get("code", code).get("camera", camera);
    f.get("phoneApproved", phoneApproved).get("dns", dns).get("counts", counts).get("extra", extra);
  }
};

// Decodes into a fresh Request with no size limit. On an error the partly filled object is
// dropped, so a test that wants to see it has to call DecodeFirst itself.
Result<Request> decodeText(std::string_view text, Mode mode) {
  Request r;
  Status s = DecodeFirst(text, NoLimit, r, mode);
  if (!s) return s.error();
  return r;
}

TEST(JsonFields, KeysMatchWithoutRegardToCase) {
  auto r = decodeText(R"({"ROLE":"media","Volume":"v","cOdE":"c","camera":{"NAME":"front","RetentionDays":0},)"
                      R"("phoneapproved":true,"DNS":["1.1.1.1"],"counts":{"A":1},"extra":{"x":[1]}})",
                      Mode::Lenient);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->role, "media");
  EXPECT_EQ(r->volume, "v");
  EXPECT_EQ(r->code, "c");
  ASSERT_TRUE(r->camera);
  EXPECT_EQ(r->camera->name, "front");
  // The zero must arrive as a present value, while notInstalled on the next line, absent from the
  // input, stays empty.
  EXPECT_EQ(r->camera->retentionDays, 0);
  EXPECT_FALSE(r->camera->notInstalled);
  EXPECT_TRUE(r->phoneApproved);
  EXPECT_EQ(r->dns, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(r->counts.at("A"), 1);
  EXPECT_EQ(Encode(r->extra), R"({"x":[1]})");
}

TEST(JsonFields, LastMatchingKeyWinsAndExactNamesAreKeptApart) {
  // Both keys match the one field by folding, so their order in the input decides and "second"
  // overwrites "first".
  auto r = decodeText(R"({"code":"first","CODE":"second"})", Mode::Lenient);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->code, "second");

  // With fields "id" and "ID", each key goes to its exact namesake first.
  struct Both {
    std::string lower, upper;
    void fromJson(Fields& f) { f.get("id", lower).get("ID", upper); }
  } b;
  // "Id" has no exact namesake, so it falls to the field asked for first, "id". It comes last in
  // the input and therefore replaces the "l" stored just before.
  ASSERT_TRUE(DecodeFirst(R"({"ID":"U","id":"l","Id":"folded"})", NoLimit, b, Mode::Strict).ok());
  EXPECT_EQ(b.lower, "folded");
  EXPECT_EQ(b.upper, "U");

  // Go folds the Kelvin sign and the long s onto ASCII letters.
  struct K {
    int k = 0;
    std::string s;
    void fromJson(Fields& f) { f.get("k", k).get("s", s); }
  } k;
  // The keys are the UTF-8 bytes of U+212A and U+017F. Strict mode makes a failed match an error
  // instead of a silently unset member.
  ASSERT_TRUE(DecodeFirst("{\"\xE2\x84\xAA\":3,\"\xC5\xBF\":\"x\"}", NoLimit, k, Mode::Strict).ok());
  EXPECT_EQ(k.k, 3);
  EXPECT_EQ(k.s, "x");
}

// An ignored key is skipped with its whole value, however nested. A refused one is named as
// spelled in the input and without its path, so the nested case says "Extra" and not
// "camera.Extra".
TEST(JsonFields, UnknownKeysIgnoredOrRefusedAtAnyDepth) {
  EXPECT_TRUE(decodeText(R"({"role":"media","surprise":[1,{"x":2}]})", Mode::Lenient).ok());
  auto top = decodeText(R"({"role":"media","surprise":1})", Mode::Strict);
  ASSERT_FALSE(top.ok());
  EXPECT_TRUE(top.error().is(ErrUnknownField));
  EXPECT_EQ(top.error().text(), R"(json: unknown field "surprise")");
  auto nested = decodeText(R"({"camera":{"name":"a","Extra":true}})", Mode::Strict);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().text(), R"(json: unknown field "Extra")");
  // Map keys are data, not fields.
  EXPECT_TRUE(decodeText(R"({"counts":{"anything":1}})", Mode::Strict).ok());
}

// The message gives the JSON kind found, the dotted path of the field and the type wanted. An
// element of a list or map is reported under its container's name, so a bad entry in dns is "field
// dns of type string". A number written with a fraction is refused for an integer even when it is
// whole, as 10.0 is, and 2147483648 is one more than an int32 can hold.
TEST(JsonFields, WrongTypesAreErrors) {
  struct Case {
    std::string in, text;
  } cases[] = {
      {R"({"phoneApproved":"true"})", "json: cannot unmarshal string into field phoneApproved of type bool"},
      {R"({"phoneApproved":1})", "json: cannot unmarshal number 1 into field phoneApproved of type bool"},
      {R"({"role":5})", "json: cannot unmarshal number 5 into field role of type string"},
      {R"({"camera":{"retentionDays":1.5}})", "json: cannot unmarshal number 1.5 into field camera.retentionDays of type int32"},
      {R"({"camera":{"retentionDays":10.0}})", "json: cannot unmarshal number 10 into field camera.retentionDays of type int32"},
      {R"({"camera":{"retentionDays":2147483648}})",
       "json: cannot unmarshal number 2147483648 into field camera.retentionDays of type int32"},
      {R"({"camera":[]})", "json: cannot unmarshal array into field camera of type object"},
      {R"({"dns":"8.8.8.8"})", "json: cannot unmarshal string into field dns of type array"},
      {R"({"dns":[1]})", "json: cannot unmarshal number 1 into field dns of type string"},
      {R"({"counts":{"a":"b"}})", "json: cannot unmarshal string into field counts of type int32"},
      {R"(["role"])", "json: cannot unmarshal array into value of type object"},
      {R"("text")", "json: cannot unmarshal string into value of type object"},
  };
  for (const auto& c : cases) {
    auto r = decodeText(c.in, Mode::Lenient);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_TRUE(r.error().is(ErrType)) << c.in;
    EXPECT_EQ(r.error().text(), c.text) << c.in;
  }
  // The first error is reported; the keys after it are still decoded.
  Request r;
  Status s = DecodeFirst(R"({"role":1,"volume":2,"code":"kept"})", NoLimit, r, Mode::Lenient);
  EXPECT_EQ(s.error().text(), "json: cannot unmarshal number 1 into field role of type string");
  EXPECT_EQ(r.code, "kept");
}

// An integer field looks at how the number is written as well as its size: 1e2 is refused although
// it equals 100. -0 is accepted for an unsigned field. 1e39 is over the float maximum of about
// 3.4e38, while 1e308 still fits a double.
TEST(JsonFields, IntegersAreRangeChecked) {
  struct Ints {
    std::uint8_t u8 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double d = 0;
    float f = 0;
    void fromJson(Fields& fl) { fl.get("u8", u8).get("i64", i64).get("u64", u64).get("d", d).get("f", f); }
  };
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {R"({"u8":255})", true},   {R"({"u8":256})", false},
      {R"({"u8":-1})", false},   {R"({"i64":-9223372036854775808})", true},
      {R"({"i64":9223372036854775808})", false},
      {R"({"u64":18446744073709551615})", true},
      {R"({"u64":18446744073709551616})", false},
      {R"({"i64":1e2})", false}, {R"({"d":7})", true},
      {R"({"d":1e308})", true},  {R"({"f":1e39})", false},
      {R"({"u64":-0})", true},
  };
  for (const auto& c : cases) {
    Ints v;
    EXPECT_EQ(DecodeFirst(c.in, NoLimit, v, Mode::Strict).ok(), c.ok) << c.in;
  }
  Ints v;
  ASSERT_TRUE(DecodeFirst(R"({"u64":18446744073709551615,"d":7})", NoLimit, v, Mode::Strict).ok());
  // Proves the value is exact and not just accepted; a trip through a double would have changed
  // it.
  EXPECT_EQ(v.u64, 18446744073709551615ull);
  EXPECT_EQ(v.d, 7.0);
}

// What null does depends on the member: a plain string keeps its value, an optional is cleared and
// a list is emptied. A missing key changes nothing.
TEST(JsonFields, NullAndMissingKeysLeaveFieldsAlone) {
  Request r;
  r.role = "recordings";
  // Filled beforehand because a present camera is decoded into the existing one: name is not in
  // the input and must survive, while rtsp is replaced.
  r.camera = Camera{"cam", true, true, "rtsp://x", 3};
  r.dns = {"1.1.1.1"};
  r.counts = {{"kept", 1}};
  ASSERT_TRUE(DecodeFirst(R"({"role":null,"camera":{"notInstalled":null,"rtsp":"rtsp://y"},"dns":null,"counts":{"new":2}})",
                          NoLimit, r, Mode::Strict)
                  .ok());
  EXPECT_EQ(r.role, "recordings");
  ASSERT_TRUE(r.camera);
  EXPECT_EQ(r.camera->name, "cam");
  EXPECT_FALSE(r.camera->notInstalled.has_value());
  EXPECT_EQ(r.camera->rtsp, "rtsp://y");
  EXPECT_TRUE(r.dns.empty());
  EXPECT_EQ(r.counts.size(), 2u);  // maps gain keys, as Go's do

  // Here null stands for the whole nested struct, so the optional itself is emptied.
  ASSERT_TRUE(DecodeFirst(R"({"camera":null})", NoLimit, r, Mode::Strict).ok());
  EXPECT_FALSE(r.camera);
  // A top-level null is a success that touches no field.
  Request untouched;
  untouched.code = "c";
  ASSERT_TRUE(DecodeFirst("null", NoLimit, untouched, Mode::Strict).ok());
  EXPECT_EQ(untouched.code, "c");
}

// Uses the reader without a struct. finish() has to follow the last get(), because only then is it
// known which keys nobody asked for. The same value is read twice: "other" passes in lenient mode
// and is an error in strict mode.
TEST(JsonFields, ByHandWithFinish) {
  Result<Value> v = ParseFirst(R"({"Token":"abc","apply":true,"other":1})");
  ASSERT_TRUE(v.ok());
  std::string token;
  bool apply = false;
  Fields lenient(*v, Mode::Lenient);
  lenient.get("token", token).get("apply", apply);
  EXPECT_TRUE(lenient.finish().ok());
  EXPECT_EQ(token, "abc");
  EXPECT_TRUE(apply);
  Fields strict(*v, Mode::Strict);
  strict.get("token", token).get("apply", apply);
  EXPECT_TRUE(strict.finish().error().is(ErrUnknownField));
}

TEST(JsonFields, RoundTripsThroughTheWriter) {
  struct Rec {
    std::string name;
    std::optional<int> days;
    std::vector<int> list;
    Object toJson() const { return Object().always("name", name).whenPresent("days", days).whenNotEmpty("list", list); }
    void fromJson(Fields& f) { f.get("name", name).get("days", days).get("list", list); }
  };
  // Chosen to strain both sides: the name has characters the writer escapes and the reader must
  // restore, and days is 0, which has to be written and come back as present.
  Rec in{"x<&>\xE2\x80\xA8", 0, {1, 2}};
  Rec out;
  ASSERT_TRUE(DecodeFirst(in.toJson().text(), NoLimit, out, Mode::Strict).ok());
  EXPECT_EQ(out.name, in.name);
  EXPECT_EQ(out.days, 0);
  EXPECT_EQ(out.list, in.list);
}

}  // namespace
}  // namespace vorn::json
