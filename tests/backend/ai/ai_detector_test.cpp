/*
 * Tests the AI detector's stage: tables check the parsing of its output and the choice of a
 * detection for a rule, which need no program, and the runs in between start a shell script placed
 * at the detector's path in a temporary root. The script decides what comes back, and FakeProgram
 * keeps the arguments of its calls. An empty optional means no answer, while an empty list is an
 * answer that saw nothing.
 */
#include "backend/ai/ai_detector.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using vorn::testing::FakeProgram;
using vorn::testing::TempRoot;
namespace paths = platform::paths;

TEST(AIDetections, ParsesArraysOnly) {
  struct Case {
    const char* name;
    std::string output;
    bool ok;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"array", R"([{"label":"person","confidence":0.9,"x1":0.1,"y1":0.2,"x2":0.3,"y2":0.4}])", true, 1},
      {"keys in any case, others ignored", R"([{"LABEL":"car","Confidence":1,"X1":0,"extra":[1]}])" "\n", true, 1},
      {"empty array", "[]", true, 0},
      {"null", "null\n", true, 0},
      {"object", R"({"label":"person"})", false, 0},
      {"garbage", "detected: person", false, 0},
      {"empty output", "", false, 0},
      {"wrong type", R"([{"label":"person","confidence":"high"}])", false, 0},
      {"text after the array", "[] []", false, 0},
  };
  for (const Case& c : cases) {
    auto got = parseAIDetections(c.output);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) EXPECT_EQ(got->size(), c.count) << c.name;
  }
  // 0.5, 0.25 and 0.75 are exact in binary, so they can be compared for equality. The keys differ
  // in case to show that the fields are found either way.
  auto one = parseAIDetections(R"([{"LABEL":"car","Confidence":0.5,"X1":0.25,"y2":0.75}])");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].label, "car");
  EXPECT_EQ((*one)[0].confidence, 0.5);
  EXPECT_EQ((*one)[0].x1, 0.25);
  EXPECT_EQ((*one)[0].y2, 0.75);
}

// root must stay ahead of sys, which is made from it, as members are built in the order they are
// declared. The model is a few bytes of text, enough because the fake program does not read it.
struct Detector {
  TempRoot root;
  platform::System sys = root.system();
  aiPrograms programs;

  void installModel(std::string_view at = paths::BaseModelShared) { root.write(at, "model"); }
  std::optional<std::vector<aiDetection>> run(std::string_view jpeg = "JPEG", tasks::Context ctx = tasks::Context()) {
    return runStage2AI(sys, programs, ctx, jpeg);
  }
};

// Each half ends by adding the missing piece to the same Detector, so an earlier false must not be
// remembered. The second half has its own root because the first already holds a program.
TEST(AIDetector, AvailableWithTheProgramAndEitherModel) {
  Detector d;
  EXPECT_FALSE(aiModelAvailable(d.sys, d.programs));
  FakeProgram detector(d.root, paths::OnnxDetect, "echo []");
  EXPECT_FALSE(aiModelAvailable(d.sys, d.programs)) << "no model";
  d.installModel(paths::BaseModelState);
  EXPECT_TRUE(aiModelAvailable(d.sys, d.programs));

  Detector shared;
  shared.installModel(paths::BaseModelShared);
  EXPECT_FALSE(aiModelAvailable(shared.sys, shared.programs)) << "no program";
  FakeProgram again(shared.root, paths::OnnxDetect, "echo []");
  EXPECT_TRUE(aiModelAvailable(shared.sys, shared.programs));
}

TEST(AIDetector, RunsWithTheModelAndTheJpegOnStandardInput) {
  Detector d;
  d.installModel(paths::BaseModelShared);
  d.installModel(paths::BaseModelState);
  FakeProgram detector(d.root, paths::OnnxDetect,
                       "cat > \"$0.stdin\"; echo '[{\"label\":\"car\",\"confidence\":0.8,\"x1\":0,\"y1\":0,\"x2\":1,\"y2\":1}]'");
  // The space after \xd8 also ends the escape; an "f" right behind it would be read as another hex
  // digit.
  auto got = d.run("\xff\xd8 frame bytes");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].label, "car");
  ASSERT_EQ(detector.calls().size(), 1u);
  EXPECT_EQ(detector.calls()[0], (std::vector<std::string>{"-model", d.root.path(paths::BaseModelState)}))
      << "the state directory's model comes first";
  EXPECT_EQ(d.root.read(std::string(paths::OnnxDetect) + ".stdin"), "\xff\xd8 frame bytes");
}

