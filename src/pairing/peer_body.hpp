#pragma once
// The JSON body every pairing-side route of the paired API reads: a token and, for some,
// a name. Internal to the pairing library.
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "json/fields.hpp"

namespace vorn::pairing::detail {

inline constexpr std::size_t MaxPeerBodyBytes = 2048;

struct PeerBody {
  std::string token;
  std::string name;
  void fromJson(json::Fields& f) { f.get("token", token).get("name", name); }
};

// Needs Content-Type "application/json" and at most 2048 bytes of one JSON object; false
// after answering 400 "Invalid request".
bool readPeerBody(http::ResponseWriter& w, http::Request& r, PeerBody& body);

}  // namespace vorn::pairing::detail
