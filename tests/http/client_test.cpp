/*
 * Tests the HTTP client against small loopback servers whose handlers run in the same process.
 * Several handlers take their orders from the request target, such as a body size or a redirect,
 * and `describe` echoes what arrived so that the sent request can be checked from the answer. An
 * HTTP status of any kind is a result, while transport failures, exceeded caps, ended contexts and
 * invalid requests come back as distinct errors. Stalled servers and a stop request cover the ways
 * to end a call early. The last test sends the same kind of request over a Unix socket.
 */
#include "http/client_test_server.hpp"  // first: it settles how Asio is compiled
#include "http/client.hpp"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "support/closed_port.hpp"
#include "support/temp_root.hpp"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackServer;
using testing::makeResponse;
using testing::plainHttp;

// Answers every request with a description of what arrived.
HttpResponse describe(const HttpRequest& req) {
  // 201 instead of 200, so a client that merely assumed success would fail the status check.
  auto res = makeResponse(201, "");
  std::string got;
  got += std::string(req.method_string()) + "|" + std::string(req.target()) + "|";
  got += std::string(req["X-Probe"]) + "|";
  // Tells a missing length, shown as "-", from one that was sent as 0.
  got += "len=" + (req.count(beast::http::field::content_length) ? std::string(req[beast::http::field::content_length]) : "-") + "|";
  got += "te=" + std::string(req[beast::http::field::transfer_encoding]) + "|";
  got += "expect=" + std::string(req[beast::http::field::expect]) + "|";
  got += req.body();
  res.body() = got;
  // `insert` adds a second field of the same name, where `set` would replace the first.
  res.insert("Set-Cookie", "a=1");
  res.insert("Set-Cookie", "b=2");
  res.set("X-Reply", "yes");
  // Has to follow the body, as it derives the length header from it.
  res.prepare_payload();
  return res;
}

