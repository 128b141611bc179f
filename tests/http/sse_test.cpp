/*
 * Runs an event stream handler and a raw client in lock step: the handler sends one item, then
 * blocks on a semaphore until the client has received that item, so an event held back in a buffer
 * fails the test. The last release comes after the client has closed, and a promise carries back
 * whether writes then began to fail.
 */
#include "http/sse.hpp"

#include <gtest/gtest.h>

#include <future>
#include <semaphore>

#include "server_harness.hpp"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;

TEST(EventStream, FlushesEveryEventAsItIsSent) {
  std::binary_semaphore next(0);
  std::promise<bool> failedAfterLeave;
  testing::TestServer s([&](ResponseWriter& w, Request&) {
    EventStream events(w, "no-store");
    events.setWriteTimeout(5s);
    ASSERT_TRUE(events.comment("watching disks").ok());
    next.acquire();
    ASSERT_TRUE(events.send("changed").ok());
    next.acquire();
    ASSERT_TRUE(events.send("line one\nline two\r\nthree", "update").ok());
    next.acquire();
    // The client has gone: writes fail soon after.
    bool failed = false;
    // The first writes after the peer leaves may still land in a socket buffer, so heartbeats
    // repeat until one fails.
    for (int i = 0; i < 500 && !failed; ++i) {
      failed = !events.comment("heartbeat").ok();
      std::this_thread::sleep_for(20ms);
    }
    failedAfterLeave.set_value(failed);
  });
  testing::RawClient c(s.port());
  c.send(testing::get("/api/storage/events"));
  std::string got;
  auto readUntil = [&](std::string_view what) {
    for (int i = 0; i < 200 && got.find(what) == std::string::npos; ++i) got += c.readSome(100ms);
    return got.find(what) != std::string::npos;
  };
  ASSERT_TRUE(readUntil(": watching disks\n\n"));
  EXPECT_NE(got.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(got.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(got.find("data:"), std::string::npos);
  next.release();
  ASSERT_TRUE(readUntil("data: changed\n\n"));
  next.release();
  // Both \n and \r\n split the text, giving one data field per line.
  ASSERT_TRUE(readUntil("event: update\ndata: line one\ndata: line two\ndata: three\n\n"));
  c.close();
  next.release();
  auto failed = failedAfterLeave.get_future();
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(failed.get());
}

}  // namespace
}  // namespace vorn::http
