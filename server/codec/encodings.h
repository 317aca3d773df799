#pragma once
// Plain encodings over caller-owned buffers: MD5 text, form-value percent-encoding, hexadecimal
// decoding, Base64 both ways, and the stored-password decoding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class PayloadCipher;

// MD5 (RFC 1321) of `length` bytes as 32 lowercase hex digits plus a NUL in `out`; returns 32.
int Md5Hex(const void* data, std::size_t length, char (&out)[33]);

// Raw 16-byte MD5 digest.
void Md5Digest(const void* data, std::size_t length, uint8_t (&digest)[16]);

// Letters, digits and - . / : @ \ _ are kept; every other byte becomes %xx (lowercase hex).
// A null `data` gives an empty string.
std::string UrlEncode(const char* data, std::size_t length);
inline std::string UrlEncode(std::string_view text) { return UrlEncode(text.data(), text.size()); }

// Each pair of hex digits (first digit high) becomes one byte appended to `out` (cleared first).
// Returns the byte count; an empty text gives 0; an odd length, or any character that is not a hex
// digit, gives -1 and leaves `out` empty.
int HexDecode(std::string_view text, std::vector<uint8_t>& out);

// The stored password: drops ",", "0x", "0X" and " ", trims space/LF/TAB/CR, hex-decodes, and gives
// the bytes to cipher.DecryptSecret. Anything that does not decode gives an empty text.
std::u16string DecodeStoredSecret(std::string_view text, const PayloadCipher& cipher);

// Standard-alphabet Base64 of the NUL-terminated `text`; every other character (line breaks, "=",
// bytes from 128 up) is skipped without breaking the group. Bytes beyond `capacity` are dropped.
// Returns the number of bytes stored. A null text gives 0.
std::size_t Base64Decode(const char* text, uint8_t* out, std::size_t capacity);

// Standard-alphabet Base64 of `length` bytes, padded with "=" to whole groups of four.
std::string Base64Encode(const void* data, std::size_t length);
inline std::string Base64Encode(const std::vector<uint8_t>& bytes) { return Base64Encode(bytes.data(), bytes.size()); }
