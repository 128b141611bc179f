/*
 * Draws bytes from OpenSSL's random generator and shapes them into tokens, identifiers and UUIDs.
 */
#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "crypto/encoding.hpp"

namespace vorn::crypto {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so a larger request is filled in pieces.
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      // Without a working random source no token or key can be trusted.
      std::fputs("crypto: the random source failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
  return out;
}

std::string NewToken() { return Base64RawUrlEncode(RandomBytes(32)); }

std::string RandomText() {
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out = RandomBytes(26);
  // 256 is a multiple of 32, so the modulo favours no letter: byte 200 gives 200 % 32 = 8, "I".
  for (char& c : out) c = Alphabet[static_cast<unsigned char>(c) % 32];
  return out;
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Version and variant replace the high bits: 0xab becomes 0x4b in byte 6, 0xff becomes 0xbf in
  // byte 8.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace vorn::crypto
