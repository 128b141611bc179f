/*
 * Checks the relay's wire format in both directions: binary frames with a 20-byte header before
 * the payload, session ids in text and parsed form, and JSON control messages. The tests share one
 * lowercase session id and a helper that writes a header for it, so parsed results can be compared
 * with that constant directly.
 */
#include "backend/remote/relay_wire.hpp"

#include <gtest/gtest.h>

namespace vorn::backend {
namespace {

const std::string Session = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff";

// Builds a bare header; the stream number fills its last four bytes, high byte first.
std::string header(std::uint32_t stream) {
  std::string h(20, '\0');
  WriteRelayHeader(h.data(), *ParseSessionId(Session), stream);
  return h;
}

TEST(RelayWire, FrameSizesAndHeader) {
  struct Case {
    std::size_t payload;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {RelayMaxPayload, true}, {RelayMaxPayload + 1, false}};
  for (const Case& c : cases) {
    std::string m = header(0x01020304) + std::string(c.payload, 'x');
    auto f = ReadRelayFrame(m);
    ASSERT_EQ(f.has_value(), c.accepted) << c.payload;
    if (!f) continue;
    EXPECT_EQ(f->session, Session);
    EXPECT_EQ(f->stream, 0x01020304u);
    EXPECT_EQ(f->payload.size(), c.payload);
  }
  // The explicit length 4 keeps the leading zero bytes, at which a plain C string would end.
  EXPECT_EQ(header(7).substr(16), std::string("\0\0\0\x07", 4));
  EXPECT_EQ(RelayFlowKey(Session, 7), Session + "/7");
}

TEST(RelayWire, SessionIds) {
  EXPECT_EQ(SessionIdText(*ParseSessionId("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF")), Session);
  for (const char* bad : {"", "0f1e2d3c4b5a49788695a4b3c2d1e0ff", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg",
                          "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f}", "0f1e2d3c-4b5a-4978-8695_a4b3c2d1e0ff"})
    EXPECT_FALSE(ParseSessionId(bad)) << bad;
}

TEST(RelayWire, ControlMessages) {
  auto c = ReadRemoteControl(R"({"type":"open","sessionId":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF","streamId":9,"x":1})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->type, "open");
  EXPECT_EQ(c->sessionId, Session);
  EXPECT_EQ(c->streamId, 9u);
  // Stream 0 and the empty last field leave no keys in the JSON.
  EXPECT_EQ((remoteControl{"opened", Session, 0, ""}.toJson().text()), R"({"type":"opened","sessionId":")" + Session + R"("})");
  for (const std::string bad : {std::string("[]"), std::string("{"), std::string(R"({"streamId":-1})"),
                                std::string(R"({"streamId":4294967296})"), std::string(R"({"type":5})"),
                                R"({"type":")" + std::string(RelayMaxMessage, 'a') + R"("})"})
    EXPECT_FALSE(ReadRemoteControl(bad)) << bad.substr(0, 40);
}

}  // namespace
}  // namespace vorn::backend
