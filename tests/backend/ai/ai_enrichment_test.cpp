/*
 * Follows a detection from picture to name: a crop around the box is cut from the frame, and a
 * fake add-on program reads a plate or a face embedding from it, the latter matched against the
 * faces in the event store. When the add-on, the store or a usable answer is missing, the result
 * is an empty field or an empty optional, not an error.
 */
#include "backend/ai/ai_enrichment.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/users/addon_installer.hpp"
#include "backend/ai/ai_stage.hpp"
#include "images/media_images.hpp"
#include "platform/paths.hpp"
#include "support/temp_root.hpp"
#include "support/test_images.hpp"

namespace vorn::backend {
namespace {

using vorn::testing::FakeProgram;
using vorn::testing::MakeJpeg;
using vorn::testing::TempRoot;
namespace paths = platform::paths;

images::ImageSize sizeOf(const std::string& jpeg) {
  auto size = images::ReadImageSize(images::MemoryRead(jpeg));
  return size ? *size : images::ImageSize{};
}

// The sizes fit a margin of 0.02 of the frame on each side, clamped to the frame and cut down to
// whole pixels. For "inside" the width runs from 0.2325 * 200 = 46.5 to 0.5225 * 200 = 104.5, so
// 104 - 46 = 58. A box of zero width gets its 8 pixels from the margins alone; the inverted one is
// too far apart for them to help.
TEST(AICrop, WidensTheBoxAndClampsItToTheFrame) {
  const std::string frame = MakeJpeg(200, 100);
  struct Case {
    const char* name;
    aiDetection box;
    int width, height;  // 0: no crop
  };
  const std::vector<Case> cases = {
      // Fractions chosen so that no bound falls on a whole pixel.
      {"inside", {"car", 1, 0.2525, 0.2525, 0.5025, 0.5025}, 58, 29},
      {"touching the right edge", {"car", 1, 0.9025, 0.0, 1.0, 1.0}, 24, 100},
      {"zero width", {"car", 1, 0.5025, 0.5025, 0.5025, 0.5025}, 8, 4},
      {"outside the frame", {"car", 1, 1.5, 1.5, 1.8, 1.8}, 0, 0},
      {"inverted", {"car", 1, 0.8, 0.8, 0.2, 0.2}, 0, 0},
      {"not a number is the frame's edge", {"car", 1, std::nan(""), 0.2525, 0.5025, 0.5025}, 104, 29},
  };
  for (const Case& c : cases) {
    auto crop = cropDetectionJPEG(frame, c.box);
    ASSERT_EQ(crop.has_value(), c.width > 0) << c.name;
    if (!crop) continue;
    EXPECT_EQ(sizeOf(*crop).width, c.width) << c.name;
    EXPECT_EQ(sizeOf(*crop).height, c.height) << c.name;
  }
}

TEST(AICrop, RefusesTinyBrokenAndOversizedFrames) {
  // The box covers the whole frame, so a refusal comes from the picture itself.
  const aiDetection box{"person", 1, 0, 0, 1, 1};
  EXPECT_FALSE(cropDetectionJPEG(MakeJpeg(3, 40), box)) << "3 pixels wide";
  EXPECT_TRUE(cropDetectionJPEG(MakeJpeg(4, 4), box));
  EXPECT_FALSE(cropDetectionJPEG("not a picture", box));
  EXPECT_FALSE(cropDetectionJPEG(MakeJpeg(4100, 8), box)) << "wider than 4096";
  const std::string whole = MakeJpeg(64, 64);
  EXPECT_FALSE(cropDetectionJPEG(whole.substr(0, whole.size() / 2), box)) << "cut short";
}

// A real add-on installer in the temporary root, with the add-ons named installed.
struct Addons {
  // The order of the members matters: sys is made from root, the installer is given a pointer to
  // sys, and addons is made from the installer.
  TempRoot root;
  platform::System sys = root.system();
  std::string state = (root.dir() / "state").string();
  AddonInstaller installer{AddonSettings{.sys = &sys, .stateDirectory = state}};
  aiPrograms programs;
  aiAddons addons = InstalledAddons(installer);

