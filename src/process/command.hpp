#pragma once
// Running a program: absolute path and separate arguments, never through a shell. Output is
// captured with byte caps, the run ends at a deadline or when its context is cancelled,
// and the outcome tells apart "could not start", "exited N", "killed by a signal" and
// "stopped at its deadline or by cancellation". Children inherit only fds 0-2 and the
// extra files given (as 3, 4, ...).
//
//   auto out = process::Command{"/usr/bin/systemctl", {"daemon-reload"}}
//                  .combineOutput().timeout(5s).run(ctx);
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.hpp"
#include "tasks/context.hpp"

namespace vorn::process {

extern const ErrorKind StartFailed;   // the program could not be started (missing, not executable)
extern const ErrorKind ExitFailure;   // the program exited with a status other than 0
extern const ErrorKind KilledBySignal;  // the program ended by a signal we did not send
extern const ErrorKind LineTooLong;   // a streamed output line passed its limit

// Where a standard output stream of the child goes.
enum class Output {
  Capture,  // a pipe read into the outcome (up to the output limit)
  Discard,  // /dev/null
  Inherit,  // our own descriptor
};

// Why we ended the child, if we did.
enum class Stop { None, Deadline, Canceled };

struct Outcome {
  bool exited = false;  // ended by exit(); exitCode holds the status
  int exitCode = -1;
  int signal = 0;       // the signal that ended it, when !exited
  Stop stoppedBy = Stop::None;
  std::string out;      // standard output (and standard error when combined)
  std::string err;
  bool outTruncated = false;  // bytes past the limit were read and dropped
  bool errTruncated = false;

  bool success() const { return stoppedBy == Stop::None && exited && exitCode == 0; }
  // No error on success; otherwise the context's error (Canceled, DeadlineExceeded) when we
  // stopped it, else ExitFailure ("exit status N") or KilledBySignal.
  Status status() const;
};

class Running;

class Command {
 public:
  using Duration = std::chrono::steady_clock::duration;

  Command(std::string program, std::vector<std::string> args = {});

  // Adds KEY=VALUE to the child's environment, replacing an inherited entry of that name.
  Command& env(std::string key, std::string value);
  // Starts from an empty environment instead of ours (added entries still apply).
  Command& cleanEnv();
  // Standard input reads this data, then its end. Without it, /dev/null.
  Command& stdinData(std::string data);
  Command& stdoutTo(Output o);
  Command& stderrTo(Output o);
  // Standard error goes into the same pipe as standard output, interleaved as written.
  Command& combineOutput();
  // Cap on each captured stream (default 1 MiB).
  Command& outputLimit(std::size_t bytes);
  // Standard output past its cap ends the child as cancellation would (outTruncated tells).
  Command& endAtOutputLimit();
  // Captured standard error keeps its first and its last `bytes` bytes instead (the middle
  // is dropped and errTruncated set), for programs whose start and end both matter.
  Command& keepErrorEnds(std::size_t bytes);
  // The child gets a duplicate of `fd` as descriptor 3, the next one as 4, and so on.
  Command& extraFile(int fd);
  // The run ends this long after it starts (the context's deadline applies as well).
  Command& timeout(Duration d);
  // At the deadline or on cancellation send SIGINT first and SIGKILL only when the child
  // is still there `grace` later. By default it is killed at once.
  Command& interruptFirst(Duration grace);
  // The child leads a new process group, and our signals go to the whole group.
  Command& ownProcessGroup();
  // The child gets `sig` when the thread that started it ends (the process dies, say), so
  // it never outlives us. Start and keep such a child in one long-lived thread.
  Command& parentDeathSignal(int sig);
  // After the child has exited, output pipes still held open by its own children are read
  // for at most this long (default 1 s). After a kill they are closed at once.
  Command& waitDelay(Duration d);
  // Longest streamed line (default 64 KiB).
  Command& maxLine(std::size_t bytes);

  // Runs to the end. An error means the program did not start (StartFailed) or the
  // context had ended before it could.
  Result<Outcome> run(const tasks::Context& ctx) const;
  // Starts it and hands back the running child to read standard output line by line.
  // Standard output is always a pipe here.
  Result<Running> start(const tasks::Context& ctx) const;

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  friend struct Child;
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  bool cleanEnv_ = false;
  std::optional<std::string> stdin_;
  Output stdout_ = Output::Capture;
  Output stderr_ = Output::Capture;
  bool combine_ = false;
  std::size_t outputLimit_ = 1 << 20;
  bool endAtOutputLimit_ = false;
  std::size_t errorEnds_ = 0;
  std::vector<int> extraFiles_;
  std::optional<Duration> timeout_;
  std::optional<Duration> interruptGrace_;
  bool ownGroup_ = false;
  int deathSignal_ = 0;
  Duration waitDelay_ = std::chrono::seconds(1);
  std::size_t maxLine_ = 64 << 10;
};

struct Child;

// A started child whose standard output is read line by line as it runs. The deadline
// and the context work as for run(); lines written before the child ended can still be
// read after a stop. Destroying it kills the child (if still running) and reaps it.
class Running {
 public:
  Running(Running&&) noexcept;
  Running& operator=(Running&&) noexcept;
  ~Running();

  pid_t pid() const;
  // The next line without its line feed (and a carriage return before it); nullopt once
  // standard output has ended. LineTooLong for a line past the limit.
  Result<std::optional<std::string>> readLine();
  // Whether a whole line has already been read from the child, so readLine will not wait.
  bool lineWaiting() const;
  // Waits for the end: unread standard output is collected into the outcome's `out`.
  Outcome wait();
  // Ends the child as cancellation of its context would. Safe from another thread.
  void cancel();

 private:
  friend class Command;
  explicit Running(std::unique_ptr<Child> c);
  std::unique_ptr<Child> child_;
};

// Folds a run into one error: could not start, stopped, non-zero exit or signal.
Status Check(const Result<Outcome>& r);

}  // namespace vorn::process
