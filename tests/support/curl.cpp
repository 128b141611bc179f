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
  std::string headersFile = std::string(dir) + "/h", bodyFile = std::string(dir) + "/b",
              codeFile = std::string(dir) + "/c";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> all = {"curl", "-s", "--max-time", "20", "-D", headersFile, "-o", bodyFile,
                                    "-w", "%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out = ::open(codeFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::execv("/usr/bin/curl", argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  CurlAnswer a;
  a.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  a.status = std::atoi(slurp(codeFile).c_str());
  std::string all = slurp(headersFile);
  // With redirects or 100-continue several blocks may be dumped: keep the last.
  auto last = all.rfind("\r\n\r\nHTTP/");
  a.headers = last == std::string::npos ? all : all.substr(last + 4);
  a.body = slurp(bodyFile);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return a;
}

}  // namespace vorn::testing