// A body read in small pieces, opened through a counter.
class PieceReader : public RequestBodyReader {
 public:
  explicit PieceReader(std::string data) : data_(std::move(data)) {}
  // Returns at most 3 bytes a call and 0 at the end of the data. "sized" arrives as 3, 2 and then
  // 0, so the client must neither take a short read for the end nor expect a full buffer.
  Result<std::size_t> read(char* buf, std::size_t size) override {
    std::size_t n = std::min<std::size_t>({size, 3, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(HttpClient, SendsMethodsHeadersAndBodiesAndReadsTheAnswer) {
  LoopbackServer server(plainHttp(describe));
  struct Case {
    std::string method;
    RequestBody body;
    std::string expect;  // what the server saw, after the target
  };
  // A stream of unknown length has to go out chunked, while one given as 5 bytes gets a length
  // header instead. The stream takes a function that opens a reader, so each opening starts at the
  // first byte. The empty `expect=` shows that no Expect header is sent.
  std::vector<Case> cases = {
      {"GET", RequestBody(), "len=-|te=|expect=|"},
      {"POST", RequestBody::bytes("hello"), "len=5|te=|expect=|hello"},
      // A PUT without a body still says so, as some servers require a length.
      {"PUT", RequestBody(), "len=0|te=|expect=|"},
      {"DELETE", RequestBody(), "len=-|te=|expect=|"},
      {"PATCH", RequestBody::stream([] { return Result<std::unique_ptr<RequestBodyReader>>(std::make_unique<PieceReader>("streamed body")); }, std::nullopt),
       "len=-|te=chunked|expect=|streamed body"},
      {"POST", RequestBody::stream([] { return Result<std::unique_ptr<RequestBodyReader>>(std::make_unique<PieceReader>("sized")); }, 5),
       "len=5|te=|expect=|sized"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ClientRequest r;
    r.method = c.method;
    // "%20" must reach the server as written, neither decoded nor escaped again.
    r.url = server.url("http", "/path/x?q=1%202");
    r.headers.add("X-Probe", "probe value");
    r.body = c.body;
    auto res = client.send(tasks::Context(), r);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, c.method + "|/path/x?q=1%202|probe value|" + c.expect);
    EXPECT_EQ(res->headers.get("x-reply"), "yes");
    // Repeated fields keep their order, and the lookup ignores case.
    EXPECT_EQ(res->headers.values("SET-COOKIE"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_FALSE(res->truncated);
  }

  // An answer to HEAD may announce a length but carries no body, so the client must finish without
  // waiting for one.
  ClientRequest head;
  head.method = "HEAD";
  head.url = server.url("http", "/h");
  auto res = client.send(tasks::Context(), head);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "");
}

// A 503 is returned as a normal response with its body; errors are kept for transfers that did not
// complete.
TEST(HttpClient, AnyStatusIsAnAnswer) {
  LoopbackServer server(plainHttp([](const HttpRequest&) { return makeResponse(503, "busy"); }));
  auto res = Client().get(tasks::Context(), server.url("http", "/"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "busy");
}

TEST(HttpClient, BodyCapFailsOrTruncatesAsAsked) {
  LoopbackServer server(plainHttp([](const HttpRequest& req) {
    // The target is the wanted body size, so "/100001" answers with 100001 bytes.
    return makeResponse(200, std::string(std::stoul(std::string(req.target()).substr(1)), 'x'));
  }));
  struct Case {
    Overflow overflow;
    std::size_t size;
    bool fails;
    std::size_t kept;
    bool truncated;
  };
  const std::size_t cap = 100000;
  // The edge lies between `cap` and `cap + 1`: a body that fills the cap exactly is complete and
  // not marked as truncated. The same extra byte is an error under `Fail` and a cut under
  // `Truncate`.
  std::vector<Case> cases = {
      {Overflow::Fail, cap, false, cap, false},
      {Overflow::Fail, cap + 1, true, 0, false},
      {Overflow::Truncate, cap, false, cap, false},
      {Overflow::Truncate, cap + 1, false, cap, true},
      {Overflow::Truncate, 3 * cap, false, cap, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.overflow == Overflow::Fail ? " fail" : " truncate"));
    ClientOptions o;
    o.maxBodyBytes = cap;
    o.overflow = c.overflow;
    auto res = Client(o).get(tasks::Context(), server.url("http", "/" + std::to_string(c.size)));
    if (c.fails) {
      ASSERT_FALSE(res.ok());
      EXPECT_TRUE(res.error().is(ResponseTooLarge)) << res.error().text();
      // A failed call has no response to inspect.
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), c.kept);
    EXPECT_EQ(res->truncated, c.truncated);
  }

  // A sink sees the same cap.
  ClientOptions o;
  o.maxBodyBytes = cap;
  o.overflow = Overflow::Truncate;
  std::size_t seen = 0;
  ClientRequest r;
  // Twice the cap, so the truncating call below must stop halfway. The later calls use the same
  // request with default options, which let all 200000 bytes through.
  r.url = server.url("http", "/" + std::to_string(2 * cap));
  auto res = Client(o).send(tasks::Context(), r, [&](std::string_view chunk) {
    seen += chunk.size();
    return Status();
  });
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(seen, cap);
  EXPECT_TRUE(res->truncated);
  // The body went to the sink, so it is not stored a second time in the response.
  EXPECT_TRUE(res->body.empty());

  // A sink's refusal is the call's error.
  auto refused = Client().send(tasks::Context(), r, [](std::string_view) { return Status(Error("disk full")); });
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("disk full"), std::string::npos);

  // The start hook sees status and fields once, before the first byte; its refusal ends
  // the transfer before the sink sees anything.
  int starts = 0;
  std::string length;
  // Still holds the 100000 bytes counted by the truncating call; without the reset the hook's
  // check for 0 would fail.
  seen = 0;
  auto started = Client().send(
      tasks::Context(), r,
      [&](int status, const Headers& h) {
        ++starts;
        EXPECT_EQ(status, 200);
        EXPECT_EQ(seen, 0u);
        // Copied into a string of its own, because it is compared after the call has returned.
        length = std::string(h.get("Content-Length"));
        return Status();
      },
      [&](std::string_view chunk) {
        seen += chunk.size();
        return Status();
      });
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(length, std::to_string(2 * cap));
  EXPECT_EQ(seen, 2 * cap);
  seen = 0;
  auto stopped = Client().send(
      tasks::Context(), r, [](int, const Headers&) { return Status(Error("wrong size")); },
      [&](std::string_view chunk) {
        seen += chunk.size();
        return Status();
      });
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().text().find("wrong size"), std::string::npos);
  // The server did send a body, so 0 shows that the hook's refusal came before any delivery.
  EXPECT_EQ(seen, 0u);
}

TEST(HttpClient, HeaderBlockOverItsCapFails) {
  LoopbackServer server(plainHttp([](const HttpRequest& req) {
    auto res = makeResponse(200, "ok");
    // The target sets the size of one header, as it does for the body in the test above.
    res.set("X-Big", std::string(std::stoul(std::string(req.target()).substr(1)), 'h'));
    return res;
  }));
  ClientOptions o;
  // 8000 bytes plus the other fields stay under this cap, while 20000 exceed it. The failure has
  // its own error kind, apart from that of a body that is too large.
  o.maxHeaderBytes = 16384;
  auto small = Client(o).get(tasks::Context(), server.url("http", "/8000"));
  ASSERT_TRUE(small.ok()) << small.error().text();
  EXPECT_EQ(small->headers.get("X-Big").size(), 8000u);
  auto big = Client(o).get(tasks::Context(), server.url("http", "/20000"));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().is(ResponseHeadersTooLarge)) << big.error().text();
}

// A server that takes the request and then never answers, or answers part of the body.
LoopbackServer::OnSocket stall(LoopbackServer*& self, bool partialBody) {
  // The handler must exist before the server it waits on, so it captures the caller's pointer by
  // reference and reads it only when a request has arrived.
  return [&self, partialBody](testing::tcp::socket& s) {
    beast::flat_buffer buf;
    HttpRequest req;
    beast::http::read(s, buf, req);
    if (partialBody) {
      // Announces 1000 bytes but sends 7, which leaves the client waiting in the middle of the
      // body.
      asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial")));
    }
    // Keeps the connection open. Returning here would close it, and the client would see a broken
    // transfer in place of a stall.
    self->waitStop();
  };
}

TEST(HttpClient, DeadlineAndStopEndAStalledTransferPromptly) {
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "stalled body" : "no answer");
    LoopbackServer* self = nullptr;
    LoopbackServer server(stall(self, partial));
    // Set before the first request, so the handler never finds the null pointer.
    self = &server;

