/*
 * Turns bytes into hex or base64 text and back. One encoder and one decoder serve the base64
 * variants; the public functions choose the alphabet and whether "=" is used. Base64DecodeStrict
 * runs both, decoding and then encoding again to compare. Decoders return the bytes or an Error
 * tied to InvalidEncoding, and a failure part-way discards what was decoded so far.
 */
#include "crypto/encoding.hpp"

#include <array>
#include <cstdint>

namespace vorn::crypto {

const ErrorKind InvalidEncoding{"invalid encoding"};

namespace {

constexpr char HexDigits[] = "0123456789abcdef";
constexpr char StdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" gives 19, 22, 5, 46
// and so "TWFu". A remainder of one or two bytes gives two or three symbols.
std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char first: where char is signed, a byte such as 0xff would widen to
  // 0xffffffff and overwrite its neighbours' bits.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  // Absent bytes count as zero, so the unused low bits of the last symbol are zero too.
  // Base64DecodeStrict relies on this form.
  std::uint32_t v = at(i) << 16;
  if (rest == 2) v |= at(i + 1) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Error badByte(std::size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at), &InvalidEncoding);
}

// Decodes in quanta of four symbols the way Go does: line breaks are skipped anywhere, a
// padded alphabet needs "=" to complete the last quantum, and nothing may follow padding.
Result<std::string> decode64(std::string_view in, const char* alphabet, bool padded) {
  std::array<int, 256> value;
  // -1 marks bytes outside the alphabet. "=" keeps that mark, so the unpadded decoder refuses it
  // like any foreign byte.
  value.fill(-1);
  for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(alphabet[k])] = k;

  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  std::size_t pos = 0;
  auto skipBreaks = [&] {
    while (pos < in.size() && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
  };
  for (;;) {
    std::uint32_t acc = 0;
    int n = 0;
    skipBreaks();
    // The regular end, between quanta. Empty text, or text of line breaks alone, gives an empty
    // result.
    if (pos == in.size()) return out;
    while (n < 4) {
      skipBreaks();
      if (pos == in.size()) {
        // Input ended inside a quantum.
        if (padded || n == 1) return badByte(pos);
        break;
      }
      const char c = in[pos];
      if (c == '=' && padded) {
        // Padding completes a quantum of two or three symbols, then the input must end.
        const std::size_t padAt = pos;
        // One symbol carries 6 bits, less than a byte, so "=" needs at least two symbols before
        // it.
        if (n < 2) return badByte(padAt);
        ++pos;
        // Two symbols need a second "=", which may come after a line break. If the input ends
        // first, the error points at the first "=".
        if (n == 2) {
          skipBreaks();
          if (pos == in.size() || in[pos] != '=') return badByte(pos == in.size() ? padAt : pos);
          ++pos;
        }
        skipBreaks();
        if (pos < in.size()) return badByte(pos);
        break;
      }
      const int v = value[static_cast<unsigned char>(c)];
      if (v < 0) return badByte(pos);
      acc = acc << 6 | static_cast<std::uint32_t>(v);
      ++n;
      ++pos;
    }
    switch (n) {
      case 4:
        out += static_cast<char>(acc >> 16 & 0xff);
        out += static_cast<char>(acc >> 8 & 0xff);
        out += static_cast<char>(acc & 0xff);
        break;
      case 3:
        // Three symbols hold 18 bits. The shift lines them up as in a full quantum; 16 are used
        // and the two spare bits are ignored.
        acc <<= 6;
        out += static_cast<char>(acc >> 16 & 0xff);
        out += static_cast<char>(acc >> 8 & 0xff);
        return out;
      case 2:
        // Two symbols hold 12 bits, of which the low four are ignored: "QQ" is 16 << 6 | 16 =
        // 1040, and the top byte after the shift is 65, "A".
        acc <<= 12;
        out += static_cast<char>(acc >> 16 & 0xff);
        return out;
      default:
        return badByte(pos);
    }
  }
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += HexDigits[c >> 4];
    out += HexDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid byte in hex text", &InvalidEncoding);
    out += static_cast<char>(hi << 4 | lo);
  }
  // The pairs are checked first, so a bad digit is reported before an odd length: "abc" is odd,
  // "abx" has an invalid byte.
  if (text.size() % 2 != 0) {
    if (hexValue(text.back()) < 0) return Error("invalid byte in hex text", &InvalidEncoding);
    return Error("odd length hex text", &InvalidEncoding);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return encode64(bytes, StdAlphabet, true); }
Result<std::string> Base64Decode(std::string_view text) { return decode64(text, StdAlphabet, true); }
Result<std::string> Base64DecodeStrict(std::string_view text) {
  auto out = decode64(text, StdAlphabet, true);
  if (!out) return out;
  // Only the trailing bits can differ between the text and the bytes' own encoding.
  std::string plain;
  plain.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') plain += c;
  // "QR==" decodes to "A" just as "QQ==" does, but "A" encodes to "QQ==", so "QR==" is refused.
  // Empty text compares equal, so size() - 1 cannot wrap here.
  if (encode64(*out, StdAlphabet, true) != plain) return badByte(plain.size() - 1);
  return out;
}
std::string Base64UrlEncode(std::string_view bytes) { return encode64(bytes, UrlAlphabet, true); }
Result<std::string> Base64UrlDecode(std::string_view text) { return decode64(text, UrlAlphabet, true); }
std::string Base64RawUrlEncode(std::string_view bytes) { return encode64(bytes, UrlAlphabet, false); }
Result<std::string> Base64RawUrlDecode(std::string_view text) { return decode64(text, UrlAlphabet, false); }

}  // namespace vorn::crypto
