#pragma once
// The running child behind Command::run and Running: spawning and the one poll loop that
// moves its pipes, watches its exit and ends it at the deadline or on cancellation.
#include <sys/types.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>

#include "files/unique_fd.hpp"
#include "process/command.hpp"
#include "tasks/context.hpp"

namespace vorn::process {

struct Child {
  using Clock = tasks::Clock;

  // Writes to the wake descriptor so a poll in progress returns.
  struct Waker {
    int fd;
    void operator()() const noexcept;
  };

  static Result<std::unique_ptr<Child>> spawn(const Command& c, const tasks::Context& ctx);
  ~Child();

  // One round: ends the child when due, then waits for and handles the next event.
  void pumpOnce();
  // Pipes closed and child reaped.
  bool finished() const { return reaped && !outR && !errR; }
  Outcome outcome();
  void requestCancel();

  std::string program;
  pid_t pid = -1;
  bool group = false;
  tasks::Context ctx;
  std::optional<Clock::time_point> deadline;
  std::optional<Clock::duration> grace;
  Clock::duration waitDelay{};
  std::size_t limit = 0;
  bool endAtLimit = false;
  std::size_t errorEnds = 0;  // non-zero: `err` keeps this head, `errTail` the latest bytes
  std::string errTail;
  std::size_t maxLine = 0;
  // While streaming, standard output collects into `out` without the cap; readLine keeps it short.
  bool lineMode = false;

  files::UniqueFd pidfd, outR, errR, inW, wake;
  std::optional<std::stop_callback<Waker>> onStop;  // after `wake`: gone before it closes
  std::atomic<bool> cancelRequested{false};

  std::string input;
  std::size_t inputOff = 0;
  std::string out, err;
  bool outTruncated = false, errTruncated = false;

  Stop stoppedBy = Stop::None;
  std::optional<Clock::time_point> killAt;
  bool killed = false;
  bool reaped = false;
  int waitStatus = 0;
  bool statusKnown = false;
  Clock::time_point exitedAt{};

 private:
  void checkStop(Clock::time_point now);
  void sendSignal(int sig);
  void tryReap();
  enum class ReadResult { Data, Again, End };
  // Reads what is there now from an output pipe; closes it at its end or on error.
  ReadResult readSome(files::UniqueFd& fd, bool isOut);
  void writeSome();
  void drainAndClose();
};

}  // namespace vorn::process
