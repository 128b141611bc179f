#pragma once
// Reads the parameters of an "Authorization: Digest ..." value the way a device would,
// independently of the client code under test, for stand-ins that check a digest login.
#include <map>
#include <string>
#include <string_view>

namespace vorn::testing {

// key="value" (backslash escapes honoured) or key=value pairs; empty unless it starts "Digest ".
std::map<std::string, std::string> DigestFields(std::string_view authorization);

}  // namespace vorn::testing
