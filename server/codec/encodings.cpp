/*
 * Converts bytes to and from text forms: percent-encoded form values, hexadecimal, Base64, and a
 * stored secret that goes from hexadecimal text through the cipher to UTF-16. The conversions keep
 * no state between calls. Decoding a secret is the one path that chains steps: separators are
 * stripped, the rest goes through the strict hex decoder, and the resulting bytes go to the
 * cipher.
 */
#include "server/codec/encodings.h"

#include "server/codec/payload_cipher.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool KeptInForm(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '/': case ':': case '@': case '\\': case '_': return true;
    default: return false;
  }
}

// One left-to-right pass; text that becomes adjacent through a removal is not searched again.
// `what` must not be empty: an empty match would never advance `pos`.
void RemoveAll(std::string& text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.compare(pos, what.size(), what) == 0) {
      pos += what.size();
    } else {
      out.push_back(text[pos++]);
    }
  }
  text.swap(out);
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string UrlEncode(const char* data, std::size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  if (data == nullptr) return out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    // Unsigned, so that c >> 4 stays within 0 to 15 as a table index even for bytes from 128 up. A
    // space (0x20) becomes %20 and a percent sign %25.
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (KeptInForm(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

int HexDecode(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 2 != 0) return -1;
  // Keeps the byte count within the int that is returned, where -1 is reserved for failure.
  if (text.size() / 2 > 0x7fffffff) return -1;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Not hexadecimal: no partial result, so a damaged value never becomes a wrong password.
      out.clear();
      return -1;
    }
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return static_cast<int>(out.size());
}

std::u16string DecodeStoredSecret(std::string_view text, const PayloadCipher& cipher) {
  std::string work(text);
  // Commas go first, then the prefixes, then spaces: "0x12, 0x34" becomes "0x12 0x34", "12 34" and
  // finally "1234", which decodes to the bytes 0x12 0x34.
  RemoveAll(work, ",");
  RemoveAll(work, "0x");
  RemoveAll(work, "0X");
  RemoveAll(work, " ");
  const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  std::size_t begin = 0;
  std::size_t end = work.size();
  while (begin < end && blank(work[begin])) ++begin;
  while (end > begin && blank(work[end - 1])) --end;
  std::vector<uint8_t> bytes;
  const int count = HexDecode(std::string_view(work).substr(begin, end - begin), bytes);
  std::u16string secret;
  // Both -1 (not hex) and 0 (nothing left) skip the cipher. DecryptSecret refuses more than 16
  // bytes after clearing its output, so its result need not be tested here: the secret is then
  // empty.
  if (count > 0) cipher.DecryptSecret(bytes.data(), bytes.size(), secret);
  return secret;
}

std::size_t Base64Decode(const char* text, uint8_t* out, std::size_t capacity) {
  if (text == nullptr) return 0;
  if (out == nullptr) capacity = 0;
  std::size_t stored = 0;
  int position = 0;
  unsigned previous = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const int value = Base64Value(static_cast<unsigned char>(*p));
    // Neither `position` nor `previous` changes, so a group may continue after a line break.
    if (value < 0) continue;
    const unsigned v = static_cast<unsigned>(value);
    int byte = -1;
    // The first character of a group yields no byte, the other three one each. "TWFu" has the
    // values 19, 22, 5, 46 and gives 77, 97, 110, which is "Man"; the 0xff mask drops bits of
    // `previous` already used.
    switch (position) {
      case 0: break;
      case 1: byte = static_cast<int>(((previous << 2) | (v >> 4)) & 0xff); break;
      case 2: byte = static_cast<int>(((previous << 4) | (v >> 2)) & 0xff); break;
      case 3: byte = static_cast<int>(((previous << 6) | v) & 0xff); break;
    }
    position = (position + 1) % 4;
    previous = v;
    if (byte >= 0 && stored < capacity) out[stored++] = static_cast<uint8_t>(byte);
  }
  return stored;
}

std::string Base64Encode(const void* data, std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (std::size_t i = 0; i < length; i += 3) {
    const std::size_t n = length - i < 3 ? length - i : 3;
    // Up to three bytes fill a 24-bit group from the top, and missing ones stay zero. The single
    // byte "M" (0x4d) gives 0x4d0000, so the sextets 19 and 16 followed by padding: "TQ==".
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (n > 1) v |= uint32_t{bytes[i + 1]} << 8;
    if (n > 2) v |= bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}
