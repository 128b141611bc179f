#pragma once
// Following saved cameras whose address changed (DHCP). A group of cameras behind one
// address that no longer answers moves to the first candidate address that is the same
// device (the candidate names the group's address as its former one: the dashboard found
// the device's remembered scan identity there) and where the cameras' own login opens the
// stream. The login is never handed to a host that has not proved itself: only a Digest
// (MD5) challenge is answered, never Basic, and a reply without any challenge proves
// nothing for a camera that has a login.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/rtsp_reply.hpp"
#include "errors/error.hpp"
#include "ip/address.hpp"
#include "platform/system.hpp"
#include "storageadmin/protocol/request.hpp"
#include "tasks/context.hpp"
#include "url/url.hpp"

namespace vorn::storageadmin {

// Which addresses saved cameras may have for the action to look at them, and which
// candidates it may visit; tests widen it to loopback.
using AddressRule = std::function<bool(const ip::Address&)>;

// The action: checks the saved cameras with a login, moves each offline group to the first
// candidate that proves itself, and answers with the count and the moved addresses. Stops
// visiting when `ctx` ends; what was done so far stands.
Result reconcileCameras(const platform::System& sys, const tasks::Context& ctx, const ReconcileRequest& request,
                        const AddressRule& allowed = privateIPv4);

// A TCP connection over IPv4 to "address:port" within `limit` (and the context), closed at once.
bool tcpReachable(const tasks::Context& ctx, std::string_view hostPort, tasks::Clock::duration limit);

// Whether the URL's stream opens with the URL's own login: a connection to its IPv4 host,
// a DESCRIBE, a Digest challenge answered with the login, and 200.
bool verifyRTSPStream(const tasks::Context& ctx, const url::URL& stream);

// The proof over an exchange that is already open: `send` writes one request whole and
// `reader` reads the replies. The exchange itself, for tests and fuzzing.
using SendRequest = std::function<Status(std::string_view request)>;
bool proveRTSPLogin(const url::URL& stream, const SendRequest& send, discovery::RtspReplyReader& reader);

// One DESCRIBE and its reply; `authorization` empty sends none.
vorn::Result<discovery::RtspReply> rtspDescribe(const SendRequest& send, discovery::RtspReplyReader& reader,
                                          std::string_view target, int cseq, std::string_view authorization);

// The Authorization value for one WWW-Authenticate challenge: a Digest answer with MD5
// (with or without qop "auth"), or "" for every other challenge, Basic included.
std::string buildRTSPAuthHeader(std::string_view challenge, std::string_view method, std::string_view target,
                                std::string_view user, std::string_view password);

// Everything read from one candidate, both replies together: the body limit twice over
// and room for the status and header lines.
inline constexpr std::size_t ProofBodyLimit = 65536;
inline constexpr std::size_t ProofReadLimit = 2 * (ProofBodyLimit + 16384);
inline constexpr std::size_t ProofBuffer = 4096;

}  // namespace vorn::storageadmin
