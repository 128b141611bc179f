#pragma once
// Raw sockets as the appliance uses them, every wait bounded by a tasks::Context: waiting
// for descriptors to become ready, dialing a Unix socket (trying again while its backlog is
// full), writing all of a buffer, sending one datagram that may wait for room, and the
// quick "accepts TCP connections" check. Waits with a context that can stop are sliced
// so a stop is noticed within a few tens of milliseconds.
#include <sys/types.h>
#include <sys/un.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "files/unique_fd.hpp"
#include "tasks/context.hpp"

namespace vorn::net {

extern const ErrorKind TimedOut;  // "i/o timeout": a dial or send ran past the context's deadline

// Readiness events, as poll(2) numbers them.
inline constexpr short Readable = 0x001;
inline constexpr short Writable = 0x004;
inline constexpr short Failed = 0x008;   // POLLERR, reported only
inline constexpr short HungUp = 0x010;   // POLLHUP, reported only
inline constexpr short Invalid = 0x020;  // POLLNVAL, reported only

struct Watch {
  int fd = -1;
  short events = Readable;
  short revents = 0;  // filled by WaitAny
};

// Waits until one of `watches` is ready; returns how many are (their revents set), or 0
// when `limit` passed first; the context's error (Canceled, DeadlineExceeded) when it ended
// first. Without a limit and with a context that never ends it waits for good.
Result<int> WaitAny(std::span<Watch> watches, const tasks::Context& ctx,
                    std::optional<tasks::Clock::duration> limit = std::nullopt);
// One descriptor: ok once it is ready for `events` (or failed, so the next call says why).
Status WaitReady(int fd, short events, const tasks::Context& ctx);

// A connected non-blocking stream socket to `path`. A full backlog is tried again until
// the context ends. Errors read "dial unix <path>: <cause>"; TimedOut past the deadline.
Result<files::UniqueFd> DialUnix(const std::string& path, const tasks::Context& ctx);

// Writes all of `data` (no SIGPIPE), waiting for room on a non-blocking socket; TimedOut
// past the deadline.
Status SendAll(int fd, std::string_view data, const tasks::Context& ctx);

// Sends `bytes` as one datagram to the Unix socket `path`; when its queue is full, waits
// up to `limit` for room and tries once more. False when it was not sent.
bool SendDatagram(const std::string& path, std::string_view bytes, const tasks::Context& ctx,
                  tasks::Clock::duration limit);

// A connected non-blocking TCP socket to `host` (a name or an address) and `port`, trying
// each address the name has in turn. Errors read "dial tcp <host:port>: <cause>"; TimedOut
// past the deadline, Canceled when the context stops.
Result<files::UniqueFd> DialTcp(std::string_view host, std::string_view port, const tasks::Context& ctx);
// The same for "host:port" (IPv6 literals in brackets).
Result<files::UniqueFd> DialTcp(std::string_view hostPort, const tasks::Context& ctx);

// Fills `addr` with the Unix socket address of `path`; false when the path does not fit.
bool UnixAddress(const std::string& path, sockaddr_un& addr);

// A datagram socket bound at `path` (a stale socket file there is removed first) with the
// file's mode set to `mode`.
Result<files::UniqueFd> ListenUnixDatagram(const std::string& path, mode_t mode);

// A source of bytes on `fd` (pipe, socket, file) for readers such as json::ReadFirst: fills up
// to `n` bytes, 0 at the end. When `ctx` has a deadline or a stop token each read waits for
// readiness first and ends with the context; without, the read blocks in the kernel.
std::function<Result<std::size_t>(char* buf, std::size_t n)> Reader(int fd, tasks::Context ctx = tasks::Context());

// Reads what has arrived on a non-blocking descriptor, up to `size` bytes, waiting for
// something first; 0 at the end of the stream; TimedOut past the deadline.
Result<std::size_t> Receive(int fd, char* buf, std::size_t size, const tasks::Context& ctx);

// True when "host:port" accepts a TCP connection within `limit` and the context.
bool AcceptsTcp(std::string_view hostPort, const tasks::Context& ctx,
                tasks::Clock::duration limit = std::chrono::milliseconds(250));

}  // namespace vorn::net

namespace vorn::net {

// One IPv4 address of an interface, with the interface's state.
struct InterfaceAddress {
  std::string interface;
  int index = 0;  // the system's interface index
  bool up = false;
  bool loopback = false;
  std::array<std::uint8_t, 4> address{};
  int prefix = 0;
};

// Every IPv4 interface address, in the system's interface order (then address order).
Result<std::vector<InterfaceAddress>> InterfaceAddresses();

// DialTcp to an IPv4 address given as its four bytes.
Result<files::UniqueFd> DialTcp4(std::array<std::uint8_t, 4> address, int port, const tasks::Context& ctx);


// A UDP socket over IPv4 for discovery: bound to a port on every local address, able to
// join groups and send multicast on one interface.
class UdpSocket {
 public:
  // Bound to 0.0.0.0:port; fails when the port is taken.
  static Result<UdpSocket> Bind4(int port);

  Status joinGroup(std::array<std::uint8_t, 4> group, std::array<std::uint8_t, 4> interfaceAddress);
  Status setMulticastTTL(int ttl);
  Status setMulticastInterface(std::array<std::uint8_t, 4> interfaceAddress);
  Status sendTo(std::array<std::uint8_t, 4> address, int port, std::string_view bytes);

  struct Datagram {
    std::size_t size = 0;
    std::array<std::uint8_t, 4> sender{};
    int senderPort = 0;
  };
  // One datagram into `buf` (cut to its size when longer); the context's error when it ends first.
  Result<Datagram> receive(char* buf, std::size_t size, const tasks::Context& ctx);

  int fd() const { return fd_.get(); }

 private:
  files::UniqueFd fd_;
};

}  // namespace vorn::net
