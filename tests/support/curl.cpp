#include "support/curl.hpp"

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorn::testing {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

std::string CurlAnswer::header(const std::string& name) const {
  std::istringstream in(headers);
  std::string line;
  std::string want = lower(name) + ":";
  while (std::getline(in, line)) {
    if (lower(line).rfind(want, 0) == 0) {
      std::string v = line.substr(want.size());
      while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
      return v;
    }
  }
  return {};
}

CurlAnswer curl(const std::vector<std::string>& args) {
  char dir[] = "/tmp/vorn-curl-XXXXXX";
  if (!::mkdtemp(dir)) return {};
  const std::string headersFile = std::string(dir) + "/h", bodyFile = std::string(dir) + "/b",
                    restFile = std::string(dir) + "/r", writeOutFile = std::string(dir) + "/w";
  // Everything the child needs is made before fork: other threads of the test (servers) may
  // hold the allocator's lock at that moment, and a child that allocates would wait forever.
  // The first body goes to its file, later ones to standard output; the write-out, one line
  // per transfer, to standard error (-s keeps curl's own messages out of it).
  std::vector<std::string> command = {"curl", "-s", "--noproxy", "*", "--max-time", "20", "-D", headersFile, "-o", bodyFile,
                                  "-w", "%{stderr}%{http_code} %{http_version} %{num_connects}\n"};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out = ::open(restFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(writeOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv("/usr/bin/curl", argv.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  int st = 0;
  ::waitpid(pid, &st, 0);
  CurlAnswer a;
  a.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream transfers(slurp(writeOutFile));
  std::string line;
  while (std::getline(transfers, line)) {
    std::istringstream fields(line);
    int connects = 0;
    fields >> a.status >> a.httpVersion >> connects;
    a.connections += connects;
  }
  std::string all = slurp(headersFile);
  // With redirects or 100-continue several blocks may be dumped: keep the last.
  auto last = all.rfind("\r\n\r\nHTTP/");
  a.headers = last == std::string::npos ? all : all.substr(last + 4);
  a.body = slurp(bodyFile) + slurp(restFile);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return a;
}

}  // namespace vorn::testing
