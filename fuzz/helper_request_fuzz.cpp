// The helper's request reader on arbitrary bytes arriving on its socket: the text it cuts
// out and what it leaves are the bytes that came, in order, and a request that decodes
// survives being written and read again.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storageadmin/protocol/helper_connection.hpp"
#include "storageadmin/protocol/request.hpp"

namespace {

using namespace vorn::storageadmin;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Everything fits in the pipe, so the writer never waits for the reader.
  if (size > 60000) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int fd[2];
  if (::pipe2(fd, O_CLOEXEC) != 0) return 0;
  check(::write(fd[1], input.data(), input.size()) == ssize_t(input.size()));
  ::close(fd[1]);

  HelperConnection conn(fd[0], -1);
  auto text = conn.readRequestText();
  ::close(fd[0]);
  if (!text) return 0;
  check(input.substr(0, text->size()) == *text);
  check(input.substr(text->size(), conn.leftover().size()) == conn.leftover());

  auto request = decodeRequest(*text);
  if (!request) return 0;
  const bool valid = request->Valid();
  if (valid) (void)request->Kind();
  auto again = decodeRequest(request->toJson().text());
  check(again.ok());
  check(again->Valid() == valid);
  return 0;
}
