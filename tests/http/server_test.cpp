/*
 * Drives the HTTP server end to end over real sockets and checks what a client sees: answer
 * framing, connection reuse, refusals, timeouts, cancellation, connection caps and shutdown. A
 * typical test builds handlers, starts a server, sends hand-written request bytes and inspects
 * both the answer and whether the connection closes. Handlers run on other threads than the test
 * body, so the two sides meet through latches, promises, atomics and mutexes. These are declared
 * before the server, which is therefore destroyed first. Long limits such as 10 s or 60 s are
 * upper bounds for slow machines, not expected durations.
 */
#include "http/server.hpp"

#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "http/router.hpp"
#include "http/writers.hpp"
#include "server_harness.hpp"
#include "support/temp_root.hpp"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RawClient;
using testing::TestServer;
using testing::get;

// A gate handlers wait at until the test opens it (or their request stops).
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  // True when opened, false when the token stopped or the limit passed.
  bool wait(std::stop_token tok, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    // A stop request wakes this wait by itself, which is why the variable is a
    // condition_variable_any. The result is the value of `open`, so a gate opened just as the stop
    // arrives still counts as opened.
    return cv.wait_for(lock, tok, limit, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    // The flag stays set, so a handler that reaches the gate later passes without waiting.
    open = true;
    cv.notify_all();
  }
};

// All requests share one connection, so an answer with wrong framing would also spoil the ones
// after it.
TEST(Server, KeepsConnectionsAliveAndFramesBodies) {
  Router router;
  router.handle("GET /small", [](ResponseWriter& w, Request&) { (void)w.write("hello"); });
  // Ten writes of 10000 bytes with no declared length are expected as chunks, while the single
  // short write of /small is expected with a computed Content-Length of 5.
  router.handle("GET /large", [](ResponseWriter& w, Request&) {
    std::string part(10000, 'x');
    for (int i = 0; i < 10; ++i) (void)w.write(part);
  });
  router.handle("GET /empty", [](ResponseWriter&, Request&) {});
  router.handle("GET /declared", [](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "20000");
    (void)w.write(std::string(20000, 'y'));
  });
  TestServer s(router.handler());
  RawClient c(s.port());

  c.send(get("/small"));
  Answer a = c.readAnswer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Length"), "5");
  EXPECT_FALSE(a.headers.get("Date").empty());
  EXPECT_EQ(a.body, "hello");

  c.send(get("/large"));
  a = c.readAnswer();
  EXPECT_EQ(a.headers.get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(a.body.size(), 100000u);

  c.send(get("/empty"));
  a = c.readAnswer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Length"), "0");

  c.send(get("/declared"));
  a = c.readAnswer();
  EXPECT_FALSE(a.headers.has("Transfer-Encoding"));
  // Comparing the full list of values also catches a second Content-Length added next to the
  // handler's own.
  EXPECT_EQ(a.headers.values("Content-Length"), (std::vector<std::string_view>{"20000"}));
  EXPECT_EQ(a.body.size(), 20000u);

  c.send("HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n");
  // The flag tells readAnswer() not to wait for the 5 bytes that the header names but a HEAD
  // answer leaves out.
  a = c.readAnswer(true);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Length"), "5");
  // Nothing follows the HEAD answer: the next answer starts right away.
  c.send(get("/small"));
  EXPECT_EQ(c.readAnswer().body, "hello");

  // Two requests in one packet are answered in order.
  c.send(get("/small") + get("/empty"));
  EXPECT_EQ(c.readAnswer().body, "hello");
  EXPECT_EQ(c.readAnswer().headers.get("Content-Length"), "0");
}