  explicit Addons(std::vector<std::string_view> installed) {
    // The written state is enough to count as installed here; no model file is made, and the fakes
    // do not look for one.
    for (std::string_view id : installed) installer.writeState(id, "installed");
  }
};

TEST(AIPlates, ReadsTheCropWithTheLprModel) {
  Addons a({"lpr"});
  FakeProgram lpr(a.root, paths::OnnxLPR, "cat > /dev/null; printf '  abc 123\\n'");
  auto plate = runLPR(a.sys, a.programs, a.addons, tasks::Context(), "CROP");
  EXPECT_EQ(plate, std::optional<std::string>("ABC 123"));
  ASSERT_EQ(lpr.calls().size(), 1u);
  EXPECT_EQ(lpr.calls()[0], (std::vector<std::string>{"-model", a.installer.dir() + "/lpr.onnx"}));

  // A blank answer and a non-zero exit with readable text both count as no plate.
  for (const char* body : {"printf '  \\n'", "echo ABC; exit 1"}) {
    lpr.setBody(body);
    EXPECT_FALSE(runLPR(a.sys, a.programs, a.addons, tasks::Context(), "CROP")) << body;
  }
}

TEST(AIPlates, NothingWithoutTheInstalledAddon) {
  for (const char* status : {"", "downloading", "error"}) {
    Addons a({});
    // The empty status writes nothing and so covers an add-on that has no state at all.
    if (*status) a.installer.writeState("lpr", status);
    FakeProgram lpr(a.root, paths::OnnxLPR, "echo ABC");
    EXPECT_FALSE(runLPR(a.sys, a.programs, a.addons, tasks::Context(), "CROP")) << status;
    EXPECT_TRUE(lpr.calls().empty());
  }
}

// Unlike a detection list, an empty array is no answer here: an embedding without numbers has no
// direction to compare.
TEST(AIFaces, EmbeddingIsANonEmptyArrayOfNumbers) {
  struct Case {
    const char* output;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"[0.5, -1, 2e-3]", true}, {"[]", false},  {"[1, \"2\"]", false}, {"[1, null]", false},
      {"{\"e\":[1]}", false},    {"1", false},   {"[1] trailing", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFaceEmbedding(c.output).has_value(), c.ok) << c.output;
  EXPECT_EQ(parseFaceEmbedding("[0.5, -1]\n"), (std::optional<std::vector<double>>{{0.5, -1}}));
}

TEST(AIEnrichment, PlatesForVehiclesFacesForPeopleNothingForPets) {
  Addons a({"lpr", "face"});
  FakeProgram lpr(a.root, paths::OnnxLPR, "cat > \"$0.stdin\"; echo kv-42");
  FakeProgram face(a.root, paths::OnnxFace, "cat > /dev/null; echo '[1, 0]'");
  auto store = aiEventStore::Open(a.sys, a.state + "/guard-ai.sqlite");
  ASSERT_TRUE(store);
  const std::string frame = MakeJpeg(320, 180);
  const auto enrich = [&](std::string label, aiEventStore* s) {
    return enrichGuardDetection(a.sys, a.programs, a.addons, tasks::Context(), s, frame,
                                {std::move(label), 0.9, 0.25, 0.25, 0.75, 0.75});
  };

  guardEnrichment car = enrich("truck", store->get());
  EXPECT_EQ(car.plate, "KV-42");
  EXPECT_EQ(car.faceLabel, "");
  // 0.23 * 320 = 73.6 and 0.77 * 320 = 246.4, so the crop is 246 - 73 = 173 wide; the frame would
  // be 320.
  EXPECT_EQ(sizeOf(a.root.read(std::string(paths::OnnxLPR) + ".stdin")).width, 173) << "the crop, not the frame";

  EXPECT_EQ(enrich("person", store->get()).faceLabel, "Unknown Stranger");
  // Ada's {2, 0} points the same way as the program's [1, 0], so their cosine is 1 although the
  // lengths differ.
  ASSERT_TRUE((*store)->addKnownFace("Ada", {2, 0}));
  guardEnrichment person = enrich("person", store->get());
  EXPECT_EQ(person.faceLabel, "Ada");
  EXPECT_EQ(person.plate, "");
  EXPECT_EQ(enrich("person", nullptr).faceLabel, "") << "no store, no face label";

  const std::size_t plates = lpr.calls().size(), faces = face.calls().size();
  guardEnrichment dog = enrich("dog", store->get());
  EXPECT_EQ(dog.plate + dog.faceLabel, "");
  EXPECT_EQ(lpr.calls().size(), plates);
  EXPECT_EQ(face.calls().size(), faces);

  // A face that could not be read gets no label, even with Ada known, while a readable one without
  // a match is called "Unknown Stranger".
  face.setBody("echo 'not json'");
  EXPECT_EQ(enrich("person", store->get()).faceLabel, "");
}

TEST(AIStage, StoreIsMissingWhenItCannotBeOpened) {
  TempRoot root;
  platform::System sys = root.system();
  // A plain file at the directory's path keeps the database from being created below it. The stage
  // must still accept a record and a query, and answer the query with nothing.
  root.write("/state", "a file where the directory should be");
  aiStage stage(aiSettings{.sys = &sys, .stateDirectory = root.path("/state")});
  EXPECT_EQ(stage.store(), nullptr);
  stage.recordAIEvent(aiEventRecord{.id = "X"});
  EXPECT_TRUE(stage.query("", "", "", 10).empty());
  auto stage2 = std::make_shared<aiStage>(aiSettings{.sys = &sys, .stateDirectory = root.path("/state")});
  EXPECT_EQ(WithAIEventStore(NoDetectionSources(), stage2).aiEventStore(), nullptr);
  EXPECT_EQ(WithAIEventStore(NoDetectionSources(), nullptr).aiEventStore(), nullptr);
}

}  // namespace
}  // namespace vorn::backend
