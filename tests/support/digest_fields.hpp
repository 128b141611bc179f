#pragma once
// Reads the parameters of an "Authorization: Digest ..." value the way a device would,
// independently of the client code under test, for stand-ins that check a digest login.
#include <map>
#include <string>
#include <string_view>

namespace vorn::testing {

// key="value" (backslash escapes honoured) or key=value pairs; empty unless it starts "Digest ".
std::map<std::string, std::string> DigestFields(std::string_view authorization);

// Whether an MD5 Digest answer (RFC 2069 form, or qop "auth") to `nonce` carries the
// response that `password` and the answer's own user name, realm and uri give for `method`.
bool DigestAnswerMatches(std::string_view authorization, std::string_view method, std::string_view password,
                         std::string_view nonce);

}  // namespace vorn::testing
