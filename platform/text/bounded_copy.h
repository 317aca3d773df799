#pragma once
// Bounded copies into fixed text fields of records and settings: never past the field, always
// terminated, and a cut never leaves half a UTF-8 sequence at the field's end.
#include <cstddef>
#include <cstring>
#include <string_view>

// How many bytes of `text` fit in `limit` without ending inside a UTF-8 sequence. Only one sequence
// (at most three continuation bytes) is given back, so text that is not UTF-8 is cut at the limit.
inline std::size_t Utf8CutLength(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (!continuation(limit)) return limit;
  std::size_t start = limit;
  while (start > 0 && limit - start < 3 && continuation(start)) --start;
  return static_cast<unsigned char>(text[start]) >= 0xC0 ? start : limit;
}

// Copies text into a field of `size` bytes: at most size - 1 bytes, always terminated. A zero byte
// inside the text ends it, as the field is a zero-terminated string.
inline void CopyField(char* dest, std::size_t size, std::string_view text) {
  if (dest == nullptr || size == 0) return;
  if (const void* zero = std::memchr(text.data(), 0, text.size())) {
    text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(zero) - text.data()));
  }
  const std::size_t length = Utf8CutLength(text, size - 1);
  std::memcpy(dest, text.data(), length);
  dest[length] = '\0';
}

template <std::size_t N>
inline void CopyField(char (&field)[N], std::string_view text) {
  static_assert(N > 0);
  CopyField(field, N, text);
}

// A null text gives an empty field; at most N bytes of the text are looked at.
template <std::size_t N>
inline void CopyField(char (&field)[N], const char* text) {
  std::size_t length = 0;
  while (text != nullptr && length < N && text[length] != '\0') ++length;
  CopyField(field, N, std::string_view(text ? text : "", length));
}

// The same for a fixed wide (UTF-16) field.
template <std::size_t N>
inline void CopyField(char16_t (&field)[N], std::u16string_view text) {
  static_assert(N > 0);
  std::size_t length = text.find(u'\0');
  if (length == std::u16string_view::npos) length = text.size();
  if (length > N - 1) length = N - 1;
  std::memcpy(field, text.data(), length * sizeof(char16_t));
  field[length] = u'\0';
}
