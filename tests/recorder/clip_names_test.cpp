/*
 * Holds the hand-written name tests against the patterns they stand in for, with fullMatch as the
 * reference. A fixed list covers the edges of the fields, then 20000 randomly edited copies of two
 * valid names look for differences nobody listed. The two forms therefore have to change together.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recorder/recordings_layout.hpp"

namespace vorn::recorder {
namespace {

// The written-out name tests answer as the patterns do, on the edges of every field and on
// random edits of real names.
TEST(ClipNames, WrittenOutTestsAgreeWithThePatterns) {
  // Entries 0 and 19 are used below as the valid completed and the valid incomplete name; a name
  // inserted before either shifts them.
  const std::vector<std::string> names = {
      "20240101T000000Z-ABCDEFGHIJKLMNOPQRSTUVWXYZ-C-000000.mp4",
      "20240101T000000Z-A-000000.mp4",
      "20240101T000000Z-C-000000.mp4",
      "20240101T000000Z-C-C-000000.mp4",
      "20240101T000000Z-AB-C-0000001234.mp4",
      "20240101T000000Z-AB-C00000.mp4",
      "20240101T000000Z-AB-C-00000.mp4",
      "20240101T000000Z--C-000000.mp4",
      "20240101T000000Z-ab-C-000000.mp4",
      "20240101T000000Z-A1-C-000000.mp4",
      "20240101T000000Z-AB-C-000000.mp4.partial",
      "20240101T000000Z-AB-C-000000.MP4",
      "20240101T000000Z-AB-C-000000.mp",
      "2024010T000000Z-AB-C-000000.mp4",
      "20240101X000000Z-AB-C-000000.mp4",
      "20240101T000000-AB-C-000000.mp4",
      "20240101T000000ZAB-C-000000.mp4",
      "20240101T0000a0Z-AB-C-000000.mp4",
      "20240101T000000Z-AB-C-000000.mp4\n",
      "capture-ABCDEFGHIJKLMNOPQRSTUVWXYZ-000000.partial",
      "capture-ABCDEFGHIJKLMNOPQRSTUVWXY-000000.partial",
      "capture-ABCDEFGHIJKLMNOPQRSTUVWXYZ2-000000.partial",
      "capture-ABCDEFGHIJKLMNOPQRSTUVWXYZ-00000.partial",
      "capture-ABCDEFGHIJKLMNOPQRSTUVWXYZ-0000001.partial",
      "capture-abcdefghijklmnopqrstuvwxyz-000000.partial",
      "capture-ABCDEFGHIJKLMNOPQRSTUVWXYZ-000000.partia",
      "Capture-ABCDEFGHIJKLMNOPQRSTUVWXYZ-000000.partial",
      "",
      "clip.mp4",
  };
  // Says nothing about whether a name ought to match, only that the answers are the same.
  auto agree = [](const std::string& n) {
    EXPECT_EQ(isCompletedClipName(n), completedClip().fullMatch(n)) << n;
    EXPECT_EQ(isIncompleteClipName(n), incompleteClip().fullMatch(n)) << n;
    EXPECT_EQ(matchesName(completedClip(), n), completedClip().fullMatch(n)) << n;
    EXPECT_EQ(matchesName(incompleteClip(), n), incompleteClip().fullMatch(n)) << n;
  };
  for (const auto& n : names) agree(n);
  // Agreement would also hold if both sides refused everything, so one name of each kind must be
  // accepted outright.
  EXPECT_TRUE(isCompletedClipName(names[0]));
  EXPECT_TRUE(isIncompleteClipName(names[19]));

  // A fixed seed gives the same edits on every run, so a failure can be repeated.
  std::mt19937 rng(39);
  const std::string alphabet = "0123456789TZC-ABXYZ27a.mp4partial";
  for (int i = 0; i < 20000; ++i) {
    std::string n = names[size_t(rng()) % 2 ? 0 : 19];
    for (int edits = 1 + int(rng() % 3); edits > 0; --edits) {
      // The position may equal n.size(). That is right for an insert, which then appends, but lies
      // past the last character for an erase or a replacement, so those two then leave the name
      // alone.
      size_t at = rng() % (n.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: n.insert(n.begin() + std::ptrdiff_t(at), c); break;
        case 1: if (at < n.size()) n.erase(at, 1); break;
        default: if (at < n.size()) n[at] = c;
      }
    }
    agree(n);
  }
}

}  // namespace
}  // namespace vorn::recorder
