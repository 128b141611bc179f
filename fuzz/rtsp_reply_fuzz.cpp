// Any bytes from a camera: the RTSP reply reader never reads past its cap, every reply it
// returns has a status from 100 to 599 and a body within its limit, and each login
// challenge it carries parses (or not) without harm.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "discovery/rtsp_reply.hpp"
#include "http/digest.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how many bytes each read hands over, so replies split anywhere.
  const std::size_t chunk = std::size_t(data[0] % 17) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::size_t Cap = 32768;
  std::size_t offered = 0;
  vorn::discovery::RtspReplyReader reader(
      [&](char* buf, std::size_t n) -> vorn::Result<std::size_t> {
        std::size_t take = std::min({n, chunk, input.size() - offered});
        input.copy(buf, take, offered);
        offered += take;
        return take;
      },
      Cap, 64);
  for (int i = 0; i < 3; ++i) {
    auto reply = reader.next();
    if (!reply) break;
    if (reply->status < 100 || reply->status > 599) fail("status out of range");
    if (reply->body.size() > vorn::discovery::RtspReplyReader::MaxBody) fail("body past its limit");
    for (const std::string& value : reply->values("WWW-Authenticate")) {
      if (auto challenge = vorn::http::ParseDigestChallenge(value)) {
        vorn::http::DigestInput in;
        in.method = "DESCRIBE";
        in.uri = "rtsp://10.0.0.5:554/s";
        in.username = "admin";
        in.password = "pw";
        in.cnonce = "0123456789abcdef";
        (void)vorn::http::DigestAuthorization(*challenge, in);
      }
    }
  }
  if (offered > Cap) fail("read past the cap");
  const std::string_view firstLine = input.substr(0, input.find('\n'));
  if (auto status = vorn::discovery::RtspStatus(firstLine); status && (*status < 100 || *status > 599))
    fail("status line out of range");
  auto check = vorn::discovery::CheckRtspLine(firstLine);
  if (check.verdict == vorn::discovery::RtspLineCheck::Ok && (check.status < 100 || check.status > 599))
    fail("checked status out of range");
  return 0;
}
