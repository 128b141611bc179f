#pragma once
// A stand-in for the helper's side of a Unix stream socket: it listens at a path and hands
// each connection, one at a time, to `serve` on a thread of its own, closing it afterwards.
//
//   UnixListener helper(path, [](int fd) { ... });
//   ASSERT_TRUE(helper.ok());
//
// stop() (and the destructor) wakes a waiting accept and joins the thread, so a test that
// ends before connecting never hangs. The socket file is left in place: a path nobody
// listens on any more is a case of its own.
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

class UnixListener {
 public:
  using Serve = std::function<void(int fd)>;
  // An existing file at `path` is replaced; missing parent folders are made.
  UnixListener(const std::string& path, Serve serve);
  ~UnixListener() { stop(); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  bool ok() const { return ok_; }
  void stop();

  // Runs `argv` (argv[0] an absolute program) with the connection as its standard input
  // and output, and waits for it.
  static Serve spawning(std::vector<std::string> argv);
  // Reads the request up to its line feed and closes without a word, as a helper that dies
  // mid-exchange.
  static Serve hangingUp();

 private:
  int fd_ = -1;
  bool ok_ = false;
  Serve serve_;
  std::thread thread_;
};

// The bytes up to and including the first line feed (or the end of the stream).
std::string ReadLine(int fd);

}  // namespace vorn::testing
