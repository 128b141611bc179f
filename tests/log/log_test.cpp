/*
 * Checks the logger's line format and its behaviour under concurrent callers, by swapping the log
 * output for a locked in-memory list that the tests read back.
 */
#include "log/log.hpp"

#include <re2/re2.h>

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::log {
namespace {

struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  Capture() {
    SetSinkForTesting([this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
  }
  // The sink holds `this`, so it is removed here, before the members it writes to are destroyed.
  ~Capture() { SetSinkForTesting(nullptr); }
};

TEST(Log, OneLineWithGoStylePrefix) {
  Capture c;
  Printf("Korvel Vorn listening on http://{}", "127.0.0.1:8787");
  Line("already ended\n");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(c.lines[0],
                             R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Korvel Vorn listening on http://127\.0\.0\.1:8787\n)"))
      << c.lines[0];
  EXPECT_TRUE(c.lines[1].ends_with(" already ended\n")) << c.lines[1];
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  Capture c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Printf("thread {} event {}", t, i);
    });
  for (auto& t : ts) t.join();
  // 8 threads times 200 lines; no lock is needed to read them, because all writers are joined.
  ASSERT_EQ(c.lines.size(), 1600u);
  for (auto& l : c.lines) EXPECT_TRUE(RE2::FullMatch(l, R"(\S+ \S+ thread \d event \d+\n)")) << l;
}

}  // namespace
}  // namespace vorn::log
