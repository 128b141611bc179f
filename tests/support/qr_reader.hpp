#pragma once
// Reads a QR code back as a phone camera would, with the machine's zbarimg.
#include <string>

namespace vorn::testing {

// The text of the QR code in the PNG file `path`, without its final line feed; empty when
// nothing decodes.
std::string ReadQR(const std::string& path);

}  // namespace vorn::testing
