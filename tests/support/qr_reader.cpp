/*
 * Runs zbarimg on an image and strips trailing line feeds; a command that cannot run gives the
 * same empty text as no code.
 */
#include "support/qr_reader.hpp"

#include "process/command.hpp"
#include "tasks/context.hpp"

namespace vorn::testing {

std::string ReadQR(const std::string& path) {
  auto out = process::Command("/usr/bin/zbarimg", {"--quiet", "--raw", path}).run(tasks::Context());
  if (!out) return {};
  std::string text = out->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace vorn::testing
