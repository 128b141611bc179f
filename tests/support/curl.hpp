#pragma once
// Runs /usr/bin/curl against a loopback server and splits its answer, so tests speak to our
// server with a real, independent client.
#include <string>
#include <vector>

namespace vorn::testing {

struct CurlAnswer {
  int status = 0;            // of the last transfer
  std::string headers;       // the raw header block of the last answer
  std::string body;          // every transfer's, in order
  int exitCode = 0;
  std::string httpVersion;   // of the last transfer: "1.1", "2", ...
  int connections = 0;       // connections opened over all transfers
  // The first value of header `name` (case-insensitive), or "".
  std::string header(const std::string& name) const;
};

// `args` are curl's arguments (URLs included; several share connections as curl does); -s,
// no proxy, a 20 s limit, the header dump, the output and the write-out are added, so
// `args` never name -o, -D or -w themselves.
CurlAnswer curl(const std::vector<std::string>& args);

}  // namespace vorn::testing