// Every way the detector can fail gives no answer (the alert goes ahead without AI data);
// only an answer that decodes counts, an empty one included.
TEST(AIDetector, FailureTable) {
  struct Case {
    const char* name;
    const char* body;  // nullptr: no program at all
    bool ok;
  };
  // Three failing cases still end in a valid "[]": the time-out, the exit status 3 and the 10 MB,
  // which tr turns into spaces that JSON allows. So the time, the status or the size has to refuse
  // them, not the parsing.
  const std::vector<Case> cases = {
      {"missing", nullptr, false},
      {"time-out", "sleep 30; echo []", false},
      {"garbage", "echo 'person 0.9'", false},
      {"exits non-zero", "echo []; exit 3", false},
      {"10 MB of output", "head -c 10000000 /dev/zero | tr '\\0' ' '; echo []", false},
      {"empty array", "echo []", true},
      {"null", "echo null", true},
  };
  for (const Case& c : cases) {
    Detector d;
    d.installModel();
    std::optional<FakeProgram> program;
    if (c.body) program.emplace(d.root, paths::OnnxDetect, c.body);
    // Only the sleeper meets a limit; the others end on their own.
    const bool sleeps = std::string_view(c.name) == "time-out";
    auto got = d.run("JPEG", sleeps ? tasks::Context().withTimeout(300ms) : tasks::Context());
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) EXPECT_TRUE(got->empty()) << c.name;
  }
}

// Model and program are both present, so the empty picture alone is the reason. The empty call
// list shows that the program was not started, rather than started and failed.
TEST(AIDetector, EmptyJpegIsNotRun) {
  Detector d;
  d.installModel();
  FakeProgram detector(d.root, paths::OnnxDetect, "echo []");
  EXPECT_FALSE(d.run(""));
  EXPECT_TRUE(detector.calls().empty());
}

guardRule ruleOver(guardZone zone, std::vector<std::string> classes = {}) {
  guardRule r;
  r.zone = std::move(zone);
  r.targetClasses = std::move(classes);
  return r;
}

aiDetection det(std::string label, double confidence, double x1 = 0.4, double y1 = 0.4, double x2 = 0.6, double y2 = 0.6) {
  return {std::move(label), confidence, x1, y1, x2, y2};
}

// A detection's label is trimmed and lowered, but a rule's classes are compared as saved, so "Car"
// does not match. A confidence of 0.35 is enough, and an empty class list lets the supported
// classes through. In "target class" the person has 0.95, yet the car at 0.9 is chosen: classes
// are filtered before confidences are compared.
TEST(AIDetector, MatchTable) {
  const guardZone whole{0, 0, 1, 1, {}};
  struct Case {
    const char* name;
    std::vector<aiDetection> detections;
    guardRule rule;
    std::optional<std::pair<std::string, double>> want;  // label and confidence chosen
  };
  const std::vector<Case> cases = {
      {"spaces and capitals", {det(" Person ", 0.9)}, ruleOver(whole), std::pair{std::string("person"), 0.9}},
      {"unsupported class", {det("bicycle", 1.0)}, ruleOver(whole), std::nullopt},
      {"confidence 0.35", {det("dog", 0.35)}, ruleOver(whole), std::pair{std::string("dog"), 0.35}},
      {"confidence 0.3499", {det("dog", 0.3499)}, ruleOver(whole), std::nullopt},
      {"target classes as saved", {det("car", 0.9)}, ruleOver(whole, {"Car"}), std::nullopt},
      {"target class", {det("Car", 0.9), det("person", 0.95)}, ruleOver(whole, {"car"}), std::pair{std::string("car"), 0.9}},
      {"highest confidence", {det("cat", 0.5), det("truck", 0.7), det("dog", 0.6)}, ruleOver(whole),
       std::pair{std::string("truck"), 0.7}},
      {"outside the zone", {det("person", 0.9, 0.0, 0.0, 0.1, 0.1)}, ruleOver({0.5, 0.5, 0.5, 0.5, {}}), std::nullopt},
      // Centre (0.5, 0.4) above the zone, bottom centre (0.5, 0.6) inside it.
      {"bottom centre in the zone", {det("person", 0.9, 0.3, 0.2, 0.7, 0.6)}, ruleOver({0.45, 0.55, 0.1, 0.1, {}}),
       std::pair{std::string("person"), 0.9}},
      {"no detections", {}, ruleOver(whole), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = matchRuleDetections(c.detections, c.rule);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->label, c.want->first) << c.name;
    EXPECT_EQ(got->confidence, c.want->second) << c.name;
  }
}

// Both boxes lie in the zone with 0.8, so their order decides; replacing the best on an equal
// confidence would give the car. x1 shows that the box belongs to the label.
TEST(AIDetector, EqualConfidencesKeepTheFirst) {
  auto got = matchRuleDetections({det("person", 0.8, 0.1, 0.1, 0.2, 0.2), det("car", 0.8)}, ruleOver({0, 0, 1, 1, {}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->label, "person");
  EXPECT_EQ(got->x1, 0.1);
}

}  // namespace
}  // namespace vorn::backend