    auto started = tasks::Clock::now();
    // The limit comes from the context here and from the client's options below; both must give
    // the same error kind.
    auto byContext = Client().get(tasks::Context().withTimeout(150ms), server.url("http", "/"));
    ASSERT_FALSE(byContext.ok());
    EXPECT_TRUE(byContext.error().is(tasks::DeadlineExceeded)) << byContext.error().text();

    ClientOptions o;
    o.timeout = 150ms;
    auto byOption = Client(o).get(tasks::Context(), server.url("http", "/"));
    ASSERT_FALSE(byOption.ok());
    EXPECT_TRUE(byOption.error().is(tasks::DeadlineExceeded)) << byOption.error().text();

    auto [ctx, source] = tasks::Context().withCancel();
    // Stops the call from another thread after 100 ms. The `jthread` joins itself when the loop
    // body ends, also when an assertion leaves it early.
    std::jthread stopper([source = source]() mutable {
      std::this_thread::sleep_for(100ms);
      source.request_stop();
    });
    auto byStop = Client().get(ctx, server.url("http", "/"));
    ASSERT_FALSE(byStop.ok());
    EXPECT_TRUE(byStop.error().is(tasks::Canceled)) << byStop.error().text();
    // A caller's stop must not be reported as a timeout.
    EXPECT_FALSE(byStop.error().is(tasks::DeadlineExceeded));
    // The stalled peer would hold each call forever; three calls end long before that.
    EXPECT_LT(tasks::Clock::now() - started, 10s);
  }
}

TEST(HttpClient, EndedContextSendsNothing) {
  LoopbackServer server(plainHttp(describe));
  auto [ctx, source] = tasks::Context().withCancel();
  source.request_stop();
  auto res = Client().get(ctx, server.url("http", "/"));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is(tasks::Canceled));
  // The stop came before the call, so the client has to look at the context before it connects.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, RefusedConnectionIsAConnectError) {
  vorn::testing::ClosedPort closed;
  auto res = Client().get(tasks::Context(), "http://" + closed.address() + "/");
  ASSERT_FALSE(res.ok());
  // Nothing listens on this port, so the failure happens while connecting and must not appear as a
  // general transfer error.
  EXPECT_TRUE(res.error().is(ConnectFailed)) << res.error().text();
}

