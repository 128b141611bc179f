#pragma once
// Cookies: reading one from a request's Cookie fields and writing Set-Cookie on an answer,
// with the parsing rules of Go's net/http (pairs split by ";", names must be tokens, a value
// in double quotes is taken without them, and a value with a byte outside its set is ignored).
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace vorn::http {

// The value of the first valid cookie named `name`, or nothing.
std::optional<std::string> Cookie(const Request& r, std::string_view name);

enum class SameSite { Unset, Lax, Strict, None };

struct SetCookie {
  std::string name;
  std::string value;
  std::string path;
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::Unset;
};

// Adds one Set-Cookie field; a name that is not a token or a value with a forbidden byte
// adds nothing and returns false.
bool AddSetCookie(ResponseWriter& w, const SetCookie& c);

}  // namespace vorn::http
