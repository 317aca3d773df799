#pragma once
// Conversions at the UTF-16 boundaries (viewer records, Expat's character data). The "ANSI code page"
// of this platform is UTF-8.
#include <cstddef>
#include <string>

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD and conversion goes on.
std::u16string Utf8ToUtf16(const char* text, std::size_t length);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, std::size_t length);