TEST(HttpClient, RedirectsAreAnswersUnlessFollowingIsAsked) {
  LoopbackServer server(plainHttp([](const HttpRequest& req) {
    std::string t(req.target());
    if (t == "/loop") {
      auto res = makeResponse(302, "again");
      res.set(beast::http::field::location, "/loop");
      return res;
    }
    if (t == "/moved") {
      auto res = makeResponse(302, "moved body");
      res.set(beast::http::field::location, "/final");
      return res;
    }
    if (t == "/see-other") {
      auto res = makeResponse(303, "");
      res.set(beast::http::field::location, "/final");
      return res;
    }
    // Echoes the method, which lets the tests below see whether a redirected request changed it.
    return makeResponse(200, std::string(req.method_string()) + " final");
  }));

  // Default options follow no redirect: the 302 arrives with its own body and Location.
  auto plain = Client().get(tasks::Context(), server.url("http", "/moved"));
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->headers.get("Location"), "/final");
  EXPECT_EQ(plain->body, "moved body");

  ClientOptions follow;
  // Enough for the single hop of "/moved" and "/see-other", while "/loop" points to itself and
  // uses up any limit.
  follow.maxRedirects = 3;
  auto followed = Client(follow).get(tasks::Context(), server.url("http", "/moved"));
  ASSERT_TRUE(followed.ok()) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "GET final");
  // The headers belong to the final answer alone; the Location of the 302 is not mixed in.
  EXPECT_FALSE(followed->headers.has("Location"));

  // A POST answered 303 goes on as GET.
  ClientRequest post;
  post.method = "POST";
  post.url = server.url("http", "/see-other");
  post.body = RequestBody::bytes("data");
  auto seeOther = Client(follow).send(tasks::Context(), post);
  ASSERT_TRUE(seeOther.ok()) << seeOther.error().text();
  EXPECT_EQ(seeOther->body, "GET final");

  auto loop = Client(follow).get(tasks::Context(), server.url("http", "/loop"));
  ASSERT_FALSE(loop.ok());
  // Too many redirects are an error, not a return of the last 302.
  EXPECT_TRUE(loop.error().is(TransferFailed)) << loop.error().text();
}

TEST(HttpClient, RefusesRequestsThatCouldChangeTheirOwnShape) {
  LoopbackServer server(plainHttp(describe));
  // `method` comes last and has a default, so just the case about methods needs to name one.
  struct Case {
    std::string name;
    std::string url;
    std::string header, value;
    std::string method = "GET";
  };
  // A line break in a value, as in the first case, would end that header and start another; a
  // space in the method or URL would shift the parts of the request line.
  std::vector<Case> cases = {
      {"line break in a value", server.url("http", "/"), "X-Probe", "a\r\nX-Injected: 1"},
      {"line feed in a value", server.url("http", "/"), "X-Probe", "a\nb"},
      {"bad header name", server.url("http", "/"), "X Probe", "a"},
      {"space in the URL", server.url("http", "/a b"), "", ""},
      {"line break in the URL", server.url("http", "/a\r\nHost: x"), "", ""},
      {"other scheme", "file:///etc/passwd", "", ""},
      {"method with a space", server.url("http", "/"), "", "", "GET /x"},
      {"empty URL", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest r;
    r.method = c.method;
    r.url = c.url;
    // An empty name means that the case adds no header, so its error must come from the URL or the
    // method.
    if (!c.header.empty()) r.headers.add(c.header, c.value);
    auto res = Client().send(tasks::Context(), r);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is(RequestInvalid)) << res.error().text();
  }
  // Counted over all the cases: each request is refused before a connection is opened.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, FailingBodySourceEndsTheCall) {
  LoopbackServer server(plainHttp(describe));
  ClientRequest r;
  r.method = "POST";
  r.url = server.url("http", "/");
  // The length is known but opening the source fails, so the promised 10 bytes can't be sent.
  r.body = RequestBody::stream([] { return Result<std::unique_ptr<RequestBodyReader>>(Error("file vanished")); }, 10);
  auto res = Client().send(tasks::Context(), r);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is(RequestBodyFailed)) << res.error().text();
  // The source's own message survives inside the client's error.
  EXPECT_NE(res.error().text().find("file vanished"), std::string::npos);
}

TEST(HttpClient, SpeaksOverAUnixSocket) {
  testing::TempRoot root;
  std::string path = (root.dir() / "api.sock").string();
  asio::io_context io;
  // Binds and listens before the client starts, so the connection can't be refused for coming too
  // early.
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
  std::thread serve([&] {
    asio::local::stream_protocol::socket s(io);
    boost::system::error_code ec;
    acceptor.accept(s, ec);
    // Reached when the shutdown below ends an accept that no client has answered.
    if (ec) return;
    testing::serveHttp(s, std::function<HttpResponse(const HttpRequest&)>(
                              [](const HttpRequest& req) { return makeResponse(200, "unix " + std::string(req.target())); }));
  });
  ClientOptions o;
  // The connection goes to this path, and the URL still supplies the request target.
  o.unixSocket = path;
  auto res = Client(o).get(tasks::Context().withTimeout(10s), "http://localhost/status");
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes the accept when the client never came
  // The thread uses the acceptor and `io` by reference, and a joinable thread must not be
  // destroyed, so the join comes before any assertion can return.
  serve.join();
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, "unix /status");
}

}  // namespace
}  // namespace vorn::http
