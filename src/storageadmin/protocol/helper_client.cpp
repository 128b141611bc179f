/*
 * Carries out one request with the helper over a Unix socket: connect, send one JSON line, read
 * one JSON object back. Each failure is labelled with its step, and only a failed connection
 * carries the HelperUnreachable kind, so callers can tell it from an exchange that broke off after
 * connecting.
 */
#include "storageadmin/protocol/helper_client.hpp"

#include "json/read.hpp"
#include "net/net.hpp"
#include "tasks/context.hpp"

namespace vorn::storageadmin {

const ErrorKind HelperUnreachable{"helper unreachable"};

namespace {

using Clock = HelperClock;
using namespace std::chrono_literals;

Error timedOut(const char* step) { return Error(std::string(step) + ": i/o timeout"); }

tasks::Context until(Clock::time_point deadline) { return tasks::Context::background().withDeadline(deadline); }

vorn::Result<Result> receive(int fd, Clock::time_point deadline, std::size_t maxAnswerBytes) {
  auto doc = json::ReadFirst(net::Reader(fd, until(deadline)), maxAnswerBytes);
  if (!doc) {
    const Error& e = doc.error();
    // The deadline is tested first so that running out of time gets the same wording as in the
    // write step.
    if (e.is(tasks::DeadlineExceeded)) return timedOut("read answer");
    if (e.is(json::ErrTooLarge)) return Error("decode answer: too long");
    if (e.is(json::ErrEmpty) || e.is(json::ErrSyntax)) return Wrap("decode answer", e);
    return Wrap("read answer", e);
  }
  if (!doc->is_object()) return Error("decode answer: not a JSON object");
  Result r;
  if (auto st = fromJson(*doc, r); !st) return Wrap("decode answer", st.error());
  return r;
}

}  // namespace

vorn::Result<files::UniqueFd> DialHelper(const std::string& path, Clock::time_point deadline) {
  auto fd = net::DialUnix(path, until(deadline));
  if (!fd) return Error("connect to the helper", fd.error(), &HelperUnreachable);
  return fd;
}

vorn::Result<Result> ExchangeWithHelper(const std::string& socketPath, const Request& request,
                                        const HelperExchange& limits) {
  auto fd = DialHelper(socketPath, Clock::now() + limits.connect);
  if (!fd) return fd.error();
  // Sending and receiving share this one deadline, which starts after connecting. With the default
  // 43 seconds, a write that takes 3 leaves 40 for the answer.
  const auto deadline = Clock::now() + limits.exchange;
  if (auto st = net::SendAll(fd->get(), request.toJson().line(), until(deadline)); !st) {
    if (st.error().is(net::TimedOut)) return timedOut("write request");
    return Wrap("write request", st.error());
  }
  return receive(fd->get(), deadline, limits.maxAnswerBytes);
}

}  // namespace vorn::storageadmin
