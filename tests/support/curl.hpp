#pragma once
// Runs /usr/bin/curl against a loopback server and splits its answer, so tests speak to our
// server with a real, independent client.
#include <string>
#include <vector>

namespace vorn::testing {

struct CurlAnswer {
  int status = 0;
  std::string headers;  // the raw header block of the last answer
  std::string body;
  int exitCode = 0;
  // The first value of header `name` (case-insensitive), or "".
  std::string header(const std::string& name) const;
};

// `args` are curl's arguments (URL included); -s, the header dump and the output file are added.
CurlAnswer curl(const std::vector<std::string>& args);

}  // namespace vorn::testing