// The cases differ in who has to ask: HTTP/1.0 closes unless the client requests keep-alive, and
// HTTP/1.1 stays open unless the client requests a close.
TEST(Server, HonoursHttp10AndConnectionClose) {
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  {
    RawClient c(s.port());
    c.send("GET / HTTP/1.0\r\n\r\n");
    Answer a = c.readAnswer();
    EXPECT_EQ(a.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(a.headers.get("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(10s));
  }
  {
    RawClient c(s.port());
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.readAnswer().headers.get("Connection"), "keep-alive");
    // A second request on the same socket proves that the connection really stayed open and that
    // the header was not just words.
    c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.readAnswer().body, "ok");
  }
  {
    RawClient c(s.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.readAnswer().headers.get("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(10s));
  }
}

TEST(Server, GivesHandlersTheRequestAsSent) {
  // The handler stores the request from a server thread and the test reads it from its own, so
  // both take this lock.
  std::mutex mu;
  Request seen;
  std::string path;
  TestServer s([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    // The request is kept past the handler's return so that the checks can run on the test's
    // thread.
    seen = r;
    (void)w.write("ok");
  });
  RawClient c(s.port());
  c.send("GET /caf%C3%A9/a%2Fb?a=1&a=2&b=x+y&bad=%zz&c;d=1&e=%41 HTTP/1.1\r\nHost: Example.COM:8787\r\n"
         "x-multi: one\r\nX-Multi: two\r\n\r\n");
  ASSERT_EQ(c.readAnswer().status, 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method(), "GET");
  // path() is decoded, so "%2F" becomes a slash that can't be told from a separator. escapedPath()
  // keeps the difference.
  EXPECT_EQ(seen.path(), "/caf\xC3\xA9/a/b");
  EXPECT_EQ(seen.escapedPath(), "/caf%C3%A9/a%2Fb");
  EXPECT_EQ(seen.host(), "Example.COM:8787");
  EXPECT_EQ(seen.query("a"), "1");
  EXPECT_EQ(seen.queryValues("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.query("b"), "x y");
  // A pair with a bad escape ("%zz") or a semicolon ("c;d=1") is dropped by itself. The request
  // still succeeds and the pairs around it stay readable.
  EXPECT_FALSE(seen.hasQuery("bad"));
  EXPECT_FALSE(seen.hasQuery("c"));
  EXPECT_EQ(seen.query("e"), "A");
  // Lookup ignores case, and repeated fields keep the order in which they were sent.
  EXPECT_EQ(seen.headers().values("X-MULTI"), (std::vector<std::string_view>{"one", "two"}));
  // rfind with position 0 tests for a prefix. The port after it is the client's own and changes
  // from run to run.
  EXPECT_EQ(seen.remoteAddr().rfind("127.0.0.1:", 0), 0u) << seen.remoteAddr();
  EXPECT_FALSE(seen.tls());
}

TEST(Server, RefusesMalformedRequests) {
  ServerOptions o;
  // With 1024 bytes allowed, the 8000-byte field must fail with 431, while the request with the
  // 900-byte field comes to 937 bytes in all and must pass.
  o.maxHeaderBytes = 1024;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"NONSENSE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},                          // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},     // two Hosts
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Fits: " + std::string(900, 'a') + "\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh connection, so a close after one refusal can't affect the next. The
    // failure message shows 40 characters to keep the 8000-byte header out of the log.
    EXPECT_EQ(testing::exchange(s.port(), c.request).status, c.status) << c.request.substr(0, 40);
  }
}

// A body whose end is in doubt must not let its bytes be read as a hidden next request.
TEST(Server, RefusesBodiesWhoseFramingIsInDoubt) {
  // Counts how often the trailing request was run as a request of its own. It must still be 0
  // after all refused cases.
  std::atomic<int> hidden{0};
  Router router;
  router.handle("POST /echo", [](ResponseWriter& w, Request& r) {
    auto body = r.readAll();
    (void)w.write(body ? "got:" + *body : "read failed");
  });
  router.handle("GET /hidden", [&](ResponseWriter& w, Request&) {
    ++hidden;
    (void)w.write("hidden");
  });
  TestServer s(router.handler());
  // The headers are left open here: each case adds its framing fields and the blank line, then the
  // body, then the hidden request.
  const std::string post = "POST /echo HTTP/1.1\r\nHost: a\r\n";
  const std::string smuggled = get("/hidden");
  // The large numbers sit just past integer limits: 9223372036854775808 is 2^63,
  // 18446744073709551616 is 2^64 and would wrap to 0 in 64 bits, and the hex chunk size of a 1
  // with sixteen zeros is 2^64 again. The two gzip-then-chunked cases expect 501 rather than 400,
  // since chunked comes last there and the end of the body is clear.
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, 400},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, 501},
      {"codings in two fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 501},
      {"chunked on HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"length then coding", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"coding then length", post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"other coding then length", post + "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd" + smuggled, 400},
      {"same length twice", post + "Content-Length: 4\r\nContent-Length: 4\r\n\r\nabcd" + smuggled, 400},
      {"length list", post + "Content-Length: 4, 4\r\n\r\nabcd" + smuggled, 400},
      {"conflicting lengths", post + "Content-Length: 4\r\nContent-Length: 40\r\n\r\nabcd" + smuggled, 400},
      {"signed length", post + "Content-Length: +4\r\n\r\nabcd" + smuggled, 400},
      {"length past 2^63-1", post + "Content-Length: 9223372036854775808\r\n\r\nabcd" + smuggled, 400},
      {"length past 2^64-1", post + "Content-Length: 18446744073709551616\r\n\r\nabcd" + smuggled, 400},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabcd\r\n0\r\n\r\n" + smuggled, 400},
      {"chunk size overflowing", post + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabcd\r\n0\r\n\r\n" + smuggled, 400},
      {"chunk size with sign", post + "Transfer-Encoding: chunked\r\n\r\n-4\r\nabcd\r\n0\r\n\r\n" + smuggled, 400},
      {"chunk longer than said", post + "Transfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n" + smuggled, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port());
    client.send(c.request);
    Answer a = client.readAnswer();
    // In the chunk-size cases the headers are sound and the error shows up in the body. The client
    // must get the refusal there too, not the handler's "read failed" with status 200.
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.headers.get("Connection"), "close");
    // Waiting for the close also collects any late bytes, which makes the check for an empty
    // pending() below meaningful.
    EXPECT_TRUE(client.closedWithin(10s));
    EXPECT_EQ(client.pending(), "") << "an answer after the refusal";
  }
  EXPECT_EQ(hidden.load(), 0);
  // The same server frames sound bodies as before.
  RawClient ok(s.port());
  // Coding names ignore case, so "Chunked" is accepted. Here the end of the body is certain, and
  // the request behind it must be served this time.
  ok.send(post + "Transfer-Encoding: Chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n" + smuggled);
  EXPECT_EQ(ok.readAnswer().body, "got:abcd");
  EXPECT_EQ(ok.readAnswer().body, "hidden");
}

TEST(Server, LimitsBodiesAndDrainsWhatHandlersLeave) {
  Router router;
  router.handle("POST /limited", [](ResponseWriter& w, Request& r) {
    // The limit is inclusive: a body of exactly 10 bytes is read in full, and one of 11 makes
    // readAll() fail.
    r.limitBody(10);
    auto body = r.readAll();
    if (!body) {
      EXPECT_TRUE(body.error().is(RequestBodyTooLarge));
      WriteError(w, 413, "too large");
      return;
    }
    (void)w.write("got:" + *body);
  });
  router.handle("POST /ignore", [](ResponseWriter& w, Request&) { (void)w.write("ignored"); });
  TestServer s(router.handler());

  RawClient c(s.port());
  c.send("POST /limited HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(c.readAnswer().body, "got:0123456789");
  // A chunked body has no length up front, so the limit has to be checked as data arrives. Here
  // 3+2 = 5 bytes stay below it.
  c.send("POST /limited HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.readAnswer().body, "got:abcde");
  // An unread body is drained, and the connection serves the next request.
  c.send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" + get("/x"));
  EXPECT_EQ(c.readAnswer().body, "ignored");
  // No route matches /x. The 404 shows that it was parsed as a separate request starting right
  // behind the five bytes of "hello".
  EXPECT_EQ(c.readAnswer().status, 404);
  // Past the limit: the answer says so and the connection is not reused.
  c.send("POST /limited HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n0123456789A");
  Answer a = c.readAnswer();
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.headers.get("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(10s));
}

TEST(Server, SendsContinueOnlyWhenTheHandlerReads) {
  TestServer s([](ResponseWriter& w, Request& r) {
    auto body = r.readAll();
    (void)w.write(body ? *body : "error");
  });
  RawClient c(s.port());
  // The client holds its body back until it is told to go on, as Expect asks.
  c.send("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string interim;
  // readSome() hands the bytes over directly and does not store them in pending_, so the later
  // readAnswer() starts at the final answer and not at this interim one.
  while (interim.find("\r\n\r\n") == std::string::npos) {
    std::string got = c.readSome(2s);
    if (got.empty()) break;
    interim += got;
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("body");
  EXPECT_EQ(c.readAnswer().body, "body");
}

TEST(Server, CutsOffClientsThatSendHeadersTooSlowly) {
  ServerOptions o;
  // The limit has to cover the header block as a whole. The bytes below come about 50 ms apart, so
  // a timer restarted by each byte would never reach 300 ms.
  o.readHeaderTimeout = 300ms;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  RawClient slow(s.port());
  slow.send("GET / HTTP/1.1\r\n");
  std::string trickle = "Host: a\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  bool closed = false;
  for (char ch : trickle) {
    // A failed send counts as closed too, because the server may have gone between two bytes.
    // closedWithin() doubles as the pause between them.
    if (!slow.send(std::string(1, ch)) || slow.closedWithin(50ms)) {
      closed = true;
      break;
    }
  }
  // The trickle takes over 3 s unless cut off: the close came before the headers were whole.
  EXPECT_TRUE(closed);
  EXPECT_TRUE(slow.pending().empty()) << "no answer is written to a timed-out client";
  // A client that sends its headers in time is served.
  EXPECT_EQ(testing::exchange(s.port(), get("/")).body, "ok");
}

TEST(Server, ClosesIdleConnectionsAfterTheIdleTimeout) {
  ServerOptions o;
  o.idleTimeout = 200ms;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  RawClient c(s.port());
  c.send(get("/"));
  EXPECT_EQ(c.readAnswer().body, "ok");
  // The client stays connected and silent after its answer, so the close has to come from the
  // server.
  EXPECT_TRUE(c.closedWithin(10s));
}

TEST(Server, WritesAfterTheWriteTimeoutOnlyWhenTheHandlerExtendedIt) {
  ServerOptions o;
  o.writeTimeout = 200ms;
  Router router;
  router.handle("GET /late", [](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(400ms);
    // A short write may merely land in a buffer and succeed. The flush forces it out, so at least
    // one of the two has to report the passed deadline.
    EXPECT_FALSE(w.write("late").ok() && w.flush().ok());
  });
  router.handle("GET /extended", [](ResponseWriter& w, Request&) {
    (void)w.extendWriteDeadline(5s);
    // The 400 ms pause is past the configured 200 ms but well within the 5 s set just before.
    std::this_thread::sleep_for(400ms);
    (void)w.write("in time");
  });
  TestServer s(router.handler(), o);
  RawClient late(s.port());
  late.send(get("/late"));
  Answer a = late.readAnswer();
  // Status 0 is the value an Answer starts with, so no header block arrived at all. The eof()
  // check below tells this from a read that merely ran out of time.
  EXPECT_EQ(a.status, 0) << "the late answer must not reach the client";
  EXPECT_TRUE(late.eof());
  EXPECT_EQ(testing::exchange(s.port(), get("/extended")).body, "in time");
}

TEST(Server, CancelsTheRequestWhenTheClientLeaves) {
  std::promise<bool> canceled;
  std::promise<bool> contextCanceled;
  // Makes sure that the handler is running before the client hangs up. Otherwise the connection
  // could end before there is a request to cancel.
  std::latch waiting(1);
  TestServer s([&](ResponseWriter& w, Request& r) {
    Gate never;
    waiting.count_down();
    bool opened = never.wait(r.stopToken(), 60s);
    // wait() returns false for a stop and for its 60 s limit alike, so the token is asked which of
    // them it was.
    canceled.set_value(!opened && r.stopToken().stop_requested());
    contextCanceled.set_value(r.context().canceled());
    (void)w.write("too late");
  });
  auto result = canceled.get_future();
  {
    RawClient c(s.port());
    c.send(get("/wait"));
    waiting.wait();
  }  // the client hangs up while the handler waits
  // This limit is shorter than the handler's 60 s, so a missed cancellation fails here instead of
  // looking like a late success.
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(contextCanceled.get_future().get());
}

TEST(Server, StopsTheRequestTokenWhenTheHandlerReturns) {
  std::mutex mu;
  std::stop_token kept;
  TestServer s([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    // The copied token shares its state with the request's stop source and can still be asked
    // after the handler has returned.
    kept = r.stopToken();
    EXPECT_FALSE(kept.stop_requested());
    (void)w.write("ok");
  });
  RawClient c(s.port());
  c.send(get("/"));
  ASSERT_EQ(c.readAnswer().body, "ok");
  // The token stops right after the answer went out.
  bool stopped = false;
  // The client can see the answer before the stop is requested, so this polls for up to 1000 × 10
  // ms = 10 s instead of checking once.
  for (int i = 0; i < 1000 && !stopped; ++i) {
    {
      std::lock_guard lock(mu);
      stopped = kept.stop_requested();
    }
    if (!stopped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stopped);
}

TEST(Server, WaitsToAcceptWhileAtTheConnectionCap) {
  ServerOptions o;
  o.maxConnections = 2;
  Gate gate;
  // Counted down once by each blocked request. When it reaches zero, both slots are held by
  // running handlers and neither connection can be ended as idle.
  std::latch entered(2);
  Router router;
  router.handle("GET /block", [&](ResponseWriter& w, Request& r) {
    entered.count_down();
    gate.wait(r.stopToken());
    (void)w.write("released");
  });
  router.handle("GET /quick", [](ResponseWriter& w, Request&) { (void)w.write("quick"); });
  TestServer s(router.handler(), o);
  RawClient a(s.port()), b(s.port());
  a.send(get("/block"));
  b.send(get("/block"));
  entered.wait();
  EXPECT_EQ(s.server.activeConnections(), 2);
  // Connecting works even at the cap, because the kernel completes the handshake for connections
  // not yet accepted. What shows the cap is the missing answer.
  RawClient third(s.port());
  third.send(get("/quick"));
  EXPECT_FALSE(third.readAnswer(false, 300ms).complete) << "served beyond the cap";
  gate.release();
  EXPECT_EQ(a.readAnswer().body, "released");
  // Frees a slot. The request that `third` sent earlier is still waiting in its socket and is
  // served now without being sent again.
  a.close();
  EXPECT_EQ(third.readAnswer().body, "quick");
  EXPECT_EQ(b.readAnswer().body, "released");
}

TEST(Server, EndsTheLongestIdleConnectionToMakeRoomAtTheCap) {
  ServerOptions o;
  o.maxConnections = 2;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  RawClient older(s.port());
  older.send(get("/"));
  // Reading this answer before `newer` connects fixes the order in which the two fall idle.
  ASSERT_EQ(older.readAnswer().body, "ok");
  RawClient newer(s.port());
  newer.send(get("/"));
  ASSERT_EQ(newer.readAnswer().body, "ok");
  // Both are kept alive and idle; a third client is served without waiting for either.
  RawClient third(s.port());
  third.send(get("/"));
  EXPECT_EQ(third.readAnswer(false, 10s).body, "ok");
  EXPECT_TRUE(older.closedWithin(10s)) << "the longest-idle connection makes room";
  // `newer` and `third` now fill the two slots, so a further request on `newer` needs no one else
  // to leave.
  newer.send(get("/"));
  EXPECT_EQ(newer.readAnswer().body, "ok") << "the newer idle connection is kept";
}

TEST(Server, ShutdownCancelsHandlersAndClosesConnections) {
  std::promise<bool> sawStop;
  std::latch entered(1);
  Router router;
  router.handle("GET /block", [&](ResponseWriter& w, Request& r) {
    entered.count_down();
    Gate never;
    bool opened = never.wait(r.stopToken(), 60s);
    sawStop.set_value(!opened && r.stopToken().stop_requested());
    (void)w.write("x");
  });
  router.handle("GET /quick", [](ResponseWriter& w, Request&) { (void)w.write("quick"); });
  auto s = std::make_unique<TestServer>(router.handler());
  // Taken while the server is up and used again at the end to try a new connection.
  int port = s->port();
  // One connection rests between requests and the other is inside a handler, so shutdown has to
  // deal with both kinds.
  RawClient idle(port);
  idle.send(get("/quick"));
  ASSERT_EQ(idle.readAnswer().body, "quick");
  RawClient busy(port);
  busy.send(get("/block"));
  entered.wait();
  // The blocked handler can't finish within the 100 ms of grace by itself, so shutdown has to stop
  // its token.
  s->server.shutdown(100ms);
  // Stopped after the grace, not left to its own 60 s limit.
  EXPECT_TRUE(sawStop.get_future().get());
  EXPECT_TRUE(idle.closedWithin(10s));
  EXPECT_TRUE(s->server.wait().ok());
  // The listener is gone, so the kernel refuses the connection.
  EXPECT_FALSE(RawClient(port).connected());
}

TEST(Server, KeepsServingAfterAHandlerThrows) {
  Router router;
  router.handle("GET /throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  router.handle("GET /ok", [](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  TestServer s(router.handler());
  RawClient c(s.port());
  c.send(get("/throw"));
  // The client is promised no particular answer, just an end to the connection. The request after
  // it uses a new connection to show that the server itself goes on.
  EXPECT_TRUE(c.closedWithin(10s));
  EXPECT_EQ(testing::exchange(s.port(), get("/ok")).body, "ok");
}

TEST(Server, EnforcesADeclaredContentLength) {
  std::promise<bool> overRefused;
  Router router;
  router.handle("GET /short", [](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "10");
    (void)w.write("abc");
  });
  router.handle("GET /long", [&](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "2");
    // The third byte passes the declared 2, and the handler learns this from the result of its own
    // write.
    overRefused.set_value(w.write("abc").error().is(ContentLengthExceeded));
  });
  TestServer s(router.handler());
  RawClient c(s.port());
  c.send(get("/short"));
  // The header promises 10 bytes and 3 come, so readAnswer() waits for the rest until the close
  // ends it and leaves `complete` false.
  Answer a = c.readAnswer(false, 1s);
  EXPECT_FALSE(a.complete);
  EXPECT_TRUE(c.eof()) << "a short body ends the connection";
  RawClient d(s.port());
  d.send(get("/long"));
  (void)d.readAnswer(false, 1s);
  // This waits for the handler's verdict. The answer on the wire is not checked for this case.
  EXPECT_TRUE(overRefused.get_future().get());
}

TEST(Server, ListensOnlyOnDecimalPorts) {
  Server server([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  // 65536 is one past the largest 16-bit port, "http" is a service name, and "0x50" would be 80 if
  // hex were accepted. All must be refused instead of being wrapped or looked up.
  for (const char* bad : {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:http", "127.0.0.1:-1", "127.0.0.1:0x50"}) {
    auto r = server.listen(bad);
    // The message is built when the check fails, so *r is read just in the case where listen() did
    // return an address.
    ASSERT_FALSE(r.ok()) << bad << " bound " << *r;
    EXPECT_EQ(r.error().text(), std::string("listen ") + bad + ": invalid port");
  }
  auto ok = server.listen("127.0.0.1:0");
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // The refused attempts must leave nothing behind in the list.
  EXPECT_EQ(server.addresses(), std::vector<std::string>{*ok});
}

TEST(Server, ServesUnixSocketsAndGivenListeners) {
  vorn::testing::TempRoot root;
  std::string sock = (root.dir() / "http.sock").string();
  Server server([](ResponseWriter& w, Request& r) { (void)w.write("hi " + r.remoteAddr()); });
  ASSERT_TRUE(server.listenUnix(sock).ok());
  auto viaUnix = vorn::testing::curl({"--unix-socket", sock, "http://localhost/"});
  EXPECT_EQ(viaUnix.exitCode, 0);
  // A client on a Unix socket has no IP address or port, and remoteAddr() gives "@" for it.
  EXPECT_EQ(viaUnix.body, "hi @");

  // Stands for a listener opened elsewhere and handed over. The port stays 0 from the empty
  // initializer, so the kernel chooses one at bind.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_TRUE(server.serveListener(fd).ok());
  auto addrs = server.addresses();
  ASSERT_EQ(addrs.size(), 2u);
  // Addresses are listed in the order in which the listeners were added: index 0 is the Unix
  // socket and index 1 the given one.
  auto viaFd = vorn::testing::curl({"http://" + addrs[1] + "/"});
  EXPECT_EQ(viaFd.body.rfind("hi 127.0.0.1:", 0), 0u) << viaFd.body;
  server.shutdown();
  // Shutdown also removes the socket file from disk.
  EXPECT_FALSE(std::filesystem::exists(sock));
}

}  // namespace
}  // namespace vorn::http

namespace vorn::http {
namespace {

TEST(Server, UnfinishedHeadersPastTheLimitAre431AndTheBufferNeverPassesIt) {
  ServerOptions o;
  // The limit is 65536 bytes and the client offers 262144 in one field. Its send result is
  // ignored, because the server may close before taking all of it.
  o.maxHeaderBytes = 64 << 10;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  testing::RawClient c(s.port());
  ASSERT_TRUE(c.connected());
  // Headers that never end, four times the limit: the server refuses them as they come.
  (void)c.send("GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(4 * o.maxHeaderBytes, 'a'));
  auto a = c.readAnswer();
  EXPECT_EQ(a.status, 431);
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-store");
  // Guards the next check, which would pass with no meaning if the size were never recorded. The
  // buffer may reach 65536 + 4096 = 69632 bytes.
  EXPECT_GT(s.server.largestReadBuffer(), 0u);
  EXPECT_LE(s.server.largestReadBuffer(), o.maxHeaderBytes + 4096) << "grown past the header limit";
}

TEST(Server, ItsOwnRefusalsAreNotStored) {
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  // A line that is no request, a missing Host and a version the server does not speak. The exact
  // codes matter less here than the header they share.
  for (const char* request : {"NONSENSE\r\n\r\n", "GET / HTTP/1.1\r\n\r\n", "GET / HTTP/2.0\r\nHost: a\r\n\r\n"}) {
    auto a = testing::exchange(s.port(), request);
    EXPECT_GE(a.status, 400) << request;
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-store") << request;
  }
}

TEST(Server, OptionsStarReachesTheHandlerSoAGuardSeesItFirst) {
  Router router;
  router.handle("GET /", [](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  std::atomic<int> guarded{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    ++guarded;
    // The guard stands in front of the router, so a server that answered "OPTIONS *" by itself
    // would skip it. The counter below shows that both requests came through here.
    if (r.header("X-Allowed").empty()) return WriteError(w, 403, "Local native clients only");
    router.serve(w, r);
  });
  EXPECT_EQ(testing::exchange(s.port(), "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n").status, 403);
  auto allowed = testing::exchange(s.port(), "OPTIONS * HTTP/1.1\r\nHost: a\r\nX-Allowed: 1\r\n\r\n");
  EXPECT_EQ(allowed.status, 200);
  // The one route would write "ok", so an empty body shows that "*" was not taken for the path
  // "/".
  EXPECT_EQ(allowed.headers.get("Content-Length"), "0");
  EXPECT_EQ(guarded.load(), 2);
}

}  // namespace
}  // namespace vorn::http

namespace vorn::http {
namespace {

TEST(Server, AtTheCapASilentConnectionMakesRoomForANewClient) {
  ServerOptions o;
  o.maxConnections = 8;
  o.readHeaderTimeout = 600s;  // silent clients are never timed out while this runs
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  // A client closes its descriptor when destroyed, so copies made as the vector grows would close
  // sockets still in use. The pointers keep one owner each.
  std::vector<std::unique_ptr<testing::RawClient>> silent;
  for (int i = 0; i < o.maxConnections; ++i) {
    silent.push_back(std::make_unique<testing::RawClient>(s.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  auto a = testing::exchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok");
  // One silent connection made room; it was ended before the new client got its slot.
  std::size_t ended = 0;
  // Adds 1 for each connection found closed. One that is still open costs its full second, so this
  // takes about 7 s when a single one was ended.
  for (auto& c : silent) ended += c->closedWithin(1000ms);
  EXPECT_GE(ended, 1u);
}

TEST(Server, OnePeerHoldsOnlySoManyUnfinishedConnections) {
  ServerOptions o;
  o.maxUnfinishedPerPeer = 4;
  o.readHeaderTimeout = 600s;
  TestServer s([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, o);
  std::vector<std::unique_ptr<testing::RawClient>> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<testing::RawClient>(s.port()));
  // The two past the cap are closed at once; the four within it stay.
  EXPECT_TRUE(silent[4]->closedWithin(60000ms));
  EXPECT_TRUE(silent[5]->closedWithin(60000ms));
  EXPECT_EQ(s.server.activeConnections(), 4);
  // One that finishes its request no longer counts: another connection is let in.
  ASSERT_TRUE(silent[0]->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(silent[0]->readAnswer().status, 200);
  // With one of the four finished, three still count, and this new connection becomes the fourth.
  auto a = testing::exchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.status, 200);
}

}  // namespace
}  // namespace vorn::http
