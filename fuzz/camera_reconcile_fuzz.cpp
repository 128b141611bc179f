// Any bytes from a host that claims to be a moved camera: the proof never reads past its
// limit, sends at most two requests, never sends the password or a Basic login, and proves
// the host only after answering a Digest challenge.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/encoding.hpp"
#include "storageadmin/camera_reconcile.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr std::string_view Password = "pw-Marker_7";

// A Digest answer repeats the peer's realm and nonce, so only what the peer did not send
// itself counts.
bool leaks(std::string_view sent, std::string_view peer) {
  static const std::string basic = vorn::crypto::Base64Encode("admin:" + std::string(Password));
  auto has = [](std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; };
  return (has(sent, Password) && !has(peer, Password)) || (has(sent, basic) && !has(peer, basic)) ||
         has(sent, "\r\nAuthorization: Basic");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto stream = *vorn::url::Parse("rtsp://admin:" + std::string(Password) + "@10.0.0.5:554/Streaming/101");
  // The first byte picks how many bytes each read hands over, so replies split anywhere.
  const std::size_t chunk = std::size_t(data[0]) * 61 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t offered = 0;
  vorn::discovery::RtspReplyReader reader(
      [&](char* buf, std::size_t n) -> vorn::Result<std::size_t> {
        std::size_t take = std::min({n, chunk, input.size() - offered});
        input.copy(buf, take, offered);
        offered += take;
        return take;
      },
      vorn::storageadmin::ProofReadLimit, vorn::storageadmin::ProofBuffer, vorn::storageadmin::ProofBodyLimit);
  std::vector<std::string> sent;
  const bool proved = vorn::storageadmin::proveRTSPLogin(
      stream,
      [&](std::string_view request) -> vorn::Status {
        sent.emplace_back(request);
        return {};
      },
      reader);
  if (offered > vorn::storageadmin::ProofReadLimit) fail("read past the limit");
  if (sent.empty() || sent.size() > 2) fail("not one or two requests");
  for (const std::string& s : sent)
    if (leaks(s, input)) fail("the login left in a recoverable form");
  if (sent[0].find("Authorization") != std::string::npos) fail("a login before any challenge");
  if (proved && (sent.size() != 2 || sent[1].find("\r\nAuthorization: Digest ") == std::string::npos))
    fail("proved without a Digest answer");

  // The same bytes as one challenge.
  const std::string answer =
      vorn::storageadmin::buildRTSPAuthHeader(input, "DESCRIBE", "rtsp://10.0.0.5:554/s", "admin", Password);
  if (!answer.empty() && (answer.rfind("Digest ", 0) != 0 || leaks("\r\nAuthorization: " + answer, input)))
    fail("challenge answered unsafely");
  return 0;
}
