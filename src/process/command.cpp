/*
 * The setters only store values and return the same object, so calls chain and nothing starts
 * until run or start passes the command to Child::spawn. Both routes then drive the child through
 * pumpOnce: run and wait loop until it is finished, while readLine pumps just until a line is
 * complete. Streamed output gathers in the child's `out`, which readLine consumes from the front;
 * wait leaves the rest to the outcome.
 */
#include "process/command.hpp"

#include <string.h>

#include "process/child.hpp"

namespace vorn::process {

const ErrorKind StartFailed{"could not start"};
const ErrorKind ExitFailure{"exit failure"};
const ErrorKind KilledBySignal{"killed by signal"};
const ErrorKind LineTooLong{"line too long"};

// A stop by us is reported ahead of the exit status: a child that answers SIGINT at its deadline
// with exit 0 still gives DeadlineExceeded.
Status Outcome::status() const {
  if (success()) return {};
  switch (stoppedBy) {
    case Stop::Deadline: return Error("context deadline exceeded", &tasks::DeadlineExceeded);
    case Stop::Canceled: return Error("context canceled", &tasks::Canceled);
    case Stop::None: break;
  }
  if (exited) return Error("exit status " + std::to_string(exitCode), &ExitFailure);
  if (signal != 0) {
    // Null comes back for a number without a known name, and the number is printed instead. Signal
    // 9 gives "killed by signal SIGKILL".
    const char* abbrev = ::sigabbrev_np(signal);
    return Error(abbrev ? "killed by signal SIG" + std::string(abbrev) : "killed by signal " + std::to_string(signal),
                 &KilledBySignal);
  }
  return Error("exit status unknown", &ExitFailure);
}

Status Check(const Result<Outcome>& r) {
  if (!r) return r.error();
  return r->status();
}

Command::Command(std::string program, std::vector<std::string> args)
    : program_(std::move(program)), args_(std::move(args)) {}

Command& Command::env(std::string key, std::string value) {
  // A key set twice keeps its first position and takes the later value, so env_ holds one entry
  // per key.
  for (auto& kv : env_)
    if (kv.first == key) {
      kv.second = std::move(value);
      return *this;
    }
  env_.emplace_back(std::move(key), std::move(value));
  return *this;
}
Command& Command::cleanEnv() { cleanEnv_ = true; return *this; }
Command& Command::stdinData(std::string data) { stdin_ = std::move(data); return *this; }
Command& Command::stdoutTo(Output o) { stdout_ = o; return *this; }
Command& Command::stderrTo(Output o) { stderr_ = o; return *this; }
Command& Command::combineOutput() { combine_ = true; return *this; }
Command& Command::outputLimit(std::size_t bytes) { outputLimit_ = bytes; return *this; }
Command& Command::endAtOutputLimit() { endAtOutputLimit_ = true; return *this; }
Command& Command::keepErrorEnds(std::size_t bytes) { errorEnds_ = bytes; return *this; }
Command& Command::extraFile(int fd) { extraFiles_.push_back(fd); return *this; }
Command& Command::timeout(Duration d) { timeout_ = d; return *this; }
Command& Command::interruptFirst(Duration grace) { interruptGrace_ = grace; return *this; }
Command& Command::ownProcessGroup() { ownGroup_ = true; return *this; }
Command& Command::parentDeathSignal(int sig) { deathSignal_ = sig; return *this; }
Command& Command::waitDelay(Duration d) { waitDelay_ = d; return *this; }
Command& Command::maxLine(std::size_t bytes) { maxLine_ = bytes; return *this; }

Result<Outcome> Command::run(const tasks::Context& ctx) const {
  auto child = Child::spawn(*this, ctx);
  if (!child) return child.error();
  Child& c = **child;
  while (!c.finished()) c.pumpOnce();
  return c.outcome();
}

Result<Running> Command::start(const tasks::Context& ctx) const {
  // Working on a copy forces standard output to a pipe while the caller's command stays as it was
  // and can be run again.
  Command streaming = *this;
  streaming.stdout_ = Output::Capture;
  auto child = Child::spawn(streaming, ctx);
  if (!child) return child.error();
  (*child)->lineMode = true;
  return Running(std::move(*child));
}

Running::Running(std::unique_ptr<Child> c) : child_(std::move(c)) {}
// Defaulted here because destroying the unique_ptr needs the complete Child, which the header only
// declares.
Running::Running(Running&&) noexcept = default;
Running& Running::operator=(Running&&) noexcept = default;
Running::~Running() = default;

pid_t Running::pid() const { return child_->pid; }

Result<std::optional<std::string>> Running::readLine() {
  Child& c = *child_;
  std::size_t scanned = 0;
  for (;;) {
    auto nl = c.out.find('\n', scanned);
    // After the pipe has closed, leftover bytes without a line feed count as the last line; an
    // empty buffer means the end.
    if (nl != std::string::npos || !c.outR) {
      if (nl == std::string::npos && c.out.empty()) return std::optional<std::string>();
      std::string line;
      if (nl == std::string::npos) {
        line = std::move(c.out);
        c.out.clear();
      } else {
        line = c.out.substr(0, nl);
        c.out.erase(0, nl + 1);
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > c.maxLine) break;
      return std::optional<std::string>(std::move(line));
    }
    // These bytes hold no line feed, so the next search starts behind them.
    scanned = c.out.size();
    if (c.out.size() > c.maxLine) break;
    c.pumpOnce();
  }
  c.out.clear();
  return Error("output line of " + c.program + " is longer than " + std::to_string(c.maxLine) + " bytes",
               &LineTooLong);
}

bool Running::lineWaiting() const { return child_->out.find('\n') != std::string::npos; }

Outcome Running::wait() {
  Child& c = *child_;
  // Puts back the cap that streaming suspends. Unread bytes are cut to it first: 5000 with a limit
  // of 4096 leave 4096 and set outTruncated.
  c.lineMode = false;
  if (c.out.size() > c.limit) {
    c.out.resize(c.limit);
    c.outTruncated = true;
  }
  while (!c.finished()) c.pumpOnce();
  return c.outcome();
}

void Running::cancel() { child_->requestCancel(); }

}  // namespace vorn::process
