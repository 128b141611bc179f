// Any Content-Type and body from a browser: the form reader never crashes, keeps within its
// memory budget, and every file part reads back exactly its counted size, spooled or not.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/multipart.hpp"

namespace {

std::string spoolDirectory() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvel-multipart-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return dir;
}

}  // namespace

// The first line is the Content-Type; the first byte after it sets the size of each read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  if (nl == std::string_view::npos || nl + 1 >= in.size()) return 0;
  const std::string_view contentType = in.substr(0, nl);
  const std::size_t step = 1 + static_cast<unsigned char>(in[nl + 1]) % 97;
  std::string_view body = in.substr(nl + 2);

  auto boundary = vorn::http::MultipartBoundary(contentType);
  if (!boundary) return 0;
  vorn::http::MultipartLimits limits;
  limits.memory = 256;
  limits.maxParts = 50;
  limits.maxPartHeaderBytes = 512;
  limits.spoolDirectory = spoolDirectory();
  const vorn::http::BodyRead read = [&](char* buf, std::size_t n) -> vorn::Result<std::size_t> {
    std::size_t take = std::min({n, step, body.size()});
    std::copy(body.data(), body.data() + take, buf);
    body.remove_prefix(take);
    return take;
  };
  auto form = vorn::http::ReadMultipartForm(read, *boundary, limits);
  if (!form) return 0;
  std::size_t inMemory = 0;
  for (const auto& [k, v] : form->fields) inMemory += k.size() + v.size();
  for (const vorn::http::FormFile& f : form->fileParts) {
    if (!f.spooled()) inMemory += f.size;
    auto reader = f.open();
    if (!reader) std::abort();
    std::uint64_t total = 0;
    char buf[4096];
    for (;;) {
      auto n = (*reader)->read(buf, sizeof buf);
      if (!n) std::abort();
      if (*n == 0) break;
      total += *n;
    }
    if (total != f.size) std::abort();
  }
  if (inMemory > limits.memory) std::abort();
  return 0;
}
