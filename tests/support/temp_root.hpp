#pragma once
// A temporary folder removed at the end of the test, and a System rooted in it.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace vorn::testing {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The seam rooted here: System::path("/etc/x") is dir()/etc/x.
  platform::System system() const { return platform::System::rootedAt(dir_); }
  // dir() joined with an absolute path of the real machine.
  std::string path(std::string_view absolute) const { return system().path(absolute); }

  // Writes a file (parents created) and returns its path.
  std::string write(std::string_view absolute, std::string_view content, int mode = 0644) const;
  std::string read(std::string_view absolute) const;
  bool exists(std::string_view absolute) const;

 private:
  std::filesystem::path dir_;
};

// A fake system program at an absolute path of the seam: a shell script that appends
// its arguments (one line per call, arguments separated by a tab) to a log file, then
// runs `body` (shell code; "$@" are its arguments). calls() reads that log back.
class FakeProgram {
 public:
  FakeProgram(const TempRoot& root, std::string_view absolute, std::string_view body = "exit 0");
  std::vector<std::vector<std::string>> calls() const;
  // Every call as one line: arguments joined by single spaces.
  std::vector<std::string> callLines() const;
  const std::string& path() const { return path_; }
  // Replaces the body (the log is kept).
  void setBody(std::string_view body);

 private:
  std::string path_;
  std::string log_;
};

}  // namespace vorn::testing
